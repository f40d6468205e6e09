#include "drivers/lsu20/Lsu20Family.h"
#include "framework/WindowedComponent.h"
#include "platform/Windows.h"

const TBadgeFamily kLsu20Family{
    .Name = "LSU-20",
    .Models = {"LSU-20"},
    .Tracks = TrackCodes({TProtoUSBBadge::kTrack}),
    .TrackError = TProtoUSBBadge::kInvalidTrackText,
    .TimerMs = TProtoUSBBadge::kTimerIntervalMs,
    .MakeProtocol = [](HWND owner) -> std::unique_ptr<TBadgeProtocol> { return std::make_unique<TProtoUSBBadge>(owner); },
    // A change of the system's device tree (WM_DEVICECHANGE, DBT_DEVNODES_CHANGED) makes the
    // protocol look at the HID devices again.
    .SystemMessage =
        [](TBadgeProtocol &protocol, const TMessage &msg) {
            if (msg.Msg != WM_DEVICECHANGE || msg.WParam != DBT_DEVNODES_CHANGED)
                return false;
            static_cast<TProtoUSBBadge &>(protocol).ForceGetDevices();
            return true;
        },
};

namespace {
const TBadgeFamilyRegistration registration(kLsu20Family);
} // namespace
