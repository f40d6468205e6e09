#include "drivers/en20/En20Family.h"
#include "transport/DeviceChannel.h"

const TBadgeFamily kEn20Family{
    .Name = "EN-20",
    .Models = {"EN-20"},
    .Writer = true,
    .Tracks = TrackCodes({1, 2, 3}),
    .TrackError = "Tack value invalid: use 1 or 2 or 3",
    .ReadErrorsAsReadEvents = true,
    .TimerMs = 55,
    .Com = "COM1",
    // The protocol on a 9600 8N1 serial channel. A port that does not open leaves the protocol
    // disabled: activation raises and the timer does not start.
    .MakeProtocol = [](HWND owner) -> std::unique_ptr<TBadgeProtocol> {
        return std::make_unique<TEn20Protocol>(1, owner, NewDeviceChannel(owner));
    },
};

namespace {
const TBadgeFamilyRegistration registration(kEn20Family);
} // namespace
