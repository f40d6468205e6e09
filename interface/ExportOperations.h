// The library's interface: the table of reader contexts and the operations behind every exported
// function. The exported C functions (Exports.cpp) are thin wrappers over these.
#pragma once
#include "TolvaBadge.h"
#include "platform/TextBuffer.h"
#include <cstdint>
#include <string>

namespace tbdll {

// The buffer protocol of every text export (platform/TextBuffer.h).
using tb::CopyToBuffer;

int32_t Initialize();
void Uninitialize();
int32_t GetVersion();

int32_t ModelsSupported(char *buffer, int32_t *size);
int32_t PortsAvailable(char *buffer, int32_t *size);
int32_t USBCOMPort(char *buffer, int32_t *size);

int32_t Start(const char *model, const char *port, HWND window, UINT message);
int32_t StartCallBack(const char *model, const char *port, TCallBackProc callback, int32_t userData);
int32_t Stop(int32_t handle);

int32_t GetAllStatus(int32_t handle, int32_t *cardStatus, int32_t *readOk, char *buffer, int32_t *size);
int32_t GetCurrentOperation(int32_t handle);
int32_t GetCardStatus(int32_t handle);
int32_t IsWriter(int32_t handle);
int32_t IsCoercitivitySupported(int32_t handle, int32_t coercitivity);
int32_t IsTrackSupported(int32_t handle, int32_t track);
int32_t GetWorkingTrack(int32_t handle);
int32_t GetWorkingCoercitivity(int32_t handle);
int32_t GetWriteTimeout(int32_t handle);
int32_t SetTrack(int32_t handle, int32_t track);
int32_t SetCoercitivity(int32_t handle, int32_t coercitivity);
int32_t SetWriteTimeout(int32_t handle, int32_t timeout);
int32_t WriteCard(int32_t handle, const char *data);
int32_t EjectFront(int32_t handle);
int32_t EjectBack(int32_t handle);
int32_t StopWriteOperation(int32_t handle);
int32_t SetCheckCrc(int32_t flag);
int32_t GetCheckCrc();
int32_t SetTvCrypt(int32_t flag);
int32_t GetTvCrypt();
int32_t GetLastCardData(int32_t handle, char *buffer, int32_t *size);
int32_t GetLastError(int32_t handle, char *buffer, int32_t *size);

// The last handle number handed out; for tests of the numbering's wrap-around.
void SetHandleCounter(int32_t value);

} // namespace tbdll
