#include "drivers/lsu20/DeviceSlotTable.h"

// The slots of a table, mapped for the span of one reservation.
class TDeviceSlotTable::TSlotView {
public:
    explicit TSlotView(TDeviceSlotTable &table) : table_(table), bytes_(table.MapSlots()) {}
    ~TSlotView()
    {
        if (bytes_ != nullptr)
            table_.UnmapSlots(bytes_);
    }
    TSlotView(const TSlotView &) = delete;
    TSlotView &operator=(const TSlotView &) = delete;

    explicit operator bool() const { return bytes_ != nullptr; }
    uint32_t Get(int slot) const
    {
        const uint8_t *p = bytes_ + 4 * slot;
        return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
               static_cast<uint32_t>(p[3]) << 24;
    }
    void Set(int slot, uint32_t v)
    {
        for (int i = 0; i < 4; ++i)
            bytes_[4 * slot + i] = static_cast<uint8_t>(v >> (8 * i));
    }

private:
    TDeviceSlotTable &table_;
    uint8_t *const bytes_;
};

void TDeviceSlotTable::ReleaseHeld()
{
    if (held_.empty() || !IsOpen() || !LockTable(true))
        return;
    if (TSlotView map{*this}) {
        for (int slot : held_) {
            map.Set(slot, 0);
            DropSlot(slot, true);
        }
        held_.clear();
    }
    LockTable(false);
}

bool TDeviceSlotTable::ReserveDevice(uint32_t id, bool reserve)
{
    if (!IsOpen())
        return false; // Open's error stands
    error_.clear();
    if (!LockTable(true))
        return false; // LockTable tells why
    bool result = false;
    TSlotView map{*this};
    if (!map) {
        error_ = SystemError();
    } else {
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
                    DropSlot(slot, mine);
                    held_.erase(slot);
                }
                break;
            }
            if (reserve && target < 0 && !mine && (value == 0 || !SlotHeldElsewhere(slot)))
                target = slot; // free, or a dead holder's
        }
        if (reserve && result && target >= 0) {
            if (HoldSlot(target)) {
                map.Set(target, id);
                held_.insert(target);
            } else {
                error_ = SystemError();
                result = false;
            }
        }
    }
    LockTable(false);
    return result;
}

std::vector<uint32_t> TDeviceSlotTable::Slots()
{
    std::vector<uint32_t> slots;
    if (!IsOpen() || !LockTable(true))
        return slots;
    if (TSlotView map{*this})
        for (int slot = 0; slot < kSlots; ++slot)
            slots.push_back(map.Get(slot));
    LockTable(false);
    return slots;
}
