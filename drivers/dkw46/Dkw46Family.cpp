#include "drivers/dkw46/Dkw46Family.h"
#include "framework/TrackCodes.h"

const TBadgeFamily kDkw46Family{
    .Name = "DKW-46",
    .Models = {"DKW-46"},
    .Writer = true,
    .Stripe = true,
    .Tracks = kTrackCodes1To7,
    .HighCoercivity = true,
    .TrackError = kTrackCodeError,
    .ReadErrorsAsReadEvents = true,
    // Kept and handed over, though the device has no density or start distance setting.
    .KeepsStripeLayout = true,
    .TimeoutReportedOnce = true,
    .TimerMs = 200,
    .Com = "COM1",
    .Checksums = false,
    // The protocol on a port of its own. A port that does not open leaves the protocol enabled,
    // so the timer keeps trying it. Line errors count whatever the device state.
    .MakeProtocol = [](HWND owner) -> std::unique_ptr<TBadgeProtocol> {
        return std::make_unique<TDkw46Protocol>(1, owner, std::make_unique<TSerialPort>(owner, TLineErrorRule::Always, TAdapterSearch::Prolific));
    },
};

namespace {
const TBadgeFamilyRegistration registration(kDkw46Family);
} // namespace
