// The message loop of a fuzz harness: the reader's timer ticks on the harness's clock, not on the
// platform's, so the loop dispatches every message but the timer's and the harness raises each
// tick itself.
#pragma once
#include "tbplatform.h"

namespace tbfuzz {

// Dispatches every message waiting for the calling thread, except timer ticks.
inline void DispatchWaiting()
{
    MSG msg;
    while (PeekMessageW(&msg, nullptr, WM_TIMER + 1, 0xFFFFFFFF, PM_REMOVE) ||
           PeekMessageW(&msg, nullptr, 1, WM_TIMER - 1, PM_REMOVE))
        DispatchMessageW(&msg);
}

// One tick of the timer of window (a reader's timer 1).
inline void Tick(HWND window)
{
    MSG msg{};
    msg.hwnd = window;
    msg.message = WM_TIMER;
    msg.wParam = 1;
    DispatchMessageW(&msg);
}

} // namespace tbfuzz
