// Test helper: run the calling thread's message loop until a condition holds or a generous
// deadline passes. Sleeps in GetMessage-style waits (poll on MsgQueueFd), never spins.
#pragma once
#include "tbplatform.h"
#include <chrono>
#include <functional>
#include <poll.h>

namespace tbtest {

inline void DispatchWaiting()
{
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
}

// Pumps until done() is true; false when the deadline passed first.
inline bool PumpUntil(const std::function<bool()> &done, std::chrono::milliseconds limit = std::chrono::seconds(10))
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    const int fd = MsgQueueFd();
    for (;;) {
        // The condition is checked after every message: a stream that never runs dry (a
        // notification that causes the next) must not keep the loop from seeing it.
        if (done())
            return true;
        MSG msg;
        bool dispatched = false;
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
            dispatched = true;
            if (done())
                return true;
        }
        if (dispatched)
            continue;
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0)
            return false;
        pollfd p{fd, POLLIN, 0};
        // Wake at least every 50 ms so conditions set by other threads without a message are seen.
        ::poll(&p, 1, static_cast<int>(left < 50 ? left : 50));
    }
}

// Pumps for a while, dispatching whatever arrives (for "nothing more happens" checks).
inline void PumpFor(std::chrono::milliseconds span)
{
    PumpUntil([] { return false; }, span);
}

} // namespace tbtest
