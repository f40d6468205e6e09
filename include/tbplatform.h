/**
 * @file tbplatform.h
 * @brief tbplatform: the process-wide message system shared by a host and the badge libraries.
 *
 * Windows names and semantics for hidden message windows, posted messages, window timers and the
 * thread message loop, so that a host's message loop ports unchanged. One instance per process
 * (libtbplatform.so), shared by the host and both badge libraries.
 *
 * - A window belongs to the thread that created it. PostMessageW() works from any thread; the
 *   message is delivered only when the owning thread calls GetMessageW() or PeekMessageW() and
 *   dispatches it.
 * - Posted messages are delivered in posting order. WM_TIMER is made, as on Windows, only when no
 *   posted message waits; WM_QUIT after the posted messages.
 * - A window handle is checked against a table on every use: a stale, foreign or garbage value
 *   makes PostMessageW() answer FALSE and is never dereferenced. Messages to a released window are
 *   dropped.
 * - A thread blocked in GetMessageW() sleeps until a post or its next timer is due.
 *
 * On Windows the system itself is that message system: this header brings in <windows.h> and
 * adds only the hidden-window pair AllocateHWnd() / DeallocateHWnd().
 */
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

/** A window: an opaque handle, checked on every use. */
typedef void *HWND;
/** A message number, timer interval or flag set. */
typedef uint32_t UINT;
/** A 32-bit unsigned value (tick counts, message times). */
typedef uint32_t DWORD;
/** A Windows truth value: nonzero true, 0 false (GetMessageW() also answers -1). */
typedef int32_t BOOL;
/** A message's first parameter. */
typedef uintptr_t WPARAM;
/** A pointer-sized unsigned value (timer identifiers). */
typedef uintptr_t UINT_PTR;
/** A message's second parameter. */
typedef intptr_t LPARAM;
/** What a window procedure answers. */
typedef intptr_t LRESULT;

/** A message as GetMessageW() and PeekMessageW() give it and DispatchMessageW() takes it. */
typedef struct {
    HWND hwnd;      /**< the window it is for; NULL for a thread message (WM_QUIT) */
    UINT message;   /**< the message number */
    WPARAM wParam;  /**< the first parameter */
    LPARAM lParam;  /**< the second parameter */
    DWORD time;     /**< GetTickCount() when it was posted */
    /** Where the pointer was: always 0, 0 (there is no pointer). */
    struct {
        int32_t x; /**< 0 */
        int32_t y; /**< 0 */
    } pt;
} MSG;

/** A window procedure: the window, the message number and its two parameters. */
typedef LRESULT (*WNDPROC)(HWND, UINT, WPARAM, LPARAM);
#ifndef CALLBACK
/** The calling convention of a window procedure (stdcall on 32-bit Windows): nothing here. */
#define CALLBACK
#endif

#ifndef TRUE
/** BOOL true. */
#define TRUE 1
#endif
#ifndef FALSE
/** BOOL false. */
#define FALSE 0
#endif

/** A message that does nothing. */
#define WM_NULL 0x0000
/** Ends a message loop: GetMessageW() answers FALSE when it takes it (PostQuitMessage()). */
#define WM_QUIT 0x0012
/** A window timer is due: WParam is the timer's identifier (SetTimer()). */
#define WM_TIMER 0x0113
/** The first message number free for a program's own messages. */
#define WM_USER 0x0400
/** PeekMessageW(): leave the message in the queue. */
#define PM_NOREMOVE 0x0000
/** PeekMessageW(): take the message out of the queue. */
#define PM_REMOVE 0x0001
/** MessageBoxA(): an OK button (the only one there is). */
#define MB_OK 0x00000000
/** MessageBoxA(): an error. */
#define MB_ICONERROR 0x00000010

/**
 * Posts a message to a window, to be delivered on the thread that owns it.
 *
 * @param hwnd   the window; NULL posts a thread message to the calling thread's own queue
 * @param msg    the message number
 * @param wParam the first parameter
 * @param lParam the second parameter
 * @return TRUE when queued; FALSE for a window that is not (or no longer) a window
 * @thread Any thread.
 */
BOOL PostMessageW(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);
/**
 * PostMessageW() under its other name.
 *
 * @param hwnd   the window
 * @param msg    the message number
 * @param wParam the first parameter
 * @param lParam the second parameter
 * @return as PostMessageW()
 * @thread Any thread.
 */
BOOL PostMessageA(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);
/**
 * Takes the next message of the calling thread, waiting (asleep) until there is one: a posted
 * message, or else a due timer's WM_TIMER.
 *
 * @param msg          receives the message
 * @param hwnd         NULL for every message of the thread, or one window's messages only
 * @param msgFilterMin the lowest message number to take (0 with @p msgFilterMax 0: all)
 * @param msgFilterMax the highest message number to take
 * @retval TRUE  a message other than WM_QUIT
 * @retval FALSE WM_QUIT: the loop ends
 * @retval -1    a bad argument (a null @p msg, or @p hwnd not a window of the calling thread)
 * @thread The thread whose messages are wanted.
 */
BOOL GetMessageW(MSG *msg, HWND hwnd, UINT msgFilterMin, UINT msgFilterMax);
/**
 * GetMessageW() under its other name.
 *
 * @param msg          receives the message
 * @param hwnd         as for GetMessageW()
 * @param msgFilterMin as for GetMessageW()
 * @param msgFilterMax as for GetMessageW()
 * @return as GetMessageW()
 * @thread The thread whose messages are wanted.
 */
BOOL GetMessageA(MSG *msg, HWND hwnd, UINT msgFilterMin, UINT msgFilterMax);
/**
 * Looks for a message of the calling thread without waiting.
 *
 * @param msg          receives the message
 * @param hwnd         NULL for every message of the thread, or one window's messages only
 * @param msgFilterMin the lowest message number to take (0 with @p msgFilterMax 0: all)
 * @param msgFilterMax the highest message number to take
 * @param removeMsg    PM_REMOVE to take it out of the queue, PM_NOREMOVE to leave it
 * @return TRUE when there was a message, FALSE when there was none
 * @thread The thread whose messages are wanted.
 */
BOOL PeekMessageW(MSG *msg, HWND hwnd, UINT msgFilterMin, UINT msgFilterMax, UINT removeMsg);
/**
 * PeekMessageW() under its other name.
 *
 * @param msg          receives the message
 * @param hwnd         as for PeekMessageW()
 * @param msgFilterMin as for PeekMessageW()
 * @param msgFilterMax as for PeekMessageW()
 * @param removeMsg    as for PeekMessageW()
 * @return as PeekMessageW()
 * @thread The thread whose messages are wanted.
 */
BOOL PeekMessageA(MSG *msg, HWND hwnd, UINT msgFilterMin, UINT msgFilterMax, UINT removeMsg);
/**
 * Does nothing (there are no keyboard messages to translate); kept so that a Windows message loop
 * compiles unchanged.
 *
 * @param msg the message
 * @return FALSE
 * @thread Any thread.
 */
BOOL TranslateMessage(const MSG *msg);
/**
 * Runs the window procedure of the message's window (a thread message, without a window, runs
 * nothing).
 *
 * @param msg the message from GetMessageW() or PeekMessageW()
 * @return what the window procedure answers; 0 for a message to a window that is gone
 * @thread The thread that took the message (the window's owner).
 */
LRESULT DispatchMessageW(const MSG *msg);
/**
 * DispatchMessageW() under its other name.
 *
 * @param msg the message
 * @return as DispatchMessageW()
 * @thread The thread that took the message.
 */
LRESULT DispatchMessageA(const MSG *msg);
/**
 * Posts WM_QUIT to the calling thread: its GetMessageW() answers FALSE once the messages posted
 * before it are taken.
 *
 * @param exitCode the WParam of WM_QUIT
 * @thread The thread whose loop is to end.
 */
void PostQuitMessage(int exitCode);
/**
 * Starts (or restarts) a window timer: WM_TIMER every @p elapseMs milliseconds (at least 10), to
 * the window on its own thread. Timers of one thread that fall due within the same system tick
 * (1/64 s) wake it once.
 *
 * @param hwnd     the window
 * @param id       the timer's identifier, the WParam of its WM_TIMER
 * @param elapseMs the interval in milliseconds
 * @param unused   ignored (there are no timer procedures): pass NULL
 * @return @p id (1 for an @p id of 0) when started, 0 when @p hwnd is not a window
 * @thread Any thread; the timer's messages go to the window's thread.
 */
UINT_PTR SetTimer(HWND hwnd, UINT_PTR id, UINT elapseMs, void *unused);
/**
 * Stops a window timer; a WM_TIMER of it not yet taken is not delivered.
 *
 * @param hwnd the window
 * @param id   the timer's identifier
 * @return TRUE when the timer was running, FALSE otherwise
 * @thread Any thread.
 */
BOOL KillTimer(HWND hwnd, UINT_PTR id);
/**
 * The default handling of a message a window procedure does not handle itself.
 *
 * @param hwnd   the window
 * @param msg    the message number
 * @param wParam the first parameter
 * @param lParam the second parameter
 * @return 0
 * @thread The window's own thread.
 */
LRESULT DefWindowProcW(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);
/**
 * DefWindowProcW() under its other name.
 *
 * @param hwnd   the window
 * @param msg    the message number
 * @param wParam the first parameter
 * @param lParam the second parameter
 * @return 0
 * @thread The window's own thread.
 */
LRESULT DefWindowProcA(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);
/**
 * Milliseconds of a monotonic clock, wrapping after about 49.7 days.
 *
 * @return the tick count
 * @thread Any thread.
 */
DWORD GetTickCount(void);
/**
 * Makes a hidden message window owned by the calling thread, whose messages go to @p proc.
 *
 * @param proc the window procedure
 * @return the window; NULL when @p proc is NULL
 * @thread Any thread; the window belongs to it.
 */
HWND AllocateHWnd(WNDPROC proc);
/**
 * Releases a window made by AllocateHWnd(): its timers stop, and messages still queued for it are
 * dropped.
 *
 * @param hwnd the window (NULL or an unknown window is ignored)
 * @thread Any thread; usually the window's own.
 */
void DeallocateHWnd(HWND hwnd);
/**
 * The calling thread's message queue descriptor (an epoll set), readable while the thread has a message waiting,
 * a timer due or a serial port or watch of its own ready: for hosts that wait in poll, epoll, GLib or asyncio
 * instead of GetMessageW(). When it is readable, take and dispatch with PeekMessageW() until it
 * answers FALSE. The descriptor belongs to the library; do not close it.
 *
 * @return the descriptor, or -1 when none can be made
 * @thread The thread whose queue is wanted; the descriptor is that thread's.
 */
int MsgQueueFd(void);
/**
 * Shows an error to the user: one line on standard error, "CAPTION: text".
 *
 * @param owner   ignored
 * @param text    the text
 * @param caption the caption
 * @param type    ignored (MB_OK, MB_ICONERROR, ...)
 * @return IDOK (1)
 * @thread Any thread.
 */
int MessageBoxA(HWND owner, const char *text, const char *caption, UINT type);

/**
 * Why the calling thread's most recent TBStart or TBStartCallBack failed, since a start answers
 * only with a code: the text of the error that ended it ("Invalid Model", or the port's
 * "Comm port busy or not available: Permission denied") and the system's error number when
 * the system refused something. The text is empty and the number 0 after a start that
 * succeeded. Set TOLVABADGE_DEBUG=1 (or TBSetLogLevel()) for a log of every open, discovery,
 * removal and protocol error on standard error (or to TBSetLogHandler()'s handler).
 *
 * @param buffer      receives the text, NUL-terminated, when it fits
 * @param size        in: the capacity of @p buffer; out: the text's length + 1
 * @param systemError receives errno when the system refused something (a port that would not
 *                    open), else 0; may be NULL
 * @retval 0  the text was copied
 * @retval -3 the buffer is too small; it is untouched and *size tells the length needed
 * @retval -1 @p size is NULL
 * @thread Any thread; each thread has its own record.
 */
int32_t GetLastStartError(char *buffer, int32_t *size, int32_t *systemError);

/**
 * A host's log handler (TBSetLogHandler()): @p level 0 for an error shown to the user (a message
 * box, "TolvaDll: ..."), 1 to 3 for the diagnostic log's lines (TBSetLogLevel()); @p text one
 * line without its newline, valid during the call. It may be called on any thread, also while
 * other threads call it; it must not call TBSetLogHandler().
 */
typedef void (*TBLogHandler)(int32_t level, const char *text, void *user);

/**
 * Sends the library's message boxes and diagnostic log to @p handler instead of standard error
 * (as a log callback of other libraries does), so that a host shows them its own way: a host that
 * already gets the texts as errors need not see them twice. NULL restores standard error.
 *
 * @param handler the handler, or NULL
 * @param user    passed back to every call
 * @thread Any thread.
 */
void TBSetLogHandler(TBLogHandler handler, void *user);

/**
 * Sets the diagnostic log's level, which TOLVABADGE_DEBUG sets at load: 0 off; 1 one line per event
 * (ports opened or refused, ports and devices found and gone, start failures, protocol errors, an
 * event that repeats on every timer tick once per change); 2 those repetitions as well; 3 also
 * every byte sent and received on the lines, with digits shown as '#' and the letters of runs of
 * more than two as '*' (card data is never logged at any level).
 *
 * @param level 0 to 3
 * @retval 0  set
 * @retval -1 a level out of range (the level stays)
 * @thread Any thread.
 */
int32_t TBSetLogLevel(int32_t level);

/**
 * The diagnostic log's level (TBSetLogLevel()).
 *
 * @return 0 to 3
 * @thread Any thread.
 */
int32_t TBGetLogLevel(void);

/** One serial port of the port map, as TBListSerialPorts() gives it. The texts are never NULL
 *  ("" when unknown or absent). */
typedef struct TBSerialPortInfo {
    const char *port;         /**< the port name a reader is started with: "COM33" */
    const char *device;       /**< the device path it stands for: "/dev/ttyUSB0" */
    const char *deviceName;   /**< the driver object name of the port map: "\Device\Silabser0" */
    const char *driver;       /**< the kernel driver of the port: "cp210x", "pl2303", "serial8250" */
    int32_t usb;              /**< 1 for a USB adapter (the fields below are its), else 0 */
    int32_t vendorId;         /**< the USB vendor id (0x10c4), -1 when not known */
    int32_t productId;        /**< the USB product id (0xea60), -1 when not known */
    const char *serialNumber; /**< the USB serial number text */
    const char *manufacturer; /**< the USB manufacturer text */
    const char *product;      /**< the USB product text */
} TBSerialPortInfo;

/**
 * Every port of the port map (the file of TOLVABADGE_PORTMAP, or the kernel's serial ports), in map
 * order, with what the kernel tells of its device: the driver and, for a USB adapter, its vendor
 * and product ids, serial number, manufacturer and product texts (from sysfs, where udev takes
 * them from), so that a user can tell which port is which adapter. A port map file that is refused
 * (see the README's troubleshooting) gives no ports and its reason in @p problem.
 *
 * @param ports       receives the array (@p count entries and a zeroed one after them); release it
 *                    with TBFreeSerialPorts()
 * @param count       receives the number of ports
 * @param problem     receives why the map is empty although a file was named (a refused file), or
 *                    an empty text; cut to fit; may be NULL
 * @param problemSize in: the capacity of @p problem; out: the length of the whole reason + 1; may
 *                    be NULL
 * @retval 0  listed (possibly no ports)
 * @retval -1 a null @p ports or @p count, or no memory
 * @retval -2 no badge library is loaded to read the port map (load libTolvaBadge or
 *            libVCTolvaBadge, or link one of them)
 * @thread Any thread.
 */
int32_t TBListSerialPorts(TBSerialPortInfo **ports, int32_t *count, char *problem, int32_t *problemSize);

/**
 * Releases a listing of TBListSerialPorts().
 *
 * @param ports the array (NULL does nothing)
 * @thread Any thread.
 */
void TBFreeSerialPorts(TBSerialPortInfo *ports);

#ifdef __cplusplus
}
#endif

#endif /* _WIN32 */

#endif
