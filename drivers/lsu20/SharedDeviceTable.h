// The table of USB readers held by reader objects of every process of this user, so that no two of
// them drive the same reader: 20 little-endian 32-bit slots (80 bytes), on Linux the POSIX
// shared-memory object "/TolvaUSBBadgeReader.<uid>", mode 0600; on Windows the named file mapping
// "TolvaUSBBadgeReader" of the user's session. A slot holds 0 (free) or the instance id of a held
// device.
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
#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

class TSharedDeviceTable {
public:
    static constexpr int kSlots = 20;
    static constexpr size_t kSize = kSlots * 4;
    // How long a reservation waits for the table's lock, which another process may hold.
    static constexpr unsigned kLockWaitMs = 1000;

    // "/TolvaUSBBadgeReader.<effective uid>"; "TolvaUSBBadgeReader" on Windows.
    static std::string DefaultName();

    explicit TSharedDeviceTable(std::string name = DefaultName());
    // Releases the reservations this object holds, then closes the table.
    ~TSharedDeviceTable();
    TSharedDeviceTable(const TSharedDeviceTable &) = delete;
    TSharedDeviceTable &operator=(const TSharedDeviceTable &) = delete;

    // Opens the table, creating it (80 zero bytes, mode 0600) when there is none. False when it
    // can be neither opened nor created, or when it exists with another owner, as something other
    // than a plain object, or with permissions wider than 0600: the table is then missing and every
    // reservation fails. Error() tells why.
    bool Open();
    bool IsOpen() const;
    const std::string &Name() const { return name_; }
    // Why the table is missing, or why the last reservation or release failed (its lock held by
    // another process for more than kLockWaitMs, the table not mapped); empty otherwise. A
    // reservation refused because a living holder has the id is no failure.
    const std::string &Error() const { return error_; }

    // Reserving (reserve true): false without a table, when the table cannot be mapped, for id 0
    // (a free slot holds 0), or when a living holder has id in the table; otherwise true, recording
    // id in the first free slot (a slot of a dead holder counts as free; a dead holder's slot of id
    // itself is taken over). With every slot held the reservation succeeds without being recorded.
    // Releasing (reserve false): clears the slot of id when this object holds it or its holder is
    // dead, never a living holder's; false only without a table, lock or mapping. A slot left
    // filled that way is freed with this object (its holder then counts as dead).
    bool ReserveDevice(uint32_t id, bool reserve);
    bool Reserve(uint32_t id) { return ReserveDevice(id, true); }
    bool Release(uint32_t id) { return ReserveDevice(id, false); }

    // The slots as they are now, slot 1 first; empty without a table.
    std::vector<uint32_t> Slots();
    // Removes the named object (tests).
    static bool Unlink(const std::string &name);

private:
    bool LockTable(bool lock);
    bool LockSlot(int slot, bool lock);
    bool SlotHeldElsewhere(int slot);
    bool EnsureSize();

    std::string name_;
    std::string error_;
#if defined(_WIN32)
    void *mapping_ = nullptr;       // the named file mapping of the slots
    void *holders_ = nullptr;       // the named mapping of the slots' holder process ids
    void *mutex_ = nullptr;         // the named mutex held around a reservation
    std::map<int, void *> markers_; // slot -> the named event that says its holder lives
#else
    int fd_ = -1;
#endif
    std::set<int> held_; // slots this object filled and holds the lock of
};
