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
        for (const auto &[slot, id] : held_) {
            map.Set(slot, 0);
            DropSlot(slot, true);
        }
        held_.clear();
    }
    LockTable(false);
}

void TDeviceSlotTable::Abandon(uint32_t id)
{
    // The slot's mark is this object's own lock: it goes without the table's. The slot keeps id
    // until a reservation finds its holder dead.
    for (auto it = held_.begin(); it != held_.end(); ++it)
        if (it->second == id) {
            UnmarkSlot(it->first);
            held_.erase(it);
            return;
        }
}

bool TDeviceSlotTable::ReserveDevice(uint32_t id, bool reserve)
{
    if (!IsOpen())
        return false; // Open's error stands
    error_.clear();
    if (!LockTable(true)) {
        // A lock held elsewhere for a moment must not keep the device from everyone for as long
        // as this object lives, this object included.
        if (!reserve)
            Abandon(id);
        return false; // LockTable tells why
    }
    bool result = false;
    TSlotView map{*this};
    if (!map) {
        error_ = SystemError();
        if (!reserve)
            Abandon(id);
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
                held_.emplace(target, id);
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
