// What a badge reader asks of its protocol object. Each device family's protocol implements it;
// the reader base creates the protocol when it is activated, hands it its settings at creation
// and on every change, runs it on every timer tick, asks it for the device state and the
// operation in progress, and frees it when it is deactivated; the host's device operations reach
// it from the reader context. A protocol reports each read with its own card data
// (PostBadgeRead, framework/BadgeRead.h).
//
// What a family does not have keeps the defaults below: the operations do nothing, the answers
// are those of a device that only reads.
#pragma once
#include "framework/DeviceState.h"
#include "platform/BadgeDefs.h"

#include <cstdint>
#include <string>

// The settings a host changes on a reader and its protocol works with.
struct TBadgeSettings {
    int32_t Track = 2;                 // working track code
    TCoercitivity Coercitivity = loco; // of the card to write
    int32_t TimeoutWrite = 0;          // write time-out as the family reads it; 0: its default
    int32_t Bpi = 0;                   // recording density
    double Startmm = 7.5;              // distance of the data from the card's edge
};

class TBadgeProtocol {
public:
    // Posts its notices to the window owner.
    explicit TBadgeProtocol(HWND owner) : Ownerhandle(owner) {}
    virtual ~TBadgeProtocol() = default;
    TBadgeProtocol(const TBadgeProtocol &) = delete;
    TBadgeProtocol &operator=(const TBadgeProtocol &) = delete;

    virtual bool Enabled() const = 0;
    // Opens (true) or closes (false) the device's channel; may raise.
    virtual void SetEnabled(bool Value) = 0;
    // The periodic work of one reader timer tick: polling, time-outs, retries, reconnection.
    virtual void TimerProc() = 0;
    // True when, after this tick, the ticks have nothing to do until the protocol itself reports
    // something (posts a reader message): the reader then stops its timer and starts it again
    // with the protocol's next message, so an idle reader costs no wake-ups.
    virtual bool IdleBetweenTicks() const { return false; }

    // The device state (see TDeviceState).
    virtual TStatiDispo StatoLettore() const { return fDevice.Get(); }
    // The command code of the operation in progress: a device that only reads is always reading.
    virtual int32_t CurrentOperation() const { return CMD_READ; }

    // Settings. ApplySettings takes them all (SettingsChanged then sees which changed); the
    // setters change one.
    const TBadgeSettings &Settings() const { return fSettings; }
    void ApplySettings(const TBadgeSettings &value);
    int32_t Track() const { return fSettings.Track; }
    void SetTrack(int32_t value) { Change(&TBadgeSettings::Track, value); }
    TCoercitivity Coercitivity() const { return fSettings.Coercitivity; }
    void SetCoercitivity(TCoercitivity value) { Change(&TBadgeSettings::Coercitivity, value); }
    int32_t TimeoutWrite() const { return fSettings.TimeoutWrite; }
    void SetTimeoutWrite(int32_t value) { Change(&TBadgeSettings::TimeoutWrite, value); }
    int32_t Bpi() const { return fSettings.Bpi; }
    void SetBpi(int32_t value) { Change(&TBadgeSettings::Bpi, value); }
    double Startmm() const { return fSettings.Startmm; }
    void SetStartmm(double value) { Change(&TBadgeSettings::Startmm, value); }
    // The port, for the channel to open; may raise for a name the channel cannot take.
    virtual void SetComPort(const std::string & /*value*/) {}

    // Device operations.
    virtual void ReadTessera(int32_t /*track*/) {}
    virtual void WriteTessera(const std::string & /*data*/, int32_t /*track*/) {}
    virtual void EjectTessera() {}
    virtual void EjectBack() {}

    HWND OwnerHandle() const { return Ownerhandle; }

protected:
    template <class T>
    void Change(T TBadgeSettings::*field, T value)
    {
        TBadgeSettings s = fSettings;
        s.*field = value;
        ApplySettings(s);
    }
    // Called after fSettings took new values, with the values before; nothing by default.
    virtual void SettingsChanged(const TBadgeSettings & /*before*/) {}

    // Device state transitions, with the notice each calls for posted to the owner window.
    void DeviceAnswers() { Notify(fDevice.Answers()); }
    void DeviceLost() { Notify(fDevice.Lost()); }
    void SetDeviceState(TStatiDispo value) { fDevice.Set(value); }
    void Notify(UINT notice);

    HWND Ownerhandle;
    TBadgeSettings fSettings;
    TDeviceState fDevice;
};
