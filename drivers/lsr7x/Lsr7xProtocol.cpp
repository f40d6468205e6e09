#include "drivers/lsr7x/Lsr7xProtocol.h"
#include "framework/TrackCodes.h"
#include "platform/BadgeDefs.h"

namespace {

bool IsStartSentinel(uint8_t b) { return b == '%' || b == ';' || b == '+'; }

} // namespace

TLSR7xTracks ParseLSR7xTracks(const uint8_t *text, size_t len)
{
    TLSR7xTracks t;
    std::string *texts[4] = {nullptr, &t.T1, &t.T2, &t.T3};
    int current = 0; // 0: between tracks
    int last = 0;    // the track started last
    for (size_t i = 0; i < len; ++i) {
        const uint8_t b = text[i];
        if (current == 0) {
            if (b == '%')
                current = 1;
            else if (b == '+')
                current = 3;
            else if (b == ';')
                current = last == 2 ? 3 : 2; // a reader that marks track 3 like track 2
            if (current != 0)
                last = current;
        } else if (b == '?') {
            current = 0;
        } else {
            texts[current]->push_back(static_cast<char>(b));
        }
    }
    return t;
}

bool SelectLSR7xTracks(const TLSR7xTracks &t, int32_t track, std::string &out)
{
    const std::string texts[3] = {t.T1, t.T2, t.T3};
    return JoinTracks(texts, track, out);
}

TLsr7xProtocol::TLsr7xProtocol(int32_t aID, HWND aHandle, std::unique_ptr<TFisicVector> aChannel)
    : TProtocol(aID, aHandle, std::move(aChannel))
{
    SetDescri("Comunicazione LSR-7x");
    Fautosave = false;
}

TLsr7xProtocol::~TLsr7xProtocol()
{
    try {
        TLsr7xProtocol::SetEnabled(false);
    } catch (...) {
        // Closing a port does not fail in practice; a destructor never raises.
    }
}

std::string TLsr7xProtocol::ComPort() const { return Vettore != nullptr ? Vettore->DeviceName() : std::string(); }

void TLsr7xProtocol::SetComPort(const std::string &value)
{
    if (Vettore != nullptr)
        Vettore->SetDeviceName(value);
}

void TLsr7xProtocol::ResetState()
{
    StatoCom = scNoData;
    CountRx = 0;
    fTessera.clear();
    SetDeviceState(sdStart);
    Ticks.exchange(0);
    inited = false;
}

void TLsr7xProtocol::Inizializza()
{
    inited = true;
    StatoCom = scNoData;
}

void TLsr7xProtocol::SetEnabled(bool Value)
{
    if (Value == FEnabled)
        return;
    // A port that did not open leaves the protocol enabled but lost, so that the timer keeps
    // trying to open it; the opening error still reaches the caller.
    auto lost = [&] {
        if (Value && !FEnabled) {
            FEnabled = true;
            DeviceLost();
        }
    };
    try {
        TProtocol::SetEnabled(Value);
    } catch (...) {
        lost();
        throw;
    }
    lost();
}

void TLsr7xProtocol::TimerProc()
{
    TProtocol::TimerProc();
    if (!FEnabled)
        return;
    if (Vettore == nullptr) {
        SetDeviceState(sdTimeout);
        return;
    }
    if (StatoLettore() == sdTimeout) {
        try {
            Vettore->Reopen();
        } catch (...) {
            // The next tick tries again.
        }
    }
    if (Vettore->Stato() != vsActive)
        SetDeviceState(sdTimeout);
    else
        DeviceAnswers();
}

bool TLsr7xProtocol::IdleBetweenTicks() const
{
    return FEnabled && Vettore != nullptr && Vettore->Stato() == vsActive && fDevice.Get() == sdAttivo;
}

void TLsr7xProtocol::ParseData(const uint8_t *Buffer, int32_t count) { ParseDataAt(Buffer, count, GetTickCount()); }

void TLsr7xProtocol::ParseDataAt(const uint8_t *Buffer, int32_t count, uint32_t nowMs)
{
    if (count <= 0)
        return;
    // A reader sends a swipe in one burst: the rest of a frame left open this long is not
    // coming, and keeping it would spoil the next swipe.
    if (CountRx > 0 && nowMs - LastRxTick >= kStaleFrameMs)
        CountRx = 0;
    LastRxTick = nowMs;
    for (int32_t i = 0; i < count; ++i) {
        const uint8_t b = Buffer[i];
        if (CountRx <= 0) {
            if (b == STX || IsStartSentinel(b)) {
                BufferRx[0] = STX;
                CountRx = 1;
                if (b != STX)
                    BufferRx[CountRx++] = b;
                InTrack = b != STX;
                SinceTrackEnd = -1;
            }
        } else if (b == ETX || (b == CR && (EndsSwipe() || i >= count - 2))) {
            // A reader ends its transmission with a CR: right after a track's closing "?" (or its
            // check character) it ends the frame whatever follows, since swipes queued in the
            // line come in one chunk; among the last two bytes of a chunk too. Any other CR is
            // taken for noise.
            BufferRx[CountRx] = ETX;
            ProcessFrame();
            CountRx = 0;
        } else if (b == CR) {
            // Dropped; the frame stays open.
        } else {
            // Beyond kMaxFrame bytes of text the frame is cut: further bytes are dropped.
            if (CountRx <= kMaxFrame)
                BufferRx[CountRx++] = b;
            // Where the track parser would be: inside a track until its "?", then between tracks.
            if (InTrack) {
                InTrack = b != '?';
                SinceTrackEnd = InTrack ? -1 : 0;
            } else {
                InTrack = IsStartSentinel(b);
                SinceTrackEnd = InTrack || SinceTrackEnd < 0 ? -1 : SinceTrackEnd + 1;
            }
        }
    }
}

bool TLsr7xProtocol::EndsSwipe() const { return SinceTrackEnd == 0 || SinceTrackEnd == 1; }

void TLsr7xProtocol::ProcessFrame()
{
    const uint8_t *text = BufferRx + 1;
    const size_t len = static_cast<size_t>(CountRx - 1);
    DeviceAnswers();
    StatoCom = scNoData;
    if (len == 0 || !IsStartSentinel(text[0]))
        return; // not a swipe: an STX frame whose text does not open a track
    SelectLSR7xTracks(ParseLSR7xTracks(text, len), Track(), fTessera);
    PostCardRead(Ownerhandle, static_cast<WPARAM>(fID), fTessera);
}
