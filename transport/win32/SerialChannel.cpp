// The serial port on Windows: a COM port opened for overlapped I/O and programmed through its DCB;
// its event thread keeps a WaitCommEvent and the output's WriteFile in flight.
#include "transport/SerialChannel.h"

#include <windows.h>

namespace {

// Reads the port's DCB, lets change() alter it and writes it back.
template <class F>
bool ChangeState(HANDLE port, F change)
{
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    if (!GetCommState(port, &dcb))
        return false;
    change(dcb);
    return SetCommState(port, &dcb) != 0;
}

std::wstring Widen(const std::string &text)
{
    if (text.empty())
        return {};
    const int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring wide(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), n);
    return wide;
}

} // namespace

std::string SysMessage(int error)
{
    char *text = nullptr;
    const DWORD n =
        FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                       nullptr, static_cast<DWORD>(error), 0, reinterpret_cast<char *>(&text), 0, nullptr);
    std::string message = n > 0 && text != nullptr ? std::string(text, n) : "System error " + std::to_string(error);
    if (text != nullptr)
        LocalFree(text);
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r' || message.back() == ' '))
        message.pop_back();
    return message;
}

void TComm32::CreatePortHandle()
{
    // The system's device name: COM5 is \\.\COM5; a name given with its \\.\ prefix stays as it is.
    const std::string name = DeviceName();
    if (name.empty()) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return;
    }
    const std::string path = name.rfind("\\\\", 0) == 0 ? name : "\\\\.\\" + name;
    HANDLE port = CreateFileW(Widen(path).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                              FILE_FLAG_OVERLAPPED, nullptr);
    if (port == INVALID_HANDLE_VALUE)
        return;
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    if (!GetCommState(port, &dcb)) {
        const DWORD error = GetLastError(); // not a serial port
        CloseHandle(port);
        SetLastError(error);
        return;
    }
    FShared = std::make_shared<TC32Shared>(port);
    FHandle = port;
}

void TComm32::ClosePortHandle()
{
    // The handle closes when the event thread, if it still runs, lets go as well.
    FShared.reset();
    FHandle = kNoPortHandle;
}

bool TComm32::OpenPort()
{
    CreatePortHandle();
    if (FHandle == kNoPortHandle)
        throw ECommError("error " + FDeviceName +
                         " Comm port busy or not available: " + SysMessage(static_cast<int>(GetLastError())));
    SetupComm(FHandle, static_cast<DWORD>(FReadBufferSize), static_cast<DWORD>(FWriteBufferSize));
    // Reads return at once with what is queued; writes are not timed.
    COMMTIMEOUTS timeouts{};
    timeouts.ReadIntervalTimeout = MAXDWORD;
    SetCommTimeouts(FHandle, &timeouts);
    ApplyFlags();
    ApplyBaudRate();
    ApplyParity();
    ApplyStopbits();
    ApplyDatabits();
    PurgeComm(FHandle, PURGE_RXCLEAR | PURGE_TXCLEAR);
    FShared->port = this;
    std::shared_ptr<TC32Thread> thread;
    try {
        thread = TReleasableThread::New<TC32Thread>(true, WinHost, FShared, FMonitorEvents, FEventsInThread);
    } catch (...) {
        FShared->port = nullptr;
        ClosePortHandle();
        throw;
    }
    StartEventThread(thread);
    return true;
}

void TComm32::ClosePort()
{
    if (FHandle == kNoPortHandle)
        return;
    if (FShared) {
        // From here on no signal reaches this object.
        std::lock_guard lock(FShared->deliverLock);
        FShared->port = nullptr;
    }
    if (auto thread = std::move(FTC32Thread)) {
        thread->ReleaseThread();
        // Closed from this port's own handler: the thread waits for us, it ends when we return.
        if (!DeliveringHere())
            thread->WaitFor(1000);
    } // forgotten: a thread still running frees itself when it ends
    PurgeComm(FHandle, PURGE_RXCLEAR);
    if (FShared) {
        // A last try for output still waiting; what the driver does not take within a moment is
        // dropped.
        std::string rest;
        {
            std::lock_guard lock(FShared->txLock);
            auto &s = *FShared;
            if (s.txHead < s.txPending.size())
                rest.assign(s.txPending, s.txHead, std::string::npos);
            s.txPending.clear();
            s.txHead = 0;
        }
        if (!rest.empty()) {
            OVERLAPPED ov{};
            ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
            DWORD n = 0;
            if (ov.hEvent != nullptr) {
                if (WriteFile(FHandle, rest.data(), static_cast<DWORD>(rest.size()), nullptr, &ov) ||
                    GetLastError() == ERROR_IO_PENDING) {
                    if (WaitForSingleObject(ov.hEvent, 200) != WAIT_OBJECT_0)
                        CancelIoEx(FHandle, &ov);
                    GetOverlappedResult(FHandle, &ov, &n, TRUE);
                }
                CloseHandle(ov.hEvent);
            }
        }
    }
    ClosePortHandle();
}

void TComm32::ApplyFlags()
{
    const uint32_t flags = fdcbFlags;
    ChangeState(FHandle, [flags](DCB &dcb) {
        // Binary, no software flow control, no character replaced or dropped.
        dcb.fBinary = TRUE;
        dcb.fParity = (flags & DCB_PARITY) != 0;
        dcb.fOutxCtsFlow = (flags & DCB_OUTX_CTS) != 0;
        dcb.fOutxDsrFlow = (flags & DCB_OUTX_DSR) != 0;
        dcb.fDtrControl = (flags & DCB_DTR_MASK) >> 4;
        dcb.fDsrSensitivity = (flags & DCB_DSR_SENSITIVITY) != 0;
        dcb.fTXContinueOnXoff = TRUE;
        dcb.fOutX = FALSE;
        dcb.fInX = FALSE;
        dcb.fErrorChar = FALSE;
        dcb.fNull = FALSE;
        dcb.fRtsControl = (flags & DCB_RTS_MASK) >> 12;
        dcb.fAbortOnError = FALSE;
    });
}

void TComm32::ApplyBaudRate()
{
    const uint32_t rate = BaudRateValue(FBaudRate);
    ChangeState(FHandle, [rate](DCB &dcb) { dcb.BaudRate = rate; });
}

void TComm32::ApplyParity()
{
    static const BYTE parities[] = {NOPARITY, ODDPARITY, EVENPARITY, MARKPARITY, SPACEPARITY};
    const BYTE parity = parities[FParity];
    ChangeState(FHandle, [parity](DCB &dcb) { dcb.Parity = parity; });
}

void TComm32::ApplyStopbits()
{
    static const BYTE stops[] = {ONESTOPBIT, ONE5STOPBITS, TWOSTOPBITS};
    const BYTE stop = stops[FStopbits];
    ChangeState(FHandle, [stop](DCB &dcb) { dcb.StopBits = stop; });
}

void TComm32::ApplyDatabits()
{
    // A driver that refuses a byte size (4 data bits, mostly) keeps the one it had.
    const BYTE size = static_cast<BYTE>(FDatabits + 4);
    ChangeState(FHandle, [size](DCB &dcb) { dcb.ByteSize = size; });
}

uint32_t TComm32::ClearCommError(TC32Thread *signal, uint32_t)
{
    // One call gives every part.
    FCT = TComStat{};
    if (FHandle == kNoPortHandle)
        return 0;
    DWORD errors = 0;
    COMSTAT stat{};
    if (::ClearCommError(FHandle, &errors, &stat)) {
        FCT.cbInQue = stat.cbInQue;
        FCT.cbOutQue = stat.cbOutQue;
        if ((fdcbFlags & DCB_OUTX_CTS) && stat.fCtsHold)
            FCT.fHold |= 1;
        if ((fdcbFlags & DCB_OUTX_DSR) && stat.fDsrHold)
            FCT.fHold |= 2;
    }
    if (FShared) {
        std::lock_guard lock(FShared->txLock);
        FCT.cbOutQue += static_cast<uint32_t>(FShared->txPending.size() - FShared->txHead);
    }
    return signal != nullptr ? signal->LineErrors() : 0;
}

int32_t TComm32::WriteBuf(const uint8_t *Trama, int32_t len)
{
    if (FStato != vsActive)
        return -1;
    if (len <= 0)
        return len == 0 ? 0 : -1;
    if (!FShared) {
        ReportError(DateTimeNow(), SysMessage(ERROR_INVALID_HANDLE), 3);
        return -1;
    }
    auto &s = *FShared;
    {
        // The event thread writes everything, in order, with its own overlapped WriteFile.
        std::lock_guard lock(s.txLock);
        if (s.txPending.size() - s.txHead + static_cast<size_t>(len) > kMaxPendingOutput) {
            // reported below, without the lock
        } else {
            s.txPending.append(reinterpret_cast<const char *>(Trama), static_cast<size_t>(len));
            s.txEvent.SetEvent();
            return len;
        }
    }
    DoError(this, CE_TXFULL, "");
    return -1;
}

int32_t TComm32::Read(uint8_t *Buf, int32_t count)
{
    if (FStato != vsActive || count <= 0 || !FShared)
        return 0;
    // The port's time-outs make a read return at once with what is queued.
    OVERLAPPED ov{};
    ov.hEvent = FShared->readDone.Handle();
    FShared->readDone.ResetEvent();
    DWORD n = 0;
    if (!ReadFile(FHandle, Buf, static_cast<DWORD>(count), nullptr, &ov) && GetLastError() != ERROR_IO_PENDING) {
        ReportError(DateTimeNow(), "Read COM Failed", 3);
        return 0;
    }
    if (!GetOverlappedResult(FHandle, &ov, &n, TRUE)) {
        ReportError(DateTimeNow(), "Read COM Failed", 3);
        return 0;
    }
    return static_cast<int32_t>(n);
}

void TComm32::PurgeIn()
{
    if (FStato == vsActive && FHandle != kNoPortHandle)
        PurgeComm(FHandle, PURGE_RXCLEAR);
}

void TComm32::PurgeOut()
{
    if (FStato != vsActive || FHandle == kNoPortHandle)
        return;
    if (FShared) {
        std::lock_guard lock(FShared->txLock);
        FShared->txPending.clear();
        FShared->txHead = 0;
    }
    PurgeComm(FHandle, PURGE_TXCLEAR);
}

bool TComm32::DoDTR(bool State)
{
    if (FStato != vsActive)
        return false;
    return EscapeCommFunction(FHandle, State ? SETDTR : CLRDTR) != 0;
}

bool TComm32::DoRTS(bool State)
{
    if (FStato != vsActive)
        return false;
    return EscapeCommFunction(FHandle, State ? SETRTS : CLRRTS) != 0;
}

bool TComm32::DoBREAK(bool State)
{
    if (FStato != vsActive)
        return false;
    return EscapeCommFunction(FHandle, State ? SETBREAK : CLRBREAK) != 0;
}
