#include "interface/uDllSyncThreads.h"
#include "platform/Application.h"
#include "platform/Exceptions.h"

tb::TSyncQueue &LibrarySyncQueue() {
    // Created by the library's load hook on the loading thread, which becomes its main thread;
    // kept to the end of the process so a late background thread never meets a dead queue.
    static tb::TSyncQueue *queue = new tb::TSyncQueue;
    return *queue;
}

TDllSynchThreads::TDllSynchThreads(tb::TComponent *owner) : TCustomWindowedComponent(owner) {
    LibrarySyncQueue().SetWakeHook([this] { Wake(); });
    Wake();
}

TDllSynchThreads::~TDllSynchThreads() { LibrarySyncQueue().ClearWakeHook(); }

void TDllSynchThreads::Wake() { PostMessageW(Handle(), WM_SYNC_WAKE, 0, 0); }

void TDllSynchThreads::MessageHandler(TMessage &msg, bool &handled) {
    if (msg.Msg != WM_SYNC_WAKE) {
        handled = false;
        return;
    }
    handled = true;
    try {
        LibrarySyncQueue().CheckSynchronize(0);
    } catch (const std::exception &e) {
        tb::ShowMessageBox("TolvaDll", e.what());
    }
}

namespace {

// The library's single instance, from load to unload.
TDllSynchThreads *g_dllSynchThreads = nullptr;

enum { DLL_PROCESS_DETACH = 0, DLL_PROCESS_ATTACH = 1 };

void DllEntry(int reason) {
    if (reason == DLL_PROCESS_ATTACH) {
        LibrarySyncQueue();
        g_dllSynchThreads = new TDllSynchThreads(nullptr);
    } else if (reason == DLL_PROCESS_DETACH) {
        TDllSynchThreads *instance = g_dllSynchThreads;
        g_dllSynchThreads = nullptr;
        delete instance;
    }
}

// Load and unload hooks of the shared object (in a program linked with the core statically:
// start-up and exit). The window is created here, on the loading thread.
__attribute__((constructor(200))) void LibraryAttach() { DllEntry(DLL_PROCESS_ATTACH); }
__attribute__((destructor(200))) void LibraryDetach() { DllEntry(DLL_PROCESS_DETACH); }

} // namespace

