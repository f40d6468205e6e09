/*
 * Registers this reader class under the model name LSU-20 and gives it a TProtoUSBBadge, timed by
 * that protocol's own period; a change of the system's device tree makes an active protocol look
 * for its device again.
 */
#include "drivers/lsu20/USBBadgeReader.h"

namespace {
const BadgeReaderRegistration registration({"LSU-20"}, BadgeReaderClassOf<TUSBBadgeReader>());
} // namespace

TUSBBadgeReader::TUSBBadgeReader(tb::TComponent *owner) : TCustomBadgeReader(owner)
{
    fTimerInterval = TProtoUSBBadge::kTimerIntervalMs;
}

std::unique_ptr<TBadgeProtocol> TUSBBadgeReader::MakeProtocol(HWND owner)
{
    return std::make_unique<TProtoUSBBadge>(owner);
}

void TUSBBadgeReader::MessageHandler(TMessage &msg, bool &handled)
{
    // Other messages, and this one while inactive (no protocol), go to the base handler.
    if (msg.Msg == WM_DEVICECHANGE && msg.WParam == DBT_DEVNODES_CHANGED && Protocol() != nullptr) {
        handled = true;
        Protocol()->ForceGetDevices();
        return;
    }
    TCustomBadgeReader::MessageHandler(msg, handled);
}
