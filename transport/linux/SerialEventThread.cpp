/*
 * The event thread of a Linux serial port. It waits with epoll on four sources: the close event,
 * the shared transmit event, the tty for input, and a duplicate of the tty for output room. From
 * them it builds Windows-style event status bits. TC32Shared owns the port descriptor and the
 * output queue that txLock guards; a writer appends to that queue and sets txEvent, and this
 * thread then watches for EPOLLOUT and drains it. After every wake the kernel's line and modem
 * counters are compared with the previous read, adding error, break and modem-line bits. Status
 * goes either straight to FOnSignal on this thread or through a queued call, where bits merge
 * until it runs.
 */
#include "transport/SerialEventThread.h"

#include <linux/serial.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace {

// Transition counts of CTS, DSR, ring and carrier from TIOCGICOUNT; only the difference between
// two reads is used.
struct ModemCounters {
    int cts = 0, dsr = 0, rng = 0, dcd = 0;
};

// The line's error and modem counters, with one call.
bool ReadCounters(int fd, TLineCounters &c, ModemCounters &m)
{
    serial_icounter_struct ic{};
    // Ports without interrupt counters refuse this; the caller's structures are then left
    // untouched.
    if (::ioctl(fd, TIOCGICOUNT, &ic) != 0)
        return false;
    c.frame = static_cast<uint32_t>(ic.frame);
    c.overrun = static_cast<uint32_t>(ic.overrun);
    c.parity = static_cast<uint32_t>(ic.parity);
    c.brk = static_cast<uint32_t>(ic.brk);
    c.buf_overrun = static_cast<uint32_t>(ic.buf_overrun);
    m = {ic.cts, ic.dsr, ic.rng, ic.dcd};
    return true;
}

// Epoll tags of the event thread's wait list.
enum : uint32_t { kTagClose = 1, kTagTx = 2, kTagRx = 3, kTagOut = 4 };

} // namespace

// ---------------------------------------------------------------------------------------------
// TC32Shared

TC32Shared::TC32Shared(int aFd) : fd(aFd) {}

// Both TComm32 and the event thread hold this object through shared_ptr, so the port descriptor
// closes only when the last holder lets go.
TC32Shared::~TC32Shared()
{
    if (fd >= 0)
        ::close(fd);
}

// ---------------------------------------------------------------------------------------------
// TC32Thread

TC32Thread::TC32Thread(HWND aWinHost, std::shared_ptr<TC32Shared> shared, TC32EventType events, bool eventsInThread)
    : FHandleCom(shared->fd), WinHost(aWinHost), fEventsInThread(eventsInThread), FShared(std::move(shared)),
      FMask(C32EventMask(events))
{
    FEpoll = ::epoll_create1(EPOLL_CLOEXEC);
    // Output is watched on a duplicate descriptor because epoll refuses a second registration of
    // the same descriptor with EEXIST. The duplicate lets EPOLLOUT be added and removed without
    // touching the edge-triggered input watch.
    FOutFd = FEpoll >= 0 ? ::fcntl(FHandleCom, F_DUPFD_CLOEXEC, 0) : -1;
    auto add = [this](int fd, uint32_t events, uint32_t tag) {
        epoll_event ev{};
        ev.events = events;
        ev.data.u32 = tag;
        return ::epoll_ctl(FEpoll, EPOLL_CTL_ADD, fd, &ev) == 0;
    };
    // New input wakes the thread once per arrival (edge triggered), so bytes that a handler
    // leaves unread do not keep it spinning.
    if (FOutFd < 0 || !add(hCloseEvent->Fd(), EPOLLIN, kTagClose) || !add(FShared->txEvent.Fd(), EPOLLIN, kTagTx) ||
        !add(FHandleCom, EPOLLIN | EPOLLET, kTagRx)) {
        // The errno of whichever step failed; the descriptors opened so far are closed here
        // because a throwing constructor never runs the destructor.
        const int error = errno;
        if (FOutFd >= 0)
            ::close(FOutFd);
        if (FEpoll >= 0)
            ::close(FEpoll);
        throw ECommError(SysMessage(error));
    }
}

TC32Thread::~TC32Thread()
{
    ::close(FOutFd);
    ::close(FEpoll);
}

void TC32Thread::Report(const std::string &text)
{
    PostStdMessage(nullptr, WinHost, 0, DateTimeNow(), 3, "ComWin32: " + text);
}

// FOutWatched changes only when epoll_ctl succeeds, so a failed add is tried again on the next
// call.
void TC32Thread::WatchOutput(bool on)
{
    if (on == FOutWatched)
        return;
    epoll_event ev{};
    ev.events = EPOLLOUT;
    ev.data.u32 = kTagOut;
    if (::epoll_ctl(FEpoll, on ? EPOLL_CTL_ADD : EPOLL_CTL_DEL, FOutFd, &ev) == 0)
        FOutWatched = on;
}

// After a hangup the tty keeps reporting EPOLLHUP. Removing its registrations leaves only the
// close event to wake the loop.
void TC32Thread::StopWatchingPort()
{
    WatchOutput(false);
    ::epoll_ctl(FEpoll, EPOLL_CTL_DEL, FHandleCom, nullptr);
    ::epoll_ctl(FEpoll, EPOLL_CTL_DEL, FShared->txEvent.Fd(), nullptr);
}

// In thread mode the callback runs here. Otherwise Synchronize runs it on the host thread, and a
// false result makes Execute skip the rest of that pass.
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
    // Errors go in the high half and status in the low half, so one atomic fetch_or merges both
    // into whatever is already pending.
    const uint64_t bits = (static_cast<uint64_t>(errors) << 32) | status;
    FPending.fetch_or(bits);
    // True means a hand-over is already queued and not yet started.
    if (FHandOverQueued.exchange(true))
        return; // the queued hand-over takes these bits as well
    if (!FHandOver) {
        // Holds the thread weakly: a hand-over still queued when the thread object goes finds it gone.
        std::weak_ptr<TC32Thread> self = std::static_pointer_cast<TC32Thread>(shared_from_this());
        // Made once and queued again for each later hand-over.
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
    // Takes every pending bit at once; a second hand-over queued meanwhile finds zero and returns.
    const uint64_t bits = FPending.exchange(0);
    const auto status = static_cast<uint32_t>(bits);
    if (status == 0 || Terminated())
        return;
    // Stored before FOnSignal runs, so the handler sees the errors that came with this status.
    FDeliveredErrors = static_cast<uint32_t>(bits >> 32);
    if (FOnSignal)
        FOnSignal(this, status);
}

void TC32Thread::Execute()
{
    TLineCounters counters;
    ModemCounters modem;
    // The counters at start are the baseline, so only changes after opening are reported.
    const bool haveCounters = ReadCounters(FHandleCom, counters, modem); // ports without counters report none
    bool portLive = true;
    try {
        while (!Terminated()) {
            epoll_event events[4];
            // Each of the four tags appears at most once per wait; there is no timeout, because
            // closing sets the close event.
            const int n = ::epoll_wait(FEpoll, events, 4, -1);
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                // The wait cannot work: say so once, then only wait to be closed.
                Report(SysMessage(errno));
                // The loop waits for the close event instead of calling a failing epoll_wait
                // again.
                hCloseEvent->WaitFor(-1);
                break;
            }
            bool closing = false, hangup = false;
            int writeError = 0;
            uint32_t status = 0;
            for (int i = 0; i < n; ++i) {
                const uint32_t got = events[i].events;
                switch (events[i].data.u32) {
                case kTagClose: closing = true; break;
                case kTagTx: {
                    std::lock_guard lock(FShared->txLock);
                    // The event is reset and the queue checked under txLock. A writer that appends
                    // after this check sets the event again, so no output is left unnoticed.
                    FShared->txEvent.ResetEvent();
                    const bool pending = FShared->txHead < FShared->txPending.size();
                    if (pending)
                        WatchOutput(true);
                    else if (FMask & EV_TXEMPTY)
                        status |= EV_TXEMPTY;
                    break;
                }
                case kTagOut: {
                    if (got & (EPOLLHUP | EPOLLERR)) {
                        hangup = true;
                        break;
                    }
                    std::lock_guard lock(FShared->txLock);
                    auto &s = *FShared;
                    while (s.txHead < s.txPending.size()) {
                        const ssize_t w =
                            ::write(FHandleCom, s.txPending.data() + s.txHead, s.txPending.size() - s.txHead);
                        if (w < 0) {
                            if (errno == EINTR)
                                continue;
                            // A hard error drops the queued output. EAGAIN keeps the rest for the
                            // next EPOLLOUT.
                            if (errno != EAGAIN && errno != EWOULDBLOCK) {
                                writeError = errno;
                                s.txPending.clear();
                                s.txHead = 0;
                            }
                            break;
                        }
                        s.txHead += static_cast<size_t>(w);
                    }
                    if (s.txHead >= s.txPending.size()) {
                        s.txPending.clear();
                        s.txHead = 0;
                        // EPOLLOUT is level triggered, so it would wake the loop for as long as
                        // the tty has room if it stayed registered.
                        WatchOutput(false);
                        if (FMask & EV_TXEMPTY)
                            status |= EV_TXEMPTY;
                    } else if (s.txHead > (1u << 16) && s.txHead * 2 > s.txPending.size()) {
                        s.txPending.erase(0, s.txHead); // keep the sent part from piling up
                        s.txHead = 0;
                    }
                    break;
                }
                case kTagRx: {
                    if (got & (EPOLLHUP | EPOLLERR)) {
                        hangup = true;
                        break;
                    }
                    int queued = 0;
                    // Input is edge triggered: this only raises EV_RXCHAR and leaves the bytes
                    // queued for Read. A failing FIONREAD is taken as a hangup.
                    if (::ioctl(FHandleCom, FIONREAD, &queued) != 0)
                        hangup = true;
                    else if (queued > 0 && (FMask & EV_RXCHAR))
                        status |= EV_RXCHAR;
                    break;
                }
                }
            }
            if (closing || Terminated())
                break;
            // Counters are read only when something else wakes the loop, so a modem-line change
            // alone is noticed at the next wake.
            if (portLive && haveCounters && !hangup) {
                TLineCounters now;
                ModemCounters m;
                if (ReadCounters(FHandleCom, now, m)) {
                    // Error bits accumulate here until a status delivery hands them out.
                    FLineErrors |= LineErrorBits(counters, now);
                    if (FLineErrors != 0)
                        status |= FMask & EV_ERR;
                    if (now.brk != counters.brk)
                        status |= FMask & EV_BREAK;
                    if (m.cts != modem.cts)
                        status |= FMask & EV_CTS;
                    if (m.dsr != modem.dsr)
                        status |= FMask & EV_DSR;
                    if (m.rng != modem.rng)
                        status |= FMask & EV_RING;
                    if (m.dcd != modem.dcd)
                        status |= FMask & EV_RLSD;
                    counters = now;
                    modem = m;
                }
            }
            // portLive makes the hangup report happen once.
            if (hangup && portLive) {
                // Gone under us (unplugged, far side closed): one report, then only the close
                // event is waited for.
                portLive = false;
                StopWatchingPort();
                // When delivery fails, continue drops this pass's write error and status.
                if (FOnFailure && !Deliver([this] { FOnFailure(this, true, EIO); }))
                    continue;
            }
            if (writeError != 0 && FOnFailure && !Terminated()) {
                if (!Deliver([this, writeError] { FOnFailure(this, false, writeError); }))
                    continue;
            }
            if (status != 0 && !Terminated()) {
                // Cleared as it is handed out, so each error is delivered once.
                const uint32_t errors = FLineErrors;
                FLineErrors = 0;
                if (fEventsInThread) {
                    FDeliveredErrors = errors;
                    if (FOnSignal)
                        FOnSignal(this, status);
                } else {
                    // On the host-thread path, bits merge with any hand-over still queued.
                    HandOverSignal(status, errors);
                }
            }
        }
    } catch (const std::exception &e) {
        // An exception ends the thread after a single report to the host window.
        Report(e.what());
    } catch (...) {
        Report("unknown exception");
    }
}
