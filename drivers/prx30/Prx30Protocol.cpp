#include "drivers/prx30/Prx30Protocol.h"
#include "framework/TrackCodes.h"
#include "platform/Exceptions.h"

#include <algorithm>
#include <cstring>

namespace {

// The read command's device error for a frame that fails its checks.
constexpr LPARAM kBadFrame = 24;

std::string Padded(uint64_t value, size_t width)
{
    std::string s = std::to_string(value);
    return s.size() < width ? std::string(width - s.size(), '0') + s : s;
}

} // namespace

TRDX530Forms RDX530Forms(const uint8_t *id)
{
    static const char digits[] = "0123456789ABCDEF";
    TRDX530Forms forms;
    uint64_t value = 0;
    for (size_t i = 0; i < 5; ++i) {
        forms.Hex += digits[id[i] >> 4];
        forms.Hex += digits[id[i] & 15];
        value = value << 8 | id[i];
    }
    const uint32_t number = static_cast<uint32_t>(id[1]) | static_cast<uint32_t>(id[2]) << 8 |
                            static_cast<uint32_t>(id[3]) << 16 | static_cast<uint32_t>(id[4]) << 24;
    forms.SiteNumber = Padded(id[0], 3) + Padded(number, 10);
    forms.Decimal = std::to_string(value);
    return forms;
}

bool SelectRDX530Forms(const TRDX530Forms &f, int32_t track, std::string &out)
{
    // The three forms take the places of the three tracks.
    const std::string texts[3] = {f.Hex, f.SiteNumber, f.Decimal};
    return JoinTracks(texts, track, out);
}

bool RDX530PayloadValid(const uint8_t *payload, size_t len)
{
    if (len < static_cast<size_t>(TPrx30Protocol::kMinPayload) || (payload[1] != 1 && payload[1] != 2))
        return false;
    uint8_t check = 0;
    for (size_t i = 0; i < 7; ++i)
        check ^= payload[i];
    return check == payload[7];
}

TPrx30Protocol::TPrx30Protocol(int32_t aID, HWND aHandle, std::unique_ptr<TSerialPort> port)
    : TSerialProtocol(aID, aHandle, std::move(port))
{
    fSettings.Track = 3;
    // A removed port reaches the host as one time-out, not as an error report besides.
    fPort->WatchRemoval([this] {
        if (FEnabled)
            PortRemoved();
    });
}

TPrx30Protocol::~TPrx30Protocol()
{
    Detach();
    fPort->WatchRemoval({});
    try {
        TPrx30Protocol::SetEnabled(false);
    } catch (...) {
        // Closing a port does not fail in practice; a destructor never raises.
    }
}

void TPrx30Protocol::ResetState()
{
    CountRx = 0;
    FreshFrom = 0;
    fTessera.clear();
    SetDeviceState(sdStart);
}

void TPrx30Protocol::SetEnabled(bool Value)
{
    if (Value == FEnabled)
        return;
    if (!Value) {
        fPort->SetOpen(false);
        FEnabled = fPort->Open();
        return;
    }
    // A port that does not open leaves the protocol enabled but in time-out, so that the timer
    // keeps trying; the opening error still reaches the caller.
    ResetState();
    OpenEnabled();
}

void TPrx30Protocol::PortRemoved()
{
    SetEnabled(false);
    fPort->SetComNumber(0);
    const bool told = fDevice.LossTold();
    ResetState();
    if (told)
        SetDeviceState(sdTimeout);
    else
        DeviceLost();
    FEnabled = true;
}

void TPrx30Protocol::TimerProc()
{
    if (!FEnabled)
        return;
    if (StatoLettore() == sdTimeout) {
        if (fPort->Reopen()) {
            // A frame left from the earlier line is dropped.
            CountRx = 0;
            SetDeviceState(sdStart);
        }
    } else if (!fPort->Open()) {
        SetDeviceState(sdTimeout);
    } else {
        DeviceAnswers();
    }
}

void TPrx30Protocol::ReceiveBytes(const uint8_t *Buffer, int32_t count)
{
    for (int32_t i = 0; i < count; ++i)
        ReceiveByte(Buffer[i]);
}

void TPrx30Protocol::ReceiveByte(uint8_t b)
{
    if (CountRx == 0) {
        if (b == STX) {
            BufferRx[0] = STX;
            CountRx = 1;
            FreshFrom = 0;
        }
        return;
    }
    if (b == ETX) {
        // Among the first eight payload bytes an ETX is payload.
        BufferRx[CountRx] = b;
        if (CountRx > kMinPayload)
            EndFrame();
        else
            ++CountRx;
        return;
    }
    if (CountRx > kMaxPayload) {
        // Longer than any frame: dropped without a word, but a frame may have begun inside it.
        const int32_t next = NextStx(1, CountRx);
        if (next < 0)
            CountRx = 0;
        else
            KeepFrom(next, CountRx - next, CountRx - next);
        ReceiveByte(b);
        return;
    }
    BufferRx[CountRx++] = b;
}

int32_t TPrx30Protocol::NextStx(int32_t from, int32_t to) const
{
    for (int32_t i = from; i < to; ++i)
        if (BufferRx[i] == STX)
            return i;
    return -1;
}

void TPrx30Protocol::KeepFrom(int32_t start, int32_t count, int32_t freshFrom)
{
    std::memmove(BufferRx, BufferRx + start, static_cast<size_t>(count));
    CountRx = count;
    FreshFrom = freshFrom;
}

void TPrx30Protocol::EndFrame()
{
    const int32_t end = CountRx; // index of the ETX
    DeviceAnswers();
    // Candidates: the STX at 0 and every STX after it with at least eight payload bytes before
    // this ETX. The latest valid one is the frame, the bytes before it belonging to a broken one;
    // but an STX among the first two payload bytes of a valid frame (its byte 0, or the type byte
    // of a type-2 card) begins no frame inside it: the frame is read from its own STX.
    const int32_t lastStart = end - 1 - kMinPayload;
    auto valid = [&](int32_t s) {
        return s >= 0 && BufferRx[s] == STX && RDX530PayloadValid(BufferRx + s + 1, static_cast<size_t>(end - s - 1));
    };
    int32_t chosen = -1;
    for (int32_t s = lastStart; s >= 0 && chosen < 0; --s)
        if (valid(s))
            chosen = s;
    for (bool outer = true; chosen > 0 && outer;) {
        outer = false;
        for (int32_t s = chosen - 2; s < chosen && !outer; ++s)
            if (valid(s)) {
                chosen = s;
                outer = true;
            }
    }
    // A candidate that failed is reported, unless it began among the bytes left from a frame
    // already rejected.
    const int32_t failedBelow = chosen >= 0 ? chosen : lastStart + 1;
    const bool reported = NextStx(FreshFrom, failedBelow) >= 0;
    if (reported)
        Post(WMP_DEVERROR, CMD_READ, kBadFrame);
    if (chosen >= 0) {
        const uint8_t *payload = BufferRx + chosen + 1;
        TRDX530Forms forms = RDX530Forms(payload + 2);
        SelectRDX530Forms(forms, Track(), fTessera);
        CountRx = 0;
        PostCardRead(Ownerhandle, static_cast<WPARAM>(fId), fTessera);
        return;
    }
    // None: a frame may have begun after the last candidate; keep it, with the ETX as its payload.
    // What the report covered is old; bytes not covered stay fresh.
    const int32_t next = NextStx(lastStart + 1, end);
    if (next < 0)
        CountRx = 0;
    else
        KeepFrom(next, end - next + 1, reported ? end - next + 1 : std::max(0, FreshFrom - next));
}
