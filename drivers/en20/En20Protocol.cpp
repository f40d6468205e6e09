/*
 * Drives the EN-20 line protocol. Commands are framed and sent one exchange at a time, ParseData
 * assembles incoming bytes and control characters, ProcessReply acts on each checked reply, and
 * TimerProc polls, times out and retransmits. PendingOperation tracks the exchange (0 none, 1
 * waiting for the ACK, 2 ENQ sent and waiting for the reply) together with StatoCom, Ticks and
 * Retry, and LastCommand keeps the frame in flight. Commands issued during an exchange wait in
 * PendingTrame and leave one per Poll. With fStatotessera at 1, reads and writes are armed in
 * fRequestOperation, and a change from 1 to 3 fires them.
 */
#include "drivers/en20/En20Protocol.h"
#include "framework/TrackCapacity.h"
#include "platform/Application.h"
#include "platform/BadgeDefs.h"
#include "platform/Exceptions.h"

#include <exception>

namespace {

constexpr uint8_t CMD_CAPTURE = '2';
constexpr uint8_t CMD_EJECT = '3';
constexpr uint8_t CMD_VERSION = '<';

} // namespace

TEn20Protocol::TEn20Protocol(int32_t aID, HWND aHandle, std::unique_ptr<TFisicVector> aChannel)
    : TProtocol(aID, aHandle, std::move(aChannel))
{
    Fautosave = false;
    fDescri = "Comunicazione CODIFICATORE TOLVA";
    fVersion.clear();
    fRequestOperation = CMD_READ;
    // No track yet: the first one handed over counts as a change.
    fSettings.Track = 0;
}

TEn20Protocol::~TEn20Protocol()
{
    try {
        // Disabling queues the LED-off frame while the port is still open; an exception here is
        // reported instead of leaving the destructor.
        SetEnabled(false);
    } catch (...) {
        tb::HandleApplicationException(this, std::current_exception());
    }
    PendingTrame.clear();
}

uint8_t TEn20Protocol::XorChecksum(const std::string &s)
{
    uint8_t x = 0;
    for (const char c : s)
        x ^= static_cast<uint8_t>(c);
    return x;
}

std::string TEn20Protocol::MakeFrame(const std::string &text)
{
    std::string frame;
    frame.reserve(text.size() + 3);
    frame += static_cast<char>(STX);
    frame += text;
    frame += static_cast<char>(ETX);
    // The check byte covers the text and the ETX but not the STX: for "C10" it is 0x43 ^ 0x31 ^
    // 0x30 ^ 0x03 = 0x41.
    frame += static_cast<char>(XorChecksum(frame.substr(1)));
    return frame;
}

std::string TEn20Protocol::LedCommand(bool led1, bool led2, bool led3, bool led4)
{
    // LEDs 1 to 4 are the values 1, 2, 4 and 8 added to '0': LED 4 alone gives 8 and the text
    // "C58".
    const int l = (led1 ? 1 : 0) + (led2 ? 2 : 0) + (led3 ? 4 : 0) + (led4 ? 8 : 0);
    return std::string("C5") + static_cast<char>(0x30 + l);
}

std::string TEn20Protocol::BuzzerCommand(uint8_t numBeeps)
{
    // Beeps share the "C5" code with the LEDs but start at 0x40, and only the low three bits
    // count: 9 beeps give 1 and the text "C5A".
    return std::string("C5") + static_cast<char>(0x40 + (numBeeps & 7));
}

std::string TEn20Protocol::RetryCommand(uint8_t num) { return std::string("C>") + static_cast<char>(0x30 + (num & 7)); }

std::string TEn20Protocol::ReadCommand(int32_t track)
{
    // Only the low four bits of track are sent: track 3 gives "C63", and track 17 the same as
    // track 1.
    return std::string("C6") + static_cast<char>(0x30 + (track & 15));
}

std::string TEn20Protocol::WriteCommand(const std::string &data, int32_t track)
{
    // The track keeps three bits and the data follows unchanged; its length is checked by
    // WriteTessera before this is called.
    return std::string("C7") + static_cast<char>(0x30 + (track & 7)) + data;
}

void TEn20Protocol::Post(UINT msg, WPARAM wParam, LPARAM lParam) { PostMessageW(Ownerhandle, msg, wParam, lParam); }

void TEn20Protocol::SendByte(uint8_t b) { SendTrama(std::string(1, static_cast<char>(b))); }

void TEn20Protocol::SendCommandFrame(const std::string &text)
{
    // The whole frame is kept so that a NAK or a timeout can resend it byte for byte; Ticks and
    // Retry restart with each exchange.
    LastCommand = MakeFrame(text);
    StatoCom = scAttesa;
    Ticks.exchange(0);
    Retry.exchange(0);
    SendTrama(LastCommand);
}

void TEn20Protocol::QueueCommand(const std::string &text)
{
    // A command never overtakes one already waiting, and none goes out while an exchange is open;
    // Poll sends queued commands later, one per idle turn.
    if (!PendingTrame.empty() || PendingOperation != 0 || StatoCom == scAttesa) {
        PendingTrame.push_back(text);
        return;
    }
    PendingOperation = 1;
    SendCommandFrame(text);
}

void TEn20Protocol::Poll()
{
    // An exchange is marked open first; Inizializza sets it back to 0 so that its first command
    // goes out at once instead of being queued.
    PendingOperation = 1;
    if (!inited || reinitPending) {
        Inizializza();
        return;
    }
    // With nothing waiting, the status query goes out, so an idle device is asked on every poll.
    std::string text = "C10";
    if (!PendingTrame.empty()) {
        text = std::move(PendingTrame.front());
        PendingTrame.pop_front();
    }
    SendCommandFrame(text);
}

void TEn20Protocol::EndExchange()
{
    // The queue is left as it is: the next waiting command goes out on the timer's next Poll, not
    // here.
    PendingOperation = 0;
    LastCommand.clear();
    StatoCom = scNoData;
}

void TEn20Protocol::ResetState()
{
    fStatotessera = 0;
    StatoCom = scNoData;
    ContTimeout = 0;
    CountRx = 0;
    finetrama = false;
    fTessera.clear();
    PendingOperation = 0;
    LastCommand.clear();
    PendingTrame.clear();
    SetDeviceState(sdStart);
    Ticks.exchange(0);
    Retry.exchange(0);
    // With inited and reinitPending both cleared, the next Poll runs Inizializza.
    inited = false;
    reinitPending = false;
    fRequestOperation = CMD_READ;
}

void TEn20Protocol::SetEnabled(bool Value)
{
    // Setting the same value again does nothing, so the DLE EOT is not sent twice.
    if (Value == FEnabled)
        return;
    if (FEnabled) {
        PendingTrame.clear();
        PendingOperation = 0;
        StatoCom = scNoData;
        // The queue has just been cleared and no exchange is open, so this frame is sent at once,
        // before the base class closes the port.
        SetLed(false, false, false, false);
    }
    TProtocol::SetEnabled(Value);
    // Unlike the DLE EOT that ParseData sends on an idle ACK, this one goes out as a framed
    // command.
    if (FEnabled)
        QueueCommand(std::string{static_cast<char>(DLE), static_cast<char>(EOT)});
}

void TEn20Protocol::Restart()
{
    ResetState();
    QueueCommand(std::string{static_cast<char>(DLE), static_cast<char>(EOT)});
}

std::string TEn20Protocol::ComPort() const { return Vettore != nullptr ? Vettore->DeviceName() : std::string(); }

void TEn20Protocol::SetComPort(const std::string &value)
{
    if (Vettore != nullptr)
        Vettore->SetDeviceName(value);
}

void TEn20Protocol::SettingsChanged(const TBadgeSettings &before)
{
    // Only a change of track counts; other settings leave the armed request alone.
    if (Track() == before.Track)
        return;
    fRequestOperation = CMD_READ;
    // LED 4 alone goes with every return to reading in this file.
    SetLed(false, false, false, true);
}

void TEn20Protocol::Inizializza()
{
    // Clearing the exchange first lets the configuration text leave at once, with the two "C:0"
    // commands queued behind it in order.
    PendingOperation = 0;
    PendingTrame.clear();
    StatoCom = scNoData;
    reinitPending = false;
    QueueCommand("C0032402000000");
    QueueCommand("C:0");
    QueueCommand("C:0");
    SetLed(false, false, false, true);
}

void TEn20Protocol::ReadTessera(int32_t track)
{
    // With status 1 the read is only armed; ProcessReply runs it when the status turns to 3.
    if (fStatotessera == 1) {
        fRequestOperation = CMD_READ;
        SetLed(false, false, false, true);
        return;
    }
    QueueCommand(ReadCommand(track));
}

void TEn20Protocol::WriteTessera(const std::string &data, int32_t track)
{
    // Refused before it is kept or sent.
    CheckCardLength(data, track);
    if (fStatotessera == 1) {
        fRequestOperation = CMD_WRITE;
        fTesToWrite = data;
        SetLed(false, false, true, false);
        // The armed write's wait starts here; TimerProc gives it up after TimeoutWrite seconds.
        fTickWrite = GetTickCount();
        return;
    }
    QueueCommand(WriteCommand(data, track));
}

void TEn20Protocol::EjectTessera() { QueueCommand("C30"); }
void TEn20Protocol::EjectBack() { QueueCommand("C31"); }
void TEn20Protocol::CaptureTessera() { QueueCommand("C20"); }

void TEn20Protocol::SetLed(bool led1, bool led2, bool led3, bool led4)
{
    QueueCommand(LedCommand(led1, led2, led3, led4));
}

void TEn20Protocol::SetBuzzer(uint8_t numBeeps) { QueueCommand(BuzzerCommand(numBeeps)); }
void TEn20Protocol::SetReadWriteRetry(uint8_t num) { QueueCommand(RetryCommand(num)); }

void TEn20Protocol::ParseData(const uint8_t *Buffer, int32_t count)
{
    // A reply that cannot be processed is reported once the whole chunk has been taken in, so
    // that the bytes after it are not lost.
    std::exception_ptr failure;
    for (int32_t i = 0; i < count; ++i) {
        const uint8_t b = Buffer[i];
        // Control bytes act wherever they arrive, even inside a frame. Other bytes are kept only
        // between an STX and the end of its frame.
        switch (b) {
        case STX:
            // BufferRx[0] stays unused, and the frame's text starts at index 1.
            CountRx = 1;
            finetrama = false;
            break;
        case ETX:
            if (CountRx >= 1) {
                finetrama = true;
                // A frame that filled the buffer is never processed: its ETX is not kept.
                if (CountRx < kRxSize) {
                    BufferRx[CountRx] = b;
                    ++CountRx;
                }
            }
            break;
        case ACK:
            // Any ACK marks the device as answering. During an exchange it is followed by ENQ, and
            // PendingOperation 2 switches TimerProc to the longer reply timeout. With no exchange
            // open, the DLE EOT goes out unframed.
            inited = true;
            if (PendingOperation != 0) {
                Ticks.exchange(0);
                CountRx = 0;
                PendingOperation = 2;
                SendByte(ENQ);
            } else {
                SendTrama(std::string{static_cast<char>(DLE), static_cast<char>(EOT)});
                Ticks.exchange(0);
                CountRx = 0;
            }
            break;
        case DLE:
            // DLE ends the open exchange outright, with no reply processed.
            PendingOperation = 0;
            StatoCom = scNoData;
            Ticks.exchange(0);
            CountRx = 0;
            break;
        case NAK:
            // A single NAK only toggles the flag; the second of a pair retransmits.
            inited = !inited;
            if (inited) {
                // fetch_add returns the old count: the first two NAK pairs resend LastCommand, and
                // the third posts WMP_DEVERROR and resets the count.
                if (Retry.fetch_add(1) < 2) {
                    if (!LastCommand.empty())
                        SendTrama(LastCommand);
                } else {
                    Retry.exchange(0);
                    // This is the byte after the STX of the frame in flight, or 0 when there is
                    // none.
                    const WPARAM command = LastCommand.size() >= 2 ? static_cast<uint8_t>(LastCommand[1]) : 0;
                    Post(WMP_DEVERROR, command, 0);
                    PendingOperation = 0;
                    StatoCom = scNoData;
                }
            }
            Ticks.exchange(0);
            CountRx = 0;
            break;
        default:
            // Bytes outside a frame, or once the buffer is full, are dropped.
            if (CountRx >= 1 && CountRx < kRxSize) {
                // After the ETX this byte is the check byte. It is stored at CountRx without
                // advancing, which is where ProcessReply looks for it.
                BufferRx[CountRx] = b;
                if (finetrama) {
                    // The frame is closed before it is processed, so that a reply that raises
                    // leaves the receiver ready for the next one.
                    try {
                        ProcessReply();
                    } catch (...) {
                        // The first failure is rethrown after the loop; any later failure in the
                        // same chunk is reported at once.
                        if (failure)
                            tb::HandleApplicationException(this, std::current_exception());
                        else
                            failure = std::current_exception();
                    }
                    finetrama = false;
                    CountRx = 0;
                } else {
                    ++CountRx;
                }
            }
            break;
        }
    }
    if (failure)
        std::rethrow_exception(failure);
}

std::string TEn20Protocol::ExtractTessera() const
{
    // BufferRx[1 .. CountRx - 2] is the reply text, BufferRx[CountRx - 1] its ETX.
    const int32_t first = 6, last = CountRx - 2;
    if (last < first)
        return {};
    return std::string(reinterpret_cast<const char *>(BufferRx + first), static_cast<size_t>(last - first + 1));
}

void TEn20Protocol::ProcessReply()
{
    // R = BufferRx[1 .. CountRx - 1], ending with the ETX; the check byte is BufferRx[CountRx].
    const std::string R(reinterpret_cast<const char *>(BufferRx + 1), static_cast<size_t>(CountRx - 1));
    // A bad check byte is answered with NAK so that the device resends; the exchange stays open
    // and its tick count restarts.
    if (XorChecksum(R) != BufferRx[CountRx]) {
        SendByte(NAK);
        Ticks.exchange(0);
        return;
    }
    DeviceAnswers();
    // The reply text without its ETX: kind, command code, one byte, two digits, data.
    const std::string text = R.substr(0, R.size() - 1);
    const uint8_t kind = text.empty() ? 0 : static_cast<uint8_t>(text[0]);
    const uint8_t code = text.size() > 1 ? static_cast<uint8_t>(text[1]) : 0;
    // These are characters 3 and 4 of the text; a shorter reply gives an empty string.
    const std::string digits = text.size() > 3 ? text.substr(3, 2) : std::string();

    if (kind == 'N') {
        // An "N" before the device is initialised only marks it initialised and closes the
        // exchange, with nothing posted.
        if (!inited) {
            inited = true;
            EndExchange();
            return;
        }
        // StrToInt may raise here; ParseData reports the failure after the rest of the chunk.
        const int e = tb::StrToInt(digits);
        if (e == 30) {
            // Power down: the device lost its settings. The ACK of the eject below sets inited
            // again, so the next poll is told separately to initialise.
            inited = false;
            reinitPending = true;
        }
        Post(WMP_DEVERROR, code, e);
        EndExchange();
        // A refused eject is not followed by another eject, so a failing eject cannot repeat
        // itself.
        if (code == CMD_EJECT)
            return;
        EjectTessera();
        fRequestOperation = CMD_READ;
        SetLed(false, false, false, true);
        return;
    }
    if (kind != 'P') {
        EndExchange();
        return;
    }

    // Digits other than 00, 01 and 02 leave the stored status as it is.
    uint8_t status = fStatotessera;
    switch (tb::StrToInt(digits)) {
    case 0: status = 1; break;
    case 1: status = 3; break;
    case 2: status = 2; break;
    default: break;
    }
    if (status != fStatotessera) {
        // WMP_BADGESTATUS goes out only on a change, carrying the reader's ID and the new status.
        Post(WMP_BADGESTATUS, static_cast<WPARAM>(fID), status);
        if (inited && fStatotessera == 1 && status == 3) {
            // A card arrived: run the armed request at once.
            if (fRequestOperation == CMD_READ) {
                EndExchange();
                // The status is stored before the call so that ReadTessera sees 3 and sends the
                // read instead of arming it again. EndExchange first lets the read go out at once,
                // and this reply's code is not handled further.
                fStatotessera = status;
                ReadTessera(Track());
                return;
            }
            if (fRequestOperation == CMD_WRITE) {
                EndExchange();
                fStatotessera = status;
                WriteTessera(fTesToWrite, Track());
                return;
            }
        }
        fStatotessera = status;
    }

    // Commands without data only report completion; read, eject and write also set the armed
    // request back to read.
    switch (code) {
    case CMD_INIT:
    case CMD_CAPTURE:
    case '4':
    case '5':
    case ':':
    case '>':
        Post(WMP_CMDDONE, code, 0);
        EndExchange();
        break;
    case CMD_EJECT:
        Post(WMP_CMDDONE, code, 0);
        EndExchange();
        fRequestOperation = CMD_READ;
        SetLed(false, false, false, true);
        break;
    case CMD_READ:
        // The card data is kept in fTessera and handed to the owner with PostCardRead.
        fTessera = ExtractTessera();
        PostCardRead(Ownerhandle, static_cast<WPARAM>(fID), fTessera);
        EndExchange();
        fRequestOperation = CMD_READ;
        break;
    case CMD_WRITE:
        Post(WMP_CMDDONE, code, 0);
        EndExchange();
        fRequestOperation = CMD_READ;
        break;
    case CMD_VERSION:
        fVersion = ExtractTessera();
        Post(WMP_CMDDONE, code, 0);
        EndExchange();
        break;
    default: EndExchange(); break;
    }
}

void TEn20Protocol::TimerProc()
{
    TProtocol::TimerProc();
    if (!FEnabled)
        return;
    if (Vettore == nullptr || Vettore->Stato() != vsActive) {
        // The port went away: try it again every tick; once it opens, start over as on enabling.
        SetDeviceState(sdTimeout);
        try {
            if (Vettore != nullptr && Vettore->Reopen())
                Restart();
        } catch (...) {
            // Still gone: the next tick tries again.
        }
        return;
    }
    if (StatoCom == scNoData) {
        // Nothing is polled while an operation is marked open.
        if (PendingOperation != 0)
            return;
        // Unsigned subtraction survives the tick counter's wrap-around, and the 64-bit product
        // keeps TimeoutWrite * 1000 from overflowing: 30 seconds is compared as 30000 ms.
        if (fRequestOperation == CMD_WRITE && fStatotessera == 1 && TimeoutWrite() > 0 &&
            static_cast<uint64_t>(static_cast<uint32_t>(GetTickCount() - fTickWrite)) >
                static_cast<uint64_t>(TimeoutWrite()) * 1000u) {
            // No card came for the armed write: back to reading.
            fRequestOperation = CMD_READ;
            SetLed(false, false, false, true);
        }
        // kPollTicks is 250 / 55 = 4, so a poll goes out on the fifth idle tick.
        if (PendingOperation == 0 && Ticks.load() > kPollTicks)
            Poll();
        return;
    }
    // The limit is 9 ticks while waiting for the ACK and 72 while waiting for the reply after ENQ.
    const int32_t limit = PendingOperation == 1 ? kAckTicks : kReplyTicks;
    if (Ticks.load() <= limit)
        return;
    // The device counts as uninitialised again, and any half-received frame is discarded.
    inited = false;
    CountRx = 0;
    // Old counts 0, 1 and 2 resend, so three retransmissions are made before the exchange is given
    // up.
    if (Retry.fetch_add(1) <= 2) {
        SendTrama(LastCommand);
    } else {
        Retry.exchange(0);
        PendingOperation = 0;
        StatoCom = scNoData;
        if (StatoLettore() != sdTimeout) {
            // ResetState clears the queue and inited, so the next Poll initialises the device
            // again.
            ResetState();
            DeviceLost();
        }
    }
    Ticks.exchange(0);
}
