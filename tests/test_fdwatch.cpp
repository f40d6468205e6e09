// Descriptor watches: a readable descriptor wakes its window's thread once per arming (or once per
// arrival, for edge watches), hang-ups are reported, a stopped watch queues nothing more and its
// queued message is recognised as stale, the thread's own GetMessage wakes for its watches with no
// other thread involved, and watches come and go from many threads while descriptors fire.
#include "platform/Exceptions.h"
#include "platform/FdWatch.h"
#include "platform/Windows.h"
#include "support/Pump.h"

#include <atomic>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <future>
#include <string>
#include <gtest/gtest.h>
#include <sys/epoll.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

constexpr UINT WM_FD = WM_USER + 40;

struct Pipe {
    int r = -1, w = -1;
    Pipe()
    {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
            r = fds[0];
            w = fds[1];
        }
    }
    ~Pipe()
    {
        CloseWrite();
        if (r >= 0)
            ::close(r);
    }
    void Put(const char *text) { ASSERT_GT(::write(w, text, std::strlen(text)), 0); }
    std::string Drain()
    {
        std::string out;
        char buf[256];
        ssize_t n;
        while ((n = ::read(r, buf, sizeof buf)) > 0)
            out.append(buf, static_cast<size_t>(n));
        return out;
    }
    void CloseWrite()
    {
        if (w >= 0)
            ::close(w);
        w = -1;
    }
};

struct Recorder {
    std::vector<MSG> seen;
    HWND hwnd = tb::AllocateWindow([this](HWND h, UINT m, WPARAM w, LPARAM l) {
        seen.push_back(MSG{h, m, w, l, 0, {0, 0}});
        return LRESULT(0);
    });
    ~Recorder() { tb::DeallocateWindow(hwnd); }
    size_t CountFor(WPARAM id) const
    {
        size_t n = 0;
        for (const auto &m : seen)
            n += m.wParam == id ? 1 : 0;
        return n;
    }
};

// Threads of this process (named: only those of that name).
int Threads(const std::string &named = "")
{
    int n = 0;
    if (DIR *d = ::opendir("/proc/self/task")) {
        while (dirent *e = ::readdir(d)) {
            if (e->d_name[0] == '.')
                continue;
            std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
            std::string name;
            std::getline(comm, name);
            n += named.empty() || name == named ? 1 : 0;
        }
        ::closedir(d);
    }
    return n;
}

TEST(FdWatch, AReadableDescriptorPostsOnceUntilRearmed)
{
    tbtest::DispatchWaiting();
    Recorder rec;
    Pipe a, marker;
    tb::TFdWatch watchA(a.r, rec.hwnd, WM_FD);
    tb::TFdWatch watchMarker(marker.r, rec.hwnd, WM_FD);
    ASSERT_NE(watchA.Id(), 0u);
    ASSERT_NE(watchA.Id(), watchMarker.Id());

    a.Put("x");
    ASSERT_TRUE(tbtest::PumpUntil([&] { return rec.CountFor(watchA.Id()) == 1; }));
    EXPECT_EQ(rec.seen.back().message, WM_FD);
    EXPECT_TRUE(rec.seen.back().lParam & EPOLLIN);
    EXPECT_TRUE(watchA.IsMine(rec.seen.back().wParam));
    EXPECT_FALSE(watchMarker.IsMine(rec.seen.back().wParam));

    // More data without a rearm posts nothing: the marker's later post arrives alone.
    a.Put("y");
    marker.Put("m");
    ASSERT_TRUE(tbtest::PumpUntil([&] { return rec.CountFor(watchMarker.Id()) == 1; }));
    EXPECT_EQ(rec.CountFor(watchA.Id()), 1u);

    // Rearming while data is left posts again at once; after draining, a rearm stays quiet.
    ASSERT_TRUE(watchA.Rearm());
    ASSERT_TRUE(tbtest::PumpUntil([&] { return rec.CountFor(watchA.Id()) == 2; }));
    EXPECT_EQ(a.Drain(), "xy");
    ASSERT_TRUE(watchA.Rearm());
    marker.Drain();
    ASSERT_TRUE(watchMarker.Rearm());
    marker.Put("m");
    ASSERT_TRUE(tbtest::PumpUntil([&] { return rec.CountFor(watchMarker.Id()) == 2; }));
    EXPECT_EQ(rec.CountFor(watchA.Id()), 2u);

    // A hang-up of the writer is reported as such.
    a.CloseWrite();
    ASSERT_TRUE(tbtest::PumpUntil([&] { return rec.CountFor(watchA.Id()) == 3; }));
    EXPECT_TRUE(rec.seen.back().lParam & EPOLLHUP);
}

TEST(FdWatch, AStoppedWatchPostsNothingAndItsQueuedMessageIsNotItsOwn)
{
    tbtest::DispatchWaiting();
    Recorder rec;
    Pipe a, marker;
    auto watchA = std::make_unique<tb::TFdWatch>(a.r, rec.hwnd, WM_FD);
    tb::TFdWatch watchMarker(marker.r, rec.hwnd, WM_FD);
    const WPARAM idA = watchA->Id();
    EXPECT_EQ(Threads("tb-loop"), 0) << "the window's own thread waits for its watches";

    // The message is queued (a look at the queue that takes nothing queues it); the watch stops
    // before the handler runs.
    a.Put("x");
    pollfd ready{MsgQueueFd(), POLLIN, 0};
    ASSERT_EQ(::poll(&ready, 1, 10000), 1);
    MSG none;
    EXPECT_FALSE(PeekMessageW(&none, nullptr, WM_FD + 1, WM_FD + 1, PM_NOREMOVE));
    watchA->Stop();
    EXPECT_FALSE(watchA->IsMine(idA));
    EXPECT_FALSE(watchA->Rearm());
    watchA->Stop(); // twice is harmless
    tbtest::DispatchWaiting();
    ASSERT_EQ(rec.CountFor(idA), 1u);

    // Stopped watches never post again, whatever the descriptor does.
    a.Put("y");
    a.CloseWrite();
    marker.Put("m");
    ASSERT_TRUE(tbtest::PumpUntil([&] { return rec.CountFor(watchMarker.Id()) == 1; }));
    EXPECT_EQ(rec.CountFor(idA), 1u);
}

TEST(FdWatch, EdgeWatchesReportNewInputOnceAndGatherBitsWhileQueued)
{
    tbtest::DispatchWaiting();
    Recorder rec;
    Pipe a, marker;
    tb::TFdWatch watch(a.r, rec.hwnd, WM_FD, EPOLLIN, tb::TFdWatch::Edge);
    tb::TFdWatch watchMarker(marker.r, rec.hwnd, WM_FD, EPOLLIN, tb::TFdWatch::Edge);
    a.Put("x");
    ASSERT_TRUE(tbtest::PumpUntil([&] { return rec.CountFor(watch.Id()) == 1; }));
    // Unread input is not reported again; new input is, without a rearm.
    marker.Put("m");
    ASSERT_TRUE(tbtest::PumpUntil([&] { return rec.CountFor(watchMarker.Id()) == 1; }));
    EXPECT_EQ(rec.CountFor(watch.Id()), 1u);
    a.Put("y");
    ASSERT_TRUE(tbtest::PumpUntil([&] { return rec.CountFor(watch.Id()) == 2; }));

    // Arrivals while the message waits join it: one message, with the hang-up bit as well.
    a.Put("z");
    pollfd ready{MsgQueueFd(), POLLIN, 0};
    ASSERT_EQ(::poll(&ready, 1, 10000), 1);
    MSG none;
    EXPECT_FALSE(PeekMessageW(&none, nullptr, WM_FD + 1, WM_FD + 1, PM_NOREMOVE)); // queues it
    a.CloseWrite();
    ASSERT_EQ(::poll(&ready, 1, 10000), 1);
    EXPECT_FALSE(PeekMessageW(&none, nullptr, WM_FD + 1, WM_FD + 1, PM_NOREMOVE)); // takes the hang-up
    tbtest::DispatchWaiting();
    EXPECT_EQ(rec.CountFor(watch.Id()), 3u);
    EXPECT_TRUE(rec.seen.back().lParam & EPOLLIN);
    EXPECT_TRUE(rec.seen.back().lParam & EPOLLHUP);
    EXPECT_EQ(a.Drain(), "xyz");
}

// A thread asleep in GetMessageW is woken by its own watch: no loop thread is started for it.
TEST(FdWatch, GetMessageWakesForTheThreadsOwnWatches)
{
    Pipe a;
    std::promise<HWND> started;
    std::atomic<int> threadsDuring{-1};
    std::thread host([&] {
        Recorder rec;
        tb::TFdWatch watch(a.r, rec.hwnd, WM_FD);
        started.set_value(rec.hwnd);
        MSG msg;
        while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
            DispatchMessageW(&msg);
            if (rec.CountFor(watch.Id()) == 1) {
                threadsDuring.store(Threads("tb-loop"));
                break;
            }
        }
    });
    const HWND hwnd = started.get_future().get();
    // A post and the descriptor both reach the sleeping thread.
    EXPECT_TRUE(PostMessageW(hwnd, WM_FD + 1, 0, 0));
    a.Put("x");
    host.join();
    EXPECT_EQ(threadsDuring.load(), 0);
}

TEST(FdWatch, AReleasedWindowMakesThePostFailHarmlessly)
{
    tbtest::DispatchWaiting();
    Pipe a;
    HWND gone = AllocateHWnd(DefWindowProcW);
    tb::TFdWatch watch(a.r, gone, WM_FD);
    DeallocateHWnd(gone);
    a.Put("x");
    // A second watch on a live window proves the watch thread went past the failed post.
    Recorder rec;
    Pipe marker;
    tb::TFdWatch watchMarker(marker.r, rec.hwnd, WM_FD);
    marker.Put("m");
    ASSERT_TRUE(tbtest::PumpUntil([&] { return rec.CountFor(watchMarker.Id()) == 1; }));
    EXPECT_EQ(rec.seen.size(), 1u);
}

TEST(FdWatch, AnInvalidDescriptorIsRefused)
{
    Recorder rec;
    EXPECT_THROW(tb::TFdWatch(-1, rec.hwnd, WM_FD), tb::EOutOfResources);
    Pipe closed;
    const int fd = ::dup(closed.r);
    ::close(fd);
    EXPECT_THROW(tb::TFdWatch(fd, rec.hwnd, WM_FD), tb::EOutOfResources);
}

// Threads each own a window and keep starting and stopping watches on fresh pipes, so the watch
// thread starts and ends while other watches fire.
TEST(FdWatch, WatchesComeAndGoOnManyThreadsWhileDescriptorsFire)
{
    constexpr int kThreads = 4, kRounds = 150;
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            Recorder rec;
            for (int i = 0; i < kRounds; ++i) {
                Pipe p;
                tb::TFdWatch watch(p.r, rec.hwnd, WM_FD);
                p.Put("z");
                const size_t before = rec.CountFor(watch.Id());
                if (!tbtest::PumpUntil([&] { return rec.CountFor(watch.Id()) > before; }))
                    ++failures;
                p.Drain();
                watch.Rearm();
                if (i % 2 == 0)
                    p.Put("again"); // a post may be in flight while the watch stops
            }
            tbtest::DispatchWaiting();
        });
    }
    for (auto &t : threads)
        t.join();
    EXPECT_EQ(failures.load(), 0);
}

} // namespace
