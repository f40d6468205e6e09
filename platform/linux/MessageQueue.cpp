#include "platform/Application.h"
#include "platform/ThreadQueue.h"
#include "platform/WindowTable.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <linux/futex.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/timerfd.h>
#include <unistd.h>

namespace tb::detail {

namespace {

DWORD TickCount()
{
    using namespace std::chrono;
    return static_cast<DWORD>(duration_cast<milliseconds>(Clock::now().time_since_epoch()).count());
}

// Closes the thread's queue when the thread ends; windows of the thread keep the object alive.
struct QueueHolder {
    std::shared_ptr<ThreadQueue> queue = std::make_shared<ThreadQueue>();
    ~QueueHolder() { queue->Close(); }
};

// Sleeps while *word holds seen, until deadline on the monotonic clock (none: until woken).
void FutexWait(std::atomic<uint32_t> &word, uint32_t seen, const Clock::time_point *deadline)
{
    timespec ts{};
    if (deadline != nullptr) {
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline->time_since_epoch()).count();
        ts.tv_sec = static_cast<time_t>(ns / 1000000000);
        ts.tv_nsec = static_cast<long>(ns % 1000000000);
    }
    // Absolute deadline on CLOCK_MONOTONIC, the clock of std::chrono::steady_clock.
    ::syscall(SYS_futex, reinterpret_cast<uint32_t *>(&word), FUTEX_WAIT_BITSET_PRIVATE, seen,
              deadline != nullptr ? &ts : nullptr, nullptr, FUTEX_BITSET_MATCH_ANY);
}

void FutexWake(std::atomic<uint32_t> &word)
{
    ::syscall(SYS_futex, reinterpret_cast<uint32_t *>(&word), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}

static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t) && std::atomic<uint32_t>::is_always_lock_free);

} // namespace

Clock::time_point NextSystemTick(Clock::time_point t)
{
    const auto since = t.time_since_epoch();
    const auto ticks = (since + kSystemTick - Clock::duration(1)) / kSystemTick;
    return Clock::time_point(ticks * kSystemTick);
}

ThreadQueue::~ThreadQueue()
{
    for (int fd : {eventFd_, timerFd_, epollFd_})
        if (fd >= 0)
            ::close(fd);
}

std::shared_ptr<ThreadQueue> ThreadQueue::CurrentShared()
{
    thread_local QueueHolder holder;
    return holder.queue;
}

ThreadQueue &ThreadQueue::Current() { return *CurrentShared(); }

bool ThreadQueue::Post(const MSG &msg, std::function<void()> onRetrieve, const void *hookOwner)
{
    bool sleeping;
    {
        std::lock_guard lock(mutex_);
        if (closed_)
            return false;
        posted_.push_back(Entry{msg, std::move(onRetrieve), hookOwner});
        posted_.back().msg.time = TickCount();
        UpdateFdsLocked();
        sleeping = ownerSleeping_;
    }
    WakeOwner(sleeping);
    return true;
}

void ThreadQueue::PostQuit(int exitCode)
{
    bool sleeping;
    {
        std::lock_guard lock(mutex_);
        quitPending_ = true;
        quitCode_ = exitCode;
        UpdateFdsLocked();
        sleeping = ownerSleeping_;
    }
    WakeOwner(sleeping);
}

void ThreadQueue::WakeOwner(bool sleeping)
{
    // Only the owner's Take sleeps on the word, and it reads the word under the lock before it
    // sleeps: the change made under the lock is seen either there or by the futex.
    if (sleeping)
        FutexWake(changes_);
}

void ThreadQueue::Close()
{
    std::lock_guard lock(mutex_);
    closed_ = true;
}

bool ThreadQueue::Take(MSG &out, HWND filter, UINT min, UINT max, bool remove, bool wait)
{
    std::unique_lock lock(mutex_);
    for (;;) {
        auto it = std::find_if(posted_.begin(), posted_.end(), [&](const Entry &e) {
            return (filter == nullptr || e.msg.hwnd == filter) && Passes(e.msg.message, min, max);
        });
        if (it != posted_.end()) {
            out = it->msg;
            if (remove) {
                std::function<void()> onRetrieve = std::move(it->onRetrieve);
                posted_.erase(it);
                UpdateFdsLocked();
                // Outside the lock: the action may post.
                lock.unlock();
                if (onRetrieve)
                    onRetrieve();
            }
            return true;
        }
        if (quitPending_ && filter == nullptr && Passes(WM_QUIT, min, max)) {
            out = MSG{};
            out.message = WM_QUIT;
            out.wParam = static_cast<WPARAM>(quitCode_);
            out.time = TickCount();
            if (remove) {
                quitPending_ = false;
                UpdateFdsLocked();
            }
            return true;
        }
        // Timers, Windows-style: only when no posted message passes the filter.
        const auto now = Clock::now();
        Timer *next = nullptr;
        for (auto &t : timers_) {
            if ((filter == nullptr || t.hwnd == filter) && Passes(WM_TIMER, min, max) &&
                (next == nullptr || t.due < next->due))
                next = &t;
        }
        if (next != nullptr && next->due <= now) {
            out = MSG{};
            out.hwnd = next->hwnd;
            out.message = WM_TIMER;
            out.wParam = next->id;
            out.time = TickCount();
            if (remove) {
                // Keep the cadence; ticks missed while busy are not made up.
                next->due += next->interval;
                if (next->due <= now)
                    next->due = now + next->interval;
                UpdateFdsLocked();
            }
            return true;
        }
        if (!wait)
            return false;
        const uint32_t seen = changes_.load(std::memory_order_relaxed);
        const Clock::time_point wake = next != nullptr ? NextSystemTick(next->due) : Clock::time_point{};
        ownerSleeping_ = true;
        lock.unlock();
        FutexWait(changes_, seen, next != nullptr ? &wake : nullptr);
        lock.lock();
        ownerSleeping_ = false;
    }
}

void ThreadQueue::SetTimer(HWND hwnd, UINT_PTR id, UINT intervalMs)
{
    const auto interval = std::chrono::milliseconds(std::max<UINT>(intervalMs, 10));
    bool sleeping;
    {
        std::lock_guard lock(mutex_);
        auto it =
            std::find_if(timers_.begin(), timers_.end(), [&](const Timer &t) { return t.hwnd == hwnd && t.id == id; });
        const auto due = Clock::now() + interval;
        if (it != timers_.end()) {
            it->interval = interval;
            it->due = due;
        } else {
            timers_.push_back(Timer{hwnd, id, interval, due});
        }
        UpdateFdsLocked();
        sleeping = ownerSleeping_;
    }
    // A timer set from another thread may fall due before the owner's current deadline.
    WakeOwner(sleeping);
}

bool ThreadQueue::KillTimer(HWND hwnd, UINT_PTR id)
{
    std::lock_guard lock(mutex_);
    auto it =
        std::find_if(timers_.begin(), timers_.end(), [&](const Timer &t) { return t.hwnd == hwnd && t.id == id; });
    if (it == timers_.end())
        return false;
    timers_.erase(it);
    UpdateFdsLocked();
    return true;
}

void ThreadQueue::RemoveWindow(HWND hwnd, std::vector<MSG> &dropped)
{
    std::lock_guard lock(mutex_);
    std::erase_if(timers_, [&](const Timer &t) { return t.hwnd == hwnd; });
    for (auto it = posted_.begin(); it != posted_.end();) {
        if (it->msg.hwnd == hwnd) {
            dropped.push_back(it->msg);
            it = posted_.erase(it);
        } else {
            ++it;
        }
    }
    UpdateFdsLocked();
}

void ThreadQueue::ForgetHooks(const void *owner)
{
    std::vector<std::function<void()>> forgotten; // destroyed outside the lock
    std::lock_guard lock(mutex_);
    for (auto &e : posted_)
        if (e.hookOwner == owner && e.onRetrieve) {
            forgotten.push_back(std::move(e.onRetrieve));
            e.onRetrieve = nullptr;
        }
}

bool ThreadQueue::HasReadyLocked() const { return !posted_.empty() || quitPending_; }

void ThreadQueue::UpdateFdsLocked()
{
    // Written only under the lock: a plain store does, without a locked read-modify-write.
    changes_.store(changes_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    if (epollFd_ < 0)
        return;
    const bool ready = HasReadyLocked();
    if (ready != eventFdSignalled_) {
        uint64_t value = 1;
        if (ready) {
            (void)!::write(eventFd_, &value, sizeof value);
        } else {
            (void)!::read(eventFd_, &value, sizeof value);
        }
        eventFdSignalled_ = ready;
    }
    // Arm the timer descriptor at the system tick of the earliest deadline; re-arming clears a
    // past expiry.
    bool any = false;
    Clock::time_point earliest{};
    for (const auto &t : timers_) {
        if (!any || t.due < earliest)
            earliest = t.due;
        any = true;
    }
    if (any == armed_ && (!any || earliest == armedDeadline_))
        return;
    itimerspec spec{};
    if (any) {
        const auto ns =
            std::chrono::duration_cast<std::chrono::nanoseconds>(NextSystemTick(earliest).time_since_epoch()).count();
        spec.it_value.tv_sec = ns / 1000000000;
        spec.it_value.tv_nsec = ns % 1000000000;
        if (spec.it_value.tv_sec == 0 && spec.it_value.tv_nsec == 0)
            spec.it_value.tv_nsec = 1;
    }
    ::timerfd_settime(timerFd_, any ? TFD_TIMER_ABSTIME : 0, &spec, nullptr);
    armed_ = any;
    armedDeadline_ = earliest;
}

int ThreadQueue::Fd()
{
    std::lock_guard lock(mutex_);
    if (epollFd_ >= 0)
        return epollFd_;
    eventFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    timerFd_ = ::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
    epollFd_ = ::epoll_create1(EPOLL_CLOEXEC);
    if (eventFd_ < 0 || timerFd_ < 0 || epollFd_ < 0) {
        for (int *fd : {&eventFd_, &timerFd_, &epollFd_}) {
            if (*fd >= 0)
                ::close(*fd);
            *fd = -1;
        }
        return -1;
    }
    for (int fd : {eventFd_, timerFd_}) {
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.fd = fd;
        ::epoll_ctl(epollFd_, EPOLL_CTL_ADD, fd, &ev);
    }
    eventFdSignalled_ = false;
    armed_ = false;
    UpdateFdsLocked();
    return epollFd_;
}

} // namespace tb::detail

using tb::detail::ThreadQueue;

extern "C" {

BOOL PostMessageW(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam)
{
    return tb::PostMessageRetrieved(hwnd, msg, wParam, lParam, {}, nullptr) ? TRUE : FALSE;
}

BOOL PostMessageA(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) { return PostMessageW(hwnd, msg, wParam, lParam); }

static BOOL TakeMessage(MSG *msg, HWND hwnd, UINT min, UINT max, bool remove, bool wait)
{
    if (msg == nullptr)
        return -1;
    if (hwnd != nullptr && !tb::IsOwnWindow(hwnd))
        return -1;
    return ThreadQueue::Current().Take(*msg, hwnd, min, max, remove, wait) ? TRUE : FALSE;
}

BOOL GetMessageW(MSG *msg, HWND hwnd, UINT msgFilterMin, UINT msgFilterMax)
{
    const BOOL r = TakeMessage(msg, hwnd, msgFilterMin, msgFilterMax, true, true);
    if (r == TRUE && msg->message == WM_QUIT)
        return FALSE;
    return r;
}

BOOL GetMessageA(MSG *msg, HWND hwnd, UINT msgFilterMin, UINT msgFilterMax)
{
    return GetMessageW(msg, hwnd, msgFilterMin, msgFilterMax);
}

BOOL PeekMessageW(MSG *msg, HWND hwnd, UINT msgFilterMin, UINT msgFilterMax, UINT removeMsg)
{
    const BOOL r = TakeMessage(msg, hwnd, msgFilterMin, msgFilterMax, (removeMsg & PM_REMOVE) != 0, false);
    return r == TRUE ? TRUE : FALSE;
}

BOOL PeekMessageA(MSG *msg, HWND hwnd, UINT msgFilterMin, UINT msgFilterMax, UINT removeMsg)
{
    return PeekMessageW(msg, hwnd, msgFilterMin, msgFilterMax, removeMsg);
}

BOOL TranslateMessage(const MSG *) { return FALSE; }

void PostQuitMessage(int exitCode) { ThreadQueue::Current().PostQuit(exitCode); }

DWORD GetTickCount(void) { return tb::detail::TickCount(); }

int MsgQueueFd(void) { return ThreadQueue::Current().Fd(); }

int MessageBoxA(HWND, const char *text, const char *caption, UINT)
{
    tb::ShowMessageBox(caption ? caption : "", text ? text : "");
    return 1;
}

} // extern "C"
