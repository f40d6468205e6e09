/**
 * @file TolvaBadge.h
 * @brief The exports of libTolvaBadge and libVCTolvaBadge: starting readers, their notifications,
 * settings, card data and error texts.
 *
 * libTolvaBadge.so exports every function below under its plain name. libVCTolvaBadge.so exports
 * the same functions, except the four checksum and substitution switches (TBSetCheckCrc,
 * TBGetCheckCrc, TBSetTvCrypt, TBGetTvCrypt), under decorated names (`TBStart@28`, ...); the two
 * names it spells differently are declared at the end of this file.
 *
 * A host calls TBInitialize(), then starts one reader per device with TBStart() (notifications
 * as window messages) or TBStartCallBack() (notifications as calls of a callback), naming the
 * device by its model (TBModelsSupported()) and its port (TBPortsAvailable()). The answer is the
 * reader's handle. Events reach the host as notifications (NOTIFY_CARD_READ, ...); the data they
 * announce is fetched with TBGetLastCardData() and TBGetLastError().
 *
 * @par Result codes
 * Every export answers a 32-bit integer (TBUninitialize() nothing): a handle (above 0) for the
 * starts, TB_OK (0) for success, or a negative code: TB_ERROR (-1) an error, whose text
 * TBGetLastError() gives when the export had found its reader; TB_UNKNOWN_HANDLE (-2) no reader
 * has this handle (for the starts: the reader could not be started); TB_BUFFER_TOO_SMALL (-3) the
 * text does not fit the buffer (for the starts: TB_INVALID_MODEL, the model is unknown);
 * TB_NOT_INITIALIZED (-5) TBInitialize() has not run. No export answers -4. The Boolean exports
 * answer -1 for true and 0 for false, and 0 for every failure.
 *
 * @par Texts
 * Text arguments are zero-terminated 8-bit strings. An export that returns a text takes a buffer
 * and a pointer to its capacity in bytes, terminator included. When the text (length L) fits
 * (L below the capacity), it is copied with its terminator and the export answers 0; otherwise the
 * buffer is left alone and the export answers -3. In both cases the capacity is set to L + 1, what
 * the text needs, so a second call with that capacity succeeds. A null capacity pointer, or a null
 * buffer where the text would be copied, answers -1. When the export fails before (-1, -2, -5),
 * neither the buffer nor the capacity is touched.
 *
 * @par Threads
 * A reader belongs to the thread that starts it. That thread must run a message loop
 * (GetMessageW() and DispatchMessageW(), or a loop that waits on MsgQueueFd()): the reader's
 * timer ticks, the bytes its device sends, its notifications and callbacks all run inside that
 * thread's DispatchMessageW() calls, and nowhere else. A host may start readers on several
 * threads, one or many per thread; each thread sees only its own readers' events. The thread
 * that loaded the library needs no message loop of its own unless it starts readers.
 * Each export states which threads may call it. An export that only the reader's own thread may
 * call answers -1 on any other thread, with the reader's last error "Called on a thread other
 * than the one that started the reader".
 *
 * @par Tracks and coercivity
 * Track codes: 1, 2, 3 that track alone; 4 tracks 1 and 2; 5 tracks 2 and 3; 6 tracks 1 and 3;
 * 7 tracks 1, 2 and 3. Each model accepts its own codes (TBIsTrackSupported()); a new reader
 * works on track 2 until TBSetTrack() changes it. Card data of several tracks is their texts in
 * the order 1, 2, 3 joined by a carriage return (13). Coercivity: 0 low, 1 high; a new reader
 * works at low coercivity.
 */
/** @example host_callback.c
 *  A host that starts one reader with TBStartCallBack() and prints each card: `host_callback MODEL
 *  PORT`. */
/** @example host_window.c
 *  The same with a hidden window (TBStart() and AllocateHWnd()); alone it shows the version, the
 *  models and the ports, and `host_window --check` calls every export without a reader. */
/** @example host_loadlibrary.c
 *  A Windows host that loads the badge DLL at run time (LoadLibrary) and finds the exports by
 *  name with GetProcAddress: the plain names, or the decorated ones of VCTolvaBadge.dll. */
#ifndef TOLVABADGE_H
#define TOLVABADGE_H

#include "tbplatform.h"
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/** @name Version
 *  The version of the libraries these declarations belong to (the build takes its version from
 *  here). TBGetVersion() answers the number TOLVABADGE_VERSION_NUMBER of the library loaded: for
 *  1.0.7, 1 * 100 + 0 * 10 + 7 = 107. */
/** @{ */
/** The major version: it changes with an incompatible change of the exports (the libraries'
 *  SONAME, libTolvaBadge.so.1). */
#define TOLVABADGE_VERSION_MAJOR 1
/** The minor version (0 to 9). */
#define TOLVABADGE_VERSION_MINOR 0
/** The patch level (0 to 9). */
#define TOLVABADGE_VERSION_PATCH 7
/** The version as TBGetVersion() answers it: 107 for 1.0.7. */
#define TOLVABADGE_VERSION_NUMBER \
    (TOLVABADGE_VERSION_MAJOR * 100 + TOLVABADGE_VERSION_MINOR * 10 + TOLVABADGE_VERSION_PATCH)
/** @} */

/** The exports' calling convention: stdcall on 32-bit x86, the native convention elsewhere.
 *  A callback given to TBStartCallBack() uses it too. */
#if defined(__i386__)
#define TBAPI __attribute__((stdcall))
#else
#define TBAPI
#endif

/** @name Result codes */
/** @{ */
/** Success. */
#define TB_OK 0
/** An error; where the export had found its reader, TBGetLastError() gives the text. */
#define TB_ERROR (-1)
/** No reader has this handle; for TBStart() and TBStartCallBack(), the reader could not be
 *  started. */
#define TB_UNKNOWN_HANDLE (-2)
/** The text does not fit the caller's buffer; the capacity now holds what it needs. */
#define TB_BUFFER_TOO_SMALL (-3)
/** TBStart(), TBStartCallBack(): the model is not one of TBModelsSupported(). */
#define TB_INVALID_MODEL (-3)
/** TBInitialize() has not run (or TBUninitialize() ran since). */
#define TB_NOT_INITIALIZED (-5)
/** @} */

/** @name Notification codes
 *  The WParam of the host's message, or the callback's second argument. The parameter (LParam,
 *  the callback's third argument) is the reader's handle, except for NOTIFY_CARD_STATUS. */
/** @{ */
/** A card was read, but its data failed a check: the track-2 checksum (TBSetCheckCrc()) or the
 *  device's own; the last card data is unchanged. */
#define NOTIFY_BAD_CRC 1
/** A card was inserted, but nothing could be read from it. */
#define NOTIFY_BAD_INSERT 3
/** The card status changed; the parameter is the new status (TB_CARD_ABSENT, ...), not the
 *  handle. */
#define NOTIFY_CARD_STATUS 4
/** A read failed; the last card data is kept, TBGetAllStatus() reports the read as not correct. */
#define NOTIFY_READ_FAILED 5
/** An error of the device or the line; TBGetLastError() gives its text. */
#define NOTIFY_ERROR 6
/** A card was read; TBGetLastCardData() gives its data while the host handles this notification,
 *  also when later cards were read before the host got to it (on Windows in callback mode only). */
#define NOTIFY_CARD_READ 7
/** The reader has its device again, or for the first time after the start. What that means
 *  depends on the family (docs/devices.md): the encoders (EN-20, LSW-71, DKW-46) send it when the
 *  device first answers a command; the LSR-7x swipe readers and the PRX-30, which send only when a
 *  card passes, send it on the first timer tick with their port open, before anything is received;
 *  the LSU-20 when a reader device is taken. Sent once per change, after NOTIFY_TIMEOUT again. */
#define NOTIFY_RESTORED 8
/** The device does not answer, or its port or device went away; the library goes on trying. */
#define NOTIFY_TIMEOUT 9
/** A card was written (TBWriteCard()). */
#define NOTIFY_WRITTEN 10
/** @} */

/** The message number of the hidden window that carries a callback reader's notifications to
 *  its callback; a host never needs it. */
#define CALLBACK_MESSAGE 33804

/** @name Card status values
 *  TBGetCardStatus(), TBGetAllStatus() and the parameter of NOTIFY_CARD_STATUS. */
/** @{ */
/** Not known (yet), or the device does not answer. */
#define TB_CARD_UNKNOWN 0
/** No card. */
#define TB_CARD_ABSENT 1
/** A card is inserted. */
#define TB_CARD_INSERTED 2
/** A card is partly inserted. */
#define TB_CARD_PARTLY_INSERTED 3
/** @} */

/**
 * The host's callback for TBStartCallBack(). It runs on the thread that started the reader,
 * inside that thread's DispatchMessageW(), once per notification, in the order the notifications
 * were made. It may call any export, TBStop() of its own reader included.
 *
 * @param hReader  the reader's handle
 * @param wParam   the notification code (NOTIFY_CARD_READ, ...)
 * @param lParam   the reader's handle, or the new card status for NOTIFY_CARD_STATUS
 * @param userData the value given to TBStartCallBack()
 */
typedef void(TBAPI *TCallBackProc)(int32_t hReader, uint32_t wParam, uint32_t lParam, int32_t userData);

/** @name Start and stop
 *  The library's initialisation, and the readers' start and stop. */
/** @{ */

/**
 * Initialises the library: an empty table of readers, handles counted from 1 again. When the
 * library was initialised already, first does what TBUninitialize() does, so every reader of the
 * earlier initialisation is stopped.
 *
 * @retval 0  initialised
 * @retval -1 an error
 * @thread Any thread. Other threads inside exports meanwhile get -5 or -2, never a crash.
 */
int32_t TBAPI TBInitialize(void);

/**
 * Stops every reader and marks the library as not initialised; exports that need a reader then
 * answer -5 until the next TBInitialize(). The checksum and substitution switches keep their
 * values.
 *
 * Readers of the calling thread, and of threads that have ended, are stopped at once. A reader of
 * another thread that still runs leaves the table at once (its handle is unknown from then on)
 * and is stopped on its own thread, at that thread's next message dispatch or when the thread
 * ends. Stop readers on their own threads before unloading the library.
 *
 * @thread Any thread; other threads inside exports meanwhile get -5 or -2, never a crash.
 */
void TBAPI TBUninitialize(void);

/**
 * Starts a reader whose notifications are posted to a window of the host: the message @p message
 * to @p window, WParam the notification code, LParam the reader's handle (the new card status for
 * NOTIFY_CARD_STATUS). The reader opens its port and starts its timer on the calling thread, which
 * becomes the reader's thread.
 *
 * @param model   a model name of TBModelsSupported()
 * @param port    a port name (`COM<n>`) of the port map, or a device path starting with `/`
 *                (the LSW-71 and DKW-46 take the number of a `COM<n>` name; the LSU-20 ignores
 *                the port); NULL or empty lets the model look for a USB-serial adapter where
 *                it does so
 * @param window  the window that receives the notifications (AllocateHWnd() gives a hidden one)
 * @param message the message number of the notifications
 * @return the reader's handle (1 to 2147483647) on success, or:
 * @retval -3 the model is unknown
 * @retval -2 the reader could not be started (its port or device could not be opened)
 * @retval -5 not initialised
 * @retval -1 another error
 *
 * Why a start failed (the port missing from the port map, a device the user may not open, a port
 * another program holds): GetLastStartError() (tbplatform.h) gives the calling thread's last
 * failed start's text and the system's error number, for example "error COM7 Comm port busy or
 * not available: COM7 is not in the port map /tmp/portmap; it holds COM5, COM6".
 * @thread Any thread with a message loop; it becomes the reader's thread.
 * @notifies NOTIFY_RESTORED once the reader has its device (an encoder: its first answer; an
 * LSR-7x or PRX-30: the first tick with its port open, with nothing received; the LSU-20: the
 * device taken), NOTIFY_TIMEOUT when it does not or its port goes away; then the notifications of what the
 * device does (cards, card status, errors). Every start uses up a handle number, even a failed
 * one.
 */
int32_t TBAPI TBStart(const char *model, const char *port, TB_HWND window, TB_UINT message);

/**
 * Starts a reader whose notifications are calls of @p callback, as TBStart() does otherwise.
 *
 * @param model    a model name of TBModelsSupported()
 * @param port     as for TBStart()
 * @param callback called once per notification on the calling thread, inside its
 *                 DispatchMessageW(); NULL drops the notifications
 * @param userData passed back to every call of the callback
 * @return the reader's handle (1 to 2147483647) on success, or:
 * @retval -3 the model is unknown
 * @retval -2 the reader could not be started (its port or device could not be opened)
 * @retval -5 not initialised
 * @retval -1 another error
 *
 * Why a start failed: GetLastStartError() (tbplatform.h), as for TBStart().
 * @thread Any thread with a message loop; it becomes the reader's thread.
 * @notifies As TBStart(), as calls of the callback.
 */
int32_t TBAPI TBStartCallBack(const char *model, const char *port, TCallBackProc callback, int32_t userData);

/**
 * Stops a reader: its timer stops, its port or device is closed, and its handle becomes unknown.
 * No callback runs for it afterwards; window messages posted for it before may still arrive.
 *
 * @param handle the reader's handle
 * @retval 0  stopped
 * @retval -2 no reader has this handle
 * @retval -5 not initialised
 * @retval -1 an error (the reader stays), or a call on another thread while the reader's thread
 *            runs
 * @thread The reader's own thread; any thread once the reader's thread has ended.
 */
int32_t TBAPI TBStop(int32_t handle);

/** @} */

/** @name The library and the ports
 *  What the library offers, needing no TBInitialize(): its version, models and ports. */
/** @{ */

/**
 * The library's version as a number: major * 100 + minor * 10 + patch, 107 for 1.0.7 (compare it
 * with TOLVABADGE_VERSION_NUMBER, the version of the header a host was built with).
 *
 * @return the version number (107)
 * @thread Any thread; needs no TBInitialize().
 */
int32_t TBAPI TBGetVersion(void);

/**
 * The model names TBStart() and TBStartCallBack() accept, joined by commas
 * ("LSR-73,PXD-800,...").
 *
 * @param buffer receives the text (see Texts above)
 * @param size   in: the buffer's capacity; out: the capacity the text needs
 * @retval 0  copied
 * @retval -3 the buffer is too small (size set)
 * @retval -1 an error, or a null size pointer
 * @thread Any thread; needs no TBInitialize().
 */
int32_t TBAPI TBModelsSupported(char *buffer, int32_t *size);

/**
 * The names of the machine's serial ports (`COM<n>`), joined by commas, in the order of the port
 * map: the file `TOLVABADGE_PORTMAP` names, or else the kernel's serial devices.
 *
 * @param buffer receives the text (see Texts above)
 * @param size   in: the buffer's capacity; out: the capacity the text needs
 * @retval 0  copied
 * @retval -3 the buffer is too small (size set)
 * @retval -1 an error, or a null size pointer
 * @thread Any thread; needs no TBInitialize().
 */
int32_t TBAPI TBPortsAvailable(char *buffer, int32_t *size);

/**
 * The port name a reader looks for when it has no port, chosen by the device names of the map.
 * The first port (in map order) whose device name begins with `\Device\Silabser` or
 * `\Device\Slabser` (a CP210x bridge); without one, the last port whose device name begins with
 * `\Device\USBSER`, `\Device\Serial`, `\Device\U2SPORT` or `\Device\ProlificSerial` (case of
 * letters ignored). So a built-in UART (`\Device\Serial1`) listed after a PL2303 adapter is
 * chosen over it. An empty text when no device name matches.
 *
 * @param buffer receives the text (see Texts above)
 * @param size   in: the buffer's capacity; out: the capacity the text needs
 * @retval 0  copied
 * @retval -3 the buffer is too small (size set)
 * @retval -1 an error, or a null size pointer
 * @thread Any thread; needs no TBInitialize().
 */
int32_t TBAPI TBUSBCOMPort(char *buffer, int32_t *size);

/** @} */

/** @name State
 *  What a reader and its model are and can do now. */
/** @{ */

/**
 * The card status, whether the last read was correct, and the last card data, in one call. While
 * the host handles a NOTIFY_CARD_READ or NOTIFY_READ_FAILED, the read flag and the card are that
 * notification's (see TBGetLastCardData()).
 *
 * @param handle     the reader's handle
 * @param cardStatus receives the card status as TBGetCardStatus() answers it
 * @param readOk     receives 1 when the last read was correct, 0 after a failed read or before
 *                   any read
 * @param buffer     receives the last card data (see Texts above)
 * @param size       in: the buffer's capacity; out: the capacity the data needs
 * @retval 0  all three given
 * @retval -3 the buffer is too small (size set; @p cardStatus and @p readOk are written)
 * @retval -2 no reader has this handle
 * @retval -5 not initialised
 * @retval -1 an error, a null pointer, or another thread
 * @thread The reader's own thread.
 */
int32_t TBAPI TBGetAllStatus(int32_t handle, int32_t *cardStatus, int32_t *readOk, char *buffer, int32_t *size);

/**
 * The operation the reader is busy with, as the device's command character: 54 ('6') a read is
 * armed, 55 ('7') a write is, 48 ('0') starting the device up, 0 none. The swipe readers, which
 * cannot tell, always answer 54.
 *
 * @param handle the reader's handle
 * @return the operation, or:
 * @retval -2 no reader has this handle
 * @retval -5 not initialised
 * @retval -1 an error, or another thread
 * @thread The reader's own thread.
 */
int32_t TBAPI TBGetCurrentOperation(int32_t handle);

/**
 * The card status: TB_CARD_ABSENT (1), TB_CARD_INSERTED (2) or TB_CARD_PARTLY_INSERTED (3) while
 * the device answers, TB_CARD_UNKNOWN (0) while it does not. A model that cannot sense the card
 * answers 1 while its device answers.
 *
 * @param handle the reader's handle
 * @return the card status, or:
 * @retval -2 no reader has this handle
 * @retval -5 not initialised
 * @retval -1 an error, or another thread
 * @thread The reader's own thread.
 */
int32_t TBAPI TBGetCardStatus(int32_t handle);

/**
 * Whether the reader's model writes cards (TBWriteCard()).
 *
 * @param handle the reader's handle
 * @return -1 (true) or 0 (false; also for an unknown handle or an uninitialised library)
 * @thread Any thread.
 */
int32_t TBAPI TBIsWriter(int32_t handle);

/**
 * Whether the reader's model works at a coercivity (TBSetCoercitivity()).
 *
 * @param handle       the reader's handle
 * @param coercitivity 0 low, 1 high; any other value answers 0
 * @return -1 (true) or 0 (false; also for an unknown handle or an uninitialised library)
 * @thread Any thread.
 */
int32_t TBAPI TBIsCoercitivitySupported(int32_t handle, int32_t coercitivity);

/**
 * Whether the reader's model accepts a track code (TBSetTrack()).
 *
 * @param handle the reader's handle
 * @param track  a track code, 1 to 7 (see Tracks above)
 * @return -1 (true) or 0 (false; also for an unknown handle or an uninitialised library)
 * @thread Any thread.
 */
int32_t TBAPI TBIsTrackSupported(int32_t handle, int32_t track);

/** @} */

/** @name Settings
 *  A reader's working track, coercivity and write time-out, and the library-wide track-2 switches (not in libVCTolvaBadge). */
/** @{ */

/**
 * The reader's working track code: 2 until TBSetTrack() changes it.
 *
 * @param handle the reader's handle
 * @return the track code (1 to 7), or:
 * @retval -2 no reader has this handle, or not initialised
 * @retval -1 an error, or another thread
 * @thread The reader's own thread.
 */
int32_t TBAPI TBGetWorkingTrack(int32_t handle);

/**
 * The reader's working coercivity: 0 low (until TBSetCoercitivity() changes it), 1 high.
 *
 * @param handle the reader's handle
 * @return 0 or 1, or:
 * @retval -2 no reader has this handle, or not initialised
 * @retval -1 an error, or another thread
 * @thread The reader's own thread.
 */
int32_t TBAPI TBGetWorkingCoercitivity(int32_t handle);

/**
 * The reader's write time-out in seconds, as TBSetWriteTimeout() set it (0 until then). A stored
 * value of -1 or -2 cannot be told from the error codes.
 *
 * @param handle the reader's handle
 * @return the time-out, or:
 * @retval -2 no reader has this handle, or not initialised
 * @retval -1 an error, or another thread
 * @thread The reader's own thread.
 */
int32_t TBAPI TBGetWriteTimeout(int32_t handle);

/**
 * Sets the working track: what a read reports and what a write writes. The encoders cancel the
 * operation in progress (a pending write too) and read on the new track; the LSW-71 and DKW-46
 * set the device up again first.
 *
 * @param handle the reader's handle
 * @param track  a track code the model accepts (TBIsTrackSupported())
 * @retval 0  set
 * @retval -2 no reader has this handle
 * @retval -5 not initialised
 * @retval -1 a code the model refuses (the text names the codes it takes), or another thread
 * @thread The reader's own thread.
 */
int32_t TBAPI TBSetTrack(int32_t handle, int32_t track);

/**
 * Sets the working coercivity. A value the model does not support is ignored. The LSW-71 and
 * DKW-46 set the device up again with it and cancel the operation in progress.
 *
 * @param handle       the reader's handle
 * @param coercitivity 0 low, 1 high (the low 8 bits count)
 * @retval 0  set, or ignored
 * @retval -2 no reader has this handle
 * @retval -5 not initialised
 * @retval -1 an error, or another thread
 * @thread The reader's own thread.
 */
int32_t TBAPI TBSetCoercitivity(int32_t handle, int32_t coercitivity);

/**
 * Sets how long a write waits for its card, in seconds. A write that times out ends without a
 * notification and reading goes on. 0: the LSW-71 and DKW-46 wait about 33 minutes, the EN-20
 * without end. Models that do not write keep the value only.
 *
 * @param handle  the reader's handle
 * @param timeout the time-out in seconds
 * @retval 0  set
 * @retval -2 no reader has this handle
 * @retval -5 not initialised
 * @retval -1 an error, or another thread
 * @thread The reader's own thread.
 */
int32_t TBAPI TBSetWriteTimeout(int32_t handle, int32_t timeout);

/**
 * Switches the track-2 checksum on (@p flag not 0) or off, for every running reader and every
 * reader started later: a card read on track 2 must end in the two checksum digits, which are
 * removed from its data (NOTIFY_BAD_CRC when they are wrong); a card written on track 2 gets them.
 * Off when the library is loaded; TBInitialize() does not change it. Not in libVCTolvaBadge.
 *
 * @param flag 0 off, anything else on
 * @retval 0  set (also without TBInitialize())
 * @retval -1 a running reader refused it
 * @thread Any thread.
 */
int32_t TBAPI TBSetCheckCrc(int32_t flag);

/**
 * Whether the track-2 checksum is on (TBSetCheckCrc()). Not in libVCTolvaBadge.
 *
 * @return -1 (on) or 0 (off)
 * @thread Any thread.
 */
int32_t TBAPI TBGetCheckCrc(void);

/**
 * Switches the track-2 digit substitution on (@p flag not 0) or off, for every running reader and
 * every reader started later: the digits of track 2 are exchanged through the permutation of the
 * setting `TOLVABADGE_CARD_KEY` when a card is written, and back when it is read. Off when the
 * library is loaded; TBInitialize() does not change it. Not in libVCTolvaBadge.
 *
 * @param flag 0 off, anything else on
 * @retval 0  set (also without TBInitialize())
 * @retval -1 a running reader refused it
 * @thread Any thread.
 */
int32_t TBAPI TBSetTvCrypt(int32_t flag);

/**
 * Whether the track-2 digit substitution is on (TBSetTvCrypt()). Not in libVCTolvaBadge.
 *
 * @return -1 (on) or 0 (off)
 * @thread Any thread.
 */
int32_t TBAPI TBGetTvCrypt(void);

/** @} */

/** @name Writing
 *  Card writes and the EN-20's card transport. */
/** @{ */

/**
 * Writes a card on the working track. The data for track codes 4 to 7 is one part per track, in
 * the order 1, 2, 3, joined by a carriage return (13). On track 2, TBSetCheckCrc() adds the
 * checksum and TBSetTvCrypt() the digit substitution before the data is written. The encoders
 * write when the card is next swiped or inserted; reading resumes after the write.
 *
 * @param handle the reader's handle
 * @param data   the card data, a zero-terminated 8-bit string
 * @retval 0  the write is under way
 * @retval -2 no reader has this handle
 * @retval -5 not initialised
 * @retval -1 the model does not write ("Unsupported Badge Function"), the data does not suit the
 *            track code, holds what no track can (control characters; DEL and bytes above 127 on
 *            the LSW-71 and DKW-46), is longer than any card's track holds ("Card data too long:
 *            ...": 79 characters on track 1, 107 on tracks 2 and 3), the device is not ready,
 *            NULL data, or another thread; TBGetLastError() says which; nothing is sent
 * @thread The reader's own thread.
 * @notifies NOTIFY_WRITTEN when the card is written; NOTIFY_ERROR when the device refuses the write
 * or the card reads back different.
 */
int32_t TBAPI TBWriteCard(int32_t handle, const char *data);

/**
 * Cancels a pending write (TBWriteCard()); the reader reads again. Without a pending write it
 * does nothing.
 *
 * @param handle the reader's handle
 * @retval 0  done
 * @retval -2 no reader has this handle
 * @retval -5 not initialised
 * @retval -1 an error, or another thread
 * @thread The reader's own thread.
 */
int32_t TBAPI TBStopWriteOperation(int32_t handle);

/**
 * Ejects the card to the front (the EN-20 motorised encoder); other models do nothing.
 *
 * @param handle the reader's handle
 * @retval 0  asked for
 * @retval -2 no reader has this handle
 * @retval -5 not initialised
 * @retval -1 an error, or another thread
 * @thread The reader's own thread.
 * @notifies NOTIFY_CARD_STATUS when the card leaves.
 */
int32_t TBAPI TBEjectFront(int32_t handle);

/**
 * Ejects the card to the back (the EN-20 motorised encoder); other models do nothing.
 *
 * @param handle the reader's handle
 * @retval 0  asked for
 * @retval -2 no reader has this handle
 * @retval -5 not initialised
 * @retval -1 an error, or another thread
 * @thread The reader's own thread.
 * @notifies NOTIFY_CARD_STATUS when the card leaves.
 */
int32_t TBAPI TBEjectBack(int32_t handle);

/** @} */

/** @name Buffers
 *  The data a notification announces, under the buffer protocol (see Texts above). */
/** @{ */

/**
 * The data of the last card read correctly (NOTIFY_CARD_READ), kept until the next one: the
 * working track's text, several tracks joined by a carriage return (13). Empty before the first.
 * While the host handles a NOTIFY_CARD_READ it is that notification's card, asked once or again
 * with a larger buffer (in callback mode it is set just before the call; in window-message mode
 * when the host's loop takes the notification out of its queue, which on Windows the library
 * cannot see: there it is the last card read).
 *
 * @param handle the reader's handle
 * @param buffer receives the data (see Texts above)
 * @param size   in: the buffer's capacity; out: the capacity the data needs
 * @retval 0  copied
 * @retval -3 the buffer is too small (size set)
 * @retval -2 no reader has this handle
 * @retval -5 not initialised
 * @retval -1 an error, or a null pointer
 * @thread Any thread.
 */
int32_t TBAPI TBGetLastCardData(int32_t handle, char *buffer, int32_t *size);

/** @} */

/** @name Errors
 *  A reader's last error text; why a start failed is GetLastStartError() of tbplatform.h. */
/** @{ */

/**
 * The reader's last error text: of the last NOTIFY_ERROR, or of the last export that answered -1
 * for this reader, whichever came last. Reading does not clear it. Empty before the first.
 *
 * @param handle the reader's handle
 * @param buffer receives the text (see Texts above)
 * @param size   in: the buffer's capacity; out: the capacity the text needs
 * @retval 0  copied
 * @retval -3 the buffer is too small (size set)
 * @retval -2 no reader has this handle
 * @retval -5 not initialised
 * @retval -1 an error, or a null pointer
 * @thread Any thread.
 */
int32_t TBAPI TBGetLastError(int32_t handle, char *buffer, int32_t *size);

/** @} */

/** @name libVCTolvaBadge's spellings
 *  Two exports as libVCTolvaBadge names them. */
/** @{ */

/**
 * TBGetWorkingTrack() as libVCTolvaBadge spells it (`TBgetWorkingTrack@4`), with a lower-case g;
 * that library has no TBGetWorkingTrack.
 *
 * @param handle the reader's handle
 * @return as TBGetWorkingTrack()
 * @thread The reader's own thread.
 */
int32_t TBAPI TBgetWorkingTrack(int32_t handle);

/**
 * TBGetWorkingCoercitivity() as libVCTolvaBadge spells it (`TBgetWorkingCoercitivity@4`); that
 * library has no TBGetWorkingCoercitivity.
 *
 * @param handle the reader's handle
 * @return as TBGetWorkingCoercitivity()
 * @thread The reader's own thread.
 */
int32_t TBAPI TBgetWorkingCoercitivity(int32_t handle);

/** @} */

#ifdef __cplusplus
}
#endif

#endif
