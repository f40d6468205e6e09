/* A host whose other headers claim Windows type names for themselves, as X11's <X11/Xmd.h> does
 * with BOOL: with TBPLATFORM_NO_WIN32_NAMES it includes the library's headers and runs its message
 * loop through the TB_ forms of the types. Compiled by the test x11_host. */
#if defined(__has_include)
#if __has_include(<X11/Xlib.h>) && __has_include(<X11/Xmd.h>)
#include <X11/Xlib.h>
#include <X11/Xmd.h>
#define TB_HAVE_X11 1
#endif
#endif
#if !defined(TB_HAVE_X11)
typedef unsigned char BOOL; /* as <X11/Xmd.h> has it */
typedef unsigned long DWORD;
typedef struct { int type; } MSG;
#endif

#define TBPLATFORM_NO_WIN32_NAMES
#include <TolvaBadge.h>

static TB_LRESULT OnMessage(TB_HWND hwnd, TB_UINT message, TB_WPARAM wParam, TB_LPARAM lParam)
{
    return DefWindowProcW(hwnd, message, wParam, lParam);
}

int main(void)
{
    BOOL x11 = 1; /* the other header's BOOL stays what it was */
    TB_MSG msg;
    TB_HWND window = AllocateHWnd(OnMessage);
    if (TBInitialize() != TB_OK || TBStart("LSR-73", "COM5", window, WM_USER) <= 0)
        return x11;
    while (GetMessageW(&msg, NULL, 0, 0) > 0)
        DispatchMessageW(&msg);
    DeallocateHWnd(window);
    TBUninitialize();
    return 0;
}
