// The message queue of one thread: posted messages, the quit request, and the window timers of
// the thread's windows. Internal to the platform library.
#pragma once
#include "tbplatform.h"
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

struct epoll_event;

namespace tb::detail {

using Clock = std::chrono::steady_clock;

// Window timers fire on the system tick, as on Windows (64 ticks a second): a timer becomes due at
// its own deadline, and a thread that sleeps wakes at the first system tick from then on, so that
// the timers of all the windows of a thread that fall due within one tick cost one wake-up.
constexpr Clock::duration kSystemTick = std::chrono::microseconds(15625);
Clock::time_point NextSystemTick(Clock::time_point t);

class ThreadQueue {
public:
    ThreadQueue();
    ~ThreadQueue();
    ThreadQueue(const ThreadQueue &) = delete;
    ThreadQueue &operator=(const ThreadQueue &) = delete;

    // The queue of the calling thread, created on first use (and again in a forked child, where
    // the parent's queue of the forking thread is left behind).
    static ThreadQueue &Current();
    static std::shared_ptr<ThreadQueue> CurrentShared();

    // False once the owning thread has ended. onRetrieve, when given, runs on the owning thread
    // when Take removes the message, before Take returns; it is dropped unrun with the message.
    // hookOwner names it for ForgetHooks.
    bool Post(const MSG &msg, std::function<void()> onRetrieve = {}, const void *hookOwner = nullptr);
    void PostQuit(int exitCode);

    // Takes (or, without remove, copies) the next message that passes the filter: posted
    // messages in order, then WM_QUIT, then a due timer. With wait, sleeps until one exists.
    // False when nothing passes the filter and wait is off.
    bool Take(MSG &out, HWND filter, UINT min, UINT max, bool remove, bool wait);

    void SetTimer(HWND hwnd, UINT_PTR id, UINT intervalMs);
    bool KillTimer(HWND hwnd, UINT_PTR id);

    // Forgets the window: its timers go, its queued messages are moved to dropped.
    void RemoveWindow(HWND hwnd, std::vector<MSG> &dropped);
    // Drops unrun the retrieve actions of owner still queued; their messages stay.
    void ForgetHooks(const void *owner);

    // Marks the owning thread as ended: later posts fail.
    void Close();

    // A descriptor readable while a message waits or a timer is due, or a watched descriptor of
    // the thread is ready.
    int Fd();

    // Descriptor watches of this thread (platform/FdWatch.h): the descriptor joins the thread's own
    // wait, and when it is ready the thread queues the watch's message to hwnd itself (WParam id,
    // LParam the epoll bits). One-shot watches then sleep until RearmWatch; edge watches report
    // each new readiness, and bits that come while their message waits join that message. Raises
    // tb::EOutOfResources when the descriptor cannot be watched.
    void AddWatch(WPARAM id, int fd, HWND hwnd, UINT message, uint32_t events, bool edge);
    bool RearmWatch(WPARAM id);
    // No message is queued for the watch once this returns (one queued before may still wait).
    void RemoveWatch(WPARAM id);

private:
    struct Entry {
        MSG msg;
        std::function<void()> onRetrieve;
        const void *hookOwner;
    };
    struct Timer {
        HWND hwnd;
        UINT_PTR id;
        Clock::duration interval;
    };
    // Timers by deadline (the earliest first, so a thread with many windows finds the next one at
    // once), and where each window's timer is.
    using Timers = std::multimap<Clock::time_point, Timer>;
    using TimerKey = std::pair<HWND, UINT_PTR>;

    static bool Passes(UINT message, UINT min, UINT max)
    {
        return (min == 0 && max == 0) || (message >= min && message <= max);
    }
    struct Watch {
        int fd;
        HWND hwnd;
        UINT message;
        uint32_t events; // epoll bits, EPOLLONESHOT or EPOLLET included
        bool edge;
        bool windowGone = false;
        bool queued = false; // an edge watch's message waits in posted_
        uint32_t pendingBits = 0;
    };

    bool HasReadyLocked() const;
    void UpdateFdsLocked();
    // Creates the set of watched descriptors and its wake-up; false when they cannot be had.
    bool WatchSetLocked();
    // Queues the messages of the ready watches (n events of the watch set).
    void HarvestLocked(const ::epoll_event *events, int n);
    // Takes what is ready now in the watch set, without waiting.
    void PollWatchesLocked();
    // A watch message leaves the queue: an edge watch's gathered bits go with it.
    void TakenLocked(MSG &msg, bool remove);
    // Wakes the owning thread if it sleeps in Take; called after a change, with the lock released.
    enum class Sleep;
    void WakeOwner(Sleep sleeping);

    // A queue of the parent's in a forked child: its descriptors are the parent's kernel objects,
    // and a thread the child does not have may hold its lock. Nothing touches them there.
    bool Stale() const;
    const unsigned generation_;

    std::mutex mutex_;
    // The owning thread sleeps on this word (a futex) with the lock released; every change it must
    // see bumps the word under the lock, so a change between unlocking and sleeping is not missed.
    std::atomic<uint32_t> changes_{0};
    // How the owning thread sleeps in Take: on the futex word, or (when it has watches) in
    // epoll_wait on its watch set, woken by wakeFd_.
    enum class Sleep { None, Futex, Watches };
    Sleep ownerSleeping_ = Sleep::None;
    std::deque<Entry> posted_;
    Timers timers_;
    std::map<TimerKey, Timers::iterator> timerIndex_;
    // When the watch set was last looked at by a thread that did not sleep.
    Clock::time_point lastPoll_{};
    bool quitPending_ = false;
    int quitCode_ = 0;
    bool closed_ = false;
    // Created by the first Fd() call: an eventfd kept readable while something is posted, a
    // timerfd armed at the earliest timer deadline, and an epoll set holding both.
    int eventFd_ = -1;
    bool eventFdSignalled_ = false;
    int timerFd_ = -1;
    Clock::time_point armedDeadline_{};
    bool armed_ = false;
    int epollFd_ = -1;
    // The thread's watches: an epoll set of their descriptors (ids as data, 0 the wake-up), nested
    // in epollFd_ when both exist.
    std::unordered_map<WPARAM, Watch> watches_;
    size_t queuedEdges_ = 0;
    int watchSet_ = -1;
    int wakeFd_ = -1;
};

} // namespace tb::detail
