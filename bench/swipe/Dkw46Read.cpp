// The DKW-46 encoder's armed read: the bench plays the encoder on a pty. It answers the start-up
// ("a", "e", the coercivity command) and, a couple of milliseconds after each read the library
// arms ("r"), sends the card-data reply of a swipe with the card's number on track 2. The encoder
// takes its port by COM number, from the port map. The library arms its next read on the first
// 200 ms tick at least 300 ms after the last: about 400 ms a card.
#include "swipe/FamilyPaths.h"
#include "swipe/HostCallback.h"

#include <poll.h>
#include <thread>
#include <unistd.h>

namespace swipebench {

namespace {

constexpr char STX = 0x02, ESC = 0x1b, FS = 0x1c;
constexpr int kCardGapMs = 400;

// ESC "s", the fields of tracks 1 (empty), 2 and 3 (empty), "?", FS, ESC and status "0".
std::string CardDataOf(long id)
{
    return std::string{ESC, 's', ESC, 1, ESC, 2} + ";" + std::to_string(id) + "?" +
           std::string{ESC, 3, '?', FS, ESC, '0'};
}

// Answers the library's commands until samples cards are out or stop is raised.
void PlayEncoder(const Pty &pty, CardSchedule &cards, int samples, const StopSignal &stop)
{
    bool command = false, writeBlock = false;
    int next = 0;
    while (next < samples) {
        pollfd p[2] = {{pty.master, POLLIN, 0}, {stop.Fd(), POLLIN, 0}};
        if (poll(p, 2, -1) <= 0)
            continue;
        if (p[1].revents != 0)
            return;
        char buf[256];
        const ssize_t n = read(pty.master, buf, sizeof buf);
        for (ssize_t i = 0; i < n; ++i) {
            const char b = buf[i];
            if (writeBlock) { // a write command's block, up to its FS: not answered here
                writeBlock = b != FS;
                continue;
            }
            if (!command) {
                command = b == STX;
                continue;
            }
            command = false;
            switch (b) {
            case 'e': pty.Write(std::string{ESC, 'y'}); break;
            case 'x':
            case 'y': pty.Write(std::string{ESC, '0'}); break;
            case 'w': writeBlock = true; break;
            case 'r':
                if (next < samples) {
                    SleepUntil(NowNs() + GapNs(2, next));
                    const std::string reply = CardDataOf(next);
                    cards.MarkSent(next++);
                    pty.Write(reply);
                }
                break;
            default: break; // "a", the reset: no answer
            }
        }
    }
}

} // namespace

void Dkw46ReadToHost(int samples)
{
    PtyFloor(samples, kCardGapMs, CardDataOf);
    Pty pty;
    MapPort("COM251", pty.path);
    CardSchedule cards(samples);
    g_host.handles = {StartReader("DKW-46", "COM251")};
    StopSignal stop;
    std::thread device([&] { PlayEncoder(pty, cards, samples, stop); });
    PumpUntil([&] { return g_host.reads >= samples; }, NowNs() + samples * 1'000'000'000LL + 10'000'000'000LL);
    stop.Raise();
    device.join();
    TBStop(g_host.handles[0]);
    PrintHostLatency("card data to host callback (DKW-46):", samples);
}

} // namespace swipebench
