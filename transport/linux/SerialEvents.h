// The line events of an open serial port. A port that hands its events to the thread that opened
// it (every port of the badge readers) is watched by that thread's own message loop: its
// descriptor joins the thread's wait (TC32Watch), so a received byte wakes that thread once and no
// thread of its own is needed. A port whose handlers run outside the opening thread
// (EventsInThread) keeps an event thread that waits on the port and its close event (TC32Thread).
// Both find the same events the same way (TC32LineEvents).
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
class TC32Watch;

namespace tb {
class TFdWatch;
}

// An open port: its descriptor; -1 while closed.
using TPortHandle = int;
constexpr TPortHandle kNoPortHandle = -1;

// What a port and its event source share; each holds a reference, so whichever ends last frees it
// (and closes the port's descriptor).
struct TC32Shared {
    explicit TC32Shared(int aFd);
    ~TC32Shared();
    TC32Shared(const TC32Shared &) = delete;
    TC32Shared &operator=(const TC32Shared &) = delete;

    const int fd;

    // Bytes the kernel did not take at once, sent in order as the port has room.
    std::mutex txLock;
    std::string txPending; // guarded by txLock; bytes from txHead on are unsent
    size_t txHead = 0;     // guarded by txLock
    // Who is told of output work (guarded by txLock): the event thread's event, signalled, or the
    // opening thread's watch (OutputWaiting).
    std::unique_ptr<tb::TEvent> txEvent;
    TC32Watch *watch = nullptr;
    // Tells of output work; under txLock.
    void OutputWaiting();

    // The port receiving the signals; cleared when the port closes. Guarded by deliverLock, held
    // while a signal is handled.
    std::recursive_mutex deliverLock;
    TComm32 *port = nullptr;
    // Line error bits of the signal being delivered by a TC32Watch (0 outside one).
    uint32_t deliveredErrors = 0;
};

// What one wake-up of a port found.
struct TC32Wake {
    uint32_t status = 0; // event bits to signal
    bool hangup = false; // the port hung up or failed
    int writeError = 0;  // pending output failed with this error
};

// The port's events as a wait reports them: input, output work, room to write, and the line's
// error and modem counters compared from one wake-up to the next.
class TC32LineEvents {
public:
    TC32LineEvents(std::shared_ptr<TC32Shared> shared, uint32_t mask);

    // Input is ready (got: the epoll bits).
    void Input(uint32_t got, TC32Wake &wake);
    // Output work was announced (the event is reset); true when output waits for room.
    bool OutputAnnounced(TC32Wake &wake);
    // The port has room (got: the epoll bits): sends what waits; true while some still waits.
    bool Output(uint32_t got, TC32Wake &wake);
    // After the events of a wake-up: line errors and modem changes since the last.
    void Lines(TC32Wake &wake);
    // The line errors gathered since the last signal, taken.
    uint32_t TakeErrors();

    const std::shared_ptr<TC32Shared> &Shared() const { return shared_; }
    bool Live() const { return live_; }
    void SetGone() { live_ = false; }

private:
    std::shared_ptr<TC32Shared> shared_;
    const uint32_t mask_;
    TLineCounters counters_;
    int cts_ = 0, dsr_ = 0, rng_ = 0, dcd_ = 0;
    bool haveCounters_ = false;
    bool live_ = true;
    uint32_t lineErrors_ = 0;
};

using TC32Event = std::function<void(TC32Thread *Sender, uint32_t Status)>;

// The event thread of a port whose handlers run outside the opening thread: waits for line events
// on the port and for its close event, and calls the handlers in place.
class TC32Thread : public TReleasableThread {
public:
    // Raises ECommError with the system's message when the wait cannot be set up.
    TC32Thread(HWND aWinHost, std::shared_ptr<TC32Shared> shared, TC32EventType events, bool eventsInThread);
    ~TC32Thread() override;

    const std::shared_ptr<TC32Shared> &Shared() const { return FEvents.Shared(); }
    // Line error bits that came with the signal being delivered.
    uint32_t LineErrors() const { return FDeliveredErrors; }

    const int FHandleCom;
    TC32Event FOnSignal;
    // A port that stopped working (reading: hung up or failed; else a write failed with error).
    std::function<void(TC32Thread *Sender, bool reading, int error)> FOnFailure;
    const HWND WinHost;
    const bool fEventsInThread;

protected:
    void Execute() override;

private:
    void Report(const std::string &text);
    void WatchOutput(bool on);
    void StopWatchingPort();

    TC32LineEvents FEvents;
    uint32_t FDeliveredErrors = 0; // of the signal being delivered
    int FEpoll = -1;
    int FOutFd = -1; // a duplicate of the port, watched for room to write while output waits
    bool FOutWatched = false;
};

// The events of a port whose handlers run on the thread that opened it, found by that thread's
// own message loop: the port's descriptor (new input), its output-work event and, while output
// waits, room to write are descriptor watches of a hidden window of the thread. Every signal and
// failure is handled there, in the order the events come. Created and destroyed on the opening
// thread; the destructor stops every watch.
class TC32Watch {
public:
    using TSignal = std::function<void(uint32_t status, uint32_t errors)>;
    using TFailure = std::function<void(bool reading, int error)>;

    // Raises ECommError with the system's message when the port cannot be watched.
    TC32Watch(std::shared_ptr<TC32Shared> shared, TC32EventType events, TSignal onSignal, TFailure onFailure);
    ~TC32Watch();
    TC32Watch(const TC32Watch &) = delete;
    TC32Watch &operator=(const TC32Watch &) = delete;

    // Output waits for room, or its end is to be signalled: the port is watched for room to
    // write. Under the shared txLock, from any thread.
    void OutputWaiting();

private:
    LRESULT Handle(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);
    void StopWatchingPort();

    TC32LineEvents events_;
    TSignal onSignal_;
    TFailure onFailure_;
    HWND window_ = nullptr;
    std::unique_ptr<tb::TFdWatch> rx_;
    std::unique_ptr<tb::TFdWatch> out_; // guarded by the shared txLock
    int outFd_ = -1; // a duplicate of the port, watched for room to write (made on first need)
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};
