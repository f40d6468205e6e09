#include "drivers/lsu20/SharedDeviceTable.h"

#include <windows.h>

namespace {

uint32_t LoadLE(const uint8_t *p)
{
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

void StoreLE(uint8_t *p, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<uint8_t>(v >> (8 * i));
}

std::wstring Widen(const std::string &text) { return std::wstring(text.begin(), text.end()); }

std::string ErrorText(const std::string &name) { return name + ": system error " + std::to_string(GetLastError()); }

// A named mapping of the slots, opened or made (zero-filled by the system).
HANDLE OpenMapping(const std::string &name)
{
    return CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0,
                              static_cast<DWORD>(TSharedDeviceTable::kSize), Widen(name).c_str());
}

// The slots of a mapping, mapped for the span of one reservation.
class TMapping {
public:
    explicit TMapping(HANDLE mapping)
        : bytes_(mapping != nullptr ? static_cast<uint8_t *>(
                                          MapViewOfFile(mapping, FILE_MAP_ALL_ACCESS, 0, 0, TSharedDeviceTable::kSize))
                                    : nullptr)
    {
    }
    ~TMapping()
    {
        if (bytes_ != nullptr)
            UnmapViewOfFile(bytes_);
    }
    TMapping(const TMapping &) = delete;
    TMapping &operator=(const TMapping &) = delete;

    explicit operator bool() const { return bytes_ != nullptr; }
    uint32_t Get(int slot) const { return LoadLE(bytes_ + 4 * slot); }
    void Set(int slot, uint32_t v) { StoreLE(bytes_ + 4 * slot, v); }

private:
    uint8_t *bytes_;
};

} // namespace

std::string TSharedDeviceTable::DefaultName() { return "TolvaUSBBadgeReader"; }

TSharedDeviceTable::TSharedDeviceTable(std::string name) : name_(std::move(name)) {}

bool TSharedDeviceTable::IsOpen() const { return mapping_ != nullptr; }

TSharedDeviceTable::~TSharedDeviceTable()
{
    if (mapping_ == nullptr)
        return;
    if (!held_.empty() && LockTable(true)) {
        TMapping map{mapping_}, holders{holders_};
        for (int slot : held_) {
            if (map)
                map.Set(slot, 0);
            if (holders)
                holders.Set(slot, 0);
        }
        LockTable(false);
    }
    for (auto &[slot, marker] : markers_)
        CloseHandle(marker);
    CloseHandle(mutex_);
    CloseHandle(holders_);
    CloseHandle(mapping_);
}

bool TSharedDeviceTable::Open()
{
    if (mapping_ != nullptr)
        return true;
    HANDLE mutex = CreateMutexW(nullptr, FALSE, Widen(name_ + ".lock").c_str());
    HANDLE mapping = mutex != nullptr ? OpenMapping(name_) : nullptr;
    HANDLE holders = mapping != nullptr ? OpenMapping(name_ + ".holders") : nullptr;
    if (holders == nullptr) {
        error_ = ErrorText(name_);
        for (HANDLE h : {mutex, mapping})
            if (h != nullptr)
                CloseHandle(h);
        return false;
    }
    mutex_ = mutex;
    mapping_ = mapping;
    holders_ = holders;
    error_.clear();
    return true;
}

bool TSharedDeviceTable::EnsureSize() { return true; } // a mapping has its size from the start

bool TSharedDeviceTable::LockTable(bool lock)
{
    if (!lock)
        return ReleaseMutex(mutex_) != 0;
    // An abandoned lock (its holder died inside a reservation) is taken over; a holder that keeps
    // it (stopped in a debugger) is waited for kLockWaitMs at most.
    const DWORD r = WaitForSingleObject(mutex_, kLockWaitMs);
    if (r == WAIT_OBJECT_0 || r == WAIT_ABANDONED)
        return true;
    error_ = r == WAIT_TIMEOUT ? name_ + ": locked by another process for more than " + std::to_string(kLockWaitMs) + " ms"
                               : ErrorText(name_);
    return false;
}

bool TSharedDeviceTable::LockSlot(int slot, bool lock)
{
    auto it = markers_.find(slot);
    if (!lock) {
        if (it != markers_.end()) {
            CloseHandle(it->second);
            markers_.erase(it);
        }
        return true;
    }
    if (it != markers_.end())
        return true;
    HANDLE marker = CreateEventW(nullptr, TRUE, FALSE, Widen(name_ + ".slot" + std::to_string(slot)).c_str());
    if (marker == nullptr)
        return false;
    if (GetLastError() == ERROR_ALREADY_EXISTS) {
        CloseHandle(marker); // a living holder has it
        return false;
    }
    markers_[slot] = marker;
    return true;
}

bool TSharedDeviceTable::SlotHeldElsewhere(int slot)
{
    // A slot filled by a program that records no holder is taken for a living holder's.
    TMapping holders{holders_};
    if (holders && holders.Get(slot) == 0)
        return true;
    HANDLE marker = OpenEventW(SYNCHRONIZE, FALSE, Widen(name_ + ".slot" + std::to_string(slot)).c_str());
    if (marker == nullptr)
        return GetLastError() != ERROR_FILE_NOT_FOUND; // cannot tell: leave the slot alone
    CloseHandle(marker);
    return true;
}

bool TSharedDeviceTable::ReserveDevice(uint32_t id, bool reserve)
{
    if (mapping_ == nullptr)
        return false; // Open's error stands
    error_.clear();
    if (!LockTable(true))
        return false;
    bool result = false;
    {
        TMapping map{mapping_}, holders{holders_};
        if (map && holders) {
            result = true;
            int target = -1; // the slot to fill
            for (int slot = 0; slot < kSlots; ++slot) {
                const uint32_t value = map.Get(slot);
                const bool mine = held_.contains(slot);
                if (value == id) {
                    const bool living = mine || (id != 0 && SlotHeldElsewhere(slot));
                    if (reserve) {
                        // Reserved by a living holder (or id 0, which every free slot holds); a dead
                        // holder's slot is taken over.
                        result = !living && id != 0;
                        target = result ? slot : -1;
                    } else if (id != 0 && (mine || !living)) {
                        map.Set(slot, 0);
                        holders.Set(slot, 0);
                        if (mine) {
                            LockSlot(slot, false);
                            held_.erase(slot);
                        }
                    }
                    break;
                }
                if (reserve && target < 0 && !mine && (value == 0 || !SlotHeldElsewhere(slot)))
                    target = slot; // free, or a dead holder's
            }
            if (reserve && result && target >= 0) {
                if (LockSlot(target, true)) {
                    map.Set(target, id);
                    holders.Set(target, GetCurrentProcessId());
                    held_.insert(target);
                } else {
                    result = false;
                }
            }
        }
    }
    LockTable(false);
    return result;
}

std::vector<uint32_t> TSharedDeviceTable::Slots()
{
    std::vector<uint32_t> slots;
    if (mapping_ == nullptr || !LockTable(true))
        return slots;
    if (TMapping map{mapping_})
        for (int slot = 0; slot < kSlots; ++slot)
            slots.push_back(map.Get(slot));
    LockTable(false);
    return slots;
}

// Named objects of the system go with their last handle: nothing to remove.
bool TSharedDeviceTable::Unlink(const std::string &) { return true; }
