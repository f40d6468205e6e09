#include "platform/FdWatch.h"
#include "platform/Exceptions.h"

#include <cerrno>
#include <cstring>
#include <memory>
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

struct Watch {
    int fd;
    HWND hwnd;
    UINT message;
};

// One epoll set and the thread that sleeps on it. The set carries the watch ids as its data;
// id 0 is the wake-up descriptor that tells the thread to end.
struct Loop {
    int epoll = -1;
    int wake = -1;
    bool stopping = false; // guarded by State::mutex
    std::thread thread;

    ~Loop()
    {
        for (int fd : {epoll, wake})
            if (fd >= 0)
                ::close(fd);
    }
};

struct State {
    // Held while the thread posts, so that a watch that Stop removed is never posted for.
    std::mutex mutex;
    std::unordered_map<WPARAM, Watch> watches;
    std::shared_ptr<Loop> loop; // the running loop, present while any watch exists
    WPARAM lastId = 0;
};

State &Shared()
{
    // Never destroyed: watches may be stopped by other libraries' unload code.
    static State *state = new State;
    return *state;
}

void Run(Loop *loop)
{
    State &st = Shared();
    epoll_event events[32];
    for (;;) {
        const int n = ::epoll_wait(loop->epoll, events, 32, -1);
        if (n < 0 && errno != EINTR)
            return; // the set itself is broken; nothing sensible is left to do
        std::lock_guard lock(st.mutex);
        if (loop->stopping)
            return;
        for (int i = 0; i < n; ++i) {
            const auto id = static_cast<WPARAM>(events[i].data.u64);
            auto it = st.watches.find(id);
            if (id == 0 || it == st.watches.end())
                continue; // stopped after the wait returned
            PostMessageW(it->second.hwnd, it->second.message, id, static_cast<LPARAM>(events[i].events));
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
    if (loop->epoll < 0 || loop->wake < 0 || ::epoll_ctl(loop->epoll, EPOLL_CTL_ADD, loop->wake, &ev) != 0)
        throw EOutOfResources(std::string("Unable to watch descriptors: ") + std::strerror(errno));
    try {
        loop->thread = std::thread(Run, loop.get());
        ::pthread_setname_np(loop->thread.native_handle(), "tb-fdwatch");
    } catch (const std::system_error &e) {
        throw EOutOfResources(std::string("Unable to start the descriptor watch thread: ") + e.what());
    }
    return loop;
}

// With no watch left, takes the loop out and tells its thread to end; the caller joins it after
// letting go of the lock (the thread needs the lock to see that it must end).
std::shared_ptr<Loop> DetachIdleLoopLocked(State &st)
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

WPARAM Register(int fd, HWND hwnd, UINT message)
{
    State &st = Shared();
    std::shared_ptr<Loop> idle;
    WPARAM id = 0;
    int error = 0;
    {
        std::lock_guard lock(st.mutex);
        if (!st.loop)
            st.loop = StartLoop();
        id = ++st.lastId;
        if (id == 0)
            id = ++st.lastId;
        epoll_event ev{};
        ev.events = EPOLLIN | EPOLLONESHOT;
        ev.data.u64 = id;
        if (::epoll_ctl(st.loop->epoll, EPOLL_CTL_ADD, fd, &ev) == 0) {
            st.watches.emplace(id, Watch{fd, hwnd, message});
            return id;
        }
        error = errno;
        idle = DetachIdleLoopLocked(st);
    }
    JoinLoop(idle);
    throw EOutOfResources("Unable to watch descriptor " + std::to_string(fd) + ": " + std::strerror(error));
}

} // namespace

TFdWatch::TFdWatch(int fd, HWND hwnd, UINT message) : fd_(fd), id_(Register(fd, hwnd, message)) {}

TFdWatch::~TFdWatch() { Stop(); }

bool TFdWatch::Rearm()
{
    State &st = Shared();
    std::lock_guard lock(st.mutex);
    if (stopped_.load() || !st.loop)
        return false;
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLONESHOT;
    ev.data.u64 = id_;
    return ::epoll_ctl(st.loop->epoll, EPOLL_CTL_MOD, fd_, &ev) == 0;
}

void TFdWatch::Stop()
{
    State &st = Shared();
    std::shared_ptr<Loop> idle;
    {
        std::lock_guard lock(st.mutex);
        if (stopped_.exchange(true))
            return;
        st.watches.erase(id_);
        // Fails harmlessly when the descriptor was closed already; the id is gone from the table
        // either way, so nothing is posted for it any more.
        if (st.loop)
            ::epoll_ctl(st.loop->epoll, EPOLL_CTL_DEL, fd_, nullptr);
        idle = DetachIdleLoopLocked(st);
    }
    JoinLoop(idle);
}

} // namespace tb
