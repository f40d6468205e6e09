/*
 * Records each card read delivered to the shared callback in g_host. A CardSchedule resets g_host
 * and gives it the array of send times, which the device threads stamp. OnNotify, on the host
 * thread, parses the card number from the card data and records the latency and the delivery.
 */
#include "swipe/HostCallback.h"

#include <cstdio>
#include <cstdlib>

namespace swipebench {

Host g_host;

CardSchedule::CardSchedule(int count) : sent_(std::make_unique<std::atomic<int64_t>[]>(static_cast<size_t>(count)))
{
    // The reset clears handles, so a schedule must be built before its readers are started.
    g_host = Host{};
    // sentNs points into sent_ and is valid only while this schedule lives.
    g_host.sentNs = sent_.get();
    g_host.seen.assign(static_cast<size_t>(count), 0);
}

namespace {

int ReaderOf(int32_t handle)
{
    for (size_t i = 0; i < g_host.handles.size(); ++i)
        if (g_host.handles[i] == handle)
            return static_cast<int>(i);
    return -1;
}

} // namespace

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
    // Data that fails to fetch into 64 bytes, or that comes from a handle not in the list, counts
    // as other.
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
    // The acquire load pairs with the release store in MarkSent.
    g_host.latencyUs.push_back((now - g_host.sentNs[id].load(std::memory_order_acquire)) / 1000.0);
}

int32_t StartReader(const char *model, const std::string &port)
{
    const int32_t h = TBStartCallBack(model, port.c_str(), OnNotify, 0);
    if (h <= 0) {
        std::fprintf(stderr, "bench_swipe: TBStartCallBack %s on %s gave %d\n", model,
                     port.empty() ? "(no port)" : port.c_str(), h);
        std::exit(1);
    }
    return h;
}

int32_t StartReader(const Pty &pty, const char *model, const std::string &port)
{
    // An empty port means the pty's slave path.
    return StartReader(model, port.empty() ? pty.path : port);
}

void PrintHostLatency(const std::string &label, int samples)
{
    PrintLatency(label, g_host.latencyUs, g_host.reads, samples);
}

} // namespace swipebench
