#include "interface/uDllSyncThreads.h"
#include "platform/Application.h"
#include "platform/Exceptions.h"

namespace {
// Created by the library's load hook on the loading thread, which becomes its main thread, and
// freed by the unload hook.
tb::TSyncQueue *g_syncQueue = nullptr;
} // namespace

tb::TSyncQueue &LibrarySyncQueue() {
    if (g_syncQueue == nullptr)
        g_syncQueue = new tb::TSyncQueue;
    return *g_syncQueue;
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
        // Hosts stop their readers before unloading, so no port thread is left to hand over.
        delete g_syncQueue;
        g_syncQueue = nullptr;
    }
}

// Load and unload hooks of the shared object (in a program linked with the core statically:
// start-up and exit). The window is created here, on the loading thread.
__attribute__((constructor(200))) void LibraryAttach() { DllEntry(DLL_PROCESS_ATTACH); }
__attribute__((destructor(200))) void LibraryDetach() { DllEntry(DLL_PROCESS_DETACH); }

} // namespace

