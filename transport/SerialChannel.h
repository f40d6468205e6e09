// The serial port channel: a port opened for non-blocking use (on Linux a tty in raw mode, on
// Windows a COM port opened for overlapped I/O), programmed from Win32-style line settings and a
// DCB flags word, with an event thread that turns line events into the channel's receive and
// error events on the thread that opened the port.
#pragma once
#include "transport/SerialEvents.h"
#include "transport/SerialLine.h"
#include "transport/Channel.h"

class TPortWatch;

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

using TC32StateEvent = std::function<void(TComm32 *Sender, bool State)>;
using TC32NotifyEvent = std::function<void(TComm32 *Sender)>;

class TComm32 : public TFisicVector {
public:
    explicit TComm32(HWND aWindow);
    ~TComm32() override;

    // Stores the name with the "\\.\" prefix; reopens an open port. A name resolves through the
    // serial port map (COM5), or names a device path when it starts with "/".
    void SetDeviceName(const std::string &Value) override;
    // The stored name without its "\\.\" prefix.
    std::string DeviceName() const override;
    int32_t InQueCount() override;
    int32_t OutQueCount() override;
    void DoError(TFisicVector *Sender, int32_t Errors, const std::string &ErrMsg) override;
    std::string ConnectString() const override;
    // Device name, bit rate, parity, data bits, stop bits, then name=value options; raises
    // tb::EConvertError for a non-numeric number (the items before it stay applied).
    void SetConnectString(const std::string &Value) override;
    int32_t Write(const std::string &Trama) override;
    // Never blocks: what the kernel does not take at once is queued and sent in order by the
    // event thread. Returns len, or -1 when closed or failed (failures are reported).
    int32_t WriteBuf(const uint8_t *Trama, int32_t len) override;
    // Returns at once with at most count queued bytes.
    int32_t Read(uint8_t *Buf, int32_t count) override;
    std::string GetClassDescription() const override { return "Seriale RS232"; }
    void PurgeIn() override;
    void PurgeOut() override;
    bool Open() override;
    void Close() override;
    bool ConnectTo(const std::string &idRemote) override;
    // A port without a name first takes the port of a USB-serial adapter when SearchAdapter is on.
    bool Reopen() override;
    bool SearchAdapter() const { return fSearchAdapter; }
    void SetSearchAdapter(bool value) { fSearchAdapter = value; }

    virtual bool OpenPort();
    virtual void ClosePort();
    virtual void CreatePortHandle();
    virtual void ClosePortHandle();

    bool DoDTR(bool State);
    bool DoRTS(bool State);
    bool DoBREAK(bool State);

    uint32_t DCBFlags() const { return fdcbFlags; }
    void SetDCBFlags(uint32_t Value);
    TBaudRate BaudRate() const { return FBaudRate; }
    void SetBaudRate(TBaudRate Value);
    TParity Parity() const { return FParity; }
    void SetParity(TParity Value);
    TStopbits Stopbits() const { return FStopbits; }
    void SetStopbits(TStopbits Value);
    TDatabits Databits() const { return FDatabits; }
    void SetDatabits(TDatabits Value);
    bool EventsInThread() const { return FEventsInThread; }
    void SetEventsInThread(bool Value);
    TThreadPriority ThreadPriority() const { return FthreadPriority; }
    void SetThreadPriority(TThreadPriority Value);
    TC32EventType MonitorEvents() const { return FMonitorEvents; }
    void SetMonitorEvents(TC32EventType Value) { FMonitorEvents = Value; }
    // Queue sizes: kept for the interface; a tty's kernel queues are not sizable.
    int32_t ReadBufferSize() const { return FReadBufferSize; }
    void SetReadBufferSize(int32_t Value) { FReadBufferSize = Value; }
    int32_t WriteBufferSize() const { return FWriteBufferSize; }
    void SetWriteBufferSize(int32_t Value) { FWriteBufferSize = Value; }
    // The open port (a descriptor, or a handle on Windows); kNoPortHandle while closed.
    TPortHandle Handle() const { return FHandle; }

    // The thread's signal: fires the receive, signal and error events for the bits of Status.
    void HandleSignal(TC32Thread *Sender, uint32_t Status);

    TC32NotifyEvent OnBreakSignal;
    TC32StateEvent OnCTSSignal;
    TC32StateEvent OnDSRSignal;
    TC32NotifyEvent OnRingSignal;
    TC32NotifyEvent OnRLSDSignal;
    TC32NotifyEvent OnRxFlagSignal;
    TC32NotifyEvent OnTxEmptySignal;
    // The port went away (its line hung up, or its name left the port map): it has been closed.
    // Without a handler the owner window gets one error report.
    TC32NotifyEvent OnPortGone;
    // The report of a port that went away: "Read COM Failed", to the owner window.
    void ReportPortGone();

    // Bytes waiting in this process for the event thread to send them; beyond this WriteBuf
    // reports TX FULL and sends nothing.
    static constexpr size_t kMaxPendingOutput = 16u << 20;

protected:
    void HandleFailure(bool reading, int error);
    // Hands the port's signals and failures from its new event thread to this port, then starts
    // the thread (the system's OpenPort has made it).
    void StartEventThread(const std::shared_ptr<TC32Thread> &thread);
    // True on the thread that is handling one of this port's signals (a port closed from its own
    // handler must not wait for its event thread).
    bool DeliveringHere() const;
    // Runs fn with the port that shared belongs to while it is open, under the delivery lock.
    static void DeliverToPort(TC32Shared &shared, const std::function<void(TComm32 *port)> &fn);
    // Watches the port map for this port leaving it (a port opened by name only); raises
    // tb::EOutOfResources with the reason when no watch can be had.
    void WatchPresence();
    // Closes the port that went away and reports it once.
    void PortGone();
    // Parts of the port's status that ClearCommError reads (each costs a call into the kernel).
    enum TComStatParts : uint32_t { csInQue = 1, csOutQue = 2, csHold = 4, csAll = 7 };
    // Fills the parts of FCT asked for (the others are 0); returns the line errors of the signal
    // being delivered (none outside a signal).
    uint32_t ClearCommError(TC32Thread *signal, uint32_t parts = csAll);
    // Programs the raw mode, the flags word and the line settings on the open port.
    void ApplyFlags();
    void ApplyBaudRate();
    void ApplyParity();
    void ApplyStopbits();
    void ApplyDatabits();

    TPortHandle FHandle = kNoPortHandle;
    std::string FOpenProblem; // why the last CreatePortHandle found no device, beyond errno
    int FOpenError = 0;       // the system error number that goes with FOpenProblem, 0 for none
    std::shared_ptr<TC32Shared> FShared;
    std::shared_ptr<TC32Thread> FTC32Thread;
#if !defined(_WIN32)
    // The opening thread's watch of the port (all ports but those with EventsInThread).
    std::unique_ptr<TC32Watch> FPortWatch;
#endif
    TComStat FCT;
    uint32_t fdcbFlags = DCB_BINARY | DCB_PARITY | DCB_DTR_ENABLE;
    TBaudRate FBaudRate = cbr19200;
    TParity FParity = paNone;
    TStopbits FStopbits = sb2_0;
    TDatabits FDatabits = da8;
    TThreadPriority FthreadPriority = tpNormal;
    TC32EventType FMonitorEvents = C32Events({evError, evRxChar});
    int32_t FReadBufferSize = 4096;
    int32_t FWriteBufferSize = 1024;
    bool FEventsInThread = false;
    bool fSearchAdapter = false;
    std::unique_ptr<TPortWatch> FPresence;
};
