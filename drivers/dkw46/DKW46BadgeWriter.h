// The DKW-46 magnetic-stripe encoder as a badge reader: reads and writes tracks 1 to 3 in both
// coercivities on a serial port (a Prolific USB-serial adapter is looked up when the port has no
// number), ticking every 200 ms. Each reader has its own port, so several work side by side.
#pragma once
#include "drivers/dkw46/Dkw46Protocol.h"
#include "framework/CustomBadgeReader.h"

class TDKW46BadgeWriter : public TCustomBadgeReader {
public:
    // Inactive, port "COM1", track 2, Startmm 7.5, checksum and digit substitution off.
    explicit TDKW46BadgeWriter(tb::TComponent *owner);

    const TBadgeReaderClass *ClassType() const override { return BadgeReaderClassOf<TDKW46BadgeWriter>(); }
    static bool IsWriter() { return true; }
    static bool TrackSupported(int32_t trackcode) { return trackcode >= 1 && trackcode <= 7; }
    static bool CoercitivitySupported(TCoercitivity coer) { return coer == loco || coer == hico; }
    static bool IsStripe() { return true; }
    // The protocol on a port of its own. A port that does not open leaves the protocol enabled,
    // so the timer keeps trying it.
    static std::unique_ptr<TBadgeProtocol> MakeProtocol(HWND owner);
    static constexpr const char *TrackError = "Tack value invalid: use 1 to 7";
    static constexpr bool ReadErrorsAsReadEvents = true;
    // Kept and handed over, though the device has no density or start distance setting.
    static constexpr bool KeepsStripeLayout = true;

    // Both restart the reporting of time-outs.
    void SetActive(bool value) override;
    void SetCOM(const std::string &value) override;

    // The protocol while active, or null.
    TDkw46Protocol *Protocol() const { return static_cast<TDkw46Protocol *>(ProtB.get()); }

protected:
    // Only the first of a series of time-outs is reported, until the device answers again, the
    // port changes or the reader is activated or deactivated.
    void DoTimeout() override;
    void DoRestore() override;

private:
    bool ftimeoutreceived = false;
};
