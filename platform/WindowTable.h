// The process-wide table of hidden windows. A handle is an opaque number that is never reused;
// every use looks it up, so a stale or garbage handle is refused without being dereferenced.
#pragma once
#include "platform/ThreadQueue.h"
#include "platform/Windows.h"
#include <memory>
#include <shared_mutex>
#include <thread>
#include <unordered_map>

namespace tb::detail {

class WindowTable {
public:
    static WindowTable &Instance();

    HWND Allocate(WindowHandler handler);
    // Removes the window; its queued messages are handed back in dropped.
    bool Release(HWND hwnd, std::vector<MSG> &dropped);
    // Posts to the window's thread queue; false for an unknown window or an ended thread.
    bool Post(const MSG &msg, std::function<void()> onRetrieve = {}, const void *hookOwner = nullptr);
    // The window's handler, or null for an unknown window.
    std::shared_ptr<WindowHandler> Handler(HWND hwnd) const;
    // The queue of the window's owning thread, or null.
    std::shared_ptr<ThreadQueue> QueueOf(HWND hwnd) const;
    bool IsOwnedByCurrentThread(HWND hwnd) const;

private:
    struct Entry {
        std::shared_ptr<ThreadQueue> queue;
        std::shared_ptr<WindowHandler> handler;
        std::thread::id owner;
    };
    mutable std::shared_mutex mutex_;
    std::unordered_map<uintptr_t, Entry> windows_;
    uintptr_t lastHandle_ = 0;
};

} // namespace tb::detail
