// Card reads through the exported interface of libTolvaBadge, the bench playing each device (see
// swipe/FamilyPaths.h):
//  - to host: for every device family, the time from the last byte (or HID report) of a card
//    leaving the bench to the host callback of its read (median, p99), beside its floor taken at
//    the same pace: a thread blocked in poll() on a pty slave read()ing the same bytes, or for the
//    HID reader the same report exchange on a socket pair of its kind;
//  - load: N LSR-73 readers in one host thread, each swiped 10 times a second: every card
//    delivered exactly once, callback latency p99, CPU time;
//  - idle: the CPU time of one idle active reader and of N in one host thread per timer tick,
//    beside the cost of a bare wake-up.
// Usage: bench_swipe [samples=2000] [readers=64] [load-seconds=10] [idle-seconds=5]
// The encoders and the HID reader give a card every few hundred milliseconds: they read
// samples/20 cards (at least 20).
#include "TolvaBadge.h"
#include "swipe/BenchSupport.h"
#include "swipe/FamilyPaths.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

using namespace swipebench;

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
    // The readers that take their ports by COM number find them in a port map of this program; the
    // HID reader is a virtual device in a directory of its own.
    char dir[] = "/tmp/bench_swipe-XXXXXX";
    if (mkdtemp(dir) == nullptr)
        Die("mkdtemp");
    g_portMap = std::string(dir) + "/portmap";
    g_hidDir = std::string(dir) + "/hid";
    if (mkdir(g_hidDir.c_str(), 0700) != 0)
        Die("mkdir");
    setenv("TOLVABADGE_PORTMAP", g_portMap.c_str(), 1);
    setenv("TOLVABADGE_HIDSIM", g_hidDir.c_str(), 1);
    if (TBInitialize() != 0)
        return 1;
    TBSetCheckCrc(0);
    TBSetTvCrypt(0);
    std::printf("swipe to host, %d swipes one at a time:\n", samples);
    Lsr73SwipeToHost(samples);
    const int slowSamples = std::max(20, samples / 20);
    Lsw71ReadToHost(slowSamples);
    Prx30FrameToHost(samples);
    En20ReadToHost(slowSamples);
    Dkw46ReadToHost(slowSamples);
    Lsu20ReportToHost(slowSamples);
    std::printf("load:\n");
    Load(readers, seconds);
    std::printf("idle:\n");
    Idle(readers, idle);
    TBUninitialize();
    unlink(g_portMap.c_str());
    rmdir(g_hidDir.c_str());
    rmdir(dir);
    return 0;
}
