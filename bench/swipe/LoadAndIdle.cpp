// Load: N LSR-73 readers in one host thread, each swiped 10 times a second: every card delivered
// exactly once, callback latency, CPU time. Idle: the CPU time of one idle active reader, and of N in
// one host thread, per timer tick, beside what one bare wake-up costs.
#include "swipe/FamilyPaths.h"
#include "swipe/HostCallback.h"

#include <cstdio>
#include <string>
#include <sys/resource.h>
#include <thread>
#include <vector>

namespace swipebench {

void Load(int readers, int seconds)
{
    constexpr int kPerSecond = 10;
    const int perReader = seconds * kPerSecond;
    const long cards = static_cast<long>(readers) * perReader;
    std::vector<Pty> ptys(static_cast<size_t>(readers));
    CardSchedule schedule(static_cast<int>(cards));
    g_host.latencyUs.reserve(static_cast<size_t>(cards));
    for (const Pty &p : ptys)
        g_host.handles.push_back(StartReader(p));
    // Let every reader's first tick pass.
    PumpUntil([] { return false; }, NowNs() + 200000000);

    Usage writerUsage;
    const Usage before = UsageOf(RUSAGE_SELF), hostBefore = UsageOf(RUSAGE_THREAD);
    const int64_t start = NowNs() + 10000000;
    std::thread writer([&] {
        const Usage w0 = UsageOf(RUSAGE_THREAD);
        // Reader r is swiped at start + k * 100 ms + r * (100 ms / readers).
        for (int k = 0; k < perReader; ++k)
            for (int r = 0; r < readers; ++r) {
                SleepUntil(start + k * (1000000000LL / kPerSecond) + r * (1000000000LL / kPerSecond / readers));
                const long id = static_cast<long>(k) * readers + r;
                const std::string swipe = SwipeOf(id);
                schedule.MarkSent(id);
                ptys[static_cast<size_t>(r)].Write(swipe);
            }
        writerUsage = UsageOf(RUSAGE_THREAD) - w0;
    });
    const int64_t end = start + static_cast<int64_t>(seconds) * 1000000000LL;
    PumpUntil([&] { return g_host.reads >= cards; }, end + 5'000'000'000LL);
    writer.join();
    // Anything late or doubled still arrives within this.
    PumpUntil([] { return false; }, NowNs() + 300000000);
    const Usage hostUsage = UsageOf(RUSAGE_THREAD) - hostBefore;
    const Usage all = UsageOf(RUSAGE_SELF) - before - writerUsage;
    const double span = (NowNs() - start) / 1e9;

    long missing = 0, doubled = 0;
    for (int n : g_host.seen) {
        missing += n == 0;
        doubled += n > 1;
    }
    for (int32_t h : g_host.handles)
        TBStop(h);
    std::printf("  %d readers x %d swipes/s for %d s: %ld cards, %d delivered, %ld missing, %ld twice, %d other "
                "notifications\n",
                readers, kPerSecond, seconds, cards, g_host.reads, missing, doubled, g_host.others);
    std::printf("  callback latency: median %.1f us, p99 %.1f us, max %.1f us\n", Percentile(g_host.latencyUs, 0.5),
                Percentile(g_host.latencyUs, 0.99), Percentile(g_host.latencyUs, 1.0));
    std::printf("  CPU over %.1f s: library threads %.3f s (%.1f%% of one core), of which host thread %.3f s\n", span,
                all.cpu, 100.0 * all.cpu / span, hostUsage.cpu);
}

namespace {

// What one wake-up costs on this machine: a thread that only sleeps on a kernel timer, woken
// every 55 ms, CPU per wake-up.
double WakeUpFloorUs(int seconds)
{
    const Usage before = UsageOf(RUSAGE_THREAD);
    const int wakeUps = seconds * 1000 / 55;
    int64_t next = NowNs();
    for (int i = 0; i < wakeUps; ++i) {
        next += 55000000;
        SleepUntil(next);
    }
    return 1e6 * (UsageOf(RUSAGE_THREAD) - before).cpu / wakeUps;
}

// N idle active LSR-73 readers in one host thread for seconds: the process's CPU time (all
// threads) and the host thread's wake-ups.
void IdleReaders(int readers, int seconds, double floorUs)
{
    std::vector<Pty> ptys(static_cast<size_t>(readers));
    g_host = Host{};
    for (const Pty &p : ptys)
        g_host.handles.push_back(StartReader(p));
    PumpUntil([] { return false; }, NowNs() + 300000000);
    const Usage before = UsageOf(RUSAGE_SELF), hostBefore = UsageOf(RUSAGE_THREAD);
    const int64_t start = NowNs();
    PumpUntil([] { return false; }, start + static_cast<int64_t>(seconds) * 1000000000LL);
    const double span = (NowNs() - start) / 1e9;
    const Usage host = UsageOf(RUSAGE_THREAD) - hostBefore;
    const Usage all = UsageOf(RUSAGE_SELF) - before;
    for (int32_t h : g_host.handles)
        TBStop(h);
    const double ticks = readers * span * 1000.0 / 55;
    const double perTickUs = 1e6 * all.cpu / ticks;
    std::printf("  %d idle LSR-73 for %.1f s: CPU %.3f ms/s = %.3f%% of one core; %.1f us per reader tick "
                "(%.1f floor wake-ups' worth); host thread %.1f wake-ups/s for %.1f ticks/s, process %.1f context "
                "switches/s\n",
                readers, span, 1000.0 * all.cpu / span, 100.0 * all.cpu / span, perTickUs, perTickUs / floorUs,
                host.voluntary / span, ticks / span, (all.voluntary + all.involuntary) / span);
}

} // namespace

void Idle(int readers, int seconds)
{
    const double floorUs = WakeUpFloorUs(seconds);
    std::printf("  floor: a thread woken by a kernel timer every 55 ms: %.1f us CPU per wake-up\n", floorUs);
    IdleReaders(1, seconds, floorUs);
    IdleReaders(readers, seconds, floorUs);
}

} // namespace swipebench
