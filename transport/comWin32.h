// The serial port channel: a tty opened non-blocking in raw mode, programmed from Win32-style line
// settings and a DCB flags word, with an event thread that turns line events into the channel's
// receive and error events on the library's main thread.
#pragma once
#include "transport/ReleasableThread.h"
#include "transport/TVettore.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

// Raised for every failure to open or set up a port.
class ECommError : public EVectorError {
public:
    using EVectorError::EVectorError;
};

enum TBaudRate {
    cbr110, cbr300, cbr600, cbr1200, cbr2400, cbr4800, cbr9600, cbr14400, cbr19200, cbr28800, cbr38400,
    cbr56000, cbr57600, cbr115200, cbr128000, cbr256000, cbr230400, cbr460800, cbr921600
};
enum TParity { paNone, paOdd, paEven, paMark, paSpace };
enum TStopbits { sb1_0, sb1_5, sb2_0 };
enum TDatabits { da4, da5, da6, da7, da8 };
enum TC32EventState { evBreak, evCTS, evDSR, evError, evRing, evRlsd, evRxChar, evRxFlag, evTxEmpty };

// A set of TC32EventState: bit (1 << state) for each member.
using TC32EventType = uint32_t;
constexpr TC32EventType C32Events(std::initializer_list<TC32EventState> states) {
    TC32EventType set = 0;
    for (auto s : states)
        set |= 1u << s;
    return set;
}

// The bit rate of a TBaudRate value.
uint32_t BaudRateValue(TBaudRate rate);

// Line event bits (the event mask of a signal).
constexpr uint32_t EV_RXCHAR = 0x0001;
constexpr uint32_t EV_RXFLAG = 0x0002;
constexpr uint32_t EV_TXEMPTY = 0x0004;
constexpr uint32_t EV_CTS = 0x0008;
constexpr uint32_t EV_DSR = 0x0010;
constexpr uint32_t EV_RLSD = 0x0020;
constexpr uint32_t EV_BREAK = 0x0040;
constexpr uint32_t EV_ERR = 0x0080;
constexpr uint32_t EV_RING = 0x0100;
// The event mask of a set of events.
uint32_t C32EventMask(TC32EventType events);

// Line error bits.
constexpr uint32_t CE_RXOVER = 0x0001;
constexpr uint32_t CE_OVERRUN = 0x0002;
constexpr uint32_t CE_RXPARITY = 0x0004;
constexpr uint32_t CE_FRAME = 0x0008;
constexpr uint32_t CE_BREAK = 0x0010;
constexpr uint32_t CE_TXFULL = 0x0100;
constexpr uint32_t CE_IOE = 0x0400;
constexpr uint32_t CE_MODE = 0x8000;

// The DCB flags word.
constexpr uint32_t DCB_BINARY = 0x0001;
constexpr uint32_t DCB_PARITY = 0x0002;
constexpr uint32_t DCB_OUTX_CTS = 0x0004;
constexpr uint32_t DCB_OUTX_DSR = 0x0008;
constexpr uint32_t DCB_DTR_MASK = 0x0030;
constexpr uint32_t DCB_DTR_ENABLE = 0x0010;
constexpr uint32_t DCB_DTR_HANDSHAKE = 0x0020;
constexpr uint32_t DCB_DSR_SENSITIVITY = 0x0040;
constexpr uint32_t DCB_RTS_MASK = 0x3000;
constexpr uint32_t DCB_RTS_ENABLE = 0x1000;
constexpr uint32_t DCB_RTS_HANDSHAKE = 0x2000;
constexpr uint32_t DCB_RTS_TOGGLE = 0x3000;

// The kernel's error counters of a port.
struct TLineCounters {
    uint32_t frame = 0, overrun = 0, parity = 0, brk = 0, buf_overrun = 0;
};
// The line error bits for the errors counted between two readings: frame CE_FRAME, hardware
// overrun CE_OVERRUN, parity CE_RXPARITY, break CE_BREAK, buffer overrun CE_RXOVER.
uint32_t LineErrorBits(const TLineCounters &before, const TLineCounters &after);
// The text of a set of line error bits: the first of OVERRUN, RX OVERFLOW, RX PARITY ERROR,
// BREAK ERROR, FRAME ERROR, I/O ERROR, MODE ERROR, TX FULL whose bit is set; empty for none.
std::string CommErrorText(uint32_t errors);

// The comm status of a port: hold flags (bit 0 CTS hold, bit 1 DSR hold) and queue counts.
struct TComStat {
    uint32_t fHold = 0;
    uint32_t cbInQue = 0;
    uint32_t cbOutQue = 0;
};

class TComm32;
class TC32Thread;

// What a port and its event thread share; each holds a reference, so whichever ends last frees it
// (and closes the port's descriptor).
struct TC32Shared {
    explicit TC32Shared(int aFd);
    ~TC32Shared();
    TC32Shared(const TC32Shared &) = delete;
    TC32Shared &operator=(const TC32Shared &) = delete;

    const int fd;

    // Bytes the kernel did not take at once, sent in order by the event thread.
    std::mutex txLock;
    std::string txPending; // guarded by txLock; bytes from txHead on are unsent
    size_t txHead = 0;     // guarded by txLock
    tb::TEvent txEvent{true}; // signalled when the event thread has output work

    // The port receiving the thread's signals; cleared when the port closes. Guarded by
    // deliverLock, held while a signal is handled.
    std::recursive_mutex deliverLock;
    TComm32 *port = nullptr;
};

using TC32Event = std::function<void(TC32Thread *Sender, uint32_t Status)>;
using TC32StateEvent = std::function<void(TComm32 *Sender, bool State)>;
using TC32NotifyEvent = std::function<void(TComm32 *Sender)>;

// The event thread of an open port: waits for line events on the port and for its close event,
// and hands each signal over, on the main thread unless fEventsInThread.
class TC32Thread : public TReleasableThread {
public:
    // Raises ECommError with the system's message when the wait cannot be set up.
    TC32Thread(HWND aWinHost, std::shared_ptr<TC32Shared> shared, TC32EventType events, bool eventsInThread);
    ~TC32Thread() override;

    const std::shared_ptr<TC32Shared> &Shared() const { return FShared; }
    // Line error bits that came with the signal being delivered.
    uint32_t LineErrors() const { return FLineErrors; }

    const int FHandleCom;
    uint32_t FStatus = 0;
    TC32Event FOnSignal;
    // A port that stopped working (reading: hung up or failed; else a write failed with error).
    std::function<void(TC32Thread *Sender, bool reading, int error)> FOnFailure;
    const HWND WinHost;
    const bool fEventsInThread;

protected:
    void Execute() override;

private:
    // Runs fn where signals are handled; false when withdrawn because the thread is closing.
    bool Deliver(const std::function<void()> &fn);
    void Report(const std::string &text);
    void WatchOutput(bool on);
    void StopWatchingPort();

    std::shared_ptr<TC32Shared> FShared;
    const uint32_t FMask;
    uint32_t FLineErrors = 0;
    int FEpoll = -1;
    int FOutFd = -1;      // a duplicate of the port, watched for room to write while output waits
    bool FOutWatched = false;
};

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
    // The open descriptor, -1 while closed.
    int Handle() const { return FHandle; }

    // The thread's signal: fires the receive, signal and error events for the bits of Status.
    void HandleSignal(TC32Thread *Sender, uint32_t Status);

    TC32NotifyEvent OnBreakSignal;
    TC32StateEvent OnCTSSignal;
    TC32StateEvent OnDSRSignal;
    TC32NotifyEvent OnRingSignal;
    TC32NotifyEvent OnRLSDSignal;
    TC32NotifyEvent OnRxFlagSignal;
    TC32NotifyEvent OnTxEmptySignal;

    // Bytes waiting in this process for the event thread to send them; beyond this WriteBuf
    // reports TX FULL and sends nothing.
    static constexpr size_t kMaxPendingOutput = 16u << 20;

protected:
    void HandleFailure(bool reading, int error);
    // Fills FCT; returns the line errors of the signal being delivered (none outside a signal).
    uint32_t ClearCommError(TC32Thread *signal);
    // Programs the raw mode, the flags word and the line settings on the open port.
    void ApplyFlags();
    void ApplyBaudRate();
    void ApplyParity();
    void ApplyStopbits();
    void ApplyDatabits();

    int FHandle = -1;
    std::shared_ptr<TC32Shared> FShared;
    std::shared_ptr<TC32Thread> FTC32Thread;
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
};

// A serial channel owned by window owner, set to the line every badge device of this library
// speaks: 9600 bit/s, no parity, 8 data bits, one stop bit.
TComm32 *NewDeviceChannel(HWND owner);

// Fills list (cleared first) with every port name of the serial port map, in map order.
void ListSerialPorts(std::vector<std::string> &list);

// The text that TBPortsAvailable hands to the host: the port names joined by ",". May raise.
std::string PortsAvailableText();
