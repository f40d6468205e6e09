// The serial port's system-independent part: names, the connect string, line settings kept while
// closed, and the line events as the event thread delivers them. Opening, closing, reading and
// writing are the system's (linux/SerialChannel.cpp, win32/SerialChannel.cpp).
#include "transport/SerialChannel.h"
#include "platform/DebugLog.h"
#include "transport/PortWatch.h"
#include "transport/SilabUSBCOM.h"

#include <cctype>
#include <cerrno>

namespace {

// The port whose signal the calling thread is handling, to spot a port closed from its own handler.
thread_local const TComm32 *tlsDelivering = nullptr;

// Marks a port as being delivered on this thread for the scope's lifetime, then restores the port
// that was marked before, so a delivery nested inside another leaves the outer port marked again
// when it ends.
struct DeliveringScope {
    explicit DeliveringScope(const TComm32 *port) : saved(tlsDelivering) { tlsDelivering = port; }
    ~DeliveringScope() { tlsDelivering = saved; }
    const TComm32 *saved;
};

// Every non-empty name is stored with this prefix and DeviceName strips it again, so "COM5" and
// "\\.\COM5" name the same port.
const std::string kDevicePrefix = "\\\\.\\";

// Goes through unsigned char because std::tolower on a negative char value is undefined.
std::string Lower(std::string s)
{
    for (auto &c : s)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// An empty value gives no items; otherwise n commas give n+1 items, empty and untrimmed ones
// included: "COM3,,N" gives "COM3", "" and "N".
std::vector<std::string> SplitItems(const std::string &value)
{
    std::vector<std::string> items;
    if (value.empty())
        return items;
    size_t start = 0;
    for (;;) {
        const auto comma = value.find(',', start);
        // For the last item, comma is npos and the substring takes the rest of the value.
        items.push_back(value.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
        if (comma == std::string::npos)
            break;
        start = comma + 1;
    }
    return items;
}

// The value of the first item name=value with that name (any case), lower-cased; false if none.
bool FindOption(const std::vector<std::string> &items, const std::string &name, std::string &value)
{
    for (const auto &item : items) {
        const auto eq = item.find('=');
        // Only the item's name is lower-cased, so callers pass name in lower case; positional
        // items have no '=' and never match.
        if (eq != std::string::npos && Lower(item.substr(0, eq)) == name) {
            value = Lower(item.substr(eq + 1));
            return true;
        }
    }
    return false;
}

} // namespace

// ---------------------------------------------------------------------------------------------
// TComm32

TComm32::TComm32(HWND aWindow) : TFisicVector(aWindow) { FDeviceName = kDevicePrefix + "COM2"; }

// Close also drops the presence watch and fires OnDisconnect if the port was open, so that handler
// can run from the destructor.
TComm32::~TComm32()
{
    try {
        ClosePort();
        Close();
    } catch (...) {
        // A destructor never raises; closing does not fail in practice.
    }
}

// A name equal to the stored one, with or without the prefix, returns early and does not reopen. A
// device path is prefixed too: "/dev/ttyS0" is stored as "\\.\/dev/ttyS0", and DeviceName gives
// back the leading '/' that WatchPresence looks for. An open port is reopened under the new name.
void TComm32::SetDeviceName(const std::string &Value)
{
    if (Value == FDeviceName || kDevicePrefix + Value == FDeviceName)
        return;
    if (!Value.empty() && Value.rfind(kDevicePrefix, 0) != 0)
        FDeviceName = kDevicePrefix + Value;
    else
        FDeviceName = Value;
    if (FHandle != kNoPortHandle)
        Open();
}

std::string TComm32::DeviceName() const
{
    if (FDeviceName.rfind(kDevicePrefix, 0) == 0)
        return FDeviceName.substr(kDevicePrefix.size());
    return FDeviceName;
}

bool TComm32::ConnectTo(const std::string &idRemote)
{
    SetDeviceName(idRemote);
    return Open();
}

// The adapter search runs only when it is on and the name is empty; a port that already has a name
// keeps it.
bool TComm32::Reopen()
{
    if (fSearchAdapter && DeviceName().empty())
        SetDeviceName(FindSilabComPort());
    return TFisicVector::Reopen();
}

// Closes first, so a previous port, its watch and its OnDisconnect are dealt with before the new
// one opens. If the watch cannot be had, the port is closed again while the state is still idle,
// so no OnDisconnect fires, and the error goes on to the caller.
bool TComm32::Open()
{
    Close();
    if (!OpenPort())
        return false;
    try {
        WatchPresence();
    } catch (...) {
        ClosePort();
        throw;
    }
    FEnabled = true;
    FStato = vsActive;
    if (OnConnect)
        OnConnect(this, errno);
    return true;
}

// The watch is dropped before the port. OnDisconnect fires only when leaving a non-idle state, so
// a second Close is silent; both events pass whatever errno the last call left.
void TComm32::Close()
{
    // A watch may be closing its own port from its handler; it copes with going meanwhile.
    FPresence.reset();
    ClosePort();
    if (FStato != vsIdle && OnDisconnect)
        OnDisconnect(this, errno);
    FEnabled = false;
    FStato = vsIdle;
}

// The binary and parity bits are always forced on; a closed port keeps the word for its next open.
void TComm32::SetDCBFlags(uint32_t Value)
{
    fdcbFlags = Value | DCB_BINARY | DCB_PARITY;
    if (FHandle != kNoPortHandle)
        ApplyFlags();
}

// The setters below store the value and program it at once only on an open port; otherwise it is
// applied when the port next opens.
void TComm32::SetBaudRate(TBaudRate Value)
{
    FBaudRate = Value;
    if (FHandle != kNoPortHandle)
        ApplyBaudRate();
}

void TComm32::SetParity(TParity Value)
{
    FParity = Value;
    if (FHandle != kNoPortHandle)
        ApplyParity();
}

void TComm32::SetStopbits(TStopbits Value)
{
    FStopbits = Value;
    if (FHandle != kNoPortHandle)
        ApplyStopbits();
}

void TComm32::SetDatabits(TDatabits Value)
{
    FDatabits = Value;
    if (FHandle != kNoPortHandle)
        ApplyDatabits();
}

// The way events are delivered is set up by OpenPort, so an open port is closed and opened again
// for the change to take effect.
void TComm32::SetEventsInThread(bool Value)
{
    FEventsInThread = Value;
    if (FHandle != kNoPortHandle) {
        ClosePort();
        OpenPort();
    }
}

// Passed to a running event thread at once; StartEventThread gives it to each later thread.
void TComm32::SetThreadPriority(TThreadPriority Value)
{
    if (Value == FthreadPriority)
        return;
    FthreadPriority = Value;
    if (FTC32Thread)
        FTC32Thread->SetPriority(Value);
}

// shared is a local copy of the state shared with the sender, or the port's own state when there
// is no sender, so it stays valid even when a handler frees this port. Events fire in a fixed
// order (receive, break, CTS, DSR, error, ring, RLSD, RxFlag, TxEmpty), and after each one
// delivery stops unless shared still names this port.
void TComm32::HandleSignal(TC32Thread *Sender, uint32_t Status)
{
    // A handler may close or free this port; the shared state tells, and nothing of this object
    // is touched once it has.
    const std::shared_ptr<TC32Shared> shared = Sender != nullptr ? Sender->Shared() : FShared;
    auto alive = [&] { return shared && shared->port == this; };
    // What the handlers below are given: the input count, and the hold bits for a CTS/DSR change.
    const uint32_t errors = ClearCommError(Sender, csInQue | ((Status & (EV_CTS | EV_DSR)) ? uint32_t(csHold) : 0u));
    // Input announced by an earlier signal may have been read already: nothing to hand on then.
    if ((Status & EV_RXCHAR) && FCT.cbInQue > 0 && OnReceive) {
        OnReceive(this, static_cast<int32_t>(FCT.cbInQue));
        if (!alive())
            return;
    }
    if ((Status & EV_BREAK) && OnBreakSignal) {
        OnBreakSignal(this);
        if (!alive())
            return;
    }
    if ((Status & EV_CTS) && OnCTSSignal) {
        // The state passed is true when bit 0 of fHold is clear, that is, output is not held for
        // CTS; DSR below uses bit 1.
        OnCTSSignal(this, (FCT.fHold & 1) == 0);
        if (!alive())
            return;
    }
    if ((Status & EV_DSR) && OnDSRSignal) {
        OnDSRSignal(this, (FCT.fHold & 2) == 0);
        if (!alive())
            return;
    }
    if (Status & EV_ERR) {
        // Runs without any handler check, because DoError reports to the owner window when no
        // error handler is set.
        DoError(this, static_cast<int32_t>(errors), "");
        if (!alive())
            return;
    }
    if ((Status & EV_RING) && OnRingSignal) {
        OnRingSignal(this);
        if (!alive())
            return;
    }
    if ((Status & EV_RLSD) && OnRLSDSignal) {
        OnRLSDSignal(this);
        if (!alive())
            return;
    }
    if ((Status & EV_RXFLAG) && OnRxFlagSignal) {
        OnRxFlagSignal(this);
        if (!alive())
            return;
    }
    if ((Status & EV_TXEMPTY) && OnTxEmptySignal)
        OnTxEmptySignal(this);
}

// A failed read is taken to mean the port has gone; a failed write is reported with the system's
// message and leaves the port open.
void TComm32::HandleFailure(bool reading, int error)
{
    if (reading)
        PortGone();
    else
        ReportError(DateTimeNow(), SysMessage(error), 3);
}

// Ports with an empty name or a device path are not watched. The watch calls PortGone only when a
// name matching this port leaves the map. A failure to create the watch is raised again with the
// port name in front and the same system error.
void TComm32::WatchPresence()
{
    const std::string name = DeviceName();
    if (name.empty() || name[0] == '/')
        return; // a device path is not in the port map
    // A port whose going away could not be noticed is not opened: the caller hears why.
    try {
        FPresence = std::make_unique<TPortWatch>(
            [this](const std::string &port, bool present) {
                if (!present && SamePortName(port, DeviceName()))
                    PortGone();
            },
            name);
    } catch (const tb::EOutOfResources &e) {
        throw tb::EOutOfResources(name + ": " + e.what(), e.SystemError());
    }
}

// Works only while the port is active. Close sets it to idle, so when both the line and the map
// report the loss, the second report does nothing. OnDisconnect fires inside Close, before
// OnPortGone.
void TComm32::PortGone()
{
    if (FStato != vsActive)
        return;
    tb::DebugLogF("port %s went away", DeviceName().c_str());
    Close();
    if (OnPortGone)
        OnPortGone(this);
    else
        ReportPortGone();
}

// The same text whichever told first, the line or the map.
void TComm32::ReportPortGone() { ReportError(DateTimeNow(), "Read COM Failed", 3); }

// Both error handlers are called when both are set; the window gets a report only when neither is.
void TComm32::DoError(TFisicVector *Sender, int32_t Errors, const std::string &)
{
    FError = Errors;
    const std::string text = CommErrorText(static_cast<uint32_t>(Errors));
    if (OnError || OnError2) {
        if (OnError)
            OnError(Sender, Errors);
        if (OnError2)
            OnError2(Sender, Errors, text);
    } else {
        ReportError(DateTimeNow(), text, 3);
    }
}

// A port that is not active returns 0 without a kernel call. Only the input-queue part is read;
// OutQueCount reads only the output part.
int32_t TComm32::InQueCount()
{
    if (FStato != vsActive)
        return 0;
    ClearCommError(nullptr, csInQue);
    return static_cast<int32_t>(FCT.cbInQue);
}

int32_t TComm32::OutQueCount()
{
    if (FStato != vsActive)
        return 0;
    ClearCommError(nullptr, csOutQue);
    return static_cast<int32_t>(FCT.cbOutQue);
}

// An empty frame returns 0 and never reaches WriteBuf.
int32_t TComm32::Write(const std::string &Trama)
{
    if (Trama.empty())
        return 0;
    return WriteBuf(reinterpret_cast<const uint8_t *>(Trama.data()), static_cast<int32_t>(Trama.size()));
}

// The flags are reset first, so if a number raises partway, the port keeps only the binary and
// parity bits. Example: "COM3,9600,e,7,1,rts=hs" selects COM3, the 9600 rate, even parity, the
// value for 7 data bits and 1 stop bit, with dtr on and rts in handshake mode. An open port is
// reopened at the end to take the new flags.
void TComm32::SetConnectString(const std::string &Value)
{
    fdcbFlags = DCB_BINARY | DCB_PARITY;
    const auto items = SplitItems(Value);
    if (items.size() > 0)
        SetDeviceName(items[0]);
    if (items.size() > 1) {
        const int rate = tb::StrToInt(items[1]);
        // Each rate from cbr110 to cbr921600 is compared by its value; a number matching none,
        // such as 12345, leaves the current rate unchanged.
        for (int r = cbr110; r <= cbr921600; ++r)
            if (static_cast<int64_t>(BaudRateValue(static_cast<TBaudRate>(r))) == rate) {
                SetBaudRate(static_cast<TBaudRate>(r));
                break;
            }
    }
    if (items.size() > 2) {
        const char c =
            items[2].empty() ? '\0' : static_cast<char>(std::toupper(static_cast<unsigned char>(items[2][0])));
        switch (c) {
        case 'E': SetParity(paEven); break;
        case 'M': SetParity(paMark); break;
        case 'O': SetParity(paOdd); break;
        case 'S': SetParity(paSpace); break;
        default: SetParity(paNone); break;
        }
    }
    if (items.size() > 3) {
        const int bits = tb::StrToInt(items[3]);
        // 4 to 7 map to enum values 0 to 3 (7 gives 3); 8 and any other number give da8.
        SetDatabits(bits >= 4 && bits <= 7 ? static_cast<TDatabits>(bits - 4) : da8);
    }
    if (items.size() > 4)
        SetStopbits(tb::StrToInt(items[4]) == 2 ? sb2_0 : sb1_0);

    uint32_t flags = DCB_BINARY | DCB_PARITY;
    std::string v;
    // When dtr is absent, v is empty, which turns DTR on: only "off" leaves it off.
    if (!FindOption(items, "dtr", v))
        v.clear();
    if (v == "hs")
        flags |= DCB_DTR_HANDSHAKE;
    else if (v != "off")
        flags |= DCB_DTR_ENABLE;
    // Unlike dtr, an absent or unknown rts value leaves RTS off, as do missing octs, odsr and idsr
    // options.
    if (FindOption(items, "rts", v)) {
        if (v == "on")
            flags |= DCB_RTS_ENABLE;
        else if (v == "hs")
            flags |= DCB_RTS_HANDSHAKE;
        else if (v == "tg")
            flags |= DCB_RTS_TOGGLE;
    }
    if (FindOption(items, "octs", v) && v == "on")
        flags |= DCB_OUTX_CTS;
    if (FindOption(items, "odsr", v) && v == "on")
        flags |= DCB_OUTX_DSR;
    if (FindOption(items, "idsr", v) && v == "on")
        flags |= DCB_DSR_SENSITIVITY;
    fdcbFlags = flags;
    if (FHandle != kNoPortHandle) {
        ClosePort();
        OpenPort();
    }
}

// Writes every field in the order SetConnectString reads them, for example
// "COM3,9600,E,7,1,dtr=on,rts=off,octs=off,odsr=off,idsr=off". The data bits are the reverse of
// the parse (enum value + 4).
std::string TComm32::ConnectString() const
{
    static const char parity[] = {'N', 'O', 'E', 'M', 'S'};
    const uint32_t f = fdcbFlags;
    std::string dtr = (f & DCB_DTR_HANDSHAKE) ? "hs" : (f & DCB_DTR_ENABLE) ? "on" : "off";
    // The whole RTS field is compared against toggle before the single bits are tested.
    std::string rts = ((f & DCB_RTS_MASK) == DCB_RTS_TOGGLE) ? "tg"
                      : (f & DCB_RTS_ENABLE)                 ? "on"
                      : (f & DCB_RTS_HANDSHAKE)              ? "hs"
                                                             : "off";
    std::string s = DeviceName();
    s += "," + std::to_string(BaudRateValue(FBaudRate));
    s += ",";
    s += parity[FParity];
    s += "," + std::to_string(static_cast<int>(FDatabits) + 4);
    s += FStopbits == sb1_0 ? ",1" : ",2";
    s += ",dtr=" + dtr + ",rts=" + rts;
    s += std::string(",octs=") + ((f & DCB_OUTX_CTS) ? "on" : "off");
    s += std::string(",odsr=") + ((f & DCB_OUTX_DSR) ? "on" : "off");
    s += std::string(",idsr=") + ((f & DCB_DSR_SENSITIVITY) ? "on" : "off");
    return s;
}

// The port is read and fn runs while deliverLock is held; a null port means closed, and the call
// is skipped. The scope makes DeliveringHere true inside fn, so a handler that closes its own port
// can tell it is on the delivering thread.
void TComm32::DeliverToPort(TC32Shared &shared, const std::function<void(TComm32 *port)> &fn)
{
    std::lock_guard lock(shared.deliverLock);
    if (TComm32 *port = shared.port) {
        DeliveringScope scope(port);
        fn(port);
    }
}

// The callbacks capture nothing and reach the port only through the sender's shared state, so a
// thread that outlives its port finds no port rather than a stale pointer. Priority is set and the
// thread is stored before it starts.
void TComm32::StartEventThread(const std::shared_ptr<TC32Thread> &thread)
{
    // Each signal and failure reaches the port while it is open, under the shared delivery lock.
    thread->FOnSignal = [](TC32Thread *sender, uint32_t status) {
        DeliverToPort(*sender->Shared(), [&](TComm32 *port) { port->HandleSignal(sender, status); });
    };
    thread->FOnFailure = [](TC32Thread *sender, bool reading, int error) {
        DeliverToPort(*sender->Shared(), [&](TComm32 *port) { port->HandleFailure(reading, error); });
    };
    thread->SetPriority(FthreadPriority);
    FTC32Thread = thread;
    thread->Start();
}

// Compares with the thread-local mark set by DeliveringScope, so it is true only on a thread
// inside DeliverToPort for this port.
bool TComm32::DeliveringHere() const { return tlsDelivering == this; }
