// The message system: windows, posting across threads, timers, WM_QUIT, handle checks and the
// pollable queue descriptor.
#include "platform/DebugLog.h"
#include "platform/Windows.h"
#include "support/Pump.h"
#include "tbplatform.h"

#include <atomic>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace {

struct Recorder {
    std::vector<MSG> seen;
    HWND hwnd = nullptr;
    Recorder()
    {
        hwnd = tb::AllocateWindow([this](HWND h, UINT m, WPARAM w, LPARAM l) {
            MSG msg{};
            msg.hwnd = h;
            msg.message = m;
            msg.wParam = w;
            msg.lParam = l;
            seen.push_back(msg);
            return LRESULT(0);
        });
    }
    ~Recorder() { tb::DeallocateWindow(hwnd); }
};

bool Readable(int fd)
{
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 0) == 1;
}

// Removes whatever earlier code left for this thread (e.g. the hand-over window's wake-up).
void DrainThreadQueue()
{
    MSG m;
    while (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE))
        DispatchMessageW(&m);
}

TEST(Platform, PostsFromOtherThreadsArriveInOrderOnTheOwningThread)
{
    DrainThreadQueue();
    Recorder rec;
    constexpr int kCount = 2000;
    std::thread poster([&] {
        for (int i = 0; i < kCount; ++i)
            ASSERT_TRUE(PostMessageW(rec.hwnd, WM_USER + 7, WPARAM(i), LPARAM(-i)));
    });
    MSG msg;
    int received = 0;
    while (received < kCount && GetMessageW(&msg, nullptr, 0, 0) > 0) {
        EXPECT_EQ(msg.hwnd, rec.hwnd);
        DispatchMessageW(&msg);
        ++received;
    }
    poster.join();
    ASSERT_EQ(rec.seen.size(), size_t(kCount));
    for (int i = 0; i < kCount; ++i) {
        EXPECT_EQ(rec.seen[i].wParam, WPARAM(i));
        EXPECT_EQ(rec.seen[i].lParam, LPARAM(-i));
    }
}

TEST(Platform, AWindowsMessagesAreDeliveredOnlyToItsOwnerThread)
{
    DrainThreadQueue();
    std::atomic<HWND> foreign{nullptr};
    std::atomic<UINT> ownerSaw{0};
    std::thread owner([&] {
        HWND h = tb::AllocateWindow([&](HWND, UINT m, WPARAM, LPARAM) {
            ownerSaw = m;
            return LRESULT(0);
        });
        foreign = h;
        MSG m;
        while (GetMessageW(&m, nullptr, 0, 0) > 0)
            DispatchMessageW(&m);
        DeallocateHWnd(h);
    });
    while (foreign.load() == nullptr)
        std::this_thread::yield();
    EXPECT_TRUE(PostMessageW(foreign, WM_USER + 4, 0, 0));
    MSG msg;
    EXPECT_FALSE(PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE));
    // A window filter naming another thread's window is refused.
    EXPECT_EQ(GetMessageW(&msg, foreign, 0, 0), -1);
    ASSERT_TRUE(tbtest::PumpUntil([&] { return ownerSaw.load() == WM_USER + 4; }));
    // Once the owning thread has ended, posting to its windows fails.
    HWND left = foreign;
    PostMessageW(left, WM_QUIT, 0, 0);
    owner.join();
    EXPECT_FALSE(PostMessageW(left, WM_USER, 0, 0));
}

TEST(Platform, QuitComesAfterPostedMessagesAndTimersOnlyWhenNothingIsPosted)
{
    DrainThreadQueue();
    Recorder rec;
    ASSERT_EQ(SetTimer(rec.hwnd, 5, 10, nullptr), UINT_PTR(5));
    // Let the timer become due before anything is posted.
    pollfd due{MsgQueueFd(), POLLIN, 0};
    ASSERT_EQ(::poll(&due, 1, 10000), 1);
    PostMessageW(rec.hwnd, WM_USER + 1, 0, 0);
    PostQuitMessage(3);
    PostMessageW(rec.hwnd, WM_USER + 2, 0, 0);
    MSG msg;
    ASSERT_GT(GetMessageW(&msg, nullptr, 0, 0), 0);
    EXPECT_EQ(msg.message, UINT(WM_USER + 1));
    ASSERT_GT(GetMessageW(&msg, nullptr, 0, 0), 0);
    EXPECT_EQ(msg.message, UINT(WM_USER + 2));
    EXPECT_EQ(GetMessageW(&msg, nullptr, 0, 0), 0);
    EXPECT_EQ(msg.message, UINT(WM_QUIT));
    EXPECT_EQ(msg.wParam, WPARAM(3));
    ASSERT_GT(GetMessageW(&msg, nullptr, 0, 0), 0);
    EXPECT_EQ(msg.message, UINT(WM_TIMER));
    EXPECT_EQ(msg.wParam, WPARAM(5));
    EXPECT_TRUE(KillTimer(rec.hwnd, 5));
    EXPECT_FALSE(KillTimer(rec.hwnd, 5));
}

TEST(Platform, TimerTicksDoNotPileUpWhileTheThreadIsBusy)
{
    DrainThreadQueue();
    Recorder rec;
    ASSERT_NE(SetTimer(rec.hwnd, 1, 10, nullptr), 0u);
    // Several periods pass without pumping.
    MSG msg;
    ASSERT_TRUE(tbtest::PumpUntil([&] { return rec.seen.size() >= 1; }));
    const DWORD start = GetTickCount();
    while (GetTickCount() - start < 60) {
        pollfd none{-1, 0, 0};
        ::poll(&none, 0, 60);
    }
    ASSERT_TRUE(PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE));
    EXPECT_EQ(msg.message, UINT(WM_TIMER));
    EXPECT_FALSE(PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) << "a second tick was queued";
    // The timer keeps running at its cadence afterwards.
    const size_t before = rec.seen.size();
    ASSERT_TRUE(tbtest::PumpUntil([&] { return rec.seen.size() >= before + 3; }));
    for (size_t i = before; i < rec.seen.size(); ++i)
        EXPECT_EQ(rec.seen[i].message, UINT(WM_TIMER));
    // Setting the same identifier again restarts it rather than adding a second timer.
    ASSERT_NE(SetTimer(rec.hwnd, 1, 10, nullptr), 0u);
    EXPECT_TRUE(KillTimer(rec.hwnd, 1));
    EXPECT_FALSE(KillTimer(rec.hwnd, 1));
}

long VoluntarySwitchesOfThisThread()
{
    rusage ru{};
    getrusage(RUSAGE_THREAD, &ru);
    return ru.ru_nvcsw;
}

TEST(Platform, TimersOfOneThreadThatFallDueTogetherShareAWakeUp)
{
    DrainThreadQueue();
    // Periods that drift against each other: slept to one by one, they would wake the thread
    // about once per tick.
    const UINT periods[] = {41, 43, 47, 53, 59, 61, 67, 71};
    std::vector<std::unique_ptr<Recorder>> windows;
    for (UINT period : periods) {
        windows.push_back(std::make_unique<Recorder>());
        ASSERT_NE(SetTimer(windows.back()->hwnd, 1, period, nullptr), 0u);
    }
    auto ticks = [&] {
        size_t n = 0;
        for (const auto &w : windows)
            n += w->seen.size();
        return n;
    };
    const long before = VoluntarySwitchesOfThisThread();
    ASSERT_TRUE(tbtest::PumpUntil([&] { return ticks() >= 150; }));
    const long wakeUps = VoluntarySwitchesOfThisThread() - before;
    // Timers fire on the 64 Hz system tick: about 147 ticks a second take about 60 wake-ups.
    EXPECT_LT(wakeUps, static_cast<long>(ticks() * 2 / 3)) << ticks() << " ticks";
    for (const auto &w : windows)
        for (const MSG &m : w->seen)
            EXPECT_EQ(m.message, UINT(WM_TIMER));
}

TEST(Platform, StaleAndGarbageHandlesAreRefused)
{
    DrainThreadQueue();
    HWND hwnd = AllocateHWnd(DefWindowProcW);
    ASSERT_NE(hwnd, nullptr);
    ASSERT_TRUE(PostMessageW(hwnd, WM_USER, 1, 2));
    std::vector<MSG> dropped;
    tb::DeallocateWindow(hwnd, [&](const MSG &m) { dropped.push_back(m); });
    ASSERT_EQ(dropped.size(), 1u) << "the queued message is handed back to its window's owner";
    EXPECT_EQ(dropped[0].lParam, 2);
    MSG msg;
    EXPECT_FALSE(PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE));

    for (HWND bad :
         {hwnd, reinterpret_cast<HWND>(0x1234), reinterpret_cast<HWND>(&msg), reinterpret_cast<HWND>(~uintptr_t(0))}) {
        EXPECT_FALSE(PostMessageW(bad, WM_USER, 0, 0));
        EXPECT_EQ(SetTimer(bad, 1, 10, nullptr), 0u);
        EXPECT_FALSE(KillTimer(bad, 1));
        EXPECT_FALSE(tb::IsWindow(bad));
        MSG forged{};
        forged.hwnd = bad;
        forged.message = WM_USER;
        EXPECT_EQ(DispatchMessageW(&forged), 0);
        DeallocateHWnd(bad); // harmless
    }
    EXPECT_EQ(AllocateHWnd(nullptr), nullptr);
    EXPECT_EQ(GetMessageW(nullptr, nullptr, 0, 0), -1);
}

TEST(Platform, QueueDescriptorIsReadableExactlyWhileSomethingWaits)
{
    DrainThreadQueue();
    Recorder rec;
    const int fd = MsgQueueFd();
    ASSERT_GE(fd, 0);
    EXPECT_EQ(MsgQueueFd(), fd);
    EXPECT_FALSE(Readable(fd));
    std::thread([&] { PostMessageW(rec.hwnd, WM_USER, 0, 0); }).join();
    EXPECT_TRUE(Readable(fd));
    tbtest::DispatchWaiting();
    EXPECT_FALSE(Readable(fd));
    // A due timer makes it readable; generating the tick clears it until the next period.
    ASSERT_NE(SetTimer(rec.hwnd, 9, 20, nullptr), 0u);
    pollfd p{fd, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 10000), 1);
    MSG msg;
    ASSERT_TRUE(PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE));
    EXPECT_EQ(msg.message, UINT(WM_TIMER));
    KillTimer(rec.hwnd, 9);
    EXPECT_FALSE(Readable(fd));
    PostQuitMessage(0);
    EXPECT_TRUE(Readable(fd));
    EXPECT_EQ(GetMessageW(&msg, nullptr, 0, 0), 0);
    EXPECT_FALSE(Readable(fd));
}

TEST(Platform, GetMessageSleepsUntilAPostArrives)
{
    DrainThreadQueue();
    Recorder rec;
    std::thread late([&] {
        pollfd none{-1, 0, 0};
        ::poll(&none, 0, 50);
        PostMessageW(rec.hwnd, WM_USER + 3, 0, 0);
    });
    MSG msg;
    ASSERT_GT(GetMessageW(&msg, nullptr, 0, 0), 0);
    EXPECT_EQ(msg.message, UINT(WM_USER + 3));
    late.join();
}

} // namespace

namespace {

// A retrieve action runs on the receiving thread as its loop takes the message out of the queue,
// before the call that takes it returns; a look without removal runs nothing, a message dropped
// with its window drops its action unrun, and an owner's actions can be forgotten.
TEST(Platform, RetrieveActionsRunWhenTheLoopTakesTheirMessage)
{
    DrainThreadQueue();
    Recorder rec;
    std::vector<int> ran;
    const int owner = 0, other = 0;
    std::thread([&] {
        for (int i = 1; i <= 3; ++i)
            ASSERT_TRUE(tb::PostMessageRetrieved(rec.hwnd, WM_USER, i, 0, [&ran, i] { ran.push_back(i); }, &owner));
    }).join();
    MSG msg;
    ASSERT_TRUE(PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE));
    EXPECT_TRUE(ran.empty());
    ASSERT_TRUE(PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE));
    EXPECT_EQ(ran, std::vector<int>{1});
    ASSERT_EQ(GetMessageW(&msg, nullptr, 0, 0), TRUE);
    EXPECT_EQ(msg.wParam, WPARAM(2));
    EXPECT_EQ(ran, (std::vector<int>{1, 2}));
    tbtest::DispatchWaiting();
    EXPECT_EQ(ran, (std::vector<int>{1, 2, 3}));
    // An owner's actions forgotten: their messages still come, only the other owner's action runs.
    ASSERT_TRUE(tb::PostMessageRetrieved(rec.hwnd, WM_USER, 4, 0, [&] { ran.push_back(4); }, &owner));
    ASSERT_TRUE(tb::PostMessageRetrieved(rec.hwnd, WM_USER, 5, 0, [&] { ran.push_back(5); }, &other));
    tb::ForgetRetrieveActions(rec.hwnd, &owner);
    tbtest::DispatchWaiting();
    EXPECT_EQ(rec.seen.size(), 3u); // 3, 4 and 5 (1 and 2 were taken, not dispatched)
    EXPECT_EQ(ran, (std::vector<int>{1, 2, 3, 5}));
    // Dropped with the window.
    auto shared = std::make_shared<int>(0);
    HWND gone = tb::AllocateWindow([](HWND, UINT, WPARAM, LPARAM) { return LRESULT(0); });
    ASSERT_TRUE(tb::PostMessageRetrieved(gone, WM_USER, 6, 0, [&, shared] { ran.push_back(6); }, &owner));
    tb::DeallocateWindow(gone);
    tbtest::DispatchWaiting();
    EXPECT_EQ(ran.size(), 4u);
    EXPECT_EQ(shared.use_count(), 1) << "the action is freed with its message";
}

} // namespace

// The log handler takes the message boxes (level 0) and the diagnostic lines at or below the
// level set, instead of standard error; without it they go to standard error again.
TEST(Platform, ALogHandlerTakesMessageBoxesAndTheDiagnosticLog)
{
    struct Lines {
        std::mutex lock;
        std::vector<std::pair<int, std::string>> got;
    } lines;
    tb_set_log_handler(
        [](int32_t level, const char *text, void *user) {
            auto *l = static_cast<Lines *>(user);
            std::lock_guard hold(l->lock);
            l->got.emplace_back(level, text);
        },
        &lines);
    const int32_t before = tb_get_log_level();
    ASSERT_EQ(tb_set_log_level(2), 0);
    EXPECT_EQ(tb_set_log_level(4), -1);
    EXPECT_EQ(tb_get_log_level(), 2);
    EXPECT_EQ(MessageBoxA(nullptr, "the port went away", "TolvaDll", MB_OK), 1);
    tb::DebugLog("level one");
    tb::DebugLogAt(2, "level two");
    tb::DebugLogAt(3, "level three"); // above the level: not written
    std::thread([] { tb::DebugLog("from another thread"); }).join();
    tb_set_log_handler(nullptr, nullptr);
    tb_set_log_level(before);
    ASSERT_EQ(lines.got.size(), 4u);
    EXPECT_EQ(lines.got[0], std::make_pair(0, std::string("TolvaDll: the port went away")));
    EXPECT_EQ(lines.got[1].first, 1);
    EXPECT_NE(lines.got[1].second.find("] +"), std::string::npos) << lines.got[1].second;
    EXPECT_EQ(lines.got[1].second.substr(lines.got[1].second.size() - 9), "level one");
    EXPECT_EQ(lines.got[2].first, 2);
    EXPECT_NE(lines.got[3].second.find("from another thread"), std::string::npos);
}

// Bytes on the line at level 3: structure and commands readable, card data never.
TEST(Platform, LoggedBytesMaskCardData)
{
    const struct {
        std::string bytes, shown;
    } cases[] = {
        {"\x02;4000123456?\x03", "\\x02;##########?\\x03"},
        {"%B4000123456^DOE/JOHN^2512?", "%B##########^***/****^####?"},
        {"\x1b" "r1", "\\x1Br#"},
        {"ok\\", "ok\\x5C"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(tb::MaskedBytes(reinterpret_cast<const uint8_t *>(c.bytes.data()), c.bytes.size()), c.shown);
}
