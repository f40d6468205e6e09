// The exported functions: thin wrappers over the library's internal operations, so that the
// library never calls its own exported symbols. Compiled once per deliverable: TB_VC_EXPORTS
// selects the decorated set (no checksum and substitution switches, "TBget..." spellings); the
// version script gives the names their decoration.
#include "TolvaBadge.h"
#include "interface/ExportOperations.h"

// C linkage keeps the exported names unmangled, and default visibility exports each symbol even
// when the library is built with hidden visibility.
#define TB_EXPORT extern "C" __attribute__((visibility("default")))

// Library setup, teardown and version are forwarded unchanged; the host's call order reaches the
// operations as it is.
TB_EXPORT int32_t TBAPI TBInitialize(void) { return tbdll::Initialize(); }
TB_EXPORT void TBAPI TBUninitialize(void) { tbdll::Uninitialize(); }
TB_EXPORT int32_t TBAPI TBGetVersion(void) { return tbdll::GetVersion(); }
// The listing exports follow the shared buffer-and-size protocol of the text exports; the pointers
// go through untouched, so checking them is left to the operations.
TB_EXPORT int32_t TBAPI TBModelsSupported(char *buffer, int32_t *size) { return tbdll::ModelsSupported(buffer, size); }
TB_EXPORT int32_t TBAPI TBPortsAvailable(char *buffer, int32_t *size) { return tbdll::PortsAvailable(buffer, size); }
TB_EXPORT int32_t TBAPI TBUSBCOMPort(char *buffer, int32_t *size) { return tbdll::USBCOMPort(buffer, size); }
// Two ways to start a reader for a model on a port: this one takes a window and a message number,
// and TBStartCallBack below takes a callback and a user value. Both forward their arguments as
// given.
TB_EXPORT int32_t TBAPI TBStart(const char *model, const char *port, HWND window, UINT message)
{
    return tbdll::Start(model, port, window, message);
}
TB_EXPORT int32_t TBAPI TBStartCallBack(const char *model, const char *port, TCallBackProc callback, int32_t userData)
{
    return tbdll::StartCallBack(model, port, callback, userData);
}
TB_EXPORT int32_t TBAPI TBStop(int32_t handle) { return tbdll::Stop(handle); }
// Several status values come back in one call, through two integer out-parameters and a text in
// the caller's buffer.
TB_EXPORT int32_t TBAPI TBGetAllStatus(int32_t handle, int32_t *cardStatus, int32_t *readOk, char *buffer,
                                       int32_t *size)
{
    return tbdll::GetAllStatus(handle, cardStatus, readOk, buffer, size);
}
TB_EXPORT int32_t TBAPI TBGetCurrentOperation(int32_t handle) { return tbdll::GetCurrentOperation(handle); }
TB_EXPORT int32_t TBAPI TBGetCardStatus(int32_t handle) { return tbdll::GetCardStatus(handle); }
TB_EXPORT int32_t TBAPI TBIsWriter(int32_t handle) { return tbdll::IsWriter(handle); }
TB_EXPORT int32_t TBAPI TBIsCoercitivitySupported(int32_t handle, int32_t coercitivity)
{
    return tbdll::IsCoercitivitySupported(handle, coercitivity);
}
TB_EXPORT int32_t TBAPI TBIsTrackSupported(int32_t handle, int32_t track)
{
    return tbdll::IsTrackSupported(handle, track);
}
#ifdef TB_VC_EXPORTS
// In the decorated build these two getters are spelled with a lowercase "get". Both spellings
// forward to the same operations, so only the exported names differ between builds, and a host
// must use the spelling of the build it links against.
TB_EXPORT int32_t TBAPI TBgetWorkingTrack(int32_t handle) { return tbdll::GetWorkingTrack(handle); }
TB_EXPORT int32_t TBAPI TBgetWorkingCoercitivity(int32_t handle) { return tbdll::GetWorkingCoercitivity(handle); }
#else
TB_EXPORT int32_t TBAPI TBGetWorkingTrack(int32_t handle) { return tbdll::GetWorkingTrack(handle); }
TB_EXPORT int32_t TBAPI TBGetWorkingCoercitivity(int32_t handle) { return tbdll::GetWorkingCoercitivity(handle); }
#endif
TB_EXPORT int32_t TBAPI TBGetWriteTimeout(int32_t handle) { return tbdll::GetWriteTimeout(handle); }
TB_EXPORT int32_t TBAPI TBSetTrack(int32_t handle, int32_t track) { return tbdll::SetTrack(handle, track); }
TB_EXPORT int32_t TBAPI TBSetCoercitivity(int32_t handle, int32_t coercitivity)
{
    return tbdll::SetCoercitivity(handle, coercitivity);
}
TB_EXPORT int32_t TBAPI TBSetWriteTimeout(int32_t handle, int32_t timeout)
{
    return tbdll::SetWriteTimeout(handle, timeout);
}
TB_EXPORT int32_t TBAPI TBWriteCard(int32_t handle, const char *data) { return tbdll::WriteCard(handle, data); }
TB_EXPORT int32_t TBAPI TBEjectFront(int32_t handle) { return tbdll::EjectFront(handle); }
TB_EXPORT int32_t TBAPI TBEjectBack(int32_t handle) { return tbdll::EjectBack(handle); }
TB_EXPORT int32_t TBAPI TBStopWriteOperation(int32_t handle) { return tbdll::StopWriteOperation(handle); }
#ifndef TB_VC_EXPORTS
TB_EXPORT int32_t TBAPI TBSetCheckCrc(int32_t flag) { return tbdll::SetCheckCrc(flag); }
TB_EXPORT int32_t TBAPI TBGetCheckCrc(void) { return tbdll::GetCheckCrc(); }
TB_EXPORT int32_t TBAPI TBSetTvCrypt(int32_t flag) { return tbdll::SetTvCrypt(flag); }
TB_EXPORT int32_t TBAPI TBGetTvCrypt(void) { return tbdll::GetTvCrypt(); }
#endif
// The last card data and the last error text of a handle use the same buffer-and-size protocol as
// the listing exports.
TB_EXPORT int32_t TBAPI TBGetLastCardData(int32_t handle, char *buffer, int32_t *size)
{
    return tbdll::GetLastCardData(handle, buffer, size);
}
TB_EXPORT int32_t TBAPI TBGetLastError(int32_t handle, char *buffer, int32_t *size)
{
    return tbdll::GetLastError(handle, buffer, size);
}
