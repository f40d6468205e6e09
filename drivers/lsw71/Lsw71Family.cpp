#include "drivers/lsw71/Lsw71Family.h"
#include "framework/TrackCodes.h"
#include "platform/Exceptions.h"

const TBadgeFamily kLsw71Family{
    .Name = "LSW-71",
    .Models = {"LSW-71"},
    .Writer = true,
    .Stripe = true,
    .Tracks = kTrackCodes1To7,
    .HighCoercivity = true,
    .TrackError = kTrackCodeError,
    .ReadErrorsAsReadEvents = true,
    .KeepsStripeLayout = true,
    .TimerMs = TLsw71Protocol::kTickMs,
    .Com = "COM1",
    .Startmm = 16.0,
    // A port that does not open leaves the protocol enabled, so the timer runs and retries
    // (looking for a USB adapter when no port number is set). Line errors count while the device
    // answers.
    .MakeProtocol = [](HWND owner) -> std::unique_ptr<TBadgeProtocol> {
        auto port = std::make_unique<TSerialPort>(owner, TLineErrorRule::WhileAnswering, TAdapterSearch::Silab);
        return std::make_unique<TLsw71Protocol>(1, owner, std::move(port));
    },
    // The density is 0 or 1; any other value is refused and changes nothing.
    .CheckSettings =
        [](const TBadgeSettings &next) {
            if (next.Bpi != 0 && next.Bpi != 1)
                throw tb::Exception("Bpi value invalid: use 0 or 1");
        },
};

namespace {
const TBadgeFamilyRegistration registration(kLsw71Family);
} // namespace
