// What a badge reader asks of its protocol object. Each device family's protocol implements it;
// the reader base creates the protocol when it is activated, passes its settings through, runs it
// on every timer tick, asks it for the device state, forwards the device operations to it, and
// frees it when it is deactivated. A protocol reports each read with its own card data
// (PostBadgeRead, framework/BadgeRead.h).
//
// Settings and operations a family does not have keep the defaults below, which do nothing.
#pragma once
#include "platform/BadgeDefs.h"

#include <cstdint>
#include <string>

class TBadgeProtocol {
public:
    virtual ~TBadgeProtocol() = default;

    virtual bool Enabled() const = 0;
    // Opens (true) or closes (false) the device's channel; may raise.
    virtual void SetEnabled(bool Value) = 0;
    // The periodic work of one reader timer tick: polling, time-outs, retries, reconnection.
    virtual void TimerProc() = 0;

    virtual TStatiDispo StatoLettore() const = 0;

    // Settings passed through from the reader.
    virtual void SetComPort(const std::string & /*value*/) {}
    virtual void SetTrack(int32_t /*value*/) {}
    virtual void SetCoercitivity(TCoercitivity /*value*/) {}
    virtual void SetTimeoutWrite(int32_t /*value*/) {}
    virtual void SetBpi(int32_t /*value*/) {}
    virtual void SetStartmm(double /*value*/) {}

    // Device operations.
    virtual void Inizializza() {}
    virtual void ReadTessera(int32_t /*track*/) {}
    virtual void WriteTessera(const std::string & /*data*/, int32_t /*track*/) {}
    virtual void EjectTessera() {}
    virtual void EjectBack() {}
    virtual void CaptureTessera() {}
    virtual void SetLed(bool /*led1*/, bool /*led2*/, bool /*led3*/, bool /*led4*/) {}
    virtual void SetBuzzer(uint8_t /*numBeeps*/) {}
    virtual void SetReadWriteRetry(uint8_t /*num*/) {}
};
