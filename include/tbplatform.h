/* tbplatform: the process-wide message system shared by a host and the badge libraries.
 * Windows names and semantics for hidden message windows, posted messages, window timers and
 * the thread message loop, so that a host's message loop ports unchanged.
 *
 * On Windows the system itself is that message system: this header brings in <windows.h> and
 * adds only the hidden-window pair AllocateHWnd / DeallocateHWnd. */
#ifndef TBPLATFORM_H
#define TBPLATFORM_H

#include <stdint.h>

#if defined(_WIN32)

#include <windows.h>

#ifdef __cplusplus
extern "C" {
#endif

/* A hidden message window owned by the calling thread, whose messages go to proc. NULL when
 * proc is NULL or no window can be made. Release it on the same thread with DeallocateHWnd. */
static inline HWND AllocateHWnd(WNDPROC proc)
{
    HWND hwnd;
    if (proc == NULL)
        return NULL;
    hwnd = CreateWindowExW(0, L"STATIC", L"", 0, 0, 0, 0, 0, HWND_MESSAGE, NULL, GetModuleHandleW(NULL), NULL);
    if (hwnd != NULL)
        SetWindowLongPtrW(hwnd, GWLP_WNDPROC, (LONG_PTR)proc);
    return hwnd;
}

static inline void DeallocateHWnd(HWND hwnd)
{
    if (hwnd != NULL)
        DestroyWindow(hwnd);
}

#ifdef __cplusplus
}
#endif

#else /* the library's own message system */

#ifdef __cplusplus
extern "C" {
#endif

typedef void *HWND;
typedef uint32_t UINT;
typedef uint32_t DWORD;
typedef int32_t BOOL;
typedef uintptr_t WPARAM;
typedef uintptr_t UINT_PTR;
typedef intptr_t LPARAM;
typedef intptr_t LRESULT;

typedef struct {
    HWND hwnd;
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
    DWORD time;
    struct {
        int32_t x, y;
    } pt;
} MSG;

typedef LRESULT (*WNDPROC)(HWND, UINT, WPARAM, LPARAM);
/* The calling convention of a window procedure: stdcall on 32-bit Windows, nothing here. */
#ifndef CALLBACK
#define CALLBACK
#endif

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

#define WM_NULL 0x0000
#define WM_QUIT 0x0012
#define WM_TIMER 0x0113
#define WM_USER 0x0400
#define PM_NOREMOVE 0x0000
#define PM_REMOVE 0x0001
#define MB_OK 0x00000000
#define MB_ICONERROR 0x00000010

BOOL PostMessageW(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);
BOOL PostMessageA(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);
/* Blocks until a message is available; FALSE (0) when it is WM_QUIT, -1 on a bad argument. */
BOOL GetMessageW(MSG *msg, HWND hwnd, UINT msgFilterMin, UINT msgFilterMax);
BOOL GetMessageA(MSG *msg, HWND hwnd, UINT msgFilterMin, UINT msgFilterMax);
BOOL PeekMessageW(MSG *msg, HWND hwnd, UINT msgFilterMin, UINT msgFilterMax, UINT removeMsg);
BOOL PeekMessageA(MSG *msg, HWND hwnd, UINT msgFilterMin, UINT msgFilterMax, UINT removeMsg);
BOOL TranslateMessage(const MSG *msg);
LRESULT DispatchMessageW(const MSG *msg);
LRESULT DispatchMessageA(const MSG *msg);
void PostQuitMessage(int exitCode);
UINT_PTR SetTimer(HWND hwnd, UINT_PTR id, UINT elapseMs, void *unused);
BOOL KillTimer(HWND hwnd, UINT_PTR id);
LRESULT DefWindowProcW(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);
LRESULT DefWindowProcA(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);
DWORD GetTickCount(void);
/* A hidden message window owned by the calling thread. NULL when proc is NULL. */
HWND AllocateHWnd(WNDPROC proc);
void DeallocateHWnd(HWND hwnd);
/* Readable while the calling thread has a message waiting or a timer due (poll/epoll). */
int MsgQueueFd(void);
/* A message box is one line on standard error: "CAPTION: text". Returns IDOK (1). */
int MessageBoxA(HWND owner, const char *text, const char *caption, UINT type);

#ifdef __cplusplus
}
#endif

#endif /* _WIN32 */

#endif
