/*
 * Hands calls from other threads to the queue's main thread, the one that built it. Queue posts a
 * call without waiting, Synchronize waits for it, and CheckSynchronize runs the calls in order on
 * the main thread. Each Enqueue wakes a timed CheckSynchronize and calls the wake hook, so a
 * window knows to drain. Close refuses later calls, withdraws waiting ones and runs queued ones on
 * the closing thread.
 */
#include "platform/SyncQueue.h"
#include "platform/Application.h"
#include "platform/Event.h"
#include "platform/Exceptions.h"
#include "platform/System.h"

#include <cstdio>

namespace tb {

struct TSyncQueue::Call {
    enum class State { Pending, Running, Done, Withdrawn };
    std::function<void()> fn;
    // A call moves from Pending to Running to Done under mutex_, or to Withdrawn when the queue is
    // closed; Synchronize reads the state to decide its answer.
    State state = State::Pending;
    TEvent *done = nullptr; // the waiting thread's completion event; null for queued calls
};

TSyncQueue::TSyncQueue() : mainThread_(std::this_thread::get_id()) {}

TSyncQueue::~TSyncQueue() = default;

void TSyncQueue::SetWakeHook(std::function<void()> hook)
{
    std::lock_guard lock(hookMutex_);
    hook_ = std::move(hook);
}

void TSyncQueue::ClearWakeHook()
{
    std::lock_guard lock(hookMutex_);
    hook_ = nullptr;
}

bool TSyncQueue::Enqueue(const std::shared_ptr<Call> &call)
{
    {
        std::lock_guard lock(mutex_);
        if (closed_) {
            call->state = Call::State::Withdrawn;
            return false;
        }
        calls_.push_back(call);
    }
    queued_.notify_all();
    // The hook runs under hookMutex_, so once ClearWakeHook returns, no hook call is still
    // running.
    std::lock_guard lock(hookMutex_);
    if (hook_)
        hook_();
    return true;
}

bool TSyncQueue::Queue(std::function<void()> fn)
{
    auto call = std::make_shared<Call>();
    call->fn = std::move(fn);
    return Enqueue(call);
}

std::shared_ptr<TSyncQueue::Call> TSyncQueue::MakeCall(std::function<void()> fn)
{
    auto call = std::make_shared<Call>();
    call->fn = std::move(fn);
    return call;
}

bool TSyncQueue::QueueCall(const std::shared_ptr<Call> &call) { return Enqueue(call); }

void TSyncQueue::Close()
{
    std::deque<std::shared_ptr<Call>> left;
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
        left.swap(calls_);
        for (const auto &call : left) {
            if (call->done != nullptr) {
                call->state = Call::State::Withdrawn;
                call->done->SetEvent();
            }
        }
    }
    // Queued calls run outside the lock, so they may queue again, which is now refused; an error
    // from one call does not stop the rest.
    for (const auto &call : left) {
        if (call->done != nullptr)
            continue;
        try {
            call->fn();
        } catch (...) {
            HandleApplicationException(nullptr, std::current_exception());
        }
    }
}

bool TSyncQueue::Closed() const
{
    std::lock_guard lock(mutex_);
    return closed_;
}

bool TSyncQueue::Synchronize(std::function<void()> fn, TEvent *cancel)
{
    // On the main thread the call runs at once, and its exceptions reach the caller.
    if (std::this_thread::get_id() == mainThread_) {
        fn();
        return true;
    }
    // One completion event per thread, reused: a thread waits for one call at a time.
    thread_local TEvent done(false);
    auto call = std::make_shared<Call>();
    call->fn = std::move(fn);
    call->done = &done;
    if (!Enqueue(call))
        return false;

    if (cancel != nullptr) {
        if (TEvent::WaitForEither(done, *cancel) == 1) {
            {
                std::lock_guard lock(mutex_);
                // CheckSynchronize marks a call Running under the same mutex, so a call still
                // Pending can be removed before it starts; otherwise the wait continues until the
                // call ends.
                if (call->state == Call::State::Pending) {
                    std::erase(calls_, call);
                    return false;
                }
            }
            done.WaitFor(-1); // running, done or withdrawn: its end is signalled
        }
    } else {
        done.WaitFor(-1);
    }
    std::lock_guard lock(mutex_);
    // True only when the call ran, even if it raised; its error surfaces in CheckSynchronize on
    // the main thread.
    return call->state == Call::State::Done;
}

bool TSyncQueue::CheckSynchronize(int timeoutMs)
{
    if (std::this_thread::get_id() != mainThread_) {
        char text[128];
        std::snprintf(text, sizeof text, "CheckSynchronize called from thread $%x, which is NOT the main thread",
                      static_cast<unsigned>(CurrentThreadId()));
        throw Exception(text);
    }
    std::unique_lock lock(mutex_);
    if (calls_.empty() && timeoutMs > 0)
        queued_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] { return !calls_.empty(); });
    // Calls queued while this drain runs wait for the wake-up that their own enqueue caused.
    size_t count = calls_.size();
    const bool ran = count > 0;
    // Only the calls present on entry are run. For example, with 3 queued and the second raising,
    // the second is still marked Done and its waiter released, then the error is rethrown, and the
    // third waits for the next drain.
    while (count-- > 0 && !calls_.empty()) {
        auto call = calls_.front();
        calls_.pop_front();
        call->state = Call::State::Running;
        lock.unlock();
        std::exception_ptr error;
        try {
            call->fn();
        } catch (...) {
            error = std::current_exception();
        }
        lock.lock();
        call->state = Call::State::Done;
        if (call->done != nullptr)
            call->done->SetEvent();
        if (error)
            std::rethrow_exception(error);
    }
    return ran;
}

size_t TSyncQueue::Pending() const
{
    std::lock_guard lock(mutex_);
    return calls_.size();
}

} // namespace tb
