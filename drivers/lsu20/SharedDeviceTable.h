// The table of USB readers held by reader objects of every process of this user, so that no two of
// them drive the same reader (the rules: DeviceSlotTable.h): 20 little-endian 32-bit slots (80
// bytes), on Linux the POSIX shared-memory object "/TolvaUSBBadgeReader.<uid>", mode 0600; on
// Windows the named file mapping "TolvaUSBBadgeReader" of the user's session, its named objects
// made with a security descriptor that gives the current user alone access.
//
// Linux: a reservation reads and writes the slots under one lock (an open-file-description lock on
// a byte past the slots), so it is atomic across processes and across table objects of one
// process. Each table object holds a lock on the bytes of every slot it filled; the kernel drops
// those locks when the holding process ends, however it ends.
//
// Windows: the reservation runs under the named mutex "TolvaUSBBadgeReader.lock"; each held slot N
// has the named event "TolvaUSBBadgeReader.slot<N>", which exists exactly while its holder lives
// (the system closes a dead process's handles), and the mapping "TolvaUSBBadgeReader.holders"
// records the holder's process id for each slot this code filled. A slot filled by a program that
// records no holder is taken for a living holder's.
//
// A reservation reads and writes the slots under one lock (an open-file-description lock on a byte
// past the slots), so it is atomic across processes and across table objects of one process. The
// lock is waited for kLockWaitMs at most; past that the reservation fails and Error() says why. Each
// table object holds a lock on the bytes of every slot it filled; the kernel drops those locks when
// the holding process ends, however it ends, so a slot whose holder died is taken over by the next
// reservation instead of blocking its device for ever.
#pragma once
#include "drivers/lsu20/DeviceSlotTable.h"

#include <map>
#include <string>

class TSharedDeviceTable final : public TDeviceSlotTable {
public:
    // "/TolvaUSBBadgeReader.<effective uid>"; "TolvaUSBBadgeReader" on Windows.
    static std::string DefaultName();

    explicit TSharedDeviceTable(std::string name = DefaultName());
    // Releases the reservations this object holds, then closes the table.
    ~TSharedDeviceTable() override;

    // Opens the table, creating it (80 zero bytes, for this user alone) when there is none. False
    // when it can be neither opened nor created, or when it exists with another owner, as
    // something other than a plain object, or open to others than this user (on Linux: mode wider
    // than 0600): the table is then missing and every reservation fails. Error() tells why.
    bool Open();
    bool IsOpen() const override;
    const std::string &Name() const { return name_; }

    // Removes the named object (tests).
    static bool Unlink(const std::string &name);

private:
    bool LockTable(bool lock) override;
    uint8_t *MapSlots() override;
    void UnmapSlots(uint8_t *bytes) override;
    bool HoldSlot(int slot) override;
    void DropSlot(int slot, bool mine) override;
    void UnmarkSlot(int slot) override { LockSlot(slot, false); }
    bool SlotHeldElsewhere(int slot) override;
    bool LockSlot(int slot, bool lock);
    std::string SystemError() const override;

    std::string name_;
#if defined(_WIN32)
    void *mapping_ = nullptr;       // the named file mapping of the slots
    void *holders_ = nullptr;       // the named mapping of the slots' holder process ids
    void *mutex_ = nullptr;         // the named mutex held around a reservation
    std::map<int, void *> markers_; // slot -> the named event that says its holder lives
#else
    // Sizes an object that its creator has not sized yet.
    bool EnsureSize();

    int fd_ = -1;
#endif
};
