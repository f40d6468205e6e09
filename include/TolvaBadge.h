/* TolvaBadge: driver library for badge readers and encoders.
 *
 * libTolvaBadge.so exports every function below under its plain name. libVCTolvaBadge.so
 * exports the same functions, except the four checksum and substitution switches, under
 * decorated names (see the README); the two names that differ in spelling are declared at the
 * end of this file. */
#ifndef TOLVABADGE_H
#define TOLVABADGE_H

#include "tbplatform.h"
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* stdcall on 32-bit x86, the native convention elsewhere. */
#if defined(__i386__)
#define TBAPI __attribute__((stdcall))
#else
#define TBAPI
#endif

/* Result codes. */
#define TB_OK 0
#define TB_ERROR (-1)
#define TB_UNKNOWN_HANDLE (-2)
#define TB_BUFFER_TOO_SMALL (-3)
#define TB_INVALID_MODEL (-3)
#define TB_NOT_INITIALIZED (-5)

/* Notification codes: WParam of the host message, or the callback's wParam. */
#define NOTIFY_BAD_CRC 1
#define NOTIFY_BAD_INSERT 3
#define NOTIFY_CARD_STATUS 4 /* LParam is the new card status, not the handle */
#define NOTIFY_READ_FAILED 5
#define NOTIFY_ERROR 6
#define NOTIFY_CARD_READ 7
#define NOTIFY_RESTORED 8
#define NOTIFY_TIMEOUT 9
#define NOTIFY_WRITTEN 10

/* Message number used internally for callback delivery. */
#define CALLBACK_MESSAGE 33804

/* Card status values. */
#define TB_CARD_UNKNOWN 0
#define TB_CARD_ABSENT 1
#define TB_CARD_INSERTED 2
#define TB_CARD_PARTLY_INSERTED 3

/* Threads.
 *
 * A reader belongs to the thread that starts it (TBStart, TBStartCallBack). That thread must run
 * a message loop: the reader's timer ticks, the bytes its device sends, its notifications and
 * callbacks all run inside that thread's DispatchMessage calls. Nothing of a reader runs on any
 * other thread, so a host may start readers on several threads, one or many per thread, and
 * each thread sees only its own readers' events. The thread that loaded the library needs no
 * message loop of its own unless it starts readers.
 *
 * Any thread, any time: TBInitialize, TBUninitialize, TBGetVersion, TBModelsSupported,
 * TBPortsAvailable, TBUSBCOMPort, TBSetCheckCrc, TBGetCheckCrc, TBSetTvCrypt, TBGetTvCrypt,
 * TBStart, TBStartCallBack; on any reader: TBGetLastCardData and TBGetLastError (the texts the
 * library keeps for it) and TBIsWriter, TBIsCoercitivitySupported, TBIsTrackSupported (what its
 * model can do).
 *
 * Only on the reader's own thread: every other export that takes a handle. Called on another
 * thread it is refused: -1 (TBGetWorkingTrack, TBGetWorkingCoercitivity, TBGetWriteTimeout
 * included), with the text "Called on a thread other than the one that started the reader" as
 * the reader's last error. TBStop is refused the same way while the reader's thread runs; once
 * that thread has ended, any thread may stop the reader.
 *
 * TBUninitialize (and TBInitialize, which uninitialises first) may run while other threads are
 * inside exports: these get -5 (not initialised) or -2 (unknown handle). Readers of the calling
 * thread, and of threads that have ended, are stopped at once; a reader of another running
 * thread leaves the table at once and is stopped on its own thread at that thread's next
 * message dispatch (or when the thread ends). Stop readers on their threads before unloading
 * the library. */

/* Host callback: reader handle, notification code, parameter, user data. */
typedef void(TBAPI *TCallBackProc)(int32_t hReader, uint32_t wParam, uint32_t lParam, int32_t userData);

int32_t TBAPI TBInitialize(void);
void TBAPI TBUninitialize(void);
int32_t TBAPI TBGetVersion(void);
int32_t TBAPI TBModelsSupported(char *buffer, int32_t *size);
int32_t TBAPI TBPortsAvailable(char *buffer, int32_t *size);
int32_t TBAPI TBUSBCOMPort(char *buffer, int32_t *size);
int32_t TBAPI TBStart(const char *model, const char *port, HWND window, UINT message);
int32_t TBAPI TBStartCallBack(const char *model, const char *port, TCallBackProc callback, int32_t userData);
int32_t TBAPI TBStop(int32_t handle);
int32_t TBAPI TBGetAllStatus(int32_t handle, int32_t *cardStatus, int32_t *readOk, char *buffer, int32_t *size);
int32_t TBAPI TBGetCurrentOperation(int32_t handle);
int32_t TBAPI TBGetCardStatus(int32_t handle);
int32_t TBAPI TBIsWriter(int32_t handle);
int32_t TBAPI TBIsCoercitivitySupported(int32_t handle, int32_t coercitivity);
int32_t TBAPI TBIsTrackSupported(int32_t handle, int32_t track);
int32_t TBAPI TBGetWorkingTrack(int32_t handle);
int32_t TBAPI TBGetWorkingCoercitivity(int32_t handle);
int32_t TBAPI TBGetWriteTimeout(int32_t handle);
int32_t TBAPI TBSetTrack(int32_t handle, int32_t track);
int32_t TBAPI TBSetCoercitivity(int32_t handle, int32_t coercitivity);
int32_t TBAPI TBSetWriteTimeout(int32_t handle, int32_t timeout);
int32_t TBAPI TBWriteCard(int32_t handle, const char *data);
int32_t TBAPI TBEjectFront(int32_t handle);
int32_t TBAPI TBEjectBack(int32_t handle);
int32_t TBAPI TBStopWriteOperation(int32_t handle);
int32_t TBAPI TBSetCheckCrc(int32_t flag);
int32_t TBAPI TBGetCheckCrc(void);
int32_t TBAPI TBSetTvCrypt(int32_t flag);
int32_t TBAPI TBGetTvCrypt(void);
int32_t TBAPI TBGetLastCardData(int32_t handle, char *buffer, int32_t *size);
int32_t TBAPI TBGetLastError(int32_t handle, char *buffer, int32_t *size);

/* libVCTolvaBadge.so spells these two with a lower-case g (and has no TBGetWorkingTrack or
 * TBGetWorkingCoercitivity). */
int32_t TBAPI TBgetWorkingTrack(int32_t handle);
int32_t TBAPI TBgetWorkingCoercitivity(int32_t handle);

#ifdef __cplusplus
}
#endif

#endif
