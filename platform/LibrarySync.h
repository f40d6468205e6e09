// The library's hand-over of work from background threads: a background thread queues calls on
// the hand-over queue of the thread it serves, and a hidden window of that thread drains the queue
// when the thread dispatches its messages (one posted message per hand-over). The thread that
// loaded the library has the library's queue; every other thread that asks gets a queue and a
// window of its own, which close when the thread ends. Compiled into each badge library (not into
// the shared platform library), so that each library has its own queues.
#pragma once
#include "platform/Component.h"
#include "platform/SyncQueue.h"
#include "tbplatform.h"

#include <memory>

// Posted to the library's window on every wake-up.
constexpr UINT WM_SYNC_WAKE = 0x9000;

// The hand-over window: takes the queue's wake hook while it exists and drains the queue on each
// WM_SYNC_WAKE. An error raised by a queued call is shown in a "TolvaDll" message box.
class TDllSynchThreads : public tb::TComponent {
public:
    explicit TDllSynchThreads(tb::TComponent *owner);
    ~TDllSynchThreads() override;

    // The wake hook: posts WM_SYNC_WAKE to the window.
    void Wake();

private:
    HWND handle_ = nullptr;
};

// The library's hand-over queue; its main thread is the thread that loaded the library.
tb::TSyncQueue &LibrarySyncQueue();
// The same queue as a reference to hold: a background thread takes one when it is created (on
// the main thread) and hands over through it, also if the library unloads before it ends.
std::shared_ptr<tb::TSyncQueue> LibrarySyncQueueShared();

// The hand-over queue of the calling thread: the library's queue on the thread that loaded the
// library, otherwise the thread's own, made with its window on first use. When the thread ends its
// queue is closed (tb::TSyncQueue::Close): calls still queued run then, on the ending thread, and
// hand-overs still waiting, or made later, are withdrawn. Null once the calling thread is ending.
std::shared_ptr<tb::TSyncQueue> ThreadSyncQueueShared();
