/*
 * Holds the table of simulated models, each with a description, a factory and, for a USB HID
 * model, a product string; FindModel returns the first entry whose name matches by SameName, or
 * null when none does.
 */
#include "Device.h"

namespace tolvasim {

const std::vector<ModelInfo> &Models()
{
    // Built once on first use; several names share one factory, which is handed the chosen name.
    static const std::vector<ModelInfo> models = {
        {"LSR-73", "swipe reader, tracks 1-3", CreateLsr7x},
        {"PXD-800", "swipe reader, tracks 1-3", CreateLsr7x},
        {"PXD-900", "swipe reader, tracks 1-3", CreateLsr7x},
        {"LSR-71", "swipe reader, track 2", CreateLsr7x},
        {"EN-20", "motorised encoder", CreateEn20},
        {"LSW-71", "swipe encoder, framed commands", CreateLsw71},
        {"DKW-46", "swipe encoder, escape answers", CreateDkw46},
        {"PRX-30", "proximity reader", CreatePrx30},
        {"LSU-20", "USB HID reader, track 2", CreateLsu20, "Tolva LSU-10 USB Badge Reader"},
    };
    return models;
}

const ModelInfo *FindModel(std::string_view name)
{
    for (const ModelInfo &m : Models())
        if (SameName(m.name, name))
            return &m;
    return nullptr;
}

} // namespace tolvasim
