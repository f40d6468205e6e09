// Message system figures:
//  - cross-thread post-to-dispatch latency (median, 99th percentile),
//  - same-thread post + dispatch throughput,
//  - idle cost: one thread owning 100 windows, each with a 55 ms timer, pumping for a while.
// Usage: bench_platform [idle-seconds]   (default 10)
#include "platform/Windows.h"
#include "tbplatform.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sys/resource.h>
#include <thread>
#include <vector>

using Clock = std::chrono::steady_clock;

// CPU time of the calling thread only (RUSAGE_THREAD), user plus system. The seconds and the
// microseconds are added up separately, then combined into seconds.
static double CpuSeconds()
{
    rusage ru{};
    getrusage(RUSAGE_THREAD, &ru);
    return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

static void CrossThreadLatency()
{
    constexpr int kSamples = 20000;
    std::vector<double> us;
    us.reserve(kSamples);
    Clock::time_point sent;
    std::atomic<int> received{0};
    // The procedure runs on this thread inside DispatchMessageW. The poster stamps `sent` only
    // after it sees `received` reach i, so each stamp is read by exactly one dispatch.
    HWND hwnd = tb::AllocateWindow([&](HWND, UINT, WPARAM, LPARAM) {
        us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - sent).count());
        // The release pairs with the poster's acquire load. Message i+1 is posted only once this
        // count reaches i+1.
        received.fetch_add(1, std::memory_order_release);
        return LRESULT(0);
    });
    std::atomic<bool> go{true};
    std::thread poster([&] {
        for (int i = 0; i < kSamples; ++i) {
            // One message in flight at a time; the gap lets the receiver go back to sleep.
            while (received.load(std::memory_order_acquire) != i)
                std::this_thread::yield();
            // At 50 us a sample, the 20000 samples spend at least one second in these sleeps
            // alone.
            std::this_thread::sleep_for(std::chrono::microseconds(50));
            sent = Clock::now();
            PostMessageW(hwnd, WM_USER, 0, 0);
        }
        go = false;
    });
    MSG msg;
    // The count is tested before GetMessageW, so after the last dispatch the loop ends instead of
    // blocking for a message that never comes.
    while (received.load() < kSamples && GetMessageW(&msg, nullptr, 0, 0) > 0)
        DispatchMessageW(&msg);
    poster.join();
    tb::DeallocateWindow(hwnd);
    // Once sorted, index size/2 is the median and size*99/100 is the 99th percentile. For 20000
    // samples these are indices 10000 and 19800.
    std::sort(us.begin(), us.end());
    std::printf("cross-thread post to dispatch: median %.1f us, p99 %.1f us (%d samples)\n", us[us.size() / 2],
                us[us.size() * 99 / 100], kSamples);
}

static void SameThreadThroughput()
{
    constexpr int kMessages = 1000000;
    int seen = 0;
    HWND hwnd = tb::AllocateWindow([&](HWND, UINT, WPARAM, LPARAM) {
        ++seen;
        return LRESULT(0);
    });
    const auto start = Clock::now();
    MSG msg;
    for (int i = 0; i < kMessages; ++i) {
        PostMessageW(hwnd, WM_USER, 0, 0);
        // Each post is removed at once, so the queue never holds more than one message. The figure
        // is the cost of a post, a peek and a dispatch together.
        PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE);
        DispatchMessageW(&msg);
    }
    const double s = std::chrono::duration<double>(Clock::now() - start).count();
    tb::DeallocateWindow(hwnd);
    // `seen` counts the procedure's calls, so it shows whether every post was dispatched. For
    // example, 1000000 messages in 0.5 s prints 2.00 million/s.
    std::printf("same-thread post + dispatch: %.2f million messages/s (%d dispatched)\n", kMessages / s / 1e6, seen);
}

static void IdleTimers(int seconds)
{
    std::vector<HWND> windows;
    long ticks = 0;
    for (int i = 0; i < 100; ++i) {
        // All 100 procedures share one `ticks` counter. At 55 ms each, 10 s should give about 100
        // * 10000 / 55, roughly 18000 ticks.
        HWND h = tb::AllocateWindow([&](HWND, UINT, WPARAM, LPARAM) {
            ++ticks;
            return LRESULT(0);
        });
        SetTimer(h, 1, 55, nullptr);
        windows.push_back(h);
    }
    const double cpu0 = CpuSeconds();
    rusage ru0{};
    getrusage(RUSAGE_THREAD, &ru0);
    // The clock is checked only between messages, so the loop can run past `end` until the next
    // message arrives.
    const auto end = Clock::now() + std::chrono::seconds(seconds);
    MSG msg;
    while (Clock::now() < end && GetMessageW(&msg, nullptr, 0, 0) > 0)
        DispatchMessageW(&msg);
    const double cpu = CpuSeconds() - cpu0;
    rusage ru1{};
    getrusage(RUSAGE_THREAD, &ru1);
    for (HWND h : windows)
        tb::DeallocateWindow(h);
    // The CPU share is divided by the requested seconds, not by the time actually measured.
    // Voluntary switches are counted from the ru0 and ru1 snapshots taken around the loop.
    std::printf("idle: 100 windows x 55 ms timer for %d s: %ld ticks, CPU %.3f s = %.2f%% of one core, "
                "%ld voluntary context switches\n",
                seconds, ticks, cpu, 100.0 * cpu / seconds, ru1.ru_nvcsw - ru0.ru_nvcsw);
}

int main(int argc, char **argv)
{
    // Without an argument the idle phase pumps for 10 s.
    const int idleSeconds = argc > 1 ? std::atoi(argv[1]) : 10;
    CrossThreadLatency();
    SameThreadThroughput();
    IdleTimers(idleSeconds);
    return 0;
}
