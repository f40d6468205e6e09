// The reservation rules of the table of USB readers that every reader object of this user shares
// (SharedDeviceTable.h gives it the system's shared memory and locks): 20 little-endian 32-bit
// slots, each 0 (free) or the instance id of a device that some reader object holds, read and
// written under the table's lock. Each held slot is marked as held by its holder for as long as
// that holder lives, so that a slot whose holder died is taken over by the next reservation
// instead of blocking its device for ever.
#pragma once
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

class TDeviceSlotTable {
public:
    static constexpr int kSlots = 20;
    static constexpr size_t kSize = kSlots * 4;
    // How long a reservation waits for the table's lock, which another process may hold.
    static constexpr unsigned kLockWaitMs = 1000;

    TDeviceSlotTable(const TDeviceSlotTable &) = delete;
    TDeviceSlotTable &operator=(const TDeviceSlotTable &) = delete;

    virtual bool IsOpen() const = 0;

    // Reserving (reserve true): false without a table, when the table cannot be mapped, for id 0
    // (a free slot holds 0), or when a living holder has id in the table; otherwise true, recording
    // id in the first free slot (a slot of a dead holder counts as free; a dead holder's slot of id
    // itself is taken over). With every slot held the reservation succeeds without being recorded.
    // Releasing (reserve false): clears the slot of id when this object holds it or its holder is
    // dead, never a living holder's; false only without a table, lock or mapping. A slot of this
    // object's left filled that way is no longer marked as held: its holder counts as dead, and
    // the next reservation of the device (this object's or any other) takes it over.
    bool ReserveDevice(uint32_t id, bool reserve);
    bool Reserve(uint32_t id) { return ReserveDevice(id, true); }
    bool Release(uint32_t id) { return ReserveDevice(id, false); }

    // The slots as they are now, slot 1 first; empty without a table.
    std::vector<uint32_t> Slots();

    // Why the table is missing, or why the last reservation or release failed (its lock held by
    // another process for more than kLockWaitMs, the table not mapped); empty otherwise. A
    // reservation refused because a living holder has the id is no failure.
    const std::string &Error() const { return error_; }

protected:
    TDeviceSlotTable() = default;
    virtual ~TDeviceSlotTable() = default;

    std::string error_; // the system's part sets it when Open or LockTable fails

    // Clears the slots this object holds; the system's table calls it before it closes.
    void ReleaseHeld();

    // The system's part, called only while the table is open.
    // Takes or gives back the lock held around every read and write of the slots.
    virtual bool LockTable(bool lock) = 0;
    // The slots' 80 bytes, mapped for one reservation (under the lock); null when they cannot be.
    virtual uint8_t *MapSlots() = 0;
    virtual void UnmapSlots(uint8_t *bytes) = 0;
    // Marks slot as held by this object, for as long as it lives; false when it cannot be marked.
    virtual bool HoldSlot(int slot) = 0;
    // Slot has just been cleared: its mark goes when this object held it (mine).
    virtual void DropSlot(int slot, bool mine) = 0;
    // This object's mark of slot goes, without the table's lock: the slot, left filled, counts as
    // a dead holder's.
    virtual void UnmarkSlot(int slot) = 0;
    // "NAME: reason" for the system's last failed call on the table.
    virtual std::string SystemError() const = 0;
    // Whether a living holder other than this object holds slot (true when that cannot be told,
    // so that the slot is left alone).
    virtual bool SlotHeldElsewhere(int slot) = 0;

private:
    class TSlotView;

    // Gives up the mark of the slot this object holds for id, without the table's lock.
    void Abandon(uint32_t id);

    std::map<int, uint32_t> held_; // slots this object filled and holds, with their ids
};
