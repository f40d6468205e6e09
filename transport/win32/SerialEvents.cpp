#include "transport/SerialEvents.h"

#include <algorithm>
#include <windows.h>

// ---------------------------------------------------------------------------------------------
// TC32Shared

TC32Shared::TC32Shared(TPortHandle aHandle) : handle(aHandle) {}

TC32Shared::~TC32Shared()
{
    if (handle != kNoPortHandle)
        CloseHandle(handle);
}

// ---------------------------------------------------------------------------------------------
// TC32Thread

namespace {

// The events the port itself reports; an empty output queue is told by the thread's own writes.
constexpr DWORD kPortEvents = EV_RXCHAR | EV_RXFLAG | EV_CTS | EV_DSR | EV_RLSD | EV_BREAK | EV_ERR | EV_RING;

// One overlapped operation of the thread, with its own manual-reset event.
struct TOverlapped {
    OVERLAPPED ov{};
    bool inFlight = false;
    TOverlapped() { ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr); }
    ~TOverlapped() { CloseHandle(ov.hEvent); }
    TOverlapped(const TOverlapped &) = delete;
    TOverlapped &operator=(const TOverlapped &) = delete;
    void Start()
    {
        ResetEvent(ov.hEvent);
        ov.Internal = ov.InternalHigh = 0;
        ov.Offset = ov.OffsetHigh = 0;
    }
};

// Cancels an operation still in flight and waits for it to end, so that its buffers may go.
void Drain(HANDLE port, TOverlapped &op)
{
    if (!op.inFlight)
        return;
    CancelIoEx(port, &op.ov);
    DWORD n = 0;
    GetOverlappedResult(port, &op.ov, &n, TRUE);
    op.inFlight = false;
}

} // namespace

TC32Thread::TC32Thread(HWND aWinHost, std::shared_ptr<TC32Shared> shared, TC32EventType events, bool eventsInThread)
    : FHandleCom(shared->handle), WinHost(aWinHost), fEventsInThread(eventsInThread), FShared(std::move(shared)),
      FMask(C32EventMask(events))
{
    if (!SetCommMask(FHandleCom, FMask & kPortEvents))
        throw ECommError(SysMessage(static_cast<int>(GetLastError())));
}

TC32Thread::~TC32Thread() = default;

void TC32Thread::Report(const std::string &text)
{
    PostStdMessage(nullptr, WinHost, 0, DateTimeNow(), 3, "ComWin32: " + text);
}

bool TC32Thread::Deliver(const std::function<void()> &fn)
{
    if (fEventsInThread) {
        fn();
        return true;
    }
    return Synchronize(fn);
}

void TC32Thread::HandOverSignal(uint32_t status, uint32_t errors)
{
    const uint64_t bits = (static_cast<uint64_t>(errors) << 32) | status;
    FPending.fetch_or(bits);
    if (FHandOverQueued.exchange(true))
        return; // the queued hand-over takes these bits as well
    if (!FHandOver) {
        // Holds the thread weakly: a hand-over still queued when the thread object goes finds it gone.
        std::weak_ptr<TC32Thread> self = std::static_pointer_cast<TC32Thread>(shared_from_this());
        FHandOver = tb::TSyncQueue::MakeCall([self] {
            if (auto thread = self.lock())
                thread->DeliverHandedOver();
        });
    }
    QueueCall(FHandOver); // refused only once the opening thread has ended: nothing to deliver to
}

void TC32Thread::DeliverHandedOver()
{
    // Cleared before the bits are taken: bits added from here on queue a new hand-over.
    FHandOverQueued.store(false);
    const uint64_t bits = FPending.exchange(0);
    const auto status = static_cast<uint32_t>(bits);
    if (status == 0 || Terminated())
        return;
    FDeliveredErrors = static_cast<uint32_t>(bits >> 32);
    FStatus = status;
    if (FOnSignal)
        FOnSignal(this, status);
}

void TC32Thread::Signal(uint32_t status, uint32_t errors)
{
    if (!fEventsInThread) {
        HandOverSignal(status, errors);
        return;
    }
    FDeliveredErrors = errors;
    FStatus = status;
    if (FOnSignal)
        FOnSignal(this, status);
}

void TC32Thread::Execute()
{
    const HANDLE port = FHandleCom;
    TOverlapped waiting, writing;
    DWORD eventMask = 0;
    std::string chunk; // the bytes of the write in flight
    bool portLive = true;
    try {
        while (!Terminated()) {
            int failure = 0;
            bool hangup = false;
            uint32_t status = 0;
            if (portLive && !waiting.inFlight) {
                waiting.Start();
                eventMask = 0;
                if (WaitCommEvent(port, &eventMask, &waiting.ov) || GetLastError() == ERROR_IO_PENDING)
                    waiting.inFlight = true;
                else
                    hangup = true;
            }
            if (portLive && !hangup && !writing.inFlight) {
                std::lock_guard lock(FShared->txLock);
                FShared->txEvent.ResetEvent();
                auto &s = *FShared;
                if (s.txHead < s.txPending.size()) {
                    chunk.assign(s.txPending, s.txHead, std::string::npos);
                    writing.Start();
                    if (WriteFile(port, chunk.data(), static_cast<DWORD>(chunk.size()), nullptr, &writing.ov) ||
                        GetLastError() == ERROR_IO_PENDING) {
                        writing.inFlight = true;
                    } else {
                        failure = static_cast<int>(GetLastError());
                        s.txPending.clear();
                        s.txHead = 0;
                    }
                }
            }
            if (!hangup && failure == 0) {
                // Queued output is looked at while no write is in flight; the end of a write
                // looks at it anyway.
                HANDLE handles[4] = {hCloseEvent->Handle()};
                DWORD count = 1;
                int waitIndex = -1, writeIndex = -1;
                if (!writing.inFlight)
                    handles[count++] = FShared->txEvent.Handle();
                if (waiting.inFlight) {
                    waitIndex = static_cast<int>(count);
                    handles[count++] = waiting.ov.hEvent;
                }
                if (writing.inFlight) {
                    writeIndex = static_cast<int>(count);
                    handles[count++] = writing.ov.hEvent;
                }
                const DWORD r = WaitForMultipleObjects(count, handles, FALSE, INFINITE);
                if (r == WAIT_FAILED) {
                    // The wait cannot work: say so once, then only wait to be closed.
                    Report(SysMessage(static_cast<int>(GetLastError())));
                    hCloseEvent->WaitFor(-1);
                    break;
                }
                const int index = static_cast<int>(r - WAIT_OBJECT_0);
                if (index == 0 || Terminated())
                    break;
                if (index == waitIndex) {
                    DWORD n = 0;
                    waiting.inFlight = false;
                    if (!GetOverlappedResult(port, &waiting.ov, &n, FALSE)) {
                        hangup = true;
                    } else {
                        status = eventMask & FMask;
                        DWORD errors = 0;
                        COMSTAT stat{};
                        if (::ClearCommError(port, &errors, &stat)) {
                            FLineErrors |= errors & (CE_RXOVER | CE_OVERRUN | CE_RXPARITY | CE_FRAME | CE_BREAK);
                            if (FLineErrors != 0)
                                status |= FMask & EV_ERR;
                            else
                                status &= ~static_cast<uint32_t>(EV_ERR);
                            if (stat.cbInQue == 0)
                                status &= ~static_cast<uint32_t>(EV_RXCHAR); // taken already
                        }
                    }
                } else if (index == writeIndex) {
                    DWORD n = 0;
                    writing.inFlight = false;
                    std::lock_guard lock(FShared->txLock);
                    auto &s = *FShared;
                    if (!GetOverlappedResult(port, &writing.ov, &n, FALSE)) {
                        failure = static_cast<int>(GetLastError());
                        s.txPending.clear();
                        s.txHead = 0;
                    } else if (s.txHead < s.txPending.size()) {
                        // The queue may have been purged meanwhile: only what is still there counts.
                        s.txHead = std::min(s.txPending.size(), s.txHead + static_cast<size_t>(n));
                        if (s.txHead >= s.txPending.size()) {
                            s.txPending.clear();
                            s.txHead = 0;
                            status |= FMask & EV_TXEMPTY;
                        } else if (s.txHead > (1u << 16) && s.txHead * 2 > s.txPending.size()) {
                            s.txPending.erase(0, s.txHead); // keep the sent part from piling up
                            s.txHead = 0;
                        }
                    }
                } // else output was queued: its write starts at the top of the loop
            }
            if (Terminated())
                break;
            if (hangup && portLive) {
                // Gone under us (unplugged, driver failed): one report, then only the close event
                // is waited for.
                portLive = false;
                Drain(port, writing);
                if (FOnFailure && !Deliver([this] { FOnFailure(this, true, ERROR_DEVICE_NOT_CONNECTED); }))
                    continue;
                hCloseEvent->WaitFor(-1);
                break;
            }
            if (failure != 0 && FOnFailure) {
                if (!Deliver([this, failure] { FOnFailure(this, false, failure); }))
                    continue;
            }
            if (status != 0 && !Terminated()) {
                const uint32_t errors = FLineErrors;
                FLineErrors = 0;
                Signal(status, errors);
            }
        }
    } catch (const std::exception &e) {
        Report(e.what());
    } catch (...) {
        Report("unknown exception");
    }
    Drain(port, waiting);
    Drain(port, writing);
}
