/*
 * Registers this reader class under the model name PRX-30 at static initialisation, and builds
 * each reader's protocol around a serial port it owns.
 */
#include "drivers/prx30/RDX530.h"

namespace {
const BadgeReaderRegistration registration({"PRX-30"}, BadgeReaderClassOf<TPRX30BadgeReader>());
} // namespace

TPRX30BadgeReader::TPRX30BadgeReader(tb::TComponent *owner) : TCustomBadgeReader(owner)
{
    fTimerInterval = 55;
    fCom = "COM3";
}

std::unique_ptr<TBadgeProtocol> TPRX30BadgeReader::MakeProtocol(HWND owner)
{
    return std::make_unique<TPrx30Protocol>(
        1, owner, std::make_unique<TSerialPort>(owner, TLineErrorRule::Always, TAdapterSearch::ProlificThenSilab));
}
