// The EN-20 motorised encoder as a badge reader: reads and writes tracks 1 to 3 (low coercivity),
// ejects the card to the front or the back, captures it, drives four LEDs and a buzzer. Its
// protocol object exists while the reader is active.
#pragma once
#include "drivers/en20/En20Protocol.h"
#include "framework/CustomBadgeReader.h"

class TSerialBadgeWriter2 : public TCustomBadgeReader {
public:
    // Inactive, port "COM1", track 2, timer period 55 ms.
    explicit TSerialBadgeWriter2(tb::TComponent *owner);

    const TBadgeReaderClass *ClassType() const override { return BadgeReaderClassOf<TSerialBadgeWriter2>(); }
    static bool IsWriter() { return true; }
    static bool TrackSupported(int32_t trackcode) { return trackcode >= 1 && trackcode <= 3; }
    static bool CoercitivitySupported(TCoercitivity coer) { return coer == loco; }
    // The protocol on a 9600 8N1 serial channel. A port that does not open leaves the protocol
    // disabled: activation raises and the timer does not start.
    static std::unique_ptr<TBadgeProtocol> MakeProtocol(HWND owner);
    static constexpr const char *TrackError = "Tack value invalid: use 1 or 2 or 3";
    static constexpr bool ReadErrorsAsReadEvents = true;

    // The protocol while active, else nullptr.
    TEn20Protocol *Protocol() const { return static_cast<TEn20Protocol *>(ProtB.get()); }
};
