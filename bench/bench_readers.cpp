// Many readers in one process: N LSR-73 readers started through the exported interface in one
// host thread, each on a pty of its own named COM1..COMN in the port map.
//  - start: the time to start them all; the threads, descriptors and memory the library holds,
//    in total and per reader; the inotify instances; how many readers the default descriptor
//    limit allows;
//  - idle: the process's CPU time with every reader idle, and the host thread's wake-ups;
//  - load: every reader swiped once a second: swipe-to-callback median and p99, every card
//    delivered once; beside its floor, a thread in epoll_wait on as many ptys read()ing the same
//    swipes at the same pace;
//  - pulled: every port taken out of the port map at once: the time until each reader has told
//    its host (notification 6 or 9).
// Usage: bench_readers [readers=1000] [load-seconds=10] [idle-seconds=10]
#include "TolvaBadge.h"
#include "swipe/BenchSupport.h"
#include "swipe/FamilyPaths.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <memory>
#include <string>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <unordered_map>
#include <vector>

using namespace swipebench;

namespace {

struct Reader {
    std::atomic<int64_t> sentNs{0}; // when the last byte of its current card left the bench
    long reads = 0;                 // cards read: the next is card reads * readers + its index
    int64_t goneNs = 0;             // when it told of its port going
};

std::unique_ptr<Reader[]> g_readers;
std::unordered_map<int32_t, int> g_index; // handle -> reader
std::vector<double> g_latencyUs;
long g_reads = 0, g_wrong = 0, g_gone = 0;

void TBAPI OnReaderNotify(int32_t handle, uint32_t code, uint32_t, int32_t)
{
    const int64_t now = NowNs();
    const auto it = g_index.find(handle);
    if (it == g_index.end())
        return;
    Reader &r = g_readers[static_cast<size_t>(it->second)];
    if (code == NOTIFY_CARD_READ) {
        char buf[64];
        int32_t size = sizeof buf;
        const long expected = r.reads * static_cast<long>(g_index.size()) + it->second;
        if (TBGetLastCardData(handle, buf, &size) != 0 || std::strtol(buf, nullptr, 10) != expected) {
            ++g_wrong;
            return;
        }
        ++r.reads;
        ++g_reads;
        g_latencyUs.push_back((now - r.sentNs.load(std::memory_order_acquire)) / 1000.0);
    } else if ((code == NOTIFY_ERROR || code == NOTIFY_TIMEOUT) && r.goneNs == 0) {
        r.goneNs = now;
        ++g_gone;
    }
}

int CountEntries(const char *dir, const char *linkPrefix = nullptr)
{
    int n = 0;
    if (DIR *d = opendir(dir)) {
        while (dirent *e = readdir(d)) {
            if (e->d_name[0] == '.')
                continue;
            if (linkPrefix != nullptr) {
                char target[256] = {};
                const std::string path = std::string(dir) + "/" + e->d_name;
                if (readlink(path.c_str(), target, sizeof target - 1) <= 0 ||
                    std::strncmp(target, linkPrefix, std::strlen(linkPrefix)) != 0)
                    continue;
            }
            ++n;
        }
        closedir(d);
    }
    return n;
}

int Descriptors() { return CountEntries("/proc/self/fd"); }
int Threads() { return CountEntries("/proc/self/task"); }

long RssKb()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return std::atol(line.c_str() + 6);
    return 0;
}

// N swipes a second for seconds s, one pty each, to a thread asleep in epoll_wait on all of them
// that read()s each: the time from before each write() to its read.
std::vector<double> Floor(int n, int seconds)
{
    std::vector<std::unique_ptr<Pty>> ptys;
    for (int i = 0; i < n; ++i)
        ptys.push_back(std::make_unique<Pty>());
    std::unique_ptr<std::atomic<int64_t>[]> sent(new std::atomic<int64_t>[static_cast<size_t>(n)]);
    const int ep = epoll_create1(EPOLL_CLOEXEC);
    for (int i = 0; i < n; ++i) {
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u32 = static_cast<uint32_t>(i);
        if (epoll_ctl(ep, EPOLL_CTL_ADD, ptys[static_cast<size_t>(i)]->slave, &ev) != 0)
            Die("epoll_ctl");
    }
    const long total = static_cast<long>(n) * seconds;
    std::vector<double> us;
    us.reserve(static_cast<size_t>(total));
    std::thread reader([&] {
        epoll_event events[64];
        char buf[256];
        while (static_cast<long>(us.size()) < total) {
            const int k = epoll_wait(ep, events, 64, 2000);
            if (k <= 0)
                break;
            for (int j = 0; j < k; ++j) {
                const auto i = events[j].data.u32;
                if (read(ptys[i]->slave, buf, sizeof buf) > 0)
                    us.push_back((NowNs() - sent[i].load(std::memory_order_acquire)) / 1000.0);
            }
        }
    });
    const int64_t start = NowNs() + 20000000;
    for (int k = 0; k < seconds; ++k)
        for (int r = 0; r < n; ++r) {
            SleepUntil(start + k * 1000000000LL + r * (1000000000LL / n));
            sent[static_cast<size_t>(r)].store(NowNs(), std::memory_order_release);
            ptys[static_cast<size_t>(r)]->Write(SwipeOf(static_cast<long>(k) * n + r));
        }
    reader.join();
    close(ep);
    return us;
}

void WriteMap(const std::string &path, const std::vector<std::unique_ptr<Pty>> &ptys)
{
    // Written aside and renamed over the map, as a device manager replaces it.
    const std::string tmp = path + ".new";
    {
        std::ofstream map(tmp, std::ios::trunc);
        for (size_t i = 0; i < ptys.size(); ++i)
            map << "\\Device\\Serial" << i << " COM" << i + 1 << " " << ptys[i]->path << "\n";
        if (!map.flush())
            Die("port map");
    }
    if (rename(tmp.c_str(), path.c_str()) != 0)
        Die("rename");
}

} // namespace

int main(int argc, char **argv)
{
    const int readers = argc > 1 ? std::atoi(argv[1]) : 1000;
    const int seconds = argc > 2 ? std::atoi(argv[2]) : 10;
    const int idleSeconds = argc > 3 ? std::atoi(argv[3]) : 10;
    if (readers <= 0 || seconds <= 0 || idleSeconds <= 0) {
        std::fprintf(stderr, "usage: bench_readers [readers] [load-seconds] [idle-seconds]\n");
        return 2;
    }
    // Each reader holds descriptors, and so does each pty the bench plays a device on.
    rlimit lim{};
    getrlimit(RLIMIT_NOFILE, &lim);
    const rlim_t defaultSoft = lim.rlim_cur;
    lim.rlim_cur = lim.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &lim) != 0)
        Die("setrlimit");

    char dir[] = "/tmp/bench_readers-XXXXXX";
    if (mkdtemp(dir) == nullptr)
        Die("mkdtemp");
    g_portMap = std::string(dir) + "/portmap";
    setenv("TOLVABADGE_PORTMAP", g_portMap.c_str(), 1);
    if (TBInitialize() != 0)
        return 1;
    TBSetCheckCrc(0);
    TBSetTvCrypt(0);
    g_readers = std::make_unique<Reader[]>(static_cast<size_t>(readers));

    const int threads0 = Threads();
    std::vector<std::unique_ptr<Pty>> ptys;
    for (int i = 0; i < readers; ++i)
        ptys.push_back(std::make_unique<Pty>());
    WriteMap(g_portMap, ptys);
    const int fds1 = Descriptors();
    const long rss1 = RssKb();

    std::vector<int32_t> handles;
    const int64_t t0 = NowNs();
    for (int i = 0; i < readers; ++i) {
        const std::string port = "COM" + std::to_string(i + 1);
        const int32_t h = TBStartCallBack("LSR-73", port.c_str(), OnReaderNotify, 0);
        if (h <= 0) {
            std::fprintf(stderr, "bench_readers: TBStartCallBack LSR-73 on %s gave %d\n", port.c_str(), h);
            return 1;
        }
        g_index[h] = i;
        handles.push_back(h);
    }
    const double startS = (NowNs() - t0) / 1e9;
    PumpUntil([] { return false; }, NowNs() + 300000000); // every reader's first ticks
    const int fds2 = Descriptors(), threads2 = Threads();
    const long rss2 = RssKb();
    const int fixedFds = fds1 - 2 * readers; // the process's own, before any reader
    const double fdsPerReader = static_cast<double>(fds2 - fds1) / readers;
    std::printf("%d LSR-73 readers in one host thread:\n", readers);
    std::printf("  start: %.3f s for all (%.0f us per reader)\n", startS, 1e6 * startS / readers);
    std::printf("  threads: %d in the process with the readers (%d before them): %.3f per reader\n", threads2,
                threads0, static_cast<double>(threads2 - threads0) / readers);
    std::printf("  descriptors the library holds: %d, %.2f per reader; inotify instances %d\n", fds2 - fds1,
                fdsPerReader, CountEntries("/proc/self/fd", "anon_inode:inotify"));
    std::printf("  memory: %.1f KiB per reader (RSS %ld -> %ld KiB)\n", static_cast<double>(rss2 - rss1) / readers,
                rss1, rss2);
    // The readers a descriptor limit allows: this process's default soft limit, and the usual 1024.
    for (const rlim_t limit : {defaultSoft, static_cast<rlim_t>(1024)})
        std::printf("  descriptor limit %llu: about %d readers on real ports (%d on ptys the process plays, "
                    "2 descriptors each)\n",
                    static_cast<unsigned long long>(limit),
                    static_cast<int>((static_cast<double>(limit) - fixedFds) / fdsPerReader),
                    static_cast<int>((static_cast<double>(limit) - fixedFds) / (fdsPerReader + 2)));

    // Idle.
    {
        const Usage before = UsageOf(RUSAGE_SELF), hostBefore = UsageOf(RUSAGE_THREAD);
        const int64_t start = NowNs();
        PumpUntil([] { return false; }, start + static_cast<int64_t>(idleSeconds) * 1000000000LL);
        const double span = (NowNs() - start) / 1e9;
        const Usage all = UsageOf(RUSAGE_SELF) - before, host = UsageOf(RUSAGE_THREAD) - hostBefore;
        std::printf("  idle for %.1f s: CPU %.2f ms/s = %.3f%% of one core (%.2f us per reader per second); host "
                    "thread %.1f wake-ups/s\n",
                    span, 1000.0 * all.cpu / span, 100.0 * all.cpu / span, 1e6 * all.cpu / span / readers,
                    host.voluntary / span);
    }

    // Load: reader r is swiped at start + k s + r * (1 s / readers).
    {
        g_latencyUs.reserve(static_cast<size_t>(readers) * static_cast<size_t>(seconds));
        const int64_t start = NowNs() + 20000000;
        std::thread writer([&] {
            for (int k = 0; k < seconds; ++k)
                for (int r = 0; r < readers; ++r) {
                    SleepUntil(start + k * 1000000000LL + r * (1000000000LL / readers));
                    const long id = static_cast<long>(k) * readers + r;
                    g_readers[static_cast<size_t>(r)].sentNs.store(NowNs(), std::memory_order_release);
                    ptys[static_cast<size_t>(r)]->Write(SwipeOf(id));
                }
        });
        const Usage before = UsageOf(RUSAGE_SELF);
        const long cards = static_cast<long>(readers) * seconds;
        PumpUntil([&] { return g_reads + g_wrong >= cards; }, start + static_cast<int64_t>(seconds + 5) * 1000000000LL);
        writer.join();
        const Usage all = UsageOf(RUSAGE_SELF) - before;
        std::printf("  load, every reader swiped once a second for %d s: %ld cards, %ld read, %ld wrong or late; "
                    "swipe to callback median %.1f us, p99 %.1f us, max %.1f us; CPU %.1f%% of one core\n",
                    seconds, cards, g_reads, g_wrong, Percentile(g_latencyUs, 0.5), Percentile(g_latencyUs, 0.99),
                    Percentile(g_latencyUs, 1.0), 100.0 * all.cpu / ((NowNs() - start) / 1e9));
        const std::vector<double> floor = Floor(readers, seconds);
        std::printf("  floor, one thread in epoll_wait on %d ptys read()ing the same swipes at the same pace: %zu "
                    "read; median %.1f us, p99 %.1f us, max %.1f us\n",
                    readers, floor.size(), Percentile(floor, 0.5), Percentile(floor, 0.99), Percentile(floor, 1.0));
    }

    // Pulled: the map loses every port at once.
    {
        std::vector<std::unique_ptr<Pty>> none;
        const int64_t pulled = NowNs();
        WriteMap(g_portMap, none);
        PumpUntil([&] { return g_gone >= readers; }, pulled + 30000000000LL);
        int64_t last = 0;
        for (int r = 0; r < readers; ++r)
            last = std::max(last, g_readers[static_cast<size_t>(r)].goneNs);
        std::printf("  pulled: every port taken out of the map at once: %ld of %d readers told their host, the "
                    "last after %.1f ms\n",
                    g_gone, readers, g_gone > 0 ? (last - pulled) / 1e6 : 0.0);
    }
    for (int32_t h : handles)
        TBStop(h);
    TBUninitialize();
    unlink(g_portMap.c_str());
    rmdir(dir);
    return g_reads == static_cast<long>(readers) * seconds && g_gone == readers ? 0 : 1;
}
