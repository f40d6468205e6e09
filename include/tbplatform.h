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

/* The TB_ forms of the types, as the header of the library's own message system has them. */
typedef HWND TB_HWND;
typedef UINT TB_UINT;
typedef DWORD TB_DWORD;
typedef BOOL TB_BOOL;
typedef WPARAM TB_WPARAM;
typedef UINT_PTR TB_UINT_PTR;
typedef LPARAM TB_LPARAM;
typedef LRESULT TB_LRESULT;
typedef MSG TB_MSG;
typedef WNDPROC TB_WNDPROC;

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

/** A window: an opaque handle, checked on every use (HWND). */
typedef void *TB_HWND;
/** A message number, timer interval or flag set (UINT). */
typedef uint32_t TB_UINT;
/** A 32-bit unsigned value: tick counts, message times (DWORD). */
typedef uint32_t TB_DWORD;
/** A Windows truth value: nonzero true, 0 false; GetMessageW() also answers -1 (BOOL). */
typedef int32_t TB_BOOL;
/** A message's first parameter (WPARAM). */
typedef uintptr_t TB_WPARAM;
/** A pointer-sized unsigned value: timer identifiers (UINT_PTR). */
typedef uintptr_t TB_UINT_PTR;
/** A message's second parameter (LPARAM). */
typedef intptr_t TB_LPARAM;
/** What a window procedure answers (LRESULT). */
typedef intptr_t TB_LRESULT;

/** A message as GetMessageW() and PeekMessageW() give it and DispatchMessageW() takes it (MSG). */
typedef struct tagTB_MSG {
    TB_HWND hwnd;     /**< the window it is for; NULL for a thread message (WM_QUIT) */
    TB_UINT message;  /**< the message number */
    TB_WPARAM wParam; /**< the first parameter */
    TB_LPARAM lParam; /**< the second parameter */
    TB_DWORD time;    /**< GetTickCount() when it was posted */
    /** Where the pointer was: always 0, 0 (there is no pointer). */
    struct {
        int32_t x; /**< 0 */
        int32_t y; /**< 0 */
    } pt;
} TB_MSG;

/** A window procedure: the window, the message number and its two parameters (WNDPROC). */
typedef TB_LRESULT (*TB_WNDPROC)(TB_HWND, TB_UINT, TB_WPARAM, TB_LPARAM);

/* The Windows names of the types, for a host that ports unchanged. A host whose other headers
 * use some of these names themselves (X11's <X11/Xmd.h> has its own BOOL) defines
 * TBPLATFORM_NO_WIN32_NAMES before including this header and uses the TB_ forms above: they are
 * the same types, and the functions below are declared with them. */
#ifndef TBPLATFORM_NO_WIN32_NAMES
/** TB_HWND under its Windows name. */
typedef TB_HWND HWND;
/** TB_UINT under its Windows name. */
typedef TB_UINT UINT;
/** TB_DWORD under its Windows name. */
typedef TB_DWORD DWORD;
/** TB_BOOL under its Windows name. */
typedef TB_BOOL BOOL;
/** TB_WPARAM under its Windows name. */
typedef TB_WPARAM WPARAM;
/** TB_UINT_PTR under its Windows name. */
typedef TB_UINT_PTR UINT_PTR;
/** TB_LPARAM under its Windows name. */
typedef TB_LPARAM LPARAM;
/** TB_LRESULT under its Windows name. */
typedef TB_LRESULT LRESULT;
/** TB_MSG under its Windows name. */
typedef TB_MSG MSG;
/** TB_WNDPROC under its Windows name. */
typedef TB_WNDPROC WNDPROC;
#endif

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

/** @name The message loop
 *  Posting, taking and dispatching messages, under their Windows names. */
/** @{ */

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
TB_BOOL PostMessageW(TB_HWND hwnd, TB_UINT msg, TB_WPARAM wParam, TB_LPARAM lParam);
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
TB_BOOL PostMessageA(TB_HWND hwnd, TB_UINT msg, TB_WPARAM wParam, TB_LPARAM lParam);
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
TB_BOOL GetMessageW(TB_MSG *msg, TB_HWND hwnd, TB_UINT msgFilterMin, TB_UINT msgFilterMax);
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
TB_BOOL GetMessageA(TB_MSG *msg, TB_HWND hwnd, TB_UINT msgFilterMin, TB_UINT msgFilterMax);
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
TB_BOOL PeekMessageW(TB_MSG *msg, TB_HWND hwnd, TB_UINT msgFilterMin, TB_UINT msgFilterMax, TB_UINT removeMsg);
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
TB_BOOL PeekMessageA(TB_MSG *msg, TB_HWND hwnd, TB_UINT msgFilterMin, TB_UINT msgFilterMax, TB_UINT removeMsg);
/**
 * Does nothing (there are no keyboard messages to translate); kept so that a Windows message loop
 * compiles unchanged.
 *
 * @param msg the message
 * @return FALSE
 * @thread Any thread.
 */
TB_BOOL TranslateMessage(const TB_MSG *msg);
/**
 * Runs the window procedure of the message's window (a thread message, without a window, runs
 * nothing).
 *
 * @param msg the message from GetMessageW() or PeekMessageW()
 * @return what the window procedure answers; 0 for a message to a window that is gone
 * @thread The thread that took the message (the window's owner).
 */
TB_LRESULT DispatchMessageW(const TB_MSG *msg);
/**
 * DispatchMessageW() under its other name.
 *
 * @param msg the message
 * @return as DispatchMessageW()
 * @thread The thread that took the message.
 */
TB_LRESULT DispatchMessageA(const TB_MSG *msg);
/**
 * Posts WM_QUIT to the calling thread: its GetMessageW() answers FALSE once the messages posted
 * before it are taken.
 *
 * @param exitCode the WParam of WM_QUIT
 * @thread The thread whose loop is to end.
 */
void PostQuitMessage(int exitCode);

/** @} */
/** @name Timers and windows
 *  Window timers, the default window procedure and the tick count, under their Windows names. */
/** @{ */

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
TB_UINT_PTR SetTimer(TB_HWND hwnd, TB_UINT_PTR id, TB_UINT elapseMs, void *unused);
/**
 * Stops a window timer; a WM_TIMER of it not yet taken is not delivered.
 *
 * @param hwnd the window
 * @param id   the timer's identifier
 * @return TRUE when the timer was running, FALSE otherwise
 * @thread Any thread.
 */
TB_BOOL KillTimer(TB_HWND hwnd, TB_UINT_PTR id);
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
TB_LRESULT DefWindowProcW(TB_HWND hwnd, TB_UINT msg, TB_WPARAM wParam, TB_LPARAM lParam);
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
TB_LRESULT DefWindowProcA(TB_HWND hwnd, TB_UINT msg, TB_WPARAM wParam, TB_LPARAM lParam);
/**
 * Milliseconds of a monotonic clock, wrapping after about 49.7 days.
 *
 * @return the tick count
 * @thread Any thread.
 */
TB_DWORD GetTickCount(void);

/** @} */
/** @name Hidden windows, the queue descriptor, message boxes
 *  The library's own windows and the descriptor for hosts that wait in poll, epoll, GLib or asyncio. */
/** @{ */

/**
 * Makes a hidden message window owned by the calling thread, whose messages go to @p proc.
 *
 * @param proc the window procedure
 * @return the window; NULL when @p proc is NULL
 * @thread Any thread; the window belongs to it.
 */
TB_HWND AllocateHWnd(TB_WNDPROC proc);
/**
 * Releases a window made by AllocateHWnd(): its timers stop, and messages still queued for it are
 * dropped.
 *
 * @param hwnd the window (NULL or an unknown window is ignored)
 * @thread Any thread; usually the window's own.
 */
void DeallocateHWnd(TB_HWND hwnd);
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
int MessageBoxA(TB_HWND owner, const char *text, const char *caption, TB_UINT type);

/** @} */

/** @name Errors and the log
 *  Why a start failed, and where the library's texts go. */
/** @{ */

/**
 * Why the calling thread's most recent TBStart or TBStartCallBack failed, since a start answers
 * only with a code: the text of the error that ended it ("Invalid Model", or the port's
 * "Comm port busy or not available: Permission denied") and the system's error number when
 * the system refused something. The text is empty and the number 0 after a start that
 * succeeded. Set TOLVABADGE_DEBUG=1 (or tb_set_log_level()) for a log of every open, discovery,
 * removal and protocol error on standard error (or to tb_set_log_handler()'s handler).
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
 * A host's log handler (tb_set_log_handler()): @p level 0 for an error shown to the user (a message
 * box, "TolvaDll: ..."), 1 to 3 for the diagnostic log's lines (tb_set_log_level()); @p text one
 * line without its newline, valid during the call. It may be called on any thread, also while
 * other threads call it; it must not call tb_set_log_handler().
 */
typedef void (*tb_log_handler)(int32_t level, const char *text, void *user);

/**
 * Sends the library's message boxes and diagnostic log to @p handler instead of standard error
 * (as a log callback of other libraries does), so that a host shows them its own way: a host that
 * already gets the texts as errors need not see them twice. NULL restores standard error.
 *
 * @param handler the handler, or NULL
 * @param user    passed back to every call
 * @thread Any thread.
 */
void tb_set_log_handler(tb_log_handler handler, void *user);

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
int32_t tb_set_log_level(int32_t level);

/**
 * The diagnostic log's level (tb_set_log_level()).
 *
 * @return 0 to 3
 * @thread Any thread.
 */
int32_t tb_get_log_level(void);

/** @} */

/** @name Serial ports
 *  The ports of the port map with what the kernel tells of their devices. */
/** @{ */

/** One serial port of the port map, as tb_list_serial_ports() gives it. The texts are never NULL
 *  ("" when unknown or absent). */
typedef struct tb_serial_port_info {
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
} tb_serial_port_info;

/**
 * Every port of the port map (the file of TOLVABADGE_PORTMAP, or the kernel's serial ports), in map
 * order, with what the kernel tells of its device: the driver and, for a USB adapter, its vendor
 * and product ids, serial number, manufacturer and product texts (from sysfs, where udev takes
 * them from), so that a user can tell which port is which adapter. A port map file that is refused
 * (see the README's troubleshooting) gives no ports and its reason in @p problem.
 *
 * @param ports       receives the array (@p count entries and a zeroed one after them); release it
 *                    with tb_free_serial_ports()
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
int32_t tb_list_serial_ports(tb_serial_port_info **ports, int32_t *count, char *problem, int32_t *problemSize);

/**
 * Releases a listing of tb_list_serial_ports().
 *
 * @param ports the array (NULL does nothing)
 * @thread Any thread.
 */
void tb_free_serial_ports(tb_serial_port_info *ports);

/** @} */

#ifdef __cplusplus
}
#endif

#endif /* _WIN32 */

#endif
