// The LSR-7x swipe readers of tracks 1, 2 and 3 (models LSR-73, PXD-800, PXD-900): a badge reader
// driving a TProtLSR7x on a serial port, ticking every 55 ms.
#pragma once
#include "drivers/lsr7x/ProtoLSR7x.h"
#include "framework/CustomBadgeReader.h"

class TLSR73BadgeReader : public TCustomBadgeReader {
public:
    // Inactive, on port COM3, track 2.
    explicit TLSR73BadgeReader(tb::TComponent *owner);
    ~TLSR73BadgeReader() override;

    const TBadgeReaderClass *ClassType() const override { return BadgeReaderClassOf<TLSR73BadgeReader>(); }
    static bool TrackSupported(int32_t trackcode) { return trackcode >= 1 && trackcode <= 7; }
    static bool CoercitivitySupported(TCoercitivity coer) { return coer == loco || coer == hico; }
    static bool IsStripe() { return true; }

    // True creates the protocol if needed and opens its port; false frees the protocol. The timer
    // is started or stopped afterwards in both cases, also when opening the port raised (the
    // protocol then keeps trying on every tick).
    bool Active() override;
    void SetActive(bool value) override;
    // Passes the name on to an existing protocol (an open port is reopened on it), then stores it.
    void SetCOM(const std::string &value) override;
    // Codes 1 to 7; others raise "Tack value invalid: use 1 to 7" and change nothing.
    void SetTrack(int32_t value) override;
    TStatiDispo Status() override;
    std::string DispVersion() override;
    uint8_t StatoTessera() override;
    void Inizializza() override;

    // The protocol while active, or null.
    TProtLSR7x *Protocol() const { return ProtB; }

protected:
    std::string GetProtocolTessera() override;
    void DoTimer() override;
    void CreateProtocol() override;
    void DestroyProtocol() override;
    // Device errors of the read command become the checksum, bad insertion or failed read events.
    void DoDeviceError(TMessage &msg) override;

    TProtLSR7x *ProtB = nullptr;
    bool inTimer = false;
};
