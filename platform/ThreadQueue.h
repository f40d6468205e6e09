// The message queue of one thread: posted messages, the quit request, and the window timers of
// the thread's windows. Internal to the platform library.
#pragma once
#include "tbplatform.h"
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace tb::detail {

using Clock = std::chrono::steady_clock;

// Window timers fire on the system tick, as on Windows (64 ticks a second): a timer becomes due at
// its own deadline, and a thread that sleeps wakes at the first system tick from then on, so that
// the timers of all the windows of a thread that fall due within one tick cost one wake-up.
constexpr Clock::duration kSystemTick = std::chrono::microseconds(15625);
Clock::time_point NextSystemTick(Clock::time_point t);

class ThreadQueue {
public:
    ThreadQueue() = default;
    ~ThreadQueue();
    ThreadQueue(const ThreadQueue &) = delete;
    ThreadQueue &operator=(const ThreadQueue &) = delete;

    // The queue of the calling thread, created on first use.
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

    // A descriptor readable while a message waits or a timer is due.
    int Fd();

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
        Clock::time_point due;
    };

    static bool Passes(UINT message, UINT min, UINT max)
    {
        return (min == 0 && max == 0) || (message >= min && message <= max);
    }
    bool HasReadyLocked() const;
    void UpdateFdsLocked();
    // Wakes the owning thread if it sleeps in Take; called after a change, with the lock released.
    void WakeOwner(bool sleeping);

    std::mutex mutex_;
    // The owning thread sleeps on this word (a futex) with the lock released; every change it must
    // see bumps the word under the lock, so a change between unlocking and sleeping is not missed.
    std::atomic<uint32_t> changes_{0};
    bool ownerSleeping_ = false;
    std::deque<Entry> posted_;
    std::vector<Timer> timers_;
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
};

} // namespace tb::detail
