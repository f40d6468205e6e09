// Hand-over of work from background threads to a main thread. A background thread queues a call
// and fires the wake hook; the main thread runs the queued calls in CheckSynchronize. Each badge
// library owns one queue whose main thread is the thread that loaded it, and one for every other
// thread that opens ports (platform/LibrarySync.h).
#pragma once
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace tb {

class TEvent;

class TSyncQueue {
public:
    // The constructing thread becomes the main thread.
    TSyncQueue();
    ~TSyncQueue();

    std::thread::id MainThreadId() const { return mainThread_; }

    // The wake hook, called on the handing thread after each enqueue. Setting and clearing are
    // serialised with the calls: once ClearWakeHook returns, the old hook is never called again.
    void SetWakeHook(std::function<void()> hook);
    void ClearWakeHook();

    // Runs fn on the main thread and waits until it has run. On the main thread fn runs at once.
    // When cancel is given and becomes signalled before fn has started, the call is withdrawn
    // and Synchronize returns false; once fn has started, Synchronize waits for its end. A closed
    // queue withdraws the call too (false at once, or when it closes while the call waits).
    // An exception raised by fn is reported by CheckSynchronize, not passed back.
    bool Synchronize(std::function<void()> fn, TEvent *cancel = nullptr);
    // Queues fn without waiting; false (and fn dropped) when the queue is closed.
    bool Queue(std::function<void()> fn);

    // A call made once and queued again and again without allocating: a background thread that
    // hands over the same work many times keeps one (see QueueCall).
    struct Call;
    static std::shared_ptr<Call> MakeCall(std::function<void()> fn);
    // Queues call without waiting, like Queue. The caller queues it again only once it has
    // started to run (it is in the queue at most once); false when the queue is closed.
    bool QueueCall(const std::shared_ptr<Call> &call);

    // Ends the queue, on the main thread when that thread is about to end: later calls are
    // refused, waiting Synchronize calls are withdrawn (they return false), and the calls queued
    // with Queue run now, in order; an exception of one goes to the application exception hook.
    void Close();
    bool Closed() const;

    // Runs every queued call on the main thread, waiting up to timeoutMs for the first one when
    // none is queued. True when a call ran. Raises tb::Exception on any other thread
    // ("CheckSynchronize called from thread $%x, which is NOT the main thread"). An exception
    // raised by a call releases its waiter and propagates after the calls queued before it ran;
    // the calls queued after it stay for the next drain.
    bool CheckSynchronize(int timeoutMs = 0);

    // Calls waiting to run.
    size_t Pending() const;

private:
    bool Enqueue(const std::shared_ptr<Call> &call);

    std::thread::id mainThread_;
    mutable std::mutex mutex_;
    std::condition_variable queued_;
    std::deque<std::shared_ptr<Call>> calls_;
    bool closed_ = false;
    std::mutex hookMutex_;
    std::function<void()> hook_;
};

} // namespace tb
