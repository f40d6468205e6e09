// The threading contract through the exported functions of libTolvaBadge.so: host threads that
// each start and use their own reader on their own simulated port (or USB HID reader) get every
// card exactly once, on their own thread, while the thread that loaded the library never
// dispatches a message and calls the exports that any thread may call. Run under
// ThreadSanitizer in the sanitizer stage.
#include "TolvaBadge.h"
#include "support/Pump.h"
#include "support/SimProcess.h"
#include "support/VirtualHid.h"

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <future>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using tbtest::SimProcess;

namespace {

constexpr int kThreads = 8;
constexpr int kCardsPerReader = 6;

const char *const kForeignText = "Called on a thread other than the one that started the reader";

// One host thread and its reader. Only the thread itself touches cards and errors.
struct Host {
    std::string model, port;
    std::unique_ptr<SimProcess> sim;
    std::atomic<int32_t> handle{0};
    std::atomic<bool> done{false};
    std::thread::id id;
    std::vector<std::string> cards;
    int wrongThread = 0;
    int errors = 0;
};

std::array<Host, kThreads> g_hosts;

std::string Text(int32_t (*get)(int32_t, char *, int32_t *), int32_t h, int32_t *code = nullptr)
{
    char buf[256];
    int32_t size = sizeof buf;
    const int32_t r = get(h, buf, &size);
    if (code != nullptr)
        *code = r;
    return r == 0 ? std::string(buf) : std::string();
}

void TBAPI OnNotify(int32_t h, uint32_t code, uint32_t, int32_t user)
{
    Host &host = g_hosts[static_cast<size_t>(user)];
    if (std::this_thread::get_id() != host.id || h != host.handle.load())
        ++host.wrongThread;
    if (code == NOTIFY_CARD_READ) {
        host.cards.push_back(Text(TBGetLastCardData, h));
        // The reader's own thread may ask anything of it.
        int32_t status = -9, ok = -9, size = 0;
        char none[1];
        EXPECT_EQ(TBGetAllStatus(h, &status, &ok, none, &size), -3);
        EXPECT_EQ(ok, 1);
        EXPECT_GE(TBGetCardStatus(h), 0);
    } else if (code == NOTIFY_ERROR) {
        ++host.errors;
    }
}

void RunHost(Host &host, int index)
{
    host.id = std::this_thread::get_id();
    const int32_t h = TBStartCallBack(host.model.c_str(), host.port.c_str(), OnNotify, index);
    ASSERT_GT(h, 0) << host.model;
    host.handle = h;
    const bool encoder = host.model == "EN-20";
    for (int k = 0; k < kCardsPerReader; ++k) {
        EXPECT_EQ(TBSetTrack(h, 2), 0);
        EXPECT_EQ(TBGetWorkingTrack(h), 2);
        EXPECT_EQ(TBSetWriteTimeout(h, 5 + k), 0);
        EXPECT_EQ(TBGetWriteTimeout(h), 5 + k);
        EXPECT_GE(TBGetCurrentOperation(h), 0);
        const std::string card = std::to_string(1000 * (index + 1) + k);
        // The encoder reads a card that arrives while it knows the slot empty.
        if (encoder) {
            ASSERT_TRUE(tbtest::PumpUntil([&] { return TBGetCardStatus(h) == TB_CARD_ABSENT; }, 30s));
        }
        host.sim->Ok((encoder ? "insert t2=" : "swipe t2=") + card);
        const size_t want = static_cast<size_t>(k + 1);
        ASSERT_TRUE(tbtest::PumpUntil([&] { return host.cards.size() >= want; }, 30s)) << host.model << " " << card;
        EXPECT_EQ(host.cards.back(), card);
        if (encoder)
            host.sim->Ok("remove");
    }
    tbtest::PumpFor(100ms); // nothing further arrives
    EXPECT_EQ(host.cards.size(), static_cast<size_t>(kCardsPerReader)) << host.model;
    EXPECT_EQ(host.wrongThread, 0);
    EXPECT_EQ(host.errors, 0) << Text(TBGetLastError, h);
    EXPECT_EQ(TBStop(h), 0);
    EXPECT_EQ(TBGetCardStatus(h), -2);
    host.done = true;
}

TEST(Threads, EachHostThreadRunsItsOwnReaderWhileTheLoadingThreadNeverPumps)
{
    // Simulators first, one after the other: they share one port map.
    std::string map;
    for (int i = 0; i < kThreads; ++i) {
        Host &host = g_hosts[static_cast<size_t>(i)];
        host.model = i % 2 == 0 ? "LSR-73" : "EN-20";
        host.port = "COM" + std::to_string(40 + i);
        host.sim = std::make_unique<SimProcess>(host.model, host.port, std::vector<std::string>{}, map);
        map = host.sim->MapFile();
    }
    g_hosts[0].sim->UseAsPortMap();
    ASSERT_EQ(TBInitialize(), 0);
    ASSERT_EQ(TBSetCheckCrc(0), 0);
    ASSERT_EQ(TBSetTvCrypt(0), 0);

    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i)
        threads.emplace_back(RunHost, std::ref(g_hosts[static_cast<size_t>(i)]), i);

    // Meanwhile this thread, which loaded the library, calls what any thread may call, on every
    // reader, and what only a reader's thread may call, which it is refused. It never dispatches
    // a message: the readers' bytes reach their own threads without it.
    int refusals = 0;
    for (;;) {
        bool allDone = true;
        for (Host &host : g_hosts) {
            allDone = allDone && host.done.load();
            const int32_t h = host.handle.load();
            if (h <= 0 || host.done.load())
                continue;
            int32_t code = 0;
            Text(TBGetLastCardData, h, &code);
            EXPECT_TRUE(code == 0 || code == -2) << code;
            Text(TBGetLastError, h, &code);
            EXPECT_TRUE(code == 0 || code == -2) << code;
            const int32_t writer = TBIsWriter(h);
            EXPECT_TRUE(writer == 0 || writer == (host.model == "EN-20" ? -1 : 0)) << writer;
            const int32_t refused = TBEjectFront(h);
            EXPECT_TRUE(refused == -1 || refused == -2) << refused;
            refusals += refused == -1 ? 1 : 0;
        }
        EXPECT_EQ(TBSetCheckCrc(0), 0);
        EXPECT_EQ(TBSetTvCrypt(0), 0);
        char ports[512];
        int32_t size = sizeof ports;
        EXPECT_EQ(TBPortsAvailable(ports, &size), 0);
        if (allDone)
            break;
        std::this_thread::sleep_for(2ms); // paces this stressor; nothing waits on it
    }
    for (auto &t : threads)
        t.join();
    EXPECT_GT(refusals, 0);
    TBUninitialize();
    // The first simulator made the shared map: it goes last.
    for (auto it = g_hosts.rbegin(); it != g_hosts.rend(); ++it)
        it->sim.reset();
}

TEST(Threads, ForeignCallsAreRefusedAndAReaderOfAnEndedThreadIsStoppedByAnyone)
{
    SimProcess sim("LSR-73", "COM61");
    sim.UseAsPortMap();
    ASSERT_EQ(TBInitialize(), 0);
    std::promise<int32_t> started;
    std::atomic<bool> release{false};
    std::thread owner([&] {
        started.set_value(TBStartCallBack(
            "LSR-73", "COM61", [](int32_t, uint32_t, uint32_t, int32_t) {}, 0));
        tbtest::PumpUntil([&] { return release.load(); }, 30s);
    });
    const int32_t h = started.get_future().get();
    ASSERT_GT(h, 0);
    // What only the reader's thread may do is refused, with the reason as the reader's last error.
    EXPECT_EQ(TBSetTrack(h, 1), -1);
    EXPECT_EQ(Text(TBGetLastError, h), kForeignText);
    EXPECT_EQ(TBGetWorkingTrack(h), -1);
    EXPECT_EQ(TBGetCardStatus(h), -1);
    EXPECT_EQ(TBStop(h), -1) << "its thread still runs";
    EXPECT_EQ(TBIsTrackSupported(h, 3), -1) << "the model's answers come from any thread";
    release = true;
    owner.join();
    // Its thread has ended: nothing of the reader runs any more, and any thread may stop it.
    EXPECT_EQ(TBStop(h), 0);
    EXPECT_EQ(TBStop(h), -2);
    TBUninitialize();
}

// ---------------------------------------------------------------------------------------------
// USB HID readers, one per host thread

constexpr int kUsbThreads = 4;
constexpr int kUsbRounds = 4;

// What the coordinating thread waits for, told by the host threads' callbacks.
struct Progress {
    std::mutex lock;
    std::condition_variable changed;
    int restored = 0; // readers that took a device
    int cards = 0;    // card reads, all readers
    int absent = 0;   // "no card" statuses, all readers

    void Bump(int Progress::*counter)
    {
        {
            std::lock_guard hold(lock);
            ++(this->*counter);
        }
        changed.notify_all();
    }
    bool WaitFor(int Progress::*counter, int value)
    {
        std::unique_lock hold(lock);
        return changed.wait_for(hold, 30s, [&] { return this->*counter >= value; });
    }
};

struct UsbHost {
    std::thread::id id;
    std::atomic<int32_t> handle{0};
    std::vector<std::string> cards; // on the host's own thread only
    int wrongThread = 0;
    int errors = 0;
};

std::array<UsbHost, kUsbThreads> g_usbHosts;
Progress g_progress;
std::atomic<bool> g_usbRelease{false};

void TBAPI OnUsbNotify(int32_t h, uint32_t code, uint32_t param, int32_t user)
{
    UsbHost &host = g_usbHosts[static_cast<size_t>(user)];
    if (std::this_thread::get_id() != host.id || (code != NOTIFY_CARD_STATUS && h != host.handle.load()))
        ++host.wrongThread;
    if (code == NOTIFY_RESTORED) {
        g_progress.Bump(&Progress::restored);
    } else if (code == NOTIFY_CARD_READ) {
        host.cards.push_back(Text(TBGetLastCardData, host.handle.load()));
        g_progress.Bump(&Progress::cards);
    } else if (code == NOTIFY_CARD_STATUS && param == 1) {
        g_progress.Bump(&Progress::absent);
    } else if (code == NOTIFY_ERROR || code == NOTIFY_TIMEOUT) {
        ++host.errors;
    }
}

void RunUsbHost(UsbHost &host, int index)
{
    host.id = std::this_thread::get_id();
    // The handle is known to the callbacks before the first one can run: they run in this
    // thread's message loop, which starts below.
    const int32_t h = TBStartCallBack("LSU-20", "", OnUsbNotify, index);
    host.handle = h;
    ASSERT_GT(h, 0);
    EXPECT_TRUE(tbtest::PumpUntil([] { return g_usbRelease.load(); }, 120s));
    EXPECT_EQ(TBGetCardStatus(h), TB_CARD_ABSENT);
    EXPECT_EQ(TBStop(h), 0);
}

TEST(Threads, UsbReadersStartedOnSeveralHostThreadsEachGetTheirEventsOnTheirOwnThread)
{
    tbtest::TempDir dir;
    ::setenv("TOLVABADGE_HIDSIM", dir.Path().c_str(), 1);
    std::vector<std::unique_ptr<SimProcess>> sims;
    for (int i = 0; i < kUsbThreads; ++i) {
        const uint32_t id = static_cast<uint32_t>(::getpid()) * 64 + 16 + static_cast<uint32_t>(i);
        sims.push_back(std::make_unique<SimProcess>(
            "LSU-20", "reader" + std::to_string(i),
            std::vector<std::string>{"--hid-dir", dir.Path(), "--hid-id", std::to_string(id)}));
    }
    ASSERT_EQ(TBInitialize(), 0);
    ASSERT_EQ(TBSetCheckCrc(0), 0);
    ASSERT_EQ(TBSetTvCrypt(0), 0);

    std::vector<std::thread> threads;
    for (int i = 0; i < kUsbThreads; ++i)
        threads.emplace_back(RunUsbHost, std::ref(g_usbHosts[static_cast<size_t>(i)]), i);

    // This thread, which loaded the library, never dispatches: it plays the cards and waits for
    // the readers' threads to see them. Which reader took which device is their business; each
    // round every device gets a card of its own.
    const bool started =
        g_progress.WaitFor(&Progress::restored, kUsbThreads) && g_progress.WaitFor(&Progress::absent, kUsbThreads);
    EXPECT_TRUE(started) << "every reader takes a device of its own and finds it empty";
    for (int round = 0; started && round < kUsbRounds; ++round) {
        for (int d = 0; d < kUsbThreads; ++d)
            sims[static_cast<size_t>(d)]->Ok("insert t2=" + std::to_string(10 * (d + 1) + round));
        ASSERT_TRUE(g_progress.WaitFor(&Progress::cards, kUsbThreads * (round + 1))) << round;
        for (const UsbHost &host : g_usbHosts) {
            int32_t code = 0;
            Text(TBGetLastCardData, host.handle.load(), &code);
            EXPECT_EQ(code, 0);
            EXPECT_EQ(TBIsWriter(host.handle.load()), 0);
            EXPECT_EQ(TBGetCardStatus(host.handle.load()), -1) << "refused on this thread";
        }
        for (auto &sim : sims)
            sim->Ok("remove");
        // Every reader has seen its card go.
        ASSERT_TRUE(g_progress.WaitFor(&Progress::absent, kUsbThreads * (round + 2))) << round;
    }
    g_usbRelease = true;
    for (auto &t : threads)
        t.join();

    // Each reader read its own device's cards, in order, once each; together they read them all.
    std::set<std::string> all;
    for (const UsbHost &host : g_usbHosts) {
        EXPECT_EQ(host.wrongThread, 0);
        EXPECT_EQ(host.errors, 0);
        ASSERT_EQ(host.cards.size(), static_cast<size_t>(kUsbRounds));
        const int device = host.cards[0][0] - '0'; // the first digit names the device
        for (int round = 0; round < kUsbRounds; ++round) {
            EXPECT_EQ(host.cards[static_cast<size_t>(round)], std::to_string(10 * device + round));
            all.insert(host.cards[static_cast<size_t>(round)]);
        }
    }
    EXPECT_EQ(all.size(), static_cast<size_t>(kUsbThreads * kUsbRounds));
    TBUninitialize();
    sims.clear();
    ::unsetenv("TOLVABADGE_HIDSIM");
}

// The thread of a USB reader ends without stopping it: its HID controller stays with the reader,
// which any thread may then stop. A thread that starts after it (and may well get its thread id)
// gets a controller of its own, which tells its reader of its device going and coming back.
std::atomic<int> g_timeouts{0}, g_restores{0};

void TBAPI CountTimeoutsAndRestores(int32_t, uint32_t code, uint32_t, int32_t)
{
    g_timeouts += code == NOTIFY_TIMEOUT ? 1 : 0;
    g_restores += code == NOTIFY_RESTORED ? 1 : 0;
}

TEST(Threads, AUsbReaderOfAnEndedThreadIsStoppedByAnyoneAndANewThreadHasAControllerOfItsOwn)
{
    tbtest::TempDir dir;
    ::setenv("TOLVABADGE_HIDSIM", dir.Path().c_str(), 1);
    std::vector<std::unique_ptr<SimProcess>> sims;
    for (uint32_t i = 0; i < 2; ++i) {
        const uint32_t id = static_cast<uint32_t>(::getpid()) * 64 + 30 + i;
        sims.push_back(std::make_unique<SimProcess>(
            "LSU-20", "ended" + std::to_string(i),
            std::vector<std::string>{"--hid-dir", dir.Path(), "--hid-id", std::to_string(id)}));
    }
    ASSERT_EQ(TBInitialize(), 0);
    int32_t first = 0;
    std::thread([&] {
        first = TBStartCallBack("LSU-20", "", CountTimeoutsAndRestores, 0);
        EXPECT_TRUE(tbtest::PumpUntil([] { return g_restores.load() == 1; }, 20s));
    }).join();
    ASSERT_GT(first, 0);

    std::thread([&] {
        const int32_t h = TBStartCallBack("LSU-20", "", CountTimeoutsAndRestores, 0);
        ASSERT_GT(h, 0);
        ASSERT_TRUE(tbtest::PumpUntil([] { return g_restores.load() == 2; }, 20s)) << "it took the other device";
        // Whichever device it holds goes away and comes back.
        for (auto &sim : sims)
            sim->Ok("hangup");
        EXPECT_TRUE(tbtest::PumpUntil([] { return g_timeouts.load() == 1; }, 20s));
        for (auto &sim : sims)
            sim->Ok("back");
        EXPECT_TRUE(tbtest::PumpUntil([] { return g_restores.load() == 3; }, 20s));
        EXPECT_EQ(TBStop(h), 0);
    }).join();
    EXPECT_EQ(TBStop(first), 0) << "its thread has ended: anyone stops it";
    TBUninitialize();
    sims.clear();
    ::unsetenv("TOLVABADGE_HIDSIM");
}

} // namespace
