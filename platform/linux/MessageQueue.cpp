/*
 * Gives each thread a message queue with Win32-style posting, retrieval, timers and descriptor
 * watches. A thread-local holder hands each thread its ThreadQueue. Other threads Post, PostQuit
 * or SetTimer under the queue's lock and then wake the owner, through the futex word changes_ or
 * through the wake eventfd in its watch set, depending on where ownerSleeping_ says the owner
 * sleeps. Take serves matching posted messages first, then a pending quit, then due timers, and
 * turns ready watches into posted messages along the way. Fd builds an epoll descriptor whose
 * readiness follows the queue, so a host loop can wait on it. After a fork the parent's queue is
 * stale in the child: most of its methods return without effect, and Current hands out a fresh
 * queue.
 */
#include "platform/Application.h"
#include "platform/Exceptions.h"
#include "platform/Fork.h"
#include "platform/ThreadQueue.h"
#include "platform/WindowTable.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <string>
#include <linux/futex.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/timerfd.h>
#include <unistd.h>

namespace tb::detail {

namespace {

// Milliseconds since Clock's epoch, cut to 32 bits, so the value wraps around like a Win32 tick
// count.
DWORD TickCount()
{
    using namespace std::chrono;
    return static_cast<DWORD>(duration_cast<milliseconds>(Clock::now().time_since_epoch()).count());
}

// Closes the thread's queue when the thread ends; windows of the thread keep the object alive.
struct QueueHolder {
    std::shared_ptr<ThreadQueue> queue = std::make_shared<ThreadQueue>();
    // Sets only the closed flag, so later Post and AddWatch calls are refused. The object lives on
    // while windows still hold it.
    ~QueueHolder() { queue->Close(); }
};

// The forking thread's queue of the parent, in a forked child: left as it is, for good.
void Abandon(std::shared_ptr<ThreadQueue> queue) { new std::shared_ptr<ThreadQueue>(std::move(queue)); }

// Sleeps while *word holds seen, until deadline on the monotonic clock (none: until woken).
void FutexWait(std::atomic<uint32_t> &word, uint32_t seen, const Clock::time_point *deadline)
{
    timespec ts{};
    if (deadline != nullptr) {
        // The deadline's time since Clock's epoch is passed to the futex as an absolute monotonic
        // time. For example, 5.25 s splits into tv_sec 5 and tv_nsec 250000000.
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline->time_since_epoch()).count();
        ts.tv_sec = static_cast<time_t>(ns / 1000000000);
        ts.tv_nsec = static_cast<long>(ns % 1000000000);
    }
    // Absolute deadline on CLOCK_MONOTONIC, the clock of std::chrono::steady_clock.
    ::syscall(SYS_futex, reinterpret_cast<uint32_t *>(&word), FUTEX_WAIT_BITSET_PRIVATE, seen,
              deadline != nullptr ? &ts : nullptr, nullptr, FUTEX_BITSET_MATCH_ANY);
}

// INT_MAX wakes every waiter on the word. Only the owner's Take sleeps on it.
void FutexWake(std::atomic<uint32_t> &word)
{
    ::syscall(SYS_futex, reinterpret_cast<uint32_t *>(&word), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}

// The futex calls use the atomic's storage as a plain 32-bit word. That needs the same size and no
// hidden lock.
static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t) && std::atomic<uint32_t>::is_always_lock_free);

} // namespace

// Rounds t up to the next multiple of kSystemTick since the epoch, and a time already on a tick
// stays. With a 10 ms tick, 23 ms becomes 30 ms and 20 ms stays 20 ms.
Clock::time_point NextSystemTick(Clock::time_point t)
{
    const auto since = t.time_since_epoch();
    const auto ticks = (since + kSystemTick - Clock::duration(1)) / kSystemTick;
    return Clock::time_point(ticks * kSystemTick);
}

// Records the fork generation when the queue is made. In a forked child the generation has moved
// on, so Stale becomes true.
ThreadQueue::ThreadQueue() : generation_(ForkGeneration()) {}

bool ThreadQueue::Stale() const { return generation_ != ForkGeneration(); }

ThreadQueue::~ThreadQueue()
{
    // A value of -1 marks a descriptor that was never opened, and only opened descriptors are
    // closed.
    for (int fd : {eventFd_, timerFd_, epollFd_, watchSet_, wakeFd_})
        if (fd >= 0)
            ::close(fd);
}

// The holder is built on the thread's first call. If a fork happened since, the parent's queue is
// handed to Abandon instead of being released, so its destructor never runs in the child, and a
// new queue takes its place.
std::shared_ptr<ThreadQueue> ThreadQueue::CurrentShared()
{
    thread_local QueueHolder holder;
    if (holder.queue->Stale()) {
        Abandon(std::move(holder.queue));
        holder.queue = std::make_shared<ThreadQueue>();
    }
    return holder.queue;
}

ThreadQueue &ThreadQueue::Current() { return *CurrentShared(); }

// Returns false, and queues nothing, when the queue is stale or closed. Otherwise it appends the
// entry, stamps its time and bumps the change counter, all under the lock, then wakes the owner
// after the lock is released.
bool ThreadQueue::Post(const MSG &msg, std::function<void()> onRetrieve, const void *hookOwner)
{
    if (Stale())
        return false;
    // Read under the lock, so WakeOwner picks the futex or the wake descriptor to match where the
    // owner actually sleeps.
    Sleep sleeping;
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

// The quit is a flag, not a queued entry. Repeated calls keep only the last exit code, and Take
// returns the quit only after every posted message that passes its filter.
void ThreadQueue::PostQuit(int exitCode)
{
    if (Stale())
        return;
    Sleep sleeping;
    {
        std::lock_guard lock(mutex_);
        quitPending_ = true;
        quitCode_ = exitCode;
        UpdateFdsLocked();
        sleeping = ownerSleeping_;
    }
    WakeOwner(sleeping);
}

void ThreadQueue::WakeOwner(Sleep sleeping)
{
    // Only the owner's Take sleeps on the word, and it reads the word under the lock before it
    // sleeps: the change made under the lock is seen either there or by the futex. A thread with
    // watches sleeps in epoll_wait instead, which the wake-up descriptor ends (written after the
    // owner said it sleeps there, so it is seen even if the owner has not reached the wait yet).
    if (sleeping == Sleep::Futex) {
        FutexWake(changes_);
    } else if (sleeping == Sleep::Watches) {
        const uint64_t one = 1;
        (void)!::write(wakeFd_, &one, sizeof one);
    }
}

// Messages, timers and watches already queued stay in place, and Take still serves them.
void ThreadQueue::Close()
{
    if (Stale())
        return;
    std::lock_guard lock(mutex_);
    closed_ = true;
}

// Looks for a result in this order: posted messages in FIFO order that match the window and range,
// then a pending quit, then the earliest timer that matches. If none is found, it polls the
// watches once more. It then returns false, or with wait set it sleeps until a change or the next
// timer tick. With remove false the item found stays queued.
bool ThreadQueue::Take(MSG &out, HWND filter, UINT min, UINT max, bool remove, bool wait)
{
    std::unique_lock lock(mutex_);
    // Keeps the watch set from being polled twice in a row with nothing in between. It is reset
    // before each sleep.
    bool harvested = false; // the watch set was just read by the wait
    for (;;) {
        // The thread's watches are looked at before it would sleep (the wait itself reads them)
        // and, while it is kept busy, at least once a millisecond.
        auto now = Clock::now();
        if (!harvested && !watches_.empty() && now - lastPoll_ >= std::chrono::milliseconds(1)) {
            PollWatchesLocked();
            lastPoll_ = now;
            harvested = true;
        }
        auto it = std::find_if(posted_.begin(), posted_.end(), [&](const Entry &e) {
            return (filter == nullptr || e.msg.hwnd == filter) && Passes(e.msg.message, min, max);
        });
        if (it != posted_.end()) {
            out = it->msg;
            // For a message queued by an edge-triggered watch, this ORs in the event bits gathered
            // since it was queued. On removal it also lets the watch queue its next message.
            TakenLocked(out, remove);
            if (remove) {
                // Moved out before the erase, because the entry's storage is freed.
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
        // A quit is delivered only to an unfiltered Take, never to one limited to a window.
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
        auto next = timers_.end();
        // timers_ is ordered by due time, so the first entry that matches the window filter is the
        // earliest candidate, whether or not it is due yet.
        if (Passes(WM_TIMER, min, max))
            for (auto t = timers_.begin(); t != timers_.end(); ++t)
                if (filter == nullptr || t->second.hwnd == filter) {
                    next = t;
                    break;
                }
        const bool haveNext = next != timers_.end();
        if (haveNext && next->first <= now) {
            out = MSG{};
            out.hwnd = next->second.hwnd;
            out.message = WM_TIMER;
            out.wParam = next->second.id;
            out.time = TickCount();
            if (remove) {
                // Keep the cadence; ticks missed while busy are not made up.
                auto due = next->first + next->second.interval;
                if (due <= now)
                    due = now + next->second.interval;
                // Extracting and reinserting the node changes its key without a new allocation.
                // The index must be given the new iterator, because the old one no longer refers
                // into the map.
                auto node = timers_.extract(next);
                node.key() = due;
                const TimerKey key{node.mapped().hwnd, node.mapped().id};
                timerIndex_[key] = timers_.insert(std::move(node));
                UpdateFdsLocked();
            }
            return true;
        }
        // Polls the watches one last time before sleeping, then loops so that any messages it
        // posted are looked at.
        if (!harvested && !watches_.empty()) {
            PollWatchesLocked(); // nothing else is waiting: anything ready before sleeping?
            lastPoll_ = now;
            harvested = true;
            continue;
        }
        harvested = false;
        if (!wait)
            return false;
        // The sleep ends at the system tick after the earliest matching timer, not at its exact
        // time. With no matching timer there is no deadline.
        const Clock::time_point wake = haveNext ? NextSystemTick(next->first) : Clock::time_point{};
        if (watches_.empty()) {
            // The value is read under the lock. Any change made after the unlock leaves the word
            // different, so the futex wait returns at once instead of sleeping.
            const uint32_t seen = changes_.load(std::memory_order_relaxed);
            ownerSleeping_ = Sleep::Futex;
            lock.unlock();
            FutexWait(changes_, seen, haveNext ? &wake : nullptr);
            lock.lock();
            // Timeouts and spurious wakeups just rerun every check in the loop.
            ownerSleeping_ = Sleep::None;
            continue;
        }
        // The thread's own descriptors wake it directly: the thread that handles a byte is the
        // one the kernel wakes.
        const int set = watchSet_;
        timespec ts{};
        if (haveNext) {
            // A tick that has already passed is clamped to zero, so the wait only polls.
            const auto ns =
                std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::nanoseconds>(wake - now).count());
            ts.tv_sec = static_cast<time_t>(ns / 1000000000);
            ts.tv_nsec = static_cast<long>(ns % 1000000000);
        }
        ownerSleeping_ = Sleep::Watches;
        lock.unlock();
        epoll_event events[64];
        // Unlike the futex wait, epoll_pwait2 takes a relative timeout.
        const int n = ::epoll_pwait2(set, events, 64, haveNext ? &ts : nullptr, nullptr);
        lock.lock();
        ownerSleeping_ = Sleep::None;
        if (n > 0) {
            HarvestLocked(events, n);
            lastPoll_ = Clock::now();
            // A full batch of 64 may have left events unread, so harvested stays false and the
            // next pass polls again.
            harvested = n < 64;
        }
    }
}

// Intervals below 10 ms are raised to 10 ms. Setting an existing (hwnd, id) pair replaces that
// timer and counts its first tick from now.
void ThreadQueue::SetTimer(HWND hwnd, UINT_PTR id, UINT intervalMs)
{
    if (Stale())
        return;
    const auto interval = std::chrono::milliseconds(std::max<UINT>(intervalMs, 10));
    Sleep sleeping;
    {
        std::lock_guard lock(mutex_);
        const TimerKey key{hwnd, id};
        const auto due = Clock::now() + interval;
        auto at = timerIndex_.find(key);
        if (at != timerIndex_.end())
            timers_.erase(at->second);
        timerIndex_[key] = timers_.emplace(due, Timer{hwnd, id, interval});
        UpdateFdsLocked();
        sleeping = ownerSleeping_;
    }
    // A timer set from another thread may fall due before the owner's current deadline.
    WakeOwner(sleeping);
}

// Returns false when there is no such timer. No wake is sent: an owner asleep until that timer's
// tick wakes, finds nothing, and sleeps again.
bool ThreadQueue::KillTimer(HWND hwnd, UINT_PTR id)
{
    if (Stale())
        return false;
    std::lock_guard lock(mutex_);
    auto at = timerIndex_.find(TimerKey{hwnd, id});
    if (at == timerIndex_.end())
        return false;
    timers_.erase(at->second);
    timerIndex_.erase(at);
    UpdateFdsLocked();
    return true;
}

void ThreadQueue::RemoveWindow(HWND hwnd, std::vector<MSG> &dropped)
{
    if (Stale())
        return;
    std::lock_guard lock(mutex_);
    // timerIndex_ is ordered by (hwnd, id), so lower_bound at id 0 finds the window's first timer,
    // and its timers follow one another in the index.
    for (auto at = timerIndex_.lower_bound(TimerKey{hwnd, 0}); at != timerIndex_.end() && at->first.first == hwnd;) {
        timers_.erase(at->second);
        at = timerIndex_.erase(at);
    }
    for (auto &[id, w] : watches_)
        if (w.hwnd == hwnd)
            w.windowGone = true; // its messages would go nowhere: none are queued any more
    for (auto it = posted_.begin(); it != posted_.end();) {
        if (it->msg.hwnd == hwnd) {
            // Passed through TakenLocked so that edge-watch bookkeeping is released for each
            // dropped message, as it is for a message that is taken.
            TakenLocked(it->msg, true);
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
    if (Stale())
        return;
    // Declared before the lock guard, so the guard is destroyed first and the callbacks are
    // destroyed only after the lock is released. The messages themselves stay queued without their
    // callbacks.
    std::vector<std::function<void()>> forgotten; // destroyed outside the lock
    std::lock_guard lock(mutex_);
    for (auto &e : posted_)
        if (e.hookOwner == owner && e.onRetrieve) {
            forgotten.push_back(std::move(e.onRetrieve));
            e.onRetrieve = nullptr;
        }
}

// Decides whether the eventfd should be readable. Timers are reported separately, through the
// timer descriptor.
bool ThreadQueue::HasReadyLocked() const { return !posted_.empty() || quitPending_; }

// Every change bumps the futex word. Until Fd has built the descriptors, nothing more is done.
void ThreadQueue::UpdateFdsLocked()
{
    // Written only under the lock: a plain store does, without a locked read-modify-write.
    changes_.store(changes_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    if (epollFd_ < 0)
        return;
    const bool ready = HasReadyLocked();
    // Writes happen only on a change of state, so the eventfd counter stays at 1 and a single read
    // empties it.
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
    const bool any = !timers_.empty();
    const Clock::time_point earliest = any ? timers_.begin()->first : Clock::time_point{};
    // Re-arms only when the earliest deadline changed, or when timers appeared or all went away.
    if (any == armed_ && (!any || earliest == armedDeadline_))
        return;
    itimerspec spec{};
    if (any) {
        const auto ns =
            std::chrono::duration_cast<std::chrono::nanoseconds>(NextSystemTick(earliest).time_since_epoch()).count();
        spec.it_value.tv_sec = ns / 1000000000;
        spec.it_value.tv_nsec = ns % 1000000000;
        // An it_value of zero would disarm the timer descriptor, so a deadline at time zero
        // becomes 1 ns.
        if (spec.it_value.tv_sec == 0 && spec.it_value.tv_nsec == 0)
            spec.it_value.tv_nsec = 1;
    }
    ::timerfd_settime(timerFd_, any ? TFD_TIMER_ABSTIME : 0, &spec, nullptr);
    armed_ = any;
    armedDeadline_ = earliest;
}

// The descriptors are built on the first call and the same epoll descriptor is returned
// afterwards. If any creation fails, all three are closed and -1 is returned, and the next call
// tries again.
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
    // A watch set made before this call is nested now, so the host also wakes for watches.
    if (watchSet_ >= 0) {
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.fd = watchSet_;
        ::epoll_ctl(epollFd_, EPOLL_CTL_ADD, watchSet_, &ev);
    }
    // Resetting the cached state makes UpdateFdsLocked signal the new eventfd and arm the new
    // timer from scratch.
    eventFdSignalled_ = false;
    armed_ = false;
    UpdateFdsLocked();
    return epollFd_;
}

bool ThreadQueue::WatchSetLocked()
{
    if (watchSet_ >= 0)
        return true;
    const int set = ::epoll_create1(EPOLL_CLOEXEC);
    const int wake = set >= 0 ? ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK) : -1;
    epoll_event ev{};
    ev.events = EPOLLIN;
    // The wake descriptor is registered with data 0, and HarvestLocked treats an event with id 0
    // as that descriptor.
    ev.data.u64 = 0;
    if (wake < 0 || ::epoll_ctl(set, EPOLL_CTL_ADD, wake, &ev) != 0) {
        // errno is saved across the closes, so the caller reports the error of the call that
        // failed.
        const int error = errno;
        for (int fd : {set, wake})
            if (fd >= 0)
                ::close(fd);
        errno = error;
        return false;
    }
    if (epollFd_ >= 0) {
        // A host that waits on MsgQueueFd wakes for the watches as well.
        epoll_event nested{};
        nested.events = EPOLLIN;
        nested.data.fd = set;
        if (::epoll_ctl(epollFd_, EPOLL_CTL_ADD, set, &nested) != 0) {
            const int error = errno;
            ::close(set);
            ::close(wake);
            errno = error;
            return false;
        }
    }
    watchSet_ = set;
    wakeFd_ = wake;
    return true;
}

void ThreadQueue::AddWatch(WPARAM id, int fd, HWND hwnd, UINT message, uint32_t events, bool edge)
{
    Sleep sleeping;
    {
        if (Stale())
            throw EOutOfResources("Unable to watch descriptor " + std::to_string(fd) +
                                  ": the window's thread has ended");
        std::lock_guard lock(mutex_);
        if (closed_)
            throw EOutOfResources("Unable to watch descriptor " + std::to_string(fd) + ": the window's thread has ended");
        if (!WatchSetLocked()) {
            const int error = errno;
            throw EOutOfResources(std::string("Unable to watch descriptors: ") + std::strerror(error), error);
        }
        // Watches that are not edge-triggered are one-shot: after one event they stay silent until
        // RearmWatch. Edge-triggered watches use EPOLLET, and HarvestLocked queues at most one
        // message for each of them at a time.
        Watch w{fd, hwnd, message, events | (edge ? uint32_t(EPOLLET) : uint32_t(EPOLLONESHOT)), edge};
        epoll_event ev{};
        ev.events = w.events;
        ev.data.u64 = id;
        if (::epoll_ctl(watchSet_, EPOLL_CTL_ADD, fd, &ev) != 0) {
            const int error = errno;
            throw EOutOfResources("Unable to watch descriptor " + std::to_string(fd) + ": " + std::strerror(error),
                                  error);
        }
        watches_.emplace(id, w);
        // An owner asleep on the futex word goes over to waiting on its watches.
        changes_.store(changes_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
        sleeping = ownerSleeping_;
    }
    WakeOwner(sleeping);
}

// Re-enables the watch with its original event mask. Returns false for an unknown id or when
// epoll_ctl fails.
bool ThreadQueue::RearmWatch(WPARAM id)
{
    if (Stale())
        return false;
    std::lock_guard lock(mutex_);
    auto it = watches_.find(id);
    if (it == watches_.end())
        return false;
    epoll_event ev{};
    ev.events = it->second.events;
    ev.data.u64 = id;
    return ::epoll_ctl(watchSet_, EPOLL_CTL_MOD, it->second.fd, &ev) == 0;
}

void ThreadQueue::RemoveWatch(WPARAM id)
{
    if (Stale())
        return;
    std::lock_guard lock(mutex_);
    auto it = watches_.find(id);
    if (it == watches_.end())
        return;
    // Keeps queuedEdges_ equal to the number of edge watches that have a message waiting.
    if (it->second.queued)
        --queuedEdges_;
    // Fails harmlessly when the descriptor was closed already; the id is gone either way, so an
    // event read before this is dropped by HarvestLocked.
    ::epoll_ctl(watchSet_, EPOLL_CTL_DEL, it->second.fd, nullptr);
    watches_.erase(it);
}

// Turns ready events into posted messages with the watch id as wParam and the event bits as
// lParam. If an edge watch still has a message queued, the bits go into pendingBits instead; for
// example, EPOLLIN queued and then EPOLLHUP gives the taken message EPOLLIN|EPOLLHUP.
void ThreadQueue::HarvestLocked(const epoll_event *events, int n)
{
    bool queued = false;
    for (int i = 0; i < n; ++i) {
        const auto id = static_cast<WPARAM>(events[i].data.u64);
        if (id == 0) {
            uint64_t value;
            (void)!::read(wakeFd_, &value, sizeof value);
            continue;
        }
        auto it = watches_.find(id);
        if (it == watches_.end() || it->second.windowGone)
            continue; // stopped after the wait returned, or its window is gone
        Watch &w = it->second;
        if (w.edge && w.queued) {
            w.pendingBits |= events[i].events;
            continue;
        }
        MSG m{};
        m.hwnd = w.hwnd;
        m.message = w.message;
        m.wParam = id;
        m.lParam = static_cast<LPARAM>(events[i].events);
        m.time = TickCount();
        posted_.push_back(Entry{m, {}, nullptr});
        if (w.edge) {
            w.queued = true;
            ++queuedEdges_;
        }
        queued = true;
    }
    if (queued)
        UpdateFdsLocked();
}

// Non-blocking waits are repeated while they keep returning full batches of 64.
void ThreadQueue::PollWatchesLocked()
{
    epoll_event events[64];
    int n;
    do {
        n = ::epoll_wait(watchSet_, events, 64, 0);
        if (n > 0)
            HarvestLocked(events, n);
    } while (n == 64);
}

// With no edge message queued, it returns at once. Checking the window and the message as well as
// the id keeps an ordinary posted message whose wParam equals a watch id from being taken for the
// watch's message.
void ThreadQueue::TakenLocked(MSG &msg, bool remove)
{
    if (queuedEdges_ == 0)
        return;
    auto it = watches_.find(msg.wParam);
    if (it == watches_.end() || !it->second.queued || it->second.hwnd != msg.hwnd ||
        it->second.message != msg.message)
        return;
    msg.lParam |= static_cast<LPARAM>(it->second.pendingBits);
    if (remove) {
        it->second.queued = false;
        it->second.pendingBits = 0;
        --queuedEdges_;
    }
}

} // namespace tb::detail

using tb::detail::ThreadQueue;

extern "C" {

BOOL PostMessageW(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam)
{
    // Posts with no retrieval action and no hook owner.
    return tb::PostMessageRetrieved(hwnd, msg, wParam, lParam, {}, nullptr) ? TRUE : FALSE;
}

BOOL PostMessageA(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) { return PostMessageW(hwnd, msg, wParam, lParam); }

// Returns -1 for a null MSG or a window that is not the calling thread's own. Otherwise it works
// on the calling thread's queue.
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
    // The quit message is removed and copied into msg, but FALSE is returned so a GetMessage loop
    // ends.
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
    // An error result of -1 is reported as FALSE, like finding no message.
    return r == TRUE ? TRUE : FALSE;
}

BOOL PeekMessageA(MSG *msg, HWND hwnd, UINT msgFilterMin, UINT msgFilterMax, UINT removeMsg)
{
    return PeekMessageW(msg, hwnd, msgFilterMin, msgFilterMax, removeMsg);
}

// Does nothing and reports FALSE.
BOOL TranslateMessage(const MSG *) { return FALSE; }

void PostQuitMessage(int exitCode) { ThreadQueue::Current().PostQuit(exitCode); }

DWORD GetTickCount(void) { return tb::detail::TickCount(); }

// Builds the thread's epoll descriptor on first use and gives -1 if that fails.
int MsgQueueFd(void) { return ThreadQueue::Current().Fd(); }

// A null text or caption is shown as empty, and the result is always 1.
int MessageBoxA(HWND, const char *text, const char *caption, UINT)
{
    tb::ShowMessageBox(caption ? caption : "", text ? text : "");
    return 1;
}

} // extern "C"
