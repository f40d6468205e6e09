#include "platform/LibrarySync.h"
#include "platform/Application.h"
#include "platform/Windows.h"

#include <exception>

namespace {
// Created by the library's load hook on the loading thread, which becomes its main thread, and
// let go by the unload hook. Background threads hold a reference of their own, so a thread that
// is still winding down at unload never meets a freed queue; the last holder frees it. Held
// through a plain pointer: static destructors run before the unload hook.
std::shared_ptr<tb::TSyncQueue> *g_syncQueue = nullptr;
} // namespace

std::shared_ptr<tb::TSyncQueue> LibrarySyncQueueShared()
{
    if (g_syncQueue == nullptr)
        g_syncQueue = new std::shared_ptr<tb::TSyncQueue>(std::make_shared<tb::TSyncQueue>());
    return *g_syncQueue;
}

tb::TSyncQueue &LibrarySyncQueue() { return *LibrarySyncQueueShared(); }

namespace {

// Drains queue on every WM_SYNC_WAKE; an error raised by a queued call is shown in a "TolvaDll"
// message box and the next wake-up drains again.
HWND AllocateDrainWindow(std::weak_ptr<tb::TSyncQueue> queue)
{
    return tb::AllocateWindow([queue](HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) -> LRESULT {
        if (msg != WM_SYNC_WAKE)
            return DefWindowProcW(hwnd, msg, wParam, lParam);
        if (auto q = queue.lock()) {
            try {
                q->CheckSynchronize(0);
            } catch (const std::exception &e) {
                tb::ShowMessageBox("TolvaDll", e.what());
            }
        }
        return 0;
    });
}

// The hand-over of a thread other than the library's main thread, from its first use to the
// thread's end. The window only ever posts to itself through a checked handle, so a wake-up
// from a thread still running after the window is gone is dropped harmlessly.
class ThreadHandOver {
public:
    ThreadHandOver() : queue_(std::make_shared<tb::TSyncQueue>()), window_(AllocateDrainWindow(queue_))
    {
        queue_->SetWakeHook([window = window_] { PostMessageW(window, WM_SYNC_WAKE, 0, 0); });
    }
    ~ThreadHandOver()
    {
        ending_ = true;
        queue_->Close();
        queue_->ClearWakeHook();
        tb::DeallocateWindow(window_);
    }
    const std::shared_ptr<tb::TSyncQueue> &Queue() const { return queue_; }
    static inline thread_local bool ending_ = false;

private:
    std::shared_ptr<tb::TSyncQueue> queue_;
    HWND window_;
};

} // namespace

std::shared_ptr<tb::TSyncQueue> ThreadSyncQueueShared()
{
    auto library = LibrarySyncQueueShared();
    if (library->MainThreadId() == std::this_thread::get_id())
        return library;
    if (ThreadHandOver::ending_)
        return nullptr;
    thread_local ThreadHandOver handOver;
    return handOver.Queue();
}

TDllSynchThreads::TDllSynchThreads(tb::TComponent *owner) : tb::TComponent(owner)
{
    handle_ = AllocateDrainWindow(LibrarySyncQueueShared());
    LibrarySyncQueue().SetWakeHook([this] { Wake(); });
    Wake();
}

TDllSynchThreads::~TDllSynchThreads()
{
    LibrarySyncQueue().ClearWakeHook();
    tb::DeallocateWindow(handle_);
}

void TDllSynchThreads::Wake() { PostMessageW(handle_, WM_SYNC_WAKE, 0, 0); }

namespace {

// The library's single instance, from load to unload.
TDllSynchThreads *g_dllSynchThreads = nullptr;

#if !defined(_WIN32) // <windows.h> has them, with these values
enum { DLL_PROCESS_DETACH = 0, DLL_PROCESS_ATTACH = 1 };
#endif

void DllEntry(int reason)
{
    if (reason == DLL_PROCESS_ATTACH) {
        LibrarySyncQueue();
        g_dllSynchThreads = new TDllSynchThreads(nullptr);
    } else if (reason == DLL_PROCESS_DETACH) {
        TDllSynchThreads *instance = g_dllSynchThreads;
        g_dllSynchThreads = nullptr;
        delete instance;
        delete g_syncQueue;
        g_syncQueue = nullptr;
    }
}

// Load and unload hooks of the shared object (in a program linked with the core statically:
// start-up and exit). The window is created here, on the loading thread.
__attribute__((constructor(200))) void LibraryAttach() { DllEntry(DLL_PROCESS_ATTACH); }
__attribute__((destructor(200))) void LibraryDetach() { DllEntry(DLL_PROCESS_DETACH); }

} // namespace
