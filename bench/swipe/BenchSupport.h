// What every path of the swipe benchmark shares: the clock and CPU usage, pseudo-terminals, the
// message pump, percentiles and result lines, the port map file, a wait for the other side's
// progress, a stop signal for the threads that play devices, and the pty floor.
#pragma once
#include "TolvaBadge.h"

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace swipebench {

int64_t NowNs();
void SleepUntil(int64_t ns);
// The pause before frame i of a paced series: gapMs plus a few hundred microseconds that vary
// with i, so that the series is not periodic with any timer.
int64_t GapNs(int gapMs, int i);

struct Usage {
    double cpu = 0;     // user + system seconds
    long voluntary = 0; // voluntary context switches (sleeps)
    long involuntary = 0;
};
Usage UsageOf(int who);
Usage operator-(const Usage &a, const Usage &b);

[[noreturn]] void Die(const char *what);

// A pseudo-terminal: the master is written by the bench; the slave path is the reader's port. The
// bench keeps the slave open too, so the master never sees a hang-up.
struct Pty {
    int master = -1, slave = -1;
    std::string path;
    Pty();
    Pty(const Pty &) = delete;
    Pty &operator=(const Pty &) = delete;
    ~Pty();
    void Write(const std::string &bytes) const;
};

// Wakes a thread blocked in poll() on Fd() for good: the end of a device the bench plays.
class StopSignal {
public:
    StopSignal();
    StopSignal(const StopSignal &) = delete;
    StopSignal &operator=(const StopSignal &) = delete;
    ~StopSignal();
    int Fd() const { return fd_; }
    void Raise();
    bool Raised() const;

private:
    int fd_;
};

// A count one thread raises and another waits on: the frames delivered, which the writer of the
// next frame waits for so that one frame is in flight at a time.
class Progress {
public:
    void Set(int count);
    // Waits until the count reaches at least n or the clock passes deadlineNs.
    bool WaitFor(int n, int64_t deadlineNs);

private:
    std::mutex lock_;
    std::condition_variable changed_;
    int count_ = 0;
};

double Percentile(std::vector<double> v, double p);

// One result line: label, median and p99, and how many of the samples arrived when given.
void PrintLatency(const std::string &label, const std::vector<double> &us, int got = -1, int samples = 0);

// The port map file of this program (TOLVABADGE_PORTMAP), set before the library starts.
extern std::string g_portMap;
// Names path as port com in the port map, replacing what the file held.
void MapPort(const std::string &com, const std::string &path);
// The virtual HID device directory of this program (TOLVABADGE_HIDSIM), set before the library
// starts.
extern std::string g_hidDir;

// A hidden window of the calling thread, whose timer ends a pump at its deadline.
HWND DeadlineWindow();

// Runs the calling thread's message loop until done() holds or the deadline passes.
template <class Done>
bool PumpUntil(Done done, int64_t deadlineNs)
{
    // A timer at the deadline bounds the wait: readers with nothing to do have no timer running.
    const HWND deadline = DeadlineWindow();
    const int64_t leftMs = (deadlineNs - NowNs()) / 1000000 + 1;
    SetTimer(deadline, 1, static_cast<UINT>(leftMs < 1 ? 1 : leftMs > 0x7fffffff ? 0x7fffffff : leftMs), nullptr);
    MSG msg;
    bool ok = true;
    while (ok && !done()) {
        if (NowNs() > deadlineNs || GetMessageW(&msg, nullptr, 0, 0) <= 0) {
            ok = false;
            break;
        }
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
    KillTimer(deadline, 1);
    return ok;
}

using FrameOf = std::function<std::string(long)>;

// The raw floor of a serial path: a thread blocked in poll() on a pty slave read()s each frame
// frameOf(i) written on the master, the frames about gapMs apart (a machine idle longer between
// them wakes up slower).
void PtyFloor(int samples, int gapMs, const FrameOf &frameOf);

} // namespace swipebench
