// Physical channels: the abstract channel a protocol talks through, and the error report object
// that a channel posts to its owner window.
#pragma once
#include "platform/Exceptions.h"
#include "tbplatform.h"

#include <cstdint>
#include <functional>
#include <string>

// Connection state of a channel: closed or open.
enum TVectorState { vsIdle, vsActive };

class TFisicVector;

// Bytes are waiting to be read: count of waiting bytes.
using TFVReceiveEvent = std::function<void(TFisicVector *Sender, int32_t count)>;
// An error with its error bits.
using TFVErrorEvent = std::function<void(TFisicVector *Sender, int32_t Errors)>;
// An error with its error bits and a text.
using TFVErrorEvent2 = std::function<void(TFisicVector *Sender, int32_t Errors, const std::string &ErrMsg)>;
// The device was opened or closed: the system's last error code at that moment.
using TFVConnectEvent = std::function<void(TFisicVector *Sender, int32_t Error)>;

// Base of the channel errors.
class EVectorError : public tb::Exception {
public:
    using tb::Exception::Exception;
};

// The current local date-time as a day count since 30 December 1899, the time of day being the
// fraction.
double DateTimeNow();

// An error report, carried by WMP_PROTERROR in LParam. The receiving window owns it and deletes it
// after handling (also when the message is dropped undelivered).
class TStdMessage {
public:
    TFisicVector *Mittente = nullptr; // the reporting channel; none for the serial event thread
    int32_t ID = 0;                   // the channel's ID, 0 without a channel
    int32_t tipo = 0;                 // kind of report; always 0 in this library
    double orario = 0;                // local time of the error (see DateTimeNow)
    int32_t dataInt = 0;              // always 3 in this library
    std::string dataStr;              // the text of the error
};

// Posts WMP_PROTERROR (WParam 1, LParam the new TStdMessage) to wnd; may be called from any thread.
// When the post fails, or there is no window, the object is deleted at once. True when posted.
bool PostStdMessage(TFisicVector *sender, HWND wnd, int32_t tipo, double orario, int32_t dataInt,
                    const std::string &dataStr);

// The channel a protocol talks through. A concrete channel opens and closes its device, moves
// data, and reports errors to its owner window WinHost.
class TFisicVector {
public:
    explicit TFisicVector(HWND aWindow);
    // A concrete channel closes its device in its own destructor: the base cannot call the
    // derived Close once the derived part is gone.
    virtual ~TFisicVector();
    TFisicVector(const TFisicVector &) = delete;
    TFisicVector &operator=(const TFisicVector &) = delete;

    int32_t ID() const { return fID; }
    virtual void SetID(int32_t Value);
    bool Enabled() const { return FEnabled; }
    // Opens (true) or closes (false) when the value differs; Open/Close set the state.
    virtual void SetEnabled(bool Value);
    TVectorState Stato() const { return FStato; }
    virtual std::string DeviceName() const;
    virtual void SetDeviceName(const std::string &Value);
    virtual int32_t InQueCount() = 0;
    virtual int32_t OutQueCount() = 0;
    virtual std::string ConnectString() const = 0;
    virtual void SetConnectString(const std::string &Value) = 0;
    // Error bits of the last error reported through DoError.
    int32_t LastError() const { return FError; }

    // Path of the host program with the extension replaced by ".ini"; not read by the library.
    const std::string &ConfigFile() const { return fCfgFile; }
    void SetConfigFile(const std::string &v) { fCfgFile = v; }
    // Defaults to the class name of the channel.
    std::string ConfigSection() const;
    void SetConfigSection(const std::string &v) { fCfgSection = v; }

    // Posts a report with the text DeviceName() + ": " + Msg to WinHost.
    virtual void ReportError(double aTime, const std::string &Msg, int32_t Kind);
    // FError := Errors, then OnError and OnError2 when assigned.
    virtual void DoError(TFisicVector *Sender, int32_t Errors, const std::string &ErrMsg);

    // Bytes sent, or -1.
    virtual int32_t Write(const std::string &Trama) = 0;
    virtual int32_t WriteBuf(const uint8_t *Trama, int32_t len) = 0;
    // Bytes copied into Buf, at most count.
    virtual int32_t Read(uint8_t *Buf, int32_t count) = 0;
    // Called on every timer tick of the owning protocol.
    virtual void TimerProc();
    virtual std::string GetClassDescription() const;

    virtual bool GetDevConfig(char16_t *Buffer, int32_t &bufsize);
    virtual bool SetDevConfig(const char16_t *Buffer, int32_t bufsize);
    virtual bool Open() = 0;
    virtual void Close() = 0;
    // Opens unless already connected.
    virtual bool Connect();
    virtual bool ConnectTo(const std::string &idRemote);
    // Opens a closed channel again, for a protocol that retries a lost device on its timer; true
    // when the channel is open. May raise. The base opens it when it has a device name.
    virtual bool Reopen();
    virtual void PurgeIn() = 0;
    virtual void PurgeOut() = 0;

    TFVErrorEvent OnError;
    TFVErrorEvent2 OnError2;
    TFVReceiveEvent OnReceive;
    TFVConnectEvent OnConnect;
    TFVConnectEvent OnDisconnect;

    HWND WinHost = nullptr;    // owner window of every error report
    void *ExtraData = nullptr; // free for the user of the channel

protected:
    int32_t fID = 0;
    std::string FDeviceName;
    bool FEnabled = false;
    TVectorState FStato = vsIdle;
    int32_t FError = 0;
    std::string fCfgFile;
    std::string fCfgSection;
};
