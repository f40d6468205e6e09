// The PRX-30 proximity reader as a badge reader: it reads card numbers, in the number forms the
// track code selects (1 to 7), from a TPrx30Protocol on a serial port, ticking every 55 ms. When the
// port is removed from the system it reports a time-out and takes the next USB-serial adapter
// that appears.
#pragma once
#include "drivers/prx30/Prx30Protocol.h"
#include "framework/CustomBadgeReader.h"

class TPRX30BadgeReader : public TCustomBadgeReader {
public:
    // Inactive, on port COM3, track 2.
    explicit TPRX30BadgeReader(tb::TComponent *owner);

    const TBadgeReaderClass *ClassType() const override { return BadgeReaderClassOf<TPRX30BadgeReader>(); }
    static bool TrackSupported(int32_t trackcode) { return trackcode >= 1 && trackcode <= 7; }
    // Both are accepted; a proximity card has no coercivity.
    static bool CoercitivitySupported(TCoercitivity coer) { return coer == loco || coer == hico; }
    static bool IsStripe() { return true; }
    // The protocol on a port of its own, which watches the port's removals. A port
    // that does not open leaves the protocol enabled, so the timer runs and retries.
    static std::unique_ptr<TBadgeProtocol> MakeProtocol(HWND owner);
    static constexpr const char *TrackError = "Tack value invalid: use 1 to 7";
    static constexpr bool ReadErrorsAsReadEvents = true;

    // The protocol while active, or null.
    TPrx30Protocol *Protocol() const { return static_cast<TPrx30Protocol *>(ProtB.get()); }
};
