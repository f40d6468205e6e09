// Swipe reader figures, through the exported interface of libTolvaBadge with LSR-73 readers on
// pseudo-terminals (this program writes the swipes on the master sides):
//  - swipe to host: time from writing a swipe on the master to the host callback (median, p99),
//    beside the floor of a thread blocked in poll() on the slave and read()ing the same bytes;
//    the same for the LSW-71 encoder, this program playing the device (it answers the start-up
//    query and writes one card frame for each read the library arms);
//    the same for a PRX-30 card frame (its port named in a port map file of this program);
//  - load: N readers in one host thread, each swiped 10 times a second: every card delivered
//    exactly once, callback latency p99, CPU time;
//  - idle: one active reader's wake-ups and CPU time against its 55 ms timer.
// Usage: bench_swipe [samples=2000] [readers=64] [load-seconds=10] [idle-seconds=5]
#include "TolvaBadge.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <poll.h>
#include <pty.h>
#include <string>
#include <sys/resource.h>
#include <termios.h>
#include <thread>
#include <time.h>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

int64_t NowNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

struct Usage {
    double cpu = 0;     // user + system seconds
    long voluntary = 0; // voluntary context switches (sleeps)
    long involuntary = 0;
};

Usage UsageOf(int who)
{
    rusage ru{};
    getrusage(who, &ru);
    return {ru.ru_utime.tv_sec + ru.ru_stime.tv_sec + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6, ru.ru_nvcsw,
            ru.ru_nivcsw};
}

Usage operator-(const Usage &a, const Usage &b)
{
    return {a.cpu - b.cpu, a.voluntary - b.voluntary, a.involuntary - b.involuntary};
}

[[noreturn]] void Die(const char *what)
{
    std::fprintf(stderr, "bench_swipe: %s: %s\n", what, std::strerror(errno));
    std::exit(1);
}

// A pseudo-terminal: the master is written by the bench; the slave path is the reader's port.
struct Pty {
    int master = -1, slave = -1;
    std::string path;
    Pty()
    {
        char name[256];
        if (openpty(&master, &slave, name, nullptr, nullptr) != 0)
            Die("openpty");
        path = name;
        termios t{};
        tcgetattr(slave, &t);
        cfmakeraw(&t);
        tcsetattr(slave, TCSANOW, &t);
    }
    Pty(const Pty &) = delete;
    Pty &operator=(const Pty &) = delete;
    ~Pty()
    {
        close(master);
        close(slave);
    }
    void Write(const std::string &bytes) const
    {
        if (write(master, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
            Die("write to pty master");
    }
};

double Percentile(std::vector<double> v, double p)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<size_t>(p * v.size()))];
}

void SleepUntil(int64_t ns)
{
    timespec ts{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
    }
}

// Runs the calling thread's message loop until done() holds or the deadline passes.
template <class Done>
bool PumpUntil(Done done, int64_t deadlineNs)
{
    MSG msg;
    while (!done()) {
        if (NowNs() > deadlineNs)
            return false;
        // The readers' 55 ms timers bound the wait.
        if (GetMessageW(&msg, nullptr, 0, 0) <= 0)
            return false;
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
    return true;
}

// Host side of the callback: what the callback saw, read on the host thread only.
struct Host {
    std::vector<int32_t> handles;           // index = reader
    std::atomic<int64_t> *sentNs = nullptr; // per card id
    std::vector<double> latencyUs;
    std::vector<int> seen; // per card id: deliveries
    int reads = 0, others = 0;
};
Host g_host;

int ReaderOf(int32_t handle)
{
    for (size_t i = 0; i < g_host.handles.size(); ++i)
        if (g_host.handles[i] == handle)
            return static_cast<int>(i);
    return -1;
}

void TBAPI OnNotify(int32_t handle, uint32_t code, uint32_t, int32_t)
{
    const int64_t now = NowNs();
    if (code != NOTIFY_CARD_READ) {
        if (code != NOTIFY_RESTORED)
            ++g_host.others;
        return;
    }
    char buf[64];
    int32_t size = sizeof buf;
    if (TBGetLastCardData(handle, buf, &size) != 0 || ReaderOf(handle) < 0) {
        ++g_host.others;
        return;
    }
    const long id = std::strtol(buf, nullptr, 10);
    if (id < 0 || id >= static_cast<long>(g_host.seen.size())) {
        ++g_host.others;
        return;
    }
    ++g_host.reads;
    ++g_host.seen[static_cast<size_t>(id)];
    g_host.latencyUs.push_back((now - g_host.sentNs[id].load(std::memory_order_acquire)) / 1000.0);
}

int32_t StartReader(const Pty &pty, const char *model = "LSR-73", const std::string &port = {})
{
    const std::string name = port.empty() ? pty.path : port;
    const int32_t h = TBStartCallBack(model, name.c_str(), OnNotify, 0);
    if (h <= 0) {
        std::fprintf(stderr, "bench_swipe: TBStartCallBack %s on %s gave %d\n", model, name.c_str(), h);
        std::exit(1);
    }
    return h;
}

std::string SwipeOf(long id) { return "%B" + std::to_string(id) + "^BENCH/CARD?;" + std::to_string(id) + "=4912?\r"; }

// The PRX-30 frame of the card whose 40-bit identifier is id (its decimal form, track code 3).
std::string PrxFrameOf(long id)
{
    std::string payload = {8, 1};
    for (int shift = 32; shift >= 0; shift -= 8)
        payload += static_cast<char>((static_cast<uint64_t>(id) >> shift) & 0xFF);
    char check = 0;
    for (char c : payload)
        check ^= c;
    return "\x02" + payload + check + "\x03";
}

// The port map file of this program (TOLVABADGE_PORTMAP), set before the library starts.
std::string g_portMap;

// The raw floor: a thread blocked in poll() on the slave reads each swipe up to its CR; the
// swipes come about gapMs apart (a machine idle longer between them wakes up slower).
void Floor(int samples, int gapMs = 2)
{
    Pty pty;
    std::atomic<int64_t> sent{0};
    std::vector<double> us;
    us.reserve(samples);
    std::atomic<int> got{0};
    std::thread reader([&] {
        char buf[512];
        size_t have = 0;
        while (got.load() < samples) {
            pollfd p{pty.slave, POLLIN, 0};
            if (poll(&p, 1, 1000) <= 0)
                continue;
            const ssize_t n = read(pty.slave, buf + have, sizeof buf - have);
            if (n <= 0)
                continue;
            have += static_cast<size_t>(n);
            if (buf[have - 1] == '\r') {
                us.push_back((NowNs() - sent.load()) / 1000.0);
                have = 0;
                got.fetch_add(1);
            }
        }
    });
    int64_t next = NowNs();
    for (int i = 0; i < samples; ++i) {
        next += gapMs * 1000000LL + (i % 7) * 150000; // not periodic with anything
        SleepUntil(next);
        while (got.load() != i)
            SleepUntil(NowNs() + 100000);
        const std::string swipe = SwipeOf(i);
        sent.store(NowNs());
        pty.Write(swipe);
    }
    reader.join();
    const std::string label = "raw floor, poll()+read(), " + std::to_string(gapMs) + " ms apart:";
    std::printf("  %-42s median %7.1f us   p99 %7.1f us\n", label.c_str(), Percentile(us, 0.5), Percentile(us, 0.99));
}

// One frame at a time to a reader of model on a fresh pty; a PRX-30 takes its port through the
// port map and reads the decimal form.
void SwipeToHost(int samples, const char *model = "LSR-73", const std::function<std::string(long)> &frameOf = SwipeOf)
{
    Pty pty;
    g_host = Host{};
    std::vector<std::atomic<int64_t>> sent(static_cast<size_t>(samples));
    g_host.sentNs = sent.data();
    g_host.seen.assign(static_cast<size_t>(samples), 0);
    const bool numbered = std::strcmp(model, "PRX-30") == 0;
    if (numbered)
        std::ofstream(g_portMap) << "\\Device\\Silabser0 COM200 " << pty.path << "\n";
    g_host.handles = {StartReader(pty, model, numbered ? "COM200" : "")};
    if (numbered)
        TBSetTrack(g_host.handles[0], 3);
    const int64_t limit = NowNs() + 10'000'000'000LL;
    std::atomic<int> delivered{0};
    // The writer paces itself on the deliveries, so that one swipe is in flight at a time.
    std::thread writer([&] {
        int64_t next = NowNs() + 200000000; // the reader's first tick has passed by then
        for (int i = 0; i < samples; ++i) {
            next += 2000000 + (i % 7) * 150000;
            SleepUntil(next);
            while (delivered.load() != i && NowNs() < limit)
                SleepUntil(NowNs() + 100000);
            const std::string swipe = frameOf(i);
            sent[static_cast<size_t>(i)].store(NowNs(), std::memory_order_release);
            pty.Write(swipe);
        }
    });
    PumpUntil(
        [&] {
            delivered.store(g_host.reads);
            return g_host.reads >= samples;
        },
        limit + 5'000'000'000LL);
    delivered.store(samples);
    writer.join();
    TBStop(g_host.handles[0]);
    const std::string label = std::string("frame to host callback (") + model + "):";
    std::printf("  %-42s median %7.1f us   p99 %7.1f us   (%d of %d read)\n", label.c_str(),
                Percentile(g_host.latencyUs, 0.5), Percentile(g_host.latencyUs, 0.99), g_host.reads, samples);
}

// The LSW-71's frame: STX, payload, ETX and the XOR of payload and ETX.
std::string Lsw71Frame(const std::string &payload)
{
    char check = 0x03;
    for (char c : payload)
        check ^= c;
    return "\x02" + payload + "\x03" + check;
}

// The LSW-71 read path: from the last byte of a card frame written on the master to the host
// callback. The encoder takes its port by COM number, named in the port map at mapPath. Each
// card answers a read armed by the library, a few milliseconds after it was armed.
void Lsw71SwipeToHost(int samples, const std::string &mapPath)
{
    Pty pty;
    if (std::FILE *f = std::fopen(mapPath.c_str(), "w")) {
        std::fprintf(f, "\\Device\\Silabser0 COM250 %s\n", pty.path.c_str());
        std::fclose(f);
    } else {
        Die("port map");
    }
    g_host = Host{};
    std::vector<std::atomic<int64_t>> sent(static_cast<size_t>(samples));
    g_host.sentNs = sent.data();
    g_host.seen.assign(static_cast<size_t>(samples), 0);
    const int32_t h = TBStartCallBack("LSW-71", "COM250", OnNotify, 0);
    if (h <= 0) {
        std::fprintf(stderr, "bench_swipe: TBStartCallBack LSW-71 on COM250 gave %d\n", h);
        std::exit(1);
    }
    g_host.handles = {h};
    std::atomic<bool> stop{false};
    std::thread device([&] {
        std::string rx;
        int next = 0;
        while (!stop.load() && next < samples) {
            pollfd p{pty.master, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0)
                continue;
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
                    SleepUntil(NowNs() + 2000000 + (next % 7) * 150000);
                    const std::string card = Lsw71Frame(";" + std::to_string(next) + "?");
                    sent[static_cast<size_t>(next)].store(NowNs(), std::memory_order_release);
                    pty.Write(card);
                    ++next;
                }
            }
        }
    });
    PumpUntil([&] { return g_host.reads >= samples; }, NowNs() + samples * 500000000LL + 10'000'000'000LL);
    stop.store(true);
    device.join();
    TBStop(h);
    std::printf("  %-42s median %7.1f us   p99 %7.1f us   (%d of %d read)\n",
                "card frame to host callback (LSW-71):", Percentile(g_host.latencyUs, 0.5),
                Percentile(g_host.latencyUs, 0.99), g_host.reads, samples);
}

void Load(int readers, int seconds)
{
    constexpr int kPerSecond = 10;
    const int perReader = seconds * kPerSecond;
    const long cards = static_cast<long>(readers) * perReader;
    std::vector<Pty> ptys(static_cast<size_t>(readers));
    g_host = Host{};
    std::vector<std::atomic<int64_t>> sent(static_cast<size_t>(cards));
    g_host.sentNs = sent.data();
    g_host.seen.assign(static_cast<size_t>(cards), 0);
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
                sent[static_cast<size_t>(id)].store(NowNs(), std::memory_order_release);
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

void Idle(int seconds)
{
    Pty pty;
    g_host = Host{};
    g_host.handles = {StartReader(pty)};
    PumpUntil([] { return false; }, NowNs() + 300000000);
    const Usage before = UsageOf(RUSAGE_SELF), hostBefore = UsageOf(RUSAGE_THREAD);
    const int64_t start = NowNs();
    PumpUntil([] { return false; }, start + static_cast<int64_t>(seconds) * 1000000000LL);
    const double span = (NowNs() - start) / 1e9;
    const Usage host = UsageOf(RUSAGE_THREAD) - hostBefore;
    const Usage all = UsageOf(RUSAGE_SELF) - before;
    TBStop(g_host.handles[0]);
    std::printf("  one idle LSR-73 for %.1f s: host thread %.1f wake-ups/s (55 ms timer: %.1f/s), process %.1f "
                "context switches/s, CPU %.3f ms/s\n",
                span, host.voluntary / span, 1000.0 / 55, (all.voluntary + all.involuntary) / span,
                1000.0 * all.cpu / span);
}

} // namespace

int main(int argc, char **argv)
{
    const int samples = argc > 1 ? std::atoi(argv[1]) : 2000;
    const int readers = argc > 2 ? std::atoi(argv[2]) : 64;
    const int seconds = argc > 3 ? std::atoi(argv[3]) : 10;
    const int idle = argc > 4 ? std::atoi(argv[4]) : 5;
    if (samples <= 0 || readers <= 0 || seconds <= 0 || idle <= 0) {
        std::fprintf(stderr, "usage: bench_swipe [samples] [readers] [load-seconds] [idle-seconds]\n");
        return 2;
    }
    // The LSW-71 and the PRX-30 take their ports by COM number from a port map of this program.
    char dir[] = "/tmp/bench_swipe-XXXXXX";
    if (mkdtemp(dir) == nullptr)
        Die("mkdtemp");
    g_portMap = std::string(dir) + "/portmap";
    setenv("TOLVABADGE_PORTMAP", g_portMap.c_str(), 1);
    if (TBInitialize() != 0)
        return 1;
    TBSetCheckCrc(0);
    TBSetTvCrypt(0);
    std::printf("swipe to host, %d swipes one at a time:\n", samples);
    Floor(samples);
    SwipeToHost(samples);
    // An LSW-71 arms its next read four timer ticks after the last: about 220 ms a card, so its
    // floor is taken at that pace too.
    const int lswSamples = std::max(20, samples / 20);
    Floor(lswSamples, 220);
    Lsw71SwipeToHost(lswSamples, g_portMap.c_str());
    SwipeToHost(samples, "PRX-30", PrxFrameOf);
    std::printf("load:\n");
    Load(readers, seconds);
    std::printf("idle:\n");
    Idle(idle);
    TBUninitialize();
    unlink(g_portMap.c_str());
    rmdir(dir);
    return 0;
}
