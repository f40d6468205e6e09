// The LSR-7x swipe readers of tracks 1, 2 and 3 (models LSR-73, PXD-800, PXD-900): a badge reader
// driving a TLsr7xProtocol on a serial port, ticking every 55 ms.
#pragma once
#include "drivers/lsr7x/Lsr7xProtocol.h"
#include "framework/CustomBadgeReader.h"

class TLSR73BadgeReader : public TCustomBadgeReader {
public:
    // Inactive, on port COM3, track 2.
    explicit TLSR73BadgeReader(tb::TComponent *owner);

    const TBadgeReaderClass *ClassType() const override { return BadgeReaderClassOf<TLSR73BadgeReader>(); }
    static bool TrackSupported(int32_t trackcode) { return trackcode >= 1 && trackcode <= 7; }
    static bool CoercitivitySupported(TCoercitivity coer) { return coer == loco || coer == hico; }
    static bool IsStripe() { return true; }
    // The protocol on a 9600 8N1 serial channel that looks for a USB adapter when no port is
    // named. A port that does not open leaves the protocol enabled, so the timer runs and retries.
    static std::unique_ptr<TBadgeProtocol> MakeProtocol(HWND owner);
    static constexpr const char *TrackError = "Tack value invalid: use 1 to 7";
    static constexpr bool ReadErrorsAsReadEvents = true;

    // The protocol while active, or null.
    TLsr7xProtocol *Protocol() const { return static_cast<TLsr7xProtocol *>(ProtB.get()); }
};
