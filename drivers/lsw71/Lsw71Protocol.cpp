#include "drivers/lsw71/Lsw71Protocol.h"
#include "framework/TrackCapacity.h"
#include "framework/TrackCodes.h"
#include "platform/Exceptions.h"

#include <cmath>
#include <vector>

namespace {

const char kSentinels[3] = {'%', ';', '+'};

std::string Escape(char c) { return std::string{static_cast<char>(ESC), c}; }

// Round to the nearest integer, a half to the even neighbour, whatever the rounding mode.
double RoundHalfEven(double x)
{
    const double lower = std::floor(x);
    const double diff = x - lower;
    if (diff < 0.5)
        return lower;
    if (diff > 0.5)
        return lower + 1;
    return std::fmod(lower, 2.0) == 0 ? lower : lower + 1;
}

} // namespace

bool ParseKX4800Tracks(const std::string &payload, std::string &tessera)
{
    std::string text[3];
    bool present[3] = {false, false, false};
    int current = -1; // outside every block
    for (const char b : payload) {
        if (current < 0) {
            for (int t = 0; t < 3; ++t)
                if (b == kSentinels[t]) {
                    current = t;
                    present[t] = true;
                }
        } else if (b == '?') {
            current = -1;
        } else {
            text[current] += b;
        }
    }
    if (!present[0] && !present[1] && !present[2])
        return false;
    std::string out;
    bool any = false;
    for (int t = 0; t < 3; ++t) {
        if (!present[t])
            continue;
        if (any)
            out += TrackSeparator;
        out += text[t];
        any = true;
    }
    tessera = out;
    return true;
}

// ---------------------------------------------------------------------------------------------
// Wire helpers

uint8_t TLsw71Protocol::FrameChecksum(const std::string &bytes)
{
    uint8_t x = 0;
    for (const char c : bytes)
        x ^= static_cast<uint8_t>(c);
    return x;
}

std::string TLsw71Protocol::MakeFrame(const std::string &payload)
{
    std::string body = payload + static_cast<char>(ETX);
    return static_cast<char>(STX) + body + static_cast<char>(FrameChecksum(body));
}

std::string TLsw71Protocol::WritePayload(const std::string &data, int32_t track)
{
    const std::vector<int> &tracks = TracksOfCode(track);
    if (tracks.empty())
        throw tb::Exception(kTrackCodeError);
    std::vector<std::string> parts;
    if (tracks.size() == 1)
        parts.push_back(data);
    else
        parts = SplitTracks(data);
    if (parts.size() != tracks.size())
        throw tb::Exception("Invalid tracks count");
    std::string payload;
    for (size_t i = 0; i < parts.size(); ++i) {
        for (const char c : parts[i])
            if (static_cast<uint8_t>(c) < 0x20 || static_cast<uint8_t>(c) >= DEL)
                throw tb::Exception("Invalid card data");
        CheckTrackLength(parts[i], tracks[i] + 1);
        payload += kSentinels[tracks[i]] + parts[i] + '?';
    }
    return payload;
}

std::string TLsw71Protocol::ReadPayload(int32_t track) { return "r" + std::to_string(track & 0x0F); }

std::string TLsw71Protocol::DensityCommand(int32_t bpi)
{
    if (bpi == 0)
        return Escape('L');
    if (bpi == 1)
        return Escape('H');
    return {};
}

std::string TLsw71Protocol::StartCommand(double mm)
{
    const double r = RoundHalfEven(mm);
    if (r >= 0 && r < 18)
        return Escape('6');
    if (r >= 18 && r <= 20)
        return Escape('7');
    if (r >= 21 && r <= 23)
        return Escape('8');
    return Escape('9'); // 24 or more, negative, not a number
}

std::string TLsw71Protocol::CoercivityCommand(TCoercitivity coercivity)
{
    return std::string{static_cast<char>(ESC), coercivity == hico ? 'x' : 'y', '\0'};
}

uint8_t TLsw71Protocol::CommandOf(const std::string &payload, uint8_t previous)
{
    if (payload.empty())
        return previous;
    switch (payload[0]) {
    case 'r': return CMD_READ;
    case '%':
    case ';':
    case '+': return CMD_WRITE;
    case 'i': return CMD_INIT;
    default: return previous;
    }
}

// ---------------------------------------------------------------------------------------------
// Life cycle

TLsw71Protocol::TLsw71Protocol(int32_t aID, HWND aHandle, std::unique_ptr<TSerialPort> port)
    : TSerialProtocol(aID, aHandle, std::move(port))
{
    fSettings.Startmm = 16.0;
}

TLsw71Protocol::~TLsw71Protocol()
{
    Detach();
    try {
        TLsw71Protocol::SetEnabled(false);
    } catch (...) {
        // Closing does not fail in practice; a destructor never raises.
    }
}

void TLsw71Protocol::ResetState()
{
    StatoCom = scNoData;
    CountRx = 0;
    finetrama = false;
    overflow = false;
    fTessera.clear();
    fPendingOperation = 0;
    PendingTrame.clear();
    SetDeviceState(sdStart);
    Ticks = 0;
    inited = false;
}

void TLsw71Protocol::SetEnabled(bool Value)
{
    if (Value == FEnabled)
        return;
    TSerialPort &port = *fPort;
    if (!Value) {
        if (port.Open())
            ResetOperation();
        port.SetOpen(false);
        FEnabled = port.Open();
        return;
    }
    ResetState();
    // Enabled all the same when the port does not open: the timer keeps trying it.
    OpenEnabled();
}

// ---------------------------------------------------------------------------------------------
// Settings

void TLsw71Protocol::SettingsChanged(const TBadgeSettings &before)
{
    const TBadgeSettings &now = fSettings;
    const bool layout = now.Track != before.Track || now.Bpi != before.Bpi || now.Startmm != before.Startmm;
    if ((layout && fPendingOperation != 0) || (now.Coercitivity != before.Coercitivity && FEnabled))
        ResetOperation();
}

// ---------------------------------------------------------------------------------------------
// Sending

bool TLsw71Protocol::SendTrama(const std::string &Trama)
{
    TSerialPort &port = *fPort;
    if (!port.Open())
        return false;
    if (port.PutString(Trama))
        return true;
    // The line failed (the failure has been reported): closed, the timer recovers it.
    port.SetOpen(false);
    return false;
}

void TLsw71Protocol::SendFramed(const std::string &payload)
{
    Ticks = 0;
    StatoCom = scAttesa;
    SendTrama(MakeFrame(payload));
}

void TLsw71Protocol::SendFrame(const std::string &payload)
{
    if (!PendingTrame.empty() || StatoCom == scAttesa) {
        PendingTrame.push_back(payload);
        return;
    }
    LastCommand = CommandOf(payload, LastCommand);
    SendFramed(payload);
}

void TLsw71Protocol::SendNextFrame()
{
    if (!inited) {
        Inizializza();
        fPendingOperation = CMD_INIT;
        SendFrame("i0");
        return;
    }
    if (PendingTrame.empty()) {
        ReadTessera(Track());
        return;
    }
    const std::string payload = PendingTrame.front();
    PendingTrame.pop_front();
    if (payload.empty()) {
        fPendingOperation = 0;
        return;
    }
    LastCommand = CommandOf(payload, LastCommand);
    fPendingOperation = LastCommand;
    SendFramed(payload);
}

void TLsw71Protocol::Inizializza()
{
    Ticks = 0;
    PendingTrame.clear();
    fPendingOperation = 0;
    StatoCom = scNoData;
    // The device takes the settings as they come; they need no pause between them.
    SendTrama(DensityCommand(Bpi()));
    SendTrama(StartCommand(Startmm()));
    SendTrama(CoercivityCommand(Coercitivity()));
    inited = true;
    StatoCom = scNoData;
}

void TLsw71Protocol::ResetOperation()
{
    // A reset does not stand for the initialisation query: while it has not been answered, the
    // next frame sent is the query again.
    const bool initialised = inited && fPendingOperation != CMD_INIT;
    Inizializza();
    inited = initialised;
    SendTrama(Escape('0'));
}

void TLsw71Protocol::ReadTessera(int32_t aTrack)
{
    if (!FEnabled || !inited || fPendingOperation == CMD_INIT)
        return;
    if (fPendingOperation != 0)
        ResetOperation();
    fPendingOperation = CMD_READ;
    SendFrame(ReadPayload(aTrack));
}

void TLsw71Protocol::WriteTessera(const std::string &CodTessera, int32_t aTrack)
{
    // Everything that can refuse the write does so before a byte goes out: the armed read stays.
    const std::string payload = WritePayload(CodTessera, aTrack);
    TSerialPort &port = *fPort;
    if (!FEnabled || !inited || StatoLettore() != sdAttivo || !port.Open())
        throw tb::Exception("Device not ready");
    if (fPendingOperation != 0)
        ResetOperation();
    fwritedata = CodTessera;
    fPendingOperation = CMD_WRITE;
    SendFrame(payload);
    if (!port.Open())
        throw tb::Exception("Device not ready"); // the line failed while sending
}

// ---------------------------------------------------------------------------------------------
// Timer

int64_t TLsw71Protocol::WaitLimit() const
{
    if (fPendingOperation == CMD_INIT)
        return kInitTicks;
    if (fPendingOperation == CMD_WRITE && TimeoutWrite() > 0)
        return static_cast<int64_t>(TimeoutWrite()) * 1000 / kTickMs;
    return kLongTicks;
}

void TLsw71Protocol::TimerProc()
{
    ++Ticks;
    if (!FEnabled)
        return;
    TSerialPort &port = *fPort;
    // The device on a reopened port starts over: a frame cut short, an operation it no longer
    // knows and the initialisation are all forgotten.
    if (StatoLettore() == sdTimeout && port.Reopen())
        ResetState();
    if (!port.Open()) {
        SetDeviceState(sdTimeout);
        return;
    }
    if (StatoCom == scNoData) {
        if (fPendingOperation == 0 && Ticks > kIdleTicks)
            SendNextFrame();
        return;
    }
    if (Ticks <= WaitLimit())
        return;
    CountRx = 0;
    StatoCom = scNoData;
    Ticks = 0;
    if (fPendingOperation == CMD_INIT && StatoLettore() != sdTimeout) {
        ResetState();
        if (++Tentativi >= kInitAttempts) {
            Tentativi = 0;
            DeviceLost();
            return;
        }
    }
    // The initialisation again, or, for a read or write that had no answer, a read armed anew.
    SendNextFrame();
}

// ---------------------------------------------------------------------------------------------
// Receiving

void TLsw71Protocol::ParseData(const uint8_t *Buffer, int32_t count)
{
    for (int32_t i = 0; i < count; ++i) {
        const uint8_t b = Buffer[i];
        if (CountRx == 0) {
            if (b == STX) {
                CountRx = 1;
                finetrama = false;
                overflow = false;
            }
        } else if (finetrama) {
            BufferRx[CountRx] = b;
            HandleFrame();
            finetrama = false;
            CountRx = 0;
        } else if (b == ETX) {
            finetrama = true;
            BufferRx[CountRx++] = ETX;
        } else if (b == DEL) {
            // The device's error report ends the frame.
            if (fPendingOperation != 0)
                Post(WMP_DEVERROR, fPendingOperation, 6);
            else
                Post(WMP_DEVERROR, LastCommand, 0);
            fPendingOperation = 0;
            CountRx = 0;
            StatoCom = scNoData;
        } else if (b == STX) {
            // No payload holds an STX: the frame before it was cut short, a new one starts.
            CountRx = 1;
            overflow = false;
        } else if (CountRx <= kMaxPayload) {
            BufferRx[CountRx++] = b;
        } else {
            overflow = true;
        }
    }
}

void TLsw71Protocol::DropFrame()
{
    Ticks = 0;
    // The answer to a read or write came spoilt, and the device sends no other: the exchange
    // ends, so that the next tick arms a read again. The initialisation query is asked again on
    // its time-out.
    if (fPendingOperation == CMD_READ || fPendingOperation == CMD_WRITE) {
        fPendingOperation = 0;
        StatoCom = scNoData;
    }
}

void TLsw71Protocol::HandleFrame()
{
    const int32_t etx = CountRx - 1; // index of the ETX
    uint8_t check = 0;
    for (int32_t i = 1; i <= etx; ++i)
        check ^= BufferRx[i];
    if (check != BufferRx[CountRx] || overflow) {
        DropFrame();
        return;
    }
    Tentativi = 0;
    DeviceAnswers();
    const std::string payload(reinterpret_cast<const char *>(BufferRx + 1), static_cast<size_t>(etx - 1));
    const uint8_t first = BufferRx[1];
    if (first == DLE) {
        StatoCom = scNoData;
        fPendingOperation = 0;
        SendTrama(Escape('0'));
        if (PendingTrame.empty())
            ReadTessera(Track());
    } else if (first == NAK) {
        StatoCom = scNoData;
        Post(WMP_DEVERROR, LastCommand, 0);
        fPendingOperation = 0;
    } else if (first == '%' || first == ';' || first == '+') {
        StatoCom = scNoData;
        ParseKX4800Tracks(payload, fTessera);
        if (fPendingOperation == CMD_WRITE) {
            if (fTessera == fwritedata)
                Post(WMP_CMDDONE, CMD_WRITE, 0);
            else
                Post(WMP_DEVERROR, CMD_WRITE, 20);
        } else {
            PostCardRead(Ownerhandle, static_cast<WPARAM>(fId), fTessera);
        }
        fPendingOperation = 0;
    } else if (fPendingOperation == CMD_INIT || fPendingOperation == 0) {
        // Any valid frame answers the initialisation query.
        StatoCom = scNoData;
        fPendingOperation = 0;
    }
    // Any other frame during a read or write is no answer to it: the wait goes on.
}
