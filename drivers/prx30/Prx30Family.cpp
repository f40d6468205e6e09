#include "drivers/prx30/Prx30Family.h"
#include "framework/TrackCodes.h"

const TBadgeFamily kPrx30Family{
    .Name = "PRX-30",
    .Models = {"PRX-30"},
    .Stripe = true,
    .Tracks = kTrackCodes1To7,
    // Both are accepted; a proximity card has no coercivity.
    .HighCoercivity = true,
    .TrackError = kTrackCodeError,
    .ReadErrorsAsReadEvents = true,
    .TimerMs = 55,
    .Com = "COM3",
    // The protocol on a port of its own, which watches the port's removals. A port that does not
    // open leaves the protocol enabled, so the timer runs and retries.
    .MakeProtocol = [](HWND owner) -> std::unique_ptr<TBadgeProtocol> {
        return std::make_unique<TPrx30Protocol>(
            1, owner, std::make_unique<TSerialPort>(owner, TLineErrorRule::Always, TAdapterSearch::ProlificThenSilab));
    },
};

namespace {
const TBadgeFamilyRegistration registration(kPrx30Family);
} // namespace
