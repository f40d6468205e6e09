// The C++ side of the message system: hidden windows bound to a handler object.
#pragma once
#include "tbplatform.h"
#include <functional>

namespace tb {

using WindowHandler = std::function<LRESULT(HWND, UINT, WPARAM, LPARAM)>;

// A hidden message window owned by the calling thread, whose messages go to handler.
HWND AllocateWindow(WindowHandler handler);
// Releases the window. Messages still queued for it are removed and handed to onDropped (on the
// calling thread) so that objects they carry can be freed; later posts to it fail.
void DeallocateWindow(HWND hwnd, const std::function<void(const MSG &)> &onDropped = {});
// PostMessageW (to the calling thread's own queue when hwnd is null) with an action that runs on
// the receiving thread when its message loop takes the message out of the queue (GetMessage,
// PeekMessage with PM_REMOVE), before that call returns. A message dropped undelivered drops its
// action unrun. owner names the action for ForgetRetrieveActions. On Windows, whose system owns
// the queue, the action never runs: the message is posted plainly.
bool PostMessageRetrieved(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam, std::function<void()> onRetrieve,
                          const void *owner);
// Drops unrun the actions of owner still queued for hwnd (for the calling thread's own queue when
// hwnd is null); their messages stay queued. An owner that goes away calls it, so that no action
// of its runs later.
void ForgetRetrieveActions(HWND hwnd, const void *owner);
// True while hwnd names a live window.
bool IsWindow(HWND hwnd);
// True when hwnd names a live window owned by the calling thread.
bool IsOwnWindow(HWND hwnd);

} // namespace tb
