/*
 * Implements the shared helpers of the benchmark: the monotonic clock and absolute sleeps, CPU
 * usage snapshots, pty and eventfd wrappers, a locked counter, percentiles and result lines, and
 * the port map file. PtyFloor ties them together: a reader thread polls the pty slave and
 * timestamps each complete frame against the send time the main thread stores just before writing
 * it, while a Progress count keeps one frame in flight.
 */
#include "swipe/BenchSupport.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <poll.h>
#include <pty.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <termios.h>
#include <thread>
#include <time.h>
#include <unistd.h>

namespace swipebench {

int64_t NowNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void SleepUntil(int64_t ns)
{
    timespec ts{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
    // The deadline is absolute, so retrying after EINTR with the same ts does not stretch the
    // sleep; clock_nanosleep returns the error number rather than setting errno.
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
    }
}

// For example, gapMs 400 and i 9 give 400 ms + 2 × 150 µs = 400.3 ms; the extra cycles through 0
// to 900 µs every seven frames.
int64_t GapNs(int gapMs, int i) { return gapMs * 1000000LL + (i % 7) * 150000; }

Usage UsageOf(int who)
{
    rusage ru{};
    getrusage(who, &ru);
    // Seconds and microseconds are summed separately, then the microseconds are scaled to seconds.
    return {ru.ru_utime.tv_sec + ru.ru_stime.tv_sec + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6, ru.ru_nvcsw,
            ru.ru_nivcsw};
}

Usage operator-(const Usage &a, const Usage &b)
{
    return {a.cpu - b.cpu, a.voluntary - b.voluntary, a.involuntary - b.involuntary};
}

void Die(const char *what)
{
    std::fprintf(stderr, "bench_swipe: %s: %s\n", what, std::strerror(errno));
    std::exit(1);
}

Pty::Pty()
{
    char name[256];
    if (openpty(&master, &slave, name, nullptr, nullptr) != 0)
        Die("openpty");
    path = name;
    termios t{};
    tcgetattr(slave, &t);
    // Raw mode passes bytes through unchanged, with no line buffering and no echo back to the
    // master.
    cfmakeraw(&t);
    tcsetattr(slave, TCSANOW, &t);
}

Pty::~Pty()
{
    close(master);
    close(slave);
}

void Pty::Write(const std::string &bytes) const
{
    // A short write counts as a failure and ends the program.
    if (write(master, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
        Die("write to pty master");
}

StopSignal::StopSignal() : fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
{
    if (fd_ < 0)
        Die("eventfd");
}

StopSignal::~StopSignal() { close(fd_); }

void StopSignal::Raise()
{
    const uint64_t one = 1;
    if (write(fd_, &one, sizeof one) != sizeof one)
        Die("eventfd write");
}

bool StopSignal::Raised() const
{
    pollfd p{fd_, POLLIN, 0};
    // A zero timeout makes this a check rather than a wait. The counter is never read back, so
    // once raised it stays readable.
    return poll(&p, 1, 0) == 1;
}

void Progress::Set(int count)
{
    {
        std::lock_guard lock(lock_);
        // An unchanged count wakes nobody.
        if (count == count_)
            return;
        count_ = count;
    }
    changed_.notify_all();
}

bool Progress::WaitFor(int n, int64_t deadlineNs)
{
    const auto deadline = std::chrono::steady_clock::time_point(std::chrono::nanoseconds(deadlineNs));
    std::unique_lock lock(lock_);
    // The predicate is tested first, so a count already at n returns true at once; false means the
    // deadline passed.
    return changed_.wait_until(lock, deadline, [&] { return count_ >= n; });
}

double Percentile(std::vector<double> v, double p)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    // v is a sorted copy. With 2000 values, p 0.99 picks index 1980; p 1.0 is clamped to the last
    // value, the maximum.
    return v[std::min(v.size() - 1, static_cast<size_t>(p * v.size()))];
}

void PrintLatency(const std::string &label, const std::vector<double> &us, int got, int samples)
{
    std::printf("  %-42s median %7.1f us   p99 %7.1f us", label.c_str(), Percentile(us, 0.5), Percentile(us, 0.99));
    if (got >= 0)
        std::printf("   (%d of %d read)", got, samples);
    std::printf("\n");
    std::fflush(stdout);
}

HWND DeadlineWindow()
{
    // thread_local gives each pumping thread its own window, created on its first call.
    thread_local HWND window = AllocateHWnd(DefWindowProcW);
    return window;
}

std::string g_portMap;
std::string g_hidDir;

void MapPort(const std::string &com, const std::string &path)
{
    // The file is truncated, so it only ever maps the port named last.
    std::ofstream map(g_portMap, std::ios::trunc);
    map << "\\Device\\Silabser0 " << com << " " << path << "\n";
    if (!map.flush())
        Die("port map");
}

void PtyFloor(int samples, int gapMs, const FrameOf &frameOf)
{
    Pty pty;
    std::atomic<int64_t> sent{0};
    std::vector<double> us;
    us.reserve(static_cast<size_t>(samples));
    Progress got;
    std::thread reader([&] {
        char buf[512];
        size_t have = 0;
        // i advances only when a whole frame has arrived, however many reads that takes.
        for (int i = 0; i < samples;) {
            const size_t size = frameOf(i).size();
            pollfd p{pty.slave, POLLIN, 0};
            if (poll(&p, 1, -1) <= 0)
                continue;
            const ssize_t n = read(pty.slave, buf + have, sizeof buf - have);
            if (n <= 0)
                continue;
            have += static_cast<size_t>(n);
            // Any bytes beyond the frame are dropped when have resets.
            if (have >= size) {
                us.push_back((NowNs() - sent.load()) / 1000.0);
                have = 0;
                got.Set(++i);
            }
        }
    });
    int64_t next = NowNs();
    for (int i = 0; i < samples; ++i) {
        next += GapNs(gapMs, i);
        SleepUntil(next);
        // Waits up to 10 s for frame i - 1 to be read before writing frame i. The result is not
        // checked, so a lost frame only delays the next one.
        got.WaitFor(i, NowNs() + 10'000'000'000LL);
        const std::string frame = frameOf(i);
        // The stamp is taken before the write, so the write call counts toward the latency.
        sent.store(NowNs());
        pty.Write(frame);
    }
    reader.join();
    PrintLatency("raw floor, poll()+read(), " + std::to_string(gapMs) + " ms apart:", us);
}

} // namespace swipebench
