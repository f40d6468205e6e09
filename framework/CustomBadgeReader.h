// The abstract badge reader component behind every supported model, and the registry that maps
// model names to reader classes.
//
// A reader holds the settings a host can change, owns a hidden window on which its protocol
// posts reader messages (WMP_*) and its periodic timer ticks, turns those messages into events,
// and prepares track-2 card data (checksum and digit substitution) for writing and after
// reading.
//
// The driver contract: a reader owns its protocol (a TBadgeProtocol), made by its class's
// MakeProtocol (which also makes the port or device the protocol talks through) when the reader
// is activated and freed when it is deactivated or destroyed. The reader keeps the settings
// (TBadgeSettings) and hands them to the protocol at its creation and on every change, together
// with the port name; it runs the protocol on every timer tick, answers the device state, card
// status, operation in progress and version from it and forwards the device operations; each read
// reaches it with its own card data (WMP_BADGEREAD carries a TBadgeRead). A device family
// supplies, as static members of its reader class (gathered by BadgeReaderClassOf): MakeProtocol,
// its capabilities (IsWriter, TrackSupported, CoercitivitySupported, IsStripe), TrackError,
// ReadErrorsAsReadEvents and KeepsStripeLayout; its constructor sets its timer period, port and
// setting defaults; it overrides only what is its own.
#pragma once
#include "framework/BadgeProtocol.h"
#include "framework/WComp.h"
#include "platform/BadgeDefs.h"
#include "platform/ClassName.h"
#include "platform/Exceptions.h"
#include <atomic>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <typeinfo>
#include <vector>

// Raised for a device operation the model does not implement ("Unsupported Badge Function"),
// and by the operations every driver must supply when a driver does not ("Abstract Error").
class EBadgeError : public tb::Exception {
public:
    using tb::Exception::Exception;
};

class TCustomBadgeReader;
struct TBadgeReaderClass;

// Event types. Handlers run on the thread that owns the reader's window.
using TReadedTesEvent = std::function<void(TCustomBadgeReader *sender, const std::string &tessera)>;
using TChangedSBEvent = std::function<void(TCustomBadgeReader *sender, int32_t newstato)>;
using TWBErrorEvent =
    std::function<void(TCustomBadgeReader *sender, uint8_t command, uint8_t errorcode, const std::string &msg)>;
// A notification carrying only its sender.
using TBadgeNotifyEvent = std::function<void(TCustomBadgeReader *sender)>;

class TCustomBadgeReader : public TCustomWindowedComponent {
public:
    explicit TCustomBadgeReader(tb::TComponent *owner);
    // Frees the protocol (closing its channel), stops the timer and releases the window.
    ~TCustomBadgeReader() override;

    // The class of this object, for the class-level questions (IsWriter, TrackSupported,
    // CoercitivitySupported, IsStripe). Every driver overrides it with
    // `return BadgeReaderClassOf<TMyReader>();`.
    virtual const TBadgeReaderClass *ClassType() const;

    // Class-level answers of the base; drivers hide them with their own static versions.
    static bool IsWriter() { return false; }
    static bool TrackSupported(int32_t /*trackcode*/) { return false; }
    static bool CoercitivitySupported(TCoercitivity /*coer*/) { return false; }
    static bool IsStripe() { return false; }
    // Makes the protocol of an activated reader, on its channel, posting to window owner; none in
    // the base (activation then only runs the timer).
    using TMakeProtocol = std::unique_ptr<TBadgeProtocol> (*)(HWND owner);
    static constexpr TMakeProtocol MakeProtocol = nullptr;
    // The text SetTrack raises for a code the class does not support; none: stored unchecked.
    static constexpr const char *TrackError = nullptr;
    // Device errors of the read command (WMP_DEVERROR with CMD_READ) become the read events:
    // 24 OnBadCRCData, 25 OnBadInsertBadge, any other OnFailReadBadge, each when assigned.
    static constexpr bool ReadErrorsAsReadEvents = false;
    // The reader keeps a density (Bpi) and a start distance (Startmm), and hands them to its
    // protocol; without, both are ignored and Startmm stays at its default.
    static constexpr bool KeepsStripeLayout = false;

    // Settings.
    const TBadgeSettings &Settings() const { return fSettings; }
    int32_t Track() const { return fSettings.Track; }
    // A code the class does not support raises its TrackError and changes nothing.
    virtual void SetTrack(int32_t value);
    int32_t Bpi() const { return fSettings.Bpi; }
    // Kept by a class that KeepsStripeLayout, else ignored.
    virtual void SetBpi(int32_t value);
    double Startmm() const { return fSettings.Startmm; } // 7.5 unless the class sets another
    virtual void SetStartmm(double value);               // as SetBpi
    TCoercitivity Coercitivity() const { return fSettings.Coercitivity; }
    // Stored only when the class supports the value; otherwise ignored without error.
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

    // Activation. True creates the protocol (when the class makes one and there is none yet) and
    // enables it, then creates the window on the calling thread (if needed) and starts timer 1 with
    // period fTimerInterval, unless the protocol stayed disabled; an error of enabling is raised
    // after that. The timer raises tb::EOutOfResources "Unable to allocate timer" when it cannot
    // be had. False frees the protocol and stops the timer. Activating again restarts the timer.
    // Active: the protocol is enabled, or, without one, the timer runs.
    virtual bool Active();
    virtual void SetActive(bool value);

    // The protocol's version text; empty while there is none; "1.0" for a class without protocol.
    virtual std::string DispVersion();
    // The device state as the protocol sees it; sdTimeout while there is none. A class that makes
    // no protocol must supply it (the base raises EBadgeError "Abstract Error").
    virtual TStatiDispo Status();

    // Device operations, forwarded to the protocol while there is one. WriteTessera prepares the
    // data and hands it to DoWriteTessera (raising EBadgeError when the model cannot write).
    // The protocol's card status; 1 (no card) while there is none; 0 (not known) for a class
    // without protocol.
    virtual uint8_t StatoTessera();
    // The protocol's operation in progress; while there is none, 0 for a writer (nothing in
    // progress) and 54 (read) for a reader, which is always reading.
    virtual int32_t CurrentOperation();
    virtual void Inizializza();
    virtual void ReadTessera(uint8_t aTrack);
    // On track 2: appends the two-digit checksum of the plain data when CheckCRCTes is on, then
    // substitutes the digits when Crypt is on. Other tracks: the data unchanged.
    virtual void WriteTessera(const std::string &CodTessera, uint8_t aTrack);
    virtual void EjectTessera();
    virtual void EjectBack();
    virtual void CaptureTessera();
    // Arms a read of the working track, which drops a pending write.
    virtual void ResetOperation();
    virtual void SetLed(bool statoLed1, bool statoLed2, bool statoLed3, bool statoled4);
    virtual void SetBuzzer(uint8_t numBeeps);
    virtual void SetReadWriteRetry(uint8_t num);

    // Thin non-virtual calls of the device operations, on the working track.
    uint8_t CardStatus() { return StatoTessera(); }
    void Initialize() { Inizializza(); }
    void ReadCard() { ReadTessera(static_cast<uint8_t>(fSettings.Track)); }
    void WriteCard(const std::string &CardCode) { WriteTessera(CardCode, static_cast<uint8_t>(fSettings.Track)); }
    void EjectCard() { EjectTessera(); }
    void CaptureCard() { CaptureTessera(); }

    // The protocol while active, or null.
    TBadgeProtocol *Protocol() const { return ProtB.get(); }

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
    // Makes the protocol with the class's MakeProtocol and hands it the settings and the port; an
    // error of those is shown, not passed on.
    virtual void CreateProtocol();
    // Changes the settings with set: first the protocol's (which may refuse by raising, changing
    // nothing), then the reader's.
    template <class Set>
    void ChangeSettings(Set set)
    {
        if (ProtB) {
            TBadgeSettings s = ProtB->Settings();
            set(s);
            ProtB->ApplySettings(s);
        }
        set(fSettings);
    }
    // Frees the protocol, if any.
    virtual void DestroyProtocol();
    // Writes prepared data to the card through the protocol; a class that cannot write raises
    // EBadgeError "Unsupported Badge Function".
    virtual void DoWriteTessera(const std::string &data, uint8_t track);

    virtual void DoTimeout(); // fires OnTimeout
    virtual void DoRestore(); // fires OnRestore
    // OnError(WParam, LParam, ErrorDescription(LParam)), after the read-error mapping of classes
    // with ReadErrorsAsReadEvents.
    virtual void DoDeviceError(TMessage &msg);
    virtual void DoCommandDone(TMessage &msg); // OnWritedBadge when WParam is the write command

    // Handles WM_TIMER and the reader messages; everything else goes to the default handling.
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
    std::atomic<bool> fCheckCRCTes{true};
    std::atomic<bool> fCrypt{true};
    TBadgeSettings fSettings;
    std::string fCom;
    int32_t fTimerInterval = 200;
    bool fActive = false;
    std::string flasttessera;
    std::unique_ptr<TBadgeProtocol> ProtB;

private:
    void StartTimer();
    void StopTimer();
    bool inTimer = false;
    bool ticksSuspended = false; // the protocol is idle between ticks: the timer waits for its next message
};

// A class reference: creation and the class-level questions of one reader class, answerable
// without an instance.
// It is also the descriptor a device family registers: how to make its protocol (and the channel
// under it), and the answers that differ between families.
struct TBadgeReaderClass {
    const char *ClassName;
    TCustomBadgeReader *(*Create)(tb::TComponent *owner);
    bool (*IsWriter)();
    bool (*TrackSupported)(int32_t trackcode);
    bool (*CoercitivitySupported)(TCoercitivity coer);
    bool (*IsStripe)();
    TCustomBadgeReader::TMakeProtocol MakeProtocol;
    const char *TrackError;
    bool ReadErrorsAsReadEvents;
    bool KeepsStripeLayout;
};

// The class reference of reader class T (one object per T), built from T's constructor and its
// static members IsWriter, TrackSupported, CoercitivitySupported, IsStripe, MakeProtocol,
// TrackError, ReadErrorsAsReadEvents and KeepsStripeLayout (each inherited from the base unless T
// has its own).
template <class T>
const TBadgeReaderClass *BadgeReaderClassOf()
{
    static const std::string name = tb::ClassName(typeid(T));
    static const TBadgeReaderClass cls{
        name.c_str(),
        [](tb::TComponent *owner) -> TCustomBadgeReader * { return new T(owner); },
        &T::IsWriter,
        &T::TrackSupported,
        &T::CoercitivitySupported,
        &T::IsStripe,
        T::MakeProtocol,
        T::TrackError,
        T::ReadErrorsAsReadEvents,
        T::KeepsStripeLayout,
    };
    return &cls;
}

// The model registry: model names with their reader classes, one process-wide list per library,
// names compared case-insensitively, kept sorted, no duplicates. It is filled while the library
// loads and emptied while it unloads.

// Adds name with cls unless the name is registered already (the first registration wins).
void RegisterBadgeReader(const std::string &name, const TBadgeReaderClass *cls);
// Removes the entry of name, if any.
void UnregisterBadgeReader(const std::string &name);
// The class registered for name, or nullptr.
const TBadgeReaderClass *FindBadgeReaderClass(const std::string &name);

struct TBadgeReaderModel {
    std::string Name;
    const TBadgeReaderClass *Class;
};
// Replaces the content of list with a copy of the registry, in registry order.
void GetBadgeReaderModels(std::vector<TBadgeReaderModel> &list);

// Registers names for cls while it exists: a driver defines one static object of it in its
// source file, so its models are registered when the library loads and removed when it unloads
// (a name is removed only if it still names cls).
//   static const BadgeReaderRegistration reg({"LSR-73", "PXD-800"}, BadgeReaderClassOf<TLSR73BadgeReader>());
struct BadgeReaderRegistration {
    BadgeReaderRegistration(std::initializer_list<const char *> names, const TBadgeReaderClass *cls);
    ~BadgeReaderRegistration();
    BadgeReaderRegistration(const BadgeReaderRegistration &) = delete;
    BadgeReaderRegistration &operator=(const BadgeReaderRegistration &) = delete;

private:
    std::vector<std::string> names_;
    const TBadgeReaderClass *cls_;
};
