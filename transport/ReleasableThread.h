// A thread with a close event that another thread signals to wake it out of a blocking wait and
// end it.
//
// Ownership is shared: thread objects live in std::shared_ptr (create them with New), and a
// running thread holds one reference to its own object until Execute returns. Whoever forgets a
// running thread therefore leaves it to free itself when it ends.
#pragma once
#include "platform/Event.h"
#include "platform/SyncQueue.h"

#include <atomic>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

enum TThreadPriority { tpIdle, tpLowest, tpLower, tpNormal, tpHigher, tpHighest, tpTimeCritical };

class TReleasableThread : public std::enable_shared_from_this<TReleasableThread> {
public:
    // Creates a thread object of class T with args; started at once unless CreateSuspended.
    template <class T, class... Args>
    static std::shared_ptr<T> New(bool CreateSuspended, Args &&...args)
    {
        auto thread = std::make_shared<T>(std::forward<Args>(args)...);
        if (!CreateSuspended)
            thread->Start();
        return thread;
    }

    // The close event is created first (manual reset, not signalled); the thread is not running
    // until Start.
    TReleasableThread();
    virtual ~TReleasableThread();
    TReleasableThread(const TReleasableThread &) = delete;
    TReleasableThread &operator=(const TReleasableThread &) = delete;

    // Runs Execute on a new thread. Raises tb::EOutOfResources when no thread can be made.
    void Start();
    // Signals the close event, then sets Terminated: a thread that waits on the close event
    // beside other objects wakes at once.
    void ReleaseThread();
    void Terminate() { terminated_.store(true); }
    bool Terminated() const { return terminated_.load(); }
    // Waits up to timeoutMs (-1: no limit) for Execute to end; true when it has ended, and then
    // everything Execute did is visible to the caller.
    bool WaitFor(int timeoutMs);
    bool Finished() const { return finished_.IsSignalled(); }
    // The kernel's id of the running thread; 0 before it starts and after it ends.
    int ThreadId() const;

    TThreadPriority Priority() const { return priority_.load(); }
    // Applied to the running thread as a nice value; a raise the process may not make is ignored.
    void SetPriority(TThreadPriority value);

    // What escaped Execute, if anything.
    std::exception_ptr FatalException() const;

    // Manual reset, signalled by ReleaseThread; pollable through its Fd().
    std::shared_ptr<tb::TEvent> hCloseEvent;

protected:
    virtual void Execute() = 0;
    // Runs fn on the thread that created this thread object, inside that thread's message
    // dispatch, and waits for it: the owner of a port or device gets its events on its own thread.
    // Withdrawn (false) when the close event is signalled before fn has started, so that a closing
    // owner never waits for a thread that is busy closing it, and when the creating thread has
    // ended.
    bool Synchronize(const std::function<void()> &fn);
    // Queues call to run on the creating thread the same way, without waiting for it; false when
    // the creating thread has ended. See tb::TSyncQueue::QueueCall.
    bool QueueCall(const std::shared_ptr<tb::TSyncQueue::Call> &call);

private:
    void Run();
    void ApplyPriority();

    std::atomic<bool> terminated_{false};
    std::atomic<TThreadPriority> priority_{tpNormal};
    tb::TEvent finished_{true};
    mutable std::mutex lock_; // guards thread_, tid_ and fatal_
    int tid_ = 0;             // kernel id of the running thread, 0 when not running
    std::thread thread_;
    std::exception_ptr fatal_;
    // The creating thread's hand-over queue, held for as long as this thread may hand over.
    std::shared_ptr<tb::TSyncQueue> syncQueue_;
};
