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
// True while hwnd names a live window.
bool IsWindow(HWND hwnd);
// True when hwnd names a live window owned by the calling thread.
bool IsOwnWindow(HWND hwnd);

} // namespace tb
