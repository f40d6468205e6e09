// The library's main-thread hand-over: background threads queue calls on the library's queue; a
// hidden window of the thread that loaded the library drains it when that thread dispatches.
// Compiled into each badge library (not into the shared platform library), so that each library
// has its own queue and its own main thread.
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
