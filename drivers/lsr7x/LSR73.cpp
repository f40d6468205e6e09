/*
 * Registers TLSR73BadgeReader under three model names and builds its LSR-7x protocol.
 */
#include "drivers/lsr7x/LSR73.h"
#include "transport/DeviceChannel.h"

namespace {
const BadgeReaderRegistration registration({"LSR-73", "PXD-800", "PXD-900"}, BadgeReaderClassOf<TLSR73BadgeReader>());
} // namespace

TLSR73BadgeReader::TLSR73BadgeReader(tb::TComponent *owner) : TCustomBadgeReader(owner)
{
    fTimerInterval = 55;
    fCom = "COM3";
}

std::unique_ptr<TBadgeProtocol> TLSR73BadgeReader::MakeProtocol(HWND owner)
{
    // The channel looks for a USB adapter when no port is named.
    return std::make_unique<TLsr7xProtocol>(1, owner, NewDeviceChannel(owner, TPortSearch::UsbAdapter));
}
