// The event thread of an open COM port on Windows: it keeps a WaitCommEvent and the pending
// output's WriteFile in flight (overlapped I/O) beside its close event, and hands each line event
// over to the thread that opened the port without waiting for it (or runs it in place).
#pragma once
#include "transport/ReleasableThread.h"
#include "transport/SerialLine.h"

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

class TComm32;
class TC32Thread;

// An open port: its file handle; null while closed.
using TPortHandle = void *;
constexpr TPortHandle kNoPortHandle = nullptr;

// What a port and its event thread share; each holds a reference, so whichever ends last frees it
// (and closes the port's handle).
struct TC32Shared {
    explicit TC32Shared(TPortHandle aHandle);
    ~TC32Shared();
    TC32Shared(const TC32Shared &) = delete;
    TC32Shared &operator=(const TC32Shared &) = delete;

    const TPortHandle handle;

    // Bytes waiting to be sent, written in order by the event thread.
    std::mutex txLock;
    std::string txPending;    // guarded by txLock; bytes from txHead on are unsent
    size_t txHead = 0;        // guarded by txLock
    tb::TEvent txEvent{true}; // signalled when the event thread has output work

    // For the reads of the opening thread (overlapped, returning at once).
    tb::TEvent readDone{true};

    // The port receiving the thread's signals; cleared when the port closes. Guarded by
    // deliverLock, held while a signal is handled.
    std::recursive_mutex deliverLock;
    TComm32 *port = nullptr;
};

using TC32Event = std::function<void(TC32Thread *Sender, uint32_t Status)>;

// The event thread of an open port: waits for line events on the port and for its close event,
// and hands each signal over to the thread that opened the port unless fEventsInThread.
class TC32Thread : public TReleasableThread {
public:
    // Raises ECommError with the system's message when the port's event mask cannot be set.
    TC32Thread(HWND aWinHost, std::shared_ptr<TC32Shared> shared, TC32EventType events, bool eventsInThread);
    ~TC32Thread() override;

    const std::shared_ptr<TC32Shared> &Shared() const { return FShared; }
    // Line error bits that came with the signal being delivered.
    uint32_t LineErrors() const { return FDeliveredErrors; }

    const TPortHandle FHandleCom;
    uint32_t FStatus = 0; // the event bits of the signal being delivered
    TC32Event FOnSignal;
    // A port that stopped working (reading: its events failed, it has gone; else a write failed
    // with the system's error).
    std::function<void(TC32Thread *Sender, bool reading, int error)> FOnFailure;
    const HWND WinHost;
    const bool fEventsInThread;

protected:
    void Execute() override;

private:
    // Runs fn where signals are handled; false when withdrawn because the thread is closing.
    bool Deliver(const std::function<void()> &fn);
    // Hands line events over to the opening thread without waiting for it: the bits gather in
    // FPending while one hand-over is queued, so a burst of input costs the opening thread one
    // wake-up and this thread goes straight back to its wait.
    void HandOverSignal(uint32_t status, uint32_t errors);
    // On the opening thread: delivers what gathered.
    void DeliverHandedOver();
    // Delivers a signal where this thread's signals are handled.
    void Signal(uint32_t status, uint32_t errors);
    void Report(const std::string &text);

    std::shared_ptr<TC32Shared> FShared;
    const uint32_t FMask;
    uint32_t FLineErrors = 0;      // gathered on this thread since the last signal
    uint32_t FDeliveredErrors = 0; // of the signal being delivered, on the delivering thread
    // Events waiting for the opening thread: line errors in the high half, event bits in the low.
    std::atomic<uint64_t> FPending{0};
    std::atomic<bool> FHandOverQueued{false};
    std::shared_ptr<tb::TSyncQueue::Call> FHandOver; // made once, queued for each hand-over
};
