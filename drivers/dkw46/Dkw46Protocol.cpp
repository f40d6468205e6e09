#include "drivers/dkw46/Dkw46Protocol.h"
#include "drivers/dkw46/KW406Codec.h"

TDkw46Protocol::TDkw46Protocol(int32_t aID, HWND aHandle, std::unique_ptr<TSerialPort> port, TMsClock clock)
    : TSerialProtocol(aID, aHandle, std::move(port)), fClock(clock ? std::move(clock) : TMsClock(&GetTickCount))
{
}

TDkw46Protocol::~TDkw46Protocol()
{
    Detach();
    try {
        SetEnabled(false);
    } catch (...) {
        // Closing a port does not fail in practice; a destructor never raises.
    }
}

void TDkw46Protocol::SettingsChanged(const TBadgeSettings &before)
{
    if ((Track() != before.Track && fPendingOperation != 0) || (Coercitivity() != before.Coercitivity && FEnabled))
        Inizializza();
}

void TDkw46Protocol::SetEnabled(bool Value)
{
    if (Value == FEnabled)
        return;
    if (!Value) {
        // Reset the device while it can still hear it.
        if (PortOpen())
            Inizializza();
        fPort->SetOpen(false);
        FEnabled = false;
        return;
    }
    ResetState();
    // The first tick may talk at once.
    TickCommand = fClock() - kCommandGapMs - 1;
    OpenEnabled();
}

void TDkw46Protocol::ResetState()
{
    StatoCom = scNoData;
    fRx.Reset();
    fTessera.clear();
    fPendingOperation = 0;
    PendingTrame.clear();
    SetDeviceState(sdStart);
    inited = false;
    resetPending = false;
}

bool TDkw46Protocol::WriteRaw(const std::string &bytes)
{
    if (!PortOpen())
        return false;
    bool sent = false;
    try {
        sent = fPort->PutString(bytes);
    } catch (...) {
    }
    if (!sent)
        fPort->SetOpen(false);
    return sent;
}

void TDkw46Protocol::StartCommand(const std::string &payload)
{
    LastCommand = static_cast<uint8_t>(payload[0]);
    fPendingOperation = KW406CommandCode(payload[0]);
    TickCommand = fClock();
    StatoCom = scAttesa;
    WriteRaw(std::string(1, char(STX)) + payload);
}

void TDkw46Protocol::SendFrame(const std::string &payload)
{
    if (!PendingTrame.empty() || StatoCom == scAttesa || resetPending)
        PendingTrame.push_back(payload);
    else
        StartCommand(payload);
}

void TDkw46Protocol::Inizializza()
{
    PendingTrame.clear();
    fPendingOperation = 0;
    StatoCom = scNoData;
    if (PortOpen()) {
        // The reset gets no reply; the device needs a pause after it, which the timer waits out
        // instead of blocking the thread: "e" and the coercivity command wait in the queue.
        WriteRaw(std::string{char(STX), 'a'});
        resetPending = true;
        TickReset = fClock();
        SendFrame("e");
        SendFrame(Coercitivity() == loco ? "y" : "x");
    }
    inited = true;
}

void TDkw46Protocol::ReadTessera(int32_t)
{
    if (!FEnabled || !inited)
        return;
    // A read cancels a write: one still queued (behind the reset and its pause) has not gone out
    // and is dropped, one sent is cancelled by the reset below.
    std::erase_if(PendingTrame, [](const std::string &p) { return !p.empty() && KW406CommandCode(p[0]) == CMD_WRITE; });
    if (fPendingOperation != 0)
        Inizializza();
    SendFrame("r");
}

void TDkw46Protocol::WriteTessera(const std::string &data, int32_t track)
{
    if (!FEnabled || !inited)
        return;
    // Data that cannot be written is refused before anything is sent.
    const std::string command = KW406WriteCommand(data, track);
    if (fPendingOperation != 0)
        Inizializza();
    SendFrame(command);
}

void TDkw46Protocol::SendNextFrame()
{
    if (!inited) {
        Inizializza();
        return;
    }
    if (resetPending) {
        if (ElapsedMs(fClock(), TickReset) < kResetPauseMs)
            return;
        resetPending = false;
    }
    if (PendingTrame.empty()) {
        ReadTessera(Track());
        return;
    }
    const std::string payload = std::move(PendingTrame.front());
    PendingTrame.pop_front();
    if (payload.empty())
        fPendingOperation = 0;
    else
        StartCommand(payload);
}

void TDkw46Protocol::TimerProc()
{
    if (!FEnabled)
        return;
    const uint32_t now = fClock();
    if (auto broken = fRx.Expire(now))
        HandleReply(*broken);
    if (StatoLettore() == sdTimeout) {
        // A device back on its line has forgotten everything: it is initialised afresh.
        if (fPort->Reopen())
            ResetState();
        return;
    }
    if (!PortOpen()) {
        SetDeviceState(sdTimeout);
        return;
    }
    if (StatoCom == scNoData) {
        if (resetPending || (fPendingOperation == 0 && ElapsedMs(now, TickCommand) > kCommandGapMs))
            SendNextFrame();
        return;
    }
    if (ElapsedMs(now, TickCommand) <= KW406ReplyLimitMs(fPendingOperation, TimeoutWrite()))
        return;
    fRx.Reset();
    StatoCom = scNoData;
    if (fPendingOperation == CMD_INIT) {
        ResetState();
        TickCommand = now;
        DeviceLost();
    } else {
        // A read that waited its full time is armed again; a write without an answer is dropped
        // and a read takes its place.
        SendNextFrame();
    }
}

void TDkw46Protocol::ReceiveBytes(const uint8_t *bytes, size_t count)
{
    if (!FEnabled)
        return;
    for (const TKW406Reply &reply : fRx.Feed(bytes, count, fClock()))
        HandleReply(reply);
    if (fRx.Receiving())
        StatoCom = scAttesa;
}

void TDkw46Protocol::HandleReply(const TKW406Reply &reply)
{
    switch (reply.kind) {
    case TKW406Reply::StatusOk:
        StatoCom = scNoData;
        DeviceAnswers();
        // The read stays pending: its card-data reply is still to come.
        if (LastCommand == 'r')
            return;
        if (fPendingOperation == CMD_WRITE)
            Post(WMP_CMDDONE, CMD_WRITE, 0);
        fPendingOperation = 0;
        return;
    case TKW406Reply::StatusError:
        StatoCom = scNoData;
        DeviceAnswers();
        Post(WMP_DEVERROR, fPendingOperation, 16);
        fPendingOperation = 0;
        return;
    case TKW406Reply::AnswerE:
        StatoCom = scNoData;
        fPendingOperation = 0;
        DeviceAnswers();
        return;
    case TKW406Reply::Revision: StatoCom = scNoData; return;
    case TKW406Reply::CardData: HandleDataReply(reply.bytes); return;
    case TKW406Reply::Unexpected: break;
    case TKW406Reply::Broken:
        // Anything but the answer to a read is dropped, and the command goes on waiting for its
        // reply (within its time-out).
        if (!reply.IsCardData()) {
            StatoCom = fPendingOperation != 0 ? scAttesa : scNoData;
            return;
        }
        // A card-data reply cut off: the read is over and failed; a new one is armed.
        break;
    }
    if (fPendingOperation != 0)
        Post(WMP_DEVERROR, fPendingOperation, 6);
    else
        Post(WMP_DEVERROR, CMD_INIT, 0);
    fPendingOperation = 0;
    StatoCom = scNoData;
}

void TDkw46Protocol::HandleDataReply(const std::string &reply)
{
    StatoCom = scNoData;
    DeviceAnswers();
    const bool good = ParseKW406CardData(reply, Track(), fTessera);
    PostCardRead(Ownerhandle, static_cast<WPARAM>(fId), fTessera);
    if (!good)
        Post(WMP_DEVERROR, fPendingOperation, 6);
    fPendingOperation = 0;
}
