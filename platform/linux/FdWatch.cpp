#include "platform/FdWatch.h"
#include "platform/Exceptions.h"
#include "platform/Fork.h"
#include "platform/WindowTable.h"

#include <cerrno>
#include <cstring>
#include <mutex>
#include <pthread.h>
#include <string>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <unordered_map>

namespace tb {

namespace {

WPARAM NextWatchId()
{
    static std::atomic<WPARAM> last{0};
    return ++last;
}

std::shared_ptr<detail::ThreadQueue> QueueOfWindow(HWND hwnd, int fd)
{
    auto queue = detail::WindowTable::Instance().QueueOf(hwnd);
    if (!queue)
        throw EOutOfResources("Unable to watch descriptor " + std::to_string(fd) + ": no such window");
    return queue;
}

// ---------------------------------------------------------------------------------------------
// The process's loop thread: one epoll set and the thread that sleeps on it. The set carries the
// watch ids as its data; id 0 is the wake-up descriptor that tells the thread to end.

struct Loop {
    int epoll = -1;
    int wake = -1;
    bool stopping = false; // guarded by LoopState::mutex
    std::thread thread;

    ~Loop()
    {
        for (int fd : {epoll, wake})
            if (fd >= 0)
                ::close(fd);
    }
};

struct LoopWatch {
    int fd;
    std::function<void(uint32_t)> onReady;
};

struct LoopState {
    // Held while a watch's function runs, so that a watch being stopped waits for it.
    std::mutex mutex;
    std::unordered_map<uint64_t, LoopWatch> watches;
    std::shared_ptr<Loop> loop; // the running loop, present while any watch exists
};

// Never destroyed: watches may be stopped by other libraries' unload code.
LoopState *&StatePointer()
{
    static LoopState *state = new LoopState;
    return state;
}

LoopState &Shared() { return *StatePointer(); }

void Run(Loop *loop)
{
    LoopState &st = Shared();
    epoll_event events[32];
    for (;;) {
        const int n = ::epoll_wait(loop->epoll, events, 32, -1);
        if (n < 0 && errno != EINTR)
            return; // the set itself is broken; nothing sensible is left to do
        std::lock_guard lock(st.mutex);
        if (loop->stopping)
            return;
        for (int i = 0; i < n; ++i) {
            const uint64_t id = events[i].data.u64;
            auto it = st.watches.find(id);
            if (id == 0 || it == st.watches.end())
                continue; // stopped after the wait returned
            it->second.onReady(events[i].events);
            epoll_event ev{};
            ev.events = EPOLLIN | EPOLLONESHOT;
            ev.data.u64 = id;
            ::epoll_ctl(loop->epoll, EPOLL_CTL_MOD, it->second.fd, &ev);
        }
    }
}

std::shared_ptr<Loop> StartLoop()
{
    auto loop = std::make_shared<Loop>();
    loop->epoll = ::epoll_create1(EPOLL_CLOEXEC);
    loop->wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = 0;
    if (loop->epoll < 0 || loop->wake < 0 || ::epoll_ctl(loop->epoll, EPOLL_CTL_ADD, loop->wake, &ev) != 0) {
        const int error = errno;
        throw EOutOfResources(std::string("Unable to watch descriptors: ") + std::strerror(error), error);
    }
    try {
        loop->thread = std::thread(Run, loop.get());
        ::pthread_setname_np(loop->thread.native_handle(), "tb-loop");
    } catch (const std::system_error &e) {
        throw EOutOfResources(std::string("Unable to start the descriptor loop thread: ") + e.what(), e.code().value());
    }
    return loop;
}

// With no watch left, takes the loop out and tells its thread to end; the caller joins it after
// letting go of the lock (the thread needs the lock to see that it must end).
std::shared_ptr<Loop> DetachIdleLoopLocked(LoopState &st)
{
    if (!st.watches.empty() || !st.loop)
        return nullptr;
    auto loop = std::move(st.loop);
    loop->stopping = true;
    const uint64_t one = 1;
    (void)!::write(loop->wake, &one, sizeof one);
    return loop;
}

void JoinLoop(const std::shared_ptr<Loop> &loop)
{
    if (loop && loop->thread.joinable())
        loop->thread.join();
}

} // namespace

// The parent's loop thread is not in the child, and its epoll set is the parent's: the child's
// first watch starts a loop of its own. The parent's state stays as it is.
void detail::LoopAfterFork() { StatePointer() = new LoopState; }

// ---------------------------------------------------------------------------------------------
// TFdWatch

TFdWatch::TFdWatch(int fd, HWND hwnd, UINT message, uint32_t events, TMode mode)
    : fd_(fd), id_(NextWatchId()), queue_(QueueOfWindow(hwnd, fd))
{
    queue_->AddWatch(id_, fd, hwnd, message, events, mode == Edge);
}

TFdWatch::~TFdWatch() { Stop(); }

bool TFdWatch::Rearm() { return !stopped_.load() && queue_->RearmWatch(id_); }

void TFdWatch::Stop()
{
    if (stopped_.exchange(true))
        return;
    queue_->RemoveWatch(id_);
}

// ---------------------------------------------------------------------------------------------
// TLoopWatch

TLoopWatch::TLoopWatch(int fd, std::function<void(uint32_t events)> onReady) : fd_(fd), generation_(ForkGeneration())
{
    LoopState &st = Shared();
    std::shared_ptr<Loop> idle;
    int error = 0;
    {
        std::lock_guard lock(st.mutex);
        if (!st.loop)
            st.loop = StartLoop();
        id_ = NextWatchId();
        epoll_event ev{};
        ev.events = EPOLLIN | EPOLLONESHOT;
        ev.data.u64 = id_;
        if (::epoll_ctl(st.loop->epoll, EPOLL_CTL_ADD, fd, &ev) == 0) {
            st.watches.emplace(id_, LoopWatch{fd, std::move(onReady)});
            return;
        }
        error = errno;
        idle = DetachIdleLoopLocked(st);
    }
    JoinLoop(idle);
    throw EOutOfResources("Unable to watch descriptor " + std::to_string(fd) + ": " + std::strerror(error), error);
}

TLoopWatch::~TLoopWatch()
{
    if (generation_ != ForkGeneration())
        return; // the parent's: its loop and epoll set are not this process's to change
    LoopState &st = Shared();
    std::shared_ptr<Loop> idle;
    {
        std::lock_guard lock(st.mutex);
        st.watches.erase(id_);
        if (st.loop)
            ::epoll_ctl(st.loop->epoll, EPOLL_CTL_DEL, fd_, nullptr);
        idle = DetachIdleLoopLocked(st);
    }
    JoinLoop(idle);
}

} // namespace tb
