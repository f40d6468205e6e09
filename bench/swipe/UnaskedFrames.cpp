#include "swipe/UnaskedFrames.h"
#include "swipe/HostCallback.h"

#include <thread>

namespace swipebench {

void UnaskedFramesToHost(int samples, const char *model, const Pty &pty, const std::string &port,
                         const FrameOf &frameOf, void (*configure)(int32_t handle))
{
    CardSchedule cards(samples);
    g_host.handles = {StartReader(pty, model, port)};
    if (configure != nullptr)
        configure(g_host.handles[0]);
    const int64_t limit = NowNs() + 10'000'000'000LL;
    Progress delivered;
    // The writer paces itself on the deliveries, so that one frame is in flight at a time.
    std::thread writer([&] {
        int64_t next = NowNs() + 200000000; // the reader's first tick has passed by then
        for (int i = 0; i < samples; ++i) {
            next += GapNs(2, i);
            SleepUntil(next);
            delivered.WaitFor(i, limit);
            const std::string frame = frameOf(i);
            cards.MarkSent(i);
            pty.Write(frame);
        }
    });
    PumpUntil(
        [&] {
            delivered.Set(g_host.reads);
            return g_host.reads >= samples;
        },
        limit + 5'000'000'000LL);
    delivered.Set(samples);
    writer.join();
    TBStop(g_host.handles[0]);
    PrintHostLatency(std::string("frame to host callback (") + model + "):", samples);
}

} // namespace swipebench
