/*
 * Registers TSerialBadgeWriter2 under the EN-20 model name, sets its default port and timer, and
 * builds its protocol.
 */
#include "drivers/en20/SerialBadgeWriter2.h"
#include "transport/DeviceChannel.h"

namespace {
const BadgeReaderRegistration en20Models({"EN-20"}, BadgeReaderClassOf<TSerialBadgeWriter2>());
} // namespace

TSerialBadgeWriter2::TSerialBadgeWriter2(tb::TComponent *owner) : TCustomBadgeReader(owner)
{
    fTimerInterval = 55;
    fCom = "COM1";
}

std::unique_ptr<TBadgeProtocol> TSerialBadgeWriter2::MakeProtocol(HWND owner)
{
    // The channel is made with no port-search option.
    return std::make_unique<TEn20Protocol>(1, owner, NewDeviceChannel(owner));
}
