// The LSW-71 encoder's armed read: the bench plays the encoder on a pty. It answers the start-up
// query and writes one card frame for each read the library arms ("r2"), a couple of
// milliseconds after it was armed. The encoder takes its port by COM number, from the port map.
// The library arms its next read four timer ticks after the last card: about 220 ms a card.
#include "swipe/FamilyPaths.h"
#include "swipe/HostCallback.h"

#include <poll.h>
#include <thread>
#include <unistd.h>

namespace swipebench {

namespace {

constexpr int kCardGapMs = 220;

// STX, payload, ETX and the XOR of payload and ETX.
std::string Lsw71Frame(const std::string &payload)
{
    char check = 0x03;
    for (char c : payload)
        check ^= c;
    return "\x02" + payload + "\x03" + check;
}

std::string CardFrameOf(long id) { return Lsw71Frame(";" + std::to_string(id) + "?"); }

// Answers the library's frames until samples cards are out or stop is raised.
void PlayEncoder(const Pty &pty, CardSchedule &cards, int samples, const StopSignal &stop)
{
    std::string rx;
    int next = 0;
    while (next < samples) {
        pollfd p[2] = {{pty.master, POLLIN, 0}, {stop.Fd(), POLLIN, 0}};
        if (poll(p, 2, -1) <= 0)
            continue;
        if (p[1].revents != 0)
            return;
        char buf[256];
        const ssize_t n = read(pty.master, buf, sizeof buf);
        if (n <= 0)
            continue;
        rx.append(buf, static_cast<size_t>(n));
        // Frames only: the escape settings between them hold no STX.
        for (;;) {
            const size_t stx = rx.find('\x02');
            if (stx == std::string::npos) {
                rx.clear();
                break;
            }
            const size_t etx = rx.find('\x03', stx);
            if (etx == std::string::npos || etx + 1 >= rx.size()) {
                rx.erase(0, stx);
                break;
            }
            const std::string payload = rx.substr(stx + 1, etx - stx - 1);
            rx.erase(0, etx + 2);
            if (payload == "i0") {
                pty.Write(Lsw71Frame("\x10"));
            } else if (payload == "r2" && next < samples) {
                SleepUntil(NowNs() + GapNs(2, next));
                const std::string card = CardFrameOf(next);
                cards.MarkSent(next);
                pty.Write(card);
                ++next;
            }
        }
    }
}

} // namespace

void Lsw71ReadToHost(int samples)
{
    PtyFloor(samples, kCardGapMs, CardFrameOf);
    Pty pty;
    MapPort("COM250", pty.path);
    CardSchedule cards(samples);
    g_host.handles = {StartReader("LSW-71", "COM250")};
    StopSignal stop;
    std::thread device([&] { PlayEncoder(pty, cards, samples, stop); });
    PumpUntil([&] { return g_host.reads >= samples; }, NowNs() + samples * 500000000LL + 10'000'000'000LL);
    stop.Raise();
    device.join();
    TBStop(g_host.handles[0]);
    PrintHostLatency("card frame to host callback (LSW-71):", samples);
}

} // namespace swipebench
