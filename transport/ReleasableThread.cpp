#include "transport/ReleasableThread.h"
#include "platform/Exceptions.h"
#include "platform/LibrarySync.h"
#include "platform/System.h"

#include <system_error>

TReleasableThread::TReleasableThread()
    : hCloseEvent(std::make_shared<tb::TEvent>(true, false)), syncQueue_(ThreadSyncQueueShared())
{
}

TReleasableThread::~TReleasableThread()
{
    // The field is emptied before the event goes.
    auto event = std::move(hCloseEvent);
    event.reset();
    std::lock_guard lock(lock_);
    if (thread_.joinable()) {
        // The last reference may be the thread's own, dropped as Execute ended.
        if (thread_.get_id() == std::this_thread::get_id())
            thread_.detach();
        else
            thread_.join();
    }
}

void TReleasableThread::Start()
{
    auto self = shared_from_this();
    // Holding the lock keeps the new thread from ending (and freeing itself) before thread_ is set.
    std::lock_guard lock(lock_);
    if (thread_.joinable())
        return;
    try {
        thread_ = std::thread([self]() mutable {
            {
                std::lock_guard started(self->lock_);
            }
            self->Run();
            self.reset();
        });
    } catch (const std::system_error &e) {
        throw tb::EOutOfResources(std::string("Thread creation error: ") + e.what(), e.code().value());
    }
}

void TReleasableThread::Run()
{
    {
        std::lock_guard lock(lock_);
        tid_ = tb::CurrentThreadId();
    }
    ApplyPriority();
    try {
        Execute();
    } catch (...) {
        std::lock_guard lock(lock_);
        fatal_ = std::current_exception();
    }
    {
        // The id may be reused once this thread is gone.
        std::lock_guard lock(lock_);
        tid_ = 0;
    }
    finished_.SetEvent();
}

void TReleasableThread::ReleaseThread()
{
    if (auto event = hCloseEvent)
        event->SetEvent();
    Terminate();
}

bool TReleasableThread::WaitFor(int timeoutMs)
{
    if (!finished_.WaitFor(timeoutMs))
        return false;
    // The event is a descriptor, which orders nothing for the memory model; the lock that Run
    // released before signalling it makes everything Execute did visible to the waiter.
    std::lock_guard lock(lock_);
    return true;
}

void TReleasableThread::SetPriority(TThreadPriority value)
{
    priority_.store(value);
    ApplyPriority();
}

void TReleasableThread::ApplyPriority()
{
    std::lock_guard lock(lock_);
    if (tid_ != 0)
        (void)tb::SetThreadPriorityOf(tid_, static_cast<tb::TSystemPriority>(priority_.load()));
}

int TReleasableThread::ThreadId() const
{
    std::lock_guard lock(lock_);
    return tid_;
}

std::exception_ptr TReleasableThread::FatalException() const
{
    std::lock_guard lock(lock_);
    return fatal_;
}

bool TReleasableThread::Synchronize(const std::function<void()> &fn)
{
    return syncQueue_ && syncQueue_->Synchronize(fn, hCloseEvent.get());
}

bool TReleasableThread::QueueCall(const std::shared_ptr<tb::TSyncQueue::Call> &call)
{
    return syncQueue_ && syncQueue_->QueueCall(call);
}
