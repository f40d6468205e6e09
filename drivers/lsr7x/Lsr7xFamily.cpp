#include "drivers/lsr7x/Lsr7xFamily.h"
#include "framework/TrackCodes.h"
#include "transport/DeviceChannel.h"

const TBadgeFamily kLsr73Family{
    .Name = "LSR-73",
    .Models = {"LSR-73", "PXD-800", "PXD-900"},
    .Stripe = true,
    .Tracks = kTrackCodes1To7,
    .HighCoercivity = true,
    .TrackError = kTrackCodeError,
    .ReadErrorsAsReadEvents = true,
    .TimerMs = 55,
    .Com = "COM3",
    // The protocol on a 9600 8N1 serial channel that looks for a USB adapter when no port is
    // named. A port that does not open leaves the protocol enabled, so the timer runs and retries.
    .MakeProtocol = [](HWND owner) -> std::unique_ptr<TBadgeProtocol> {
        return std::make_unique<TLsr7xProtocol>(1, owner, NewDeviceChannel(owner, TPortSearch::UsbAdapter));
    },
};

// An LSR-73 whose head reads track 2 only.
const TBadgeFamily kLsr71Family = [] {
    TBadgeFamily f = kLsr73Family;
    f.Name = "LSR-71";
    f.Models = {"LSR-71"};
    f.Tracks = TrackCodes({2});
    f.TrackError = "Invalid track value: only track 2 is enabled";
    return f;
}();

namespace {
const TBadgeFamilyRegistration lsr73(kLsr73Family);
const TBadgeFamilyRegistration lsr71(kLsr71Family);
} // namespace
