// The badge reader component behind every supported model, on the descriptor of its family.
//
// A reader holds the settings a host can change, owns a hidden window on which its protocol
// posts reader messages (WMP_*) and its periodic timer ticks, turns those messages into events,
// and prepares track-2 card data (checksum and digit substitution) for writing and after
// reading.
//
// The driver contract: a reader owns its protocol (a TBadgeProtocol), made by its family's
// MakeProtocol (which also makes the port or device the protocol talks through) when the reader
// is activated and freed when it is deactivated or destroyed. The reader keeps the settings
// (TBadgeSettings) and hands them to the protocol at its creation and on every change, together
// with the port name; it runs the protocol on every timer tick and answers the device state and
// the operation in progress from it; the host's device operations go to the protocol itself
// (Protocol()). Each read reaches the reader with its own card data (WMP_BADGEREAD carries a
// TBadgeRead). Everything that differs between families is in the family's descriptor
// (TBadgeFamily, framework/BadgeFamily.h).
#pragma once
#include "framework/BadgeFamily.h"
#include "framework/BadgeProtocol.h"
#include "framework/WindowedComponent.h"
#include "platform/BadgeDefs.h"
#include "platform/Exceptions.h"
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

// Raised for a device operation the model does not implement ("Unsupported Badge Function"),
// and by the device state of a family that makes no protocol ("Abstract Error").
class EBadgeError : public tb::Exception {
public:
    using tb::Exception::Exception;
};

class TCustomBadgeReader;

// Event types. Handlers run on the thread that owns the reader's window.
using TReadedTesEvent = std::function<void(TCustomBadgeReader *sender, const std::string &tessera)>;
using TChangedSBEvent = std::function<void(TCustomBadgeReader *sender, int32_t newstato)>;
using TWBErrorEvent =
    std::function<void(TCustomBadgeReader *sender, uint8_t command, uint8_t errorcode, const std::string &msg)>;
// A notification carrying only its sender.
using TBadgeNotifyEvent = std::function<void(TCustomBadgeReader *sender)>;

class TCustomBadgeReader : public TCustomWindowedComponent {
public:
    // Inactive, with the defaults of family (which outlives the reader).
    TCustomBadgeReader(tb::TComponent *owner, const TBadgeFamily &family);
    // Frees the protocol (closing its channel), stops the timer and releases the window.
    ~TCustomBadgeReader() override;

    const TBadgeFamily &Family() const { return fFamily; }

    // Settings.
    const TBadgeSettings &Settings() const { return fSettings; }
    int32_t Track() const { return fSettings.Track; }
    // A code the family does not support raises its TrackError and changes nothing.
    virtual void SetTrack(int32_t value);
    int32_t Bpi() const { return fSettings.Bpi; }
    // Kept by a family that KeepsStripeLayout, else ignored.
    virtual void SetBpi(int32_t value);
    double Startmm() const { return fSettings.Startmm; } // 7.5 unless the family sets another
    virtual void SetStartmm(double value);               // as SetBpi
    TCoercitivity Coercitivity() const { return fSettings.Coercitivity; }
    // Stored only when the family supports the value; otherwise ignored without error.
    virtual void SetCoercitivity(TCoercitivity value);
    int32_t TimeoutWrite() const { return fSettings.TimeoutWrite; }
    virtual void SetTimeoutWrite(int32_t value);
    const std::string &COM() const { return fCom; }
    virtual void SetCOM(const std::string &value);
    // The two switches may be set from any thread (the library-wide switches set them on every
    // reader); everything else of a reader belongs to the thread that owns its window.
    bool CheckCRCTes() const { return fCheckCRCTes; }
    virtual void SetCheckCRCTes(bool value);
    bool Crypt() const { return fCrypt; }
    virtual void SetCrypt(bool value);

    // Activation. True creates the protocol (when the family makes one and there is none yet) and
    // enables it, then creates the window on the calling thread (if needed) and starts timer 1 with
    // period fTimerInterval, unless the protocol stayed disabled; an error of enabling is raised
    // after that. The timer raises tb::EOutOfResources "Unable to allocate timer" when it cannot
    // be had. False frees the protocol and stops the timer. Activating again restarts the timer.
    // Active: the protocol is enabled, or, without one, the timer runs.
    virtual bool Active();
    virtual void SetActive(bool value);

    // The device state as the protocol sees it; sdTimeout while there is none. A family that makes
    // no protocol must supply it (the base raises EBadgeError "Abstract Error").
    virtual TStatiDispo Status();
    // The protocol's operation in progress; while there is none, 0 for a writer (nothing in
    // progress) and 54 (read) for a reader, which is always reading.
    virtual int32_t CurrentOperation();

    // Writes CodTessera to the card on the working track. On track 2: appends the two-digit
    // checksum of the plain data when CheckCRCTes is on, then substitutes the digits when Crypt is
    // on; other tracks: the data unchanged. Raises EBadgeError "Unsupported Badge Function" when
    // the family cannot write.
    void WriteCard(const std::string &CodTessera);
    // Arms a read of the working track, which drops a pending write.
    void ResetOperation();

    // The protocol while active, or null.
    TBadgeProtocol *Protocol() const { return ProtB.get(); }
    // The protocol as the family's class P, or null.
    template <class P>
    P *ProtocolAs() const
    {
        return dynamic_cast<P *>(ProtB.get());
    }

    // The text of a device error code ("Read Error", ...); empty for an unknown code.
    static std::string ErrorDescription(intptr_t code);

    // Events, fired only when assigned.
    TReadedTesEvent OnReadedBadge;
    TChangedSBEvent OnChangedBadgeStatus;
    TBadgeNotifyEvent OnBadCRCData;
    TBadgeNotifyEvent OnBadInsertBadge;
    TBadgeNotifyEvent OnFailReadBadge;
    TBadgeNotifyEvent OnTimeout;
    TBadgeNotifyEvent OnRestore;
    TWBErrorEvent OnError;
    TBadgeNotifyEvent OnWritedBadge;

protected:
    // Runs on every timer tick: the protocol's periodic work (not re-entered).
    virtual void DoTimer();
    // Makes the protocol with the family's MakeProtocol and hands it the settings and the port; an
    // error of those is shown, not passed on.
    virtual void CreateProtocol();
    // Changes the settings with set: the family's check and then the protocol (either may refuse
    // by raising, changing nothing), then the reader's.
    template <class Set>
    void ChangeSettings(Set set)
    {
        if (fFamily.CheckSettings != nullptr) {
            TBadgeSettings next = fSettings;
            set(next);
            fFamily.CheckSettings(next);
        }
        if (ProtB) {
            TBadgeSettings s = ProtB->Settings();
            set(s);
            ProtB->ApplySettings(s);
        }
        set(fSettings);
    }
    // Frees the protocol, if any.
    virtual void DestroyProtocol();
    // Writes prepared data to the card through the protocol; a family that cannot write raises
    // EBadgeError "Unsupported Badge Function".
    virtual void DoWriteTessera(const std::string &data, uint8_t track);

    // Fires OnTimeout (only the first of a series for a family with TimeoutReportedOnce).
    virtual void DoTimeout();
    virtual void DoRestore(); // fires OnRestore
    // OnError(WParam, LParam, ErrorDescription(LParam)), after the read-error mapping of families
    // with ReadErrorsAsReadEvents.
    virtual void DoDeviceError(TMessage &msg);
    virtual void DoCommandDone(TMessage &msg); // OnWritedBadge when WParam is the write command

    // Handles WM_TIMER and the reader messages; everything else goes to the family's
    // SystemMessage hook and then to the default handling.
    void MessageHandler(TMessage &msg, bool &handled) override;
    void LogMessage(const TMessage &msg) const;
    // Frees what a WMP_PROTERROR or WMP_BADGEREAD still queued when the window goes carries.
    void DroppedMessage(const MSG &msg) override;

    // Message handlers without a virtual slot.
    void DoProtocolError(TMessage &msg);
    void DoReadResult(TMessage &msg);
    void DoStatusChanged(TMessage &msg);
    void DoCommError(TMessage &msg);
    void DoBadInsert(TMessage &msg);

    // Set by the library-wide switches from any thread, read on the reader's thread.
    std::atomic<bool> fCheckCRCTes;
    std::atomic<bool> fCrypt;
    const TBadgeFamily &fFamily;
    TBadgeSettings fSettings;
    std::string fCom;
    int32_t fTimerInterval;
    bool fActive = false;
    bool fTimeoutTold = false; // a time-out was reported and the device has not answered since
    std::unique_ptr<TBadgeProtocol> ProtB;

private:
    void StartTimer();
    void StopTimer();
    bool inTimer = false;
    bool ticksSuspended = false; // the protocol is idle between ticks: the timer waits for its next message
};
