// The library's main-thread hand-over: background threads queue calls on the library's queue;
// a hidden window of the thread that loaded the library drains it when that thread dispatches.
#pragma once
#include "framework/WComp.h"
#include "platform/SyncQueue.h"
#include <memory>

// Posted to the library's window on every wake-up.
constexpr UINT WM_SYNC_WAKE = 0x9000;

class TDllSynchThreads : public TCustomWindowedComponent {
public:
    explicit TDllSynchThreads(tb::TComponent *owner);
    ~TDllSynchThreads() override;

    // The wake hook: posts WM_SYNC_WAKE to the window (created first if needed).
    void Wake();

protected:
    void MessageHandler(TMessage &msg, bool &handled) override;
};

// The library's hand-over queue; its main thread is the thread that loaded the library.
tb::TSyncQueue &LibrarySyncQueue();
// The same queue as a reference to hold: a background thread takes one when it is created (on
// the main thread) and hands over through it, also if the library unloads before it ends.
std::shared_ptr<tb::TSyncQueue> LibrarySyncQueueShared();
