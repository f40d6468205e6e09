// The LSW-71 swipe encoder as a badge reader: reads and writes tracks 1 to 3 in every track
// combination, at either coercivity, with a chosen density and start distance; every write is
// checked against the data the device reads back. Its protocol object exists while the reader is
// active.
#pragma once
#include "drivers/lsw71/Lsw71Protocol.h"
#include "framework/CustomBadgeReader.h"

class TLSW71BadgeWriter : public TCustomBadgeReader {
public:
    // Inactive, port "COM1", track 2, start distance 16.0 mm, timer period 55 ms.
    explicit TLSW71BadgeWriter(tb::TComponent *owner);

    const TBadgeReaderClass *ClassType() const override { return BadgeReaderClassOf<TLSW71BadgeWriter>(); }
    static bool IsWriter() { return true; }
    static bool IsStripe() { return true; }
    static bool TrackSupported(int32_t trackcode) { return trackcode >= 1 && trackcode <= 7; }
    static bool CoercitivitySupported(TCoercitivity coer) { return coer == loco || coer == hico; }
    // The protocol on a numbered serial port of its own. A port that does not open leaves it
    // enabled, so the timer runs and retries (looking for a USB adapter when no port number is
    // set).
    static std::unique_ptr<TBadgeProtocol> MakeProtocol(HWND owner);
    static constexpr const char *TrackError = "Tack value invalid: use 1 to 7";
    static constexpr bool ReadErrorsAsReadEvents = true;
    static constexpr bool KeepsStripeLayout = true;

    // 0 or 1; any other value raises "Bpi value invalid: use 0 or 1" and changes nothing.
    void SetBpi(int32_t value) override;

    // The protocol while active, or null.
    TLsw71Protocol *Protocol() const { return static_cast<TLsw71Protocol *>(ProtB.get()); }
};
