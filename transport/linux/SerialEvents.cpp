/*
 * Watches an open serial port for new input, room to write and line-signal changes, either on a
 * dedicated thread (TC32Thread, its own epoll wait) or through the opening thread's message loop
 * (TC32Watch, descriptor watches posting to a hidden window). Both hand each wake-up to a
 * TC32LineEvents, which fills a TC32Wake from the epoll bits and from the kernel's error and modem
 * counters. The watcher then reports a hangup once, then a write error, then the collected event
 * bits. Bytes queued in TC32Shared under txLock are written by Output as room appears, and
 * OutputWaiting tells whichever watcher is registered that output work exists.
 */
#include "transport/SerialEvents.h"
#include "platform/Application.h"
#include "platform/FdWatch.h"
#include "platform/Fork.h"
#include "platform/Windows.h"

#include <linux/serial.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace {

// Raw interrupt counts of the modem lines; only whether each changed between two reads is used.
struct ModemCounters {
    int cts = 0, dsr = 0, rng = 0, dcd = 0;
};

// The line's error and modem counters, with one call.
bool ReadCounters(int fd, TLineCounters &c, ModemCounters &m)
{
    serial_icounter_struct ic{};
    // A driver without TIOCGICOUNT fails here, and the caller then works without counters.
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

// Posted by the descriptor watches: wParam tells which watch fired, lParam carries its epoll bits.
constexpr UINT WM_PORT_EVENT = WM_USER + 0x7A1;

} // namespace

// ---------------------------------------------------------------------------------------------
// TC32Shared

// A forked child closes its copy of the port at once: the reader is the parent's.
TC32Shared::TC32Shared(int aFd) : fd(aFd)
{
    // A negative descriptor is a closed port, with nothing to register.
    if (fd >= 0)
        tb::CloseInForkedChild(fd);
}

TC32Shared::~TC32Shared()
{
    if (fd >= 0) {
        tb::ForgetInForkedChild(fd);
        ::close(fd);
    }
}

void TC32Shared::OutputWaiting()
{
    // Called with txLock held. txEvent exists once a TC32Thread was built; otherwise the watch set
    // by TC32Watch is told; with neither, nothing happens.
    if (txEvent)
        txEvent->SetEvent();
    else if (watch != nullptr)
        watch->OutputWaiting();
}

// ---------------------------------------------------------------------------------------------
// TC32LineEvents

TC32LineEvents::TC32LineEvents(std::shared_ptr<TC32Shared> shared, uint32_t mask)
    : shared_(std::move(shared)), mask_(mask)
{
    ModemCounters m;
    // On failure haveCounters_ stays false, so Lines never compares, and the members take m's
    // zeros.
    haveCounters_ = ReadCounters(shared_->fd, counters_, m); // ports without counters report none
    cts_ = m.cts;
    dsr_ = m.dsr;
    rng_ = m.rng;
    dcd_ = m.dcd;
}

void TC32LineEvents::Input(uint32_t got, TC32Wake &wake)
{
    // A hung-up or failed port ends this wake-up's input handling without querying it.
    if (got & (EPOLLHUP | EPOLLERR)) {
        wake.hangup = true;
        return;
    }
    int queued = 0;
    // Bytes are only counted here, not read; a failing FIONREAD counts as a hangup too.
    if (::ioctl(shared_->fd, FIONREAD, &queued) != 0)
        wake.hangup = true;
    else if (queued > 0 && (mask_ & EV_RXCHAR))
        wake.status |= EV_RXCHAR;
}

bool TC32LineEvents::OutputAnnounced(TC32Wake &wake)
{
    std::lock_guard lock(shared_->txLock);
    // The event is reset before the queue is checked, so output queued after this check signals
    // again instead of being lost.
    shared_->txEvent->ResetEvent();
    const bool pending = shared_->txHead < shared_->txPending.size();
    // An empty queue means the output already drained, so EV_TXEMPTY is reported at once.
    if (!pending && (mask_ & EV_TXEMPTY))
        wake.status |= EV_TXEMPTY;
    return pending;
}

bool TC32LineEvents::Output(uint32_t got, TC32Wake &wake)
{
    if (got & (EPOLLHUP | EPOLLERR)) {
        wake.hangup = true;
        return false;
    }
    std::lock_guard lock(shared_->txLock);
    auto &s = *shared_;
    // Writes until the kernel refuses. EINTR retries, and EAGAIN leaves the rest for the next room
    // event.
    while (s.txHead < s.txPending.size()) {
        const ssize_t w = ::write(s.fd, s.txPending.data() + s.txHead, s.txPending.size() - s.txHead);
        if (w < 0) {
            if (errno == EINTR)
                continue;
            // Any other error drops every pending byte and passes the errno on once.
            if (errno != EAGAIN && errno != EWOULDBLOCK) {
                wake.writeError = errno;
                s.txPending.clear();
                s.txHead = 0;
            }
            break;
        }
        s.txHead += static_cast<size_t>(w);
    }
    // After a hard error the cleared queue also lands here. Returning false stops the room watch.
    if (s.txHead >= s.txPending.size()) {
        s.txPending.clear();
        s.txHead = 0;
        if (mask_ & EV_TXEMPTY)
            wake.status |= EV_TXEMPTY;
        return false;
    }
    // Compacts only past 64 KiB sent and more than half the buffer. For example, head 70000 of
    // 100000 erases 70000 bytes and leaves 30000 at head 0, while head 70000 of 200000 keeps
    // growing.
    if (s.txHead > (1u << 16) && s.txHead * 2 > s.txPending.size()) {
        s.txPending.erase(0, s.txHead); // keep the sent part from piling up
        s.txHead = 0;
    }
    return true;
}

void TC32LineEvents::Lines(TC32Wake &wake)
{
    // Nothing is compared once the port is gone, without counters, or on a hangup wake-up.
    if (!live_ || !haveCounters_ || wake.hangup)
        return;
    TLineCounters now;
    ModemCounters m;
    if (!ReadCounters(shared_->fd, now, m))
        return;
    // Error bits accumulate until TakeErrors, so EV_ERR is raised on every wake-up until they are
    // taken.
    lineErrors_ |= LineErrorBits(counters_, now);
    if (lineErrors_ != 0)
        wake.status |= mask_ & EV_ERR;
    // Every event bit is kept only when mask_ asks for it.
    if (now.brk != counters_.brk)
        wake.status |= mask_ & EV_BREAK;
    if (m.cts != cts_)
        wake.status |= mask_ & EV_CTS;
    if (m.dsr != dsr_)
        wake.status |= mask_ & EV_DSR;
    if (m.rng != rng_)
        wake.status |= mask_ & EV_RING;
    if (m.dcd != dcd_)
        wake.status |= mask_ & EV_RLSD;
    // The baseline moves to this read, so the next wake-up reports only newer changes.
    counters_ = now;
    cts_ = m.cts;
    dsr_ = m.dsr;
    rng_ = m.rng;
    dcd_ = m.dcd;
}

uint32_t TC32LineEvents::TakeErrors()
{
    const uint32_t errors = lineErrors_;
    lineErrors_ = 0;
    return errors;
}

// ---------------------------------------------------------------------------------------------
// TC32Thread

TC32Thread::TC32Thread(HWND aWinHost, std::shared_ptr<TC32Shared> shared, TC32EventType events, bool eventsInThread)
    : FHandleCom(shared->fd), WinHost(aWinHost), fEventsInThread(eventsInThread),
      FEvents(std::move(shared), C32EventMask(events))
{
    {
        // Created under txLock, so an OutputWaiting on another thread finds either no event or a
        // complete one.
        std::lock_guard lock(Shared()->txLock);
        Shared()->txEvent = std::make_unique<tb::TEvent>(true);
    }
    FEpoll = ::epoll_create1(EPOLL_CLOEXEC);
    // epoll refuses the same descriptor twice, so room to write is watched on a duplicate, made
    // only if the wait exists.
    FOutFd = FEpoll >= 0 ? ::fcntl(FHandleCom, F_DUPFD_CLOEXEC, 0) : -1;
    auto add = [this](int fd, uint32_t events, uint32_t tag) {
        epoll_event ev{};
        ev.events = events;
        ev.data.u32 = tag;
        return ::epoll_ctl(FEpoll, EPOLL_CTL_ADD, fd, &ev) == 0;
    };
    // New input wakes the thread once per arrival (edge triggered), so bytes that a handler
    // leaves unread do not keep it spinning.
    if (FOutFd < 0 || !add(hCloseEvent->Fd(), EPOLLIN, kTagClose) || !add(Shared()->txEvent->Fd(), EPOLLIN, kTagTx) ||
        !add(FHandleCom, EPOLLIN | EPOLLET, kTagRx)) {
        // Saved before the closes below can overwrite errno.
        const int error = errno;
        if (FOutFd >= 0)
            ::close(FOutFd);
        if (FEpoll >= 0)
            ::close(FEpoll);
        // A throwing constructor runs no destructor, hence the closes above.
        throw ECommError(SysMessage(error), error);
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

void TC32Thread::WatchOutput(bool on)
{
    // FOutWatched changes only when epoll_ctl succeeds, so ADD and DEL are never repeated.
    if (on == FOutWatched)
        return;
    epoll_event ev{};
    ev.events = EPOLLOUT;
    ev.data.u32 = kTagOut;
    if (::epoll_ctl(FEpoll, on ? EPOLL_CTL_ADD : EPOLL_CTL_DEL, FOutFd, &ev) == 0)
        FOutWatched = on;
}

void TC32Thread::StopWatchingPort()
{
    // Afterwards only the close event is left in the wait list.
    WatchOutput(false);
    ::epoll_ctl(FEpoll, EPOLL_CTL_DEL, FHandleCom, nullptr);
    ::epoll_ctl(FEpoll, EPOLL_CTL_DEL, Shared()->txEvent->Fd(), nullptr);
}

void TC32Thread::Execute()
{
    try {
        while (!Terminated()) {
            epoll_event events[4];
            // No timeout; four slots, one per tag.
            const int n = ::epoll_wait(FEpoll, events, 4, -1);
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                // The wait cannot work: say so once, then only wait to be closed.
                Report(SysMessage(errno));
                // With the wait unusable, the close event is waited for directly.
                hCloseEvent->WaitFor(-1);
                break;
            }
            // Every event of one round goes into a single wake, reported once.
            bool closing = false;
            TC32Wake wake;
            for (int i = 0; i < n; ++i) {
                const uint32_t got = events[i].events;
                switch (events[i].data.u32) {
                case kTagClose: closing = true; break;
                case kTagTx:
                    if (FEvents.OutputAnnounced(wake))
                        WatchOutput(true);
                    break;
                case kTagOut:
                    // EPOLLOUT is level triggered, so the watch must come off once nothing waits,
                    // or the loop would spin.
                    if (!FEvents.Output(got, wake))
                        WatchOutput(false);
                    break;
                case kTagRx: FEvents.Input(got, wake); break;
                }
            }
            // A close in the same round wins over everything else it found.
            if (closing || Terminated())
                break;
            FEvents.Lines(wake);
            // Live() makes this report happen only once; true marks a reading failure, with EIO.
            if (wake.hangup && FEvents.Live()) {
                // Gone under us (unplugged, far side closed): one report, then only the close
                // event is waited for.
                FEvents.SetGone();
                StopWatchingPort();
                if (FOnFailure)
                    FOnFailure(this, true, EIO);
            }
            if (wake.writeError != 0 && FOnFailure && !Terminated())
                FOnFailure(this, false, wake.writeError);
            if (wake.status != 0 && !Terminated()) {
                // Kept for LineErrors() while the handler runs.
                FDeliveredErrors = FEvents.TakeErrors();
                if (FOnSignal)
                    FOnSignal(this, wake.status);
            }
        }
    } catch (const std::exception &e) {
        // An exception ends the thread after one report.
        Report(e.what());
    } catch (...) {
        Report("unknown exception");
    }
}

// ---------------------------------------------------------------------------------------------
// TC32Watch

TC32Watch::TC32Watch(std::shared_ptr<TC32Shared> shared, TC32EventType events, TSignal onSignal, TFailure onFailure)
    : events_(std::move(shared), C32EventMask(events)), onSignal_(std::move(onSignal)),
      onFailure_(std::move(onFailure))
{
    const auto &s = events_.Shared();
    try {
        // The window procedure routes every message to Handle.
        window_ = tb::AllocateWindow(
            [this](HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) { return Handle(hwnd, msg, wParam, lParam); });
        if (window_ == nullptr)
            throw tb::EOutOfResources("no window for the port's events");
        // New input is reported once per arrival (edge), so bytes that a handler leaves unread do
        // not keep the thread busy.
        rx_ = std::make_unique<tb::TFdWatch>(s->fd, window_, WM_PORT_EVENT, EPOLLIN, tb::TFdWatch::Edge);
    } catch (const tb::Exception &e) {
        // The constructor is throwing, so the partial setup is undone here.
        rx_.reset();
        if (window_ != nullptr)
            tb::DeallocateWindow(window_);
        throw ECommError(e.what(), e.SystemError());
    }
    // Registered last, so another thread's OutputWaiting never reaches a half-built watch.
    std::lock_guard lock(s->txLock);
    s->watch = this;
}

TC32Watch::~TC32Watch()
{
    *alive_ = false;
    StopWatchingPort();
    tb::DeallocateWindow(window_);
}

void TC32Watch::OutputWaiting()
{
    // An existing room watch is only rearmed.
    if (out_) {
        out_->Rearm();
        return;
    }
    // The port itself is watched for input: room to write is watched on a duplicate.
    if (outFd_ < 0)
        outFd_ = ::fcntl(events_.Shared()->fd, F_DUPFD_CLOEXEC, 0);
    try {
        // On failure out_ stays null, and the next call tries again.
        out_ = std::make_unique<tb::TFdWatch>(outFd_, window_, WM_PORT_EVENT, EPOLLOUT);
    } catch (const tb::Exception &) {
        // No descriptor to be had: what waits goes out with the next write that finds room.
    }
}

void TC32Watch::StopWatchingPort()
{
    // out_ is removed and watch cleared under txLock, so OutputWaiting on another thread cannot
    // reach a destroyed watch.
    rx_.reset();
    const auto &s = events_.Shared();
    std::lock_guard lock(s->txLock);
    s->watch = nullptr;
    out_.reset();
    if (outFd_ >= 0)
        ::close(outFd_);
    outFd_ = -1;
}

LRESULT TC32Watch::Handle(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam)
{
    if (msg != WM_PORT_EVENT)
        return DefWindowProcW(hwnd, msg, wParam, lParam);
    const auto got = static_cast<uint32_t>(lParam);
    TC32Wake wake;
    if (rx_ && rx_->IsMine(wParam)) {
        events_.Input(got, wake);
    } else {
        bool mine;
        {
            std::lock_guard lock(events_.Shared()->txLock);
            // Read under txLock because OutputWaiting may create out_ from another thread.
            mine = out_ && out_->IsMine(wParam);
        }
        // A message from a removed watch may still sit in the queue.
        if (!mine)
            return 0; // a watch stopped since
        // True means bytes still wait, so the room watch is rearmed.
        if (events_.Output(got, wake)) {
            std::lock_guard lock(events_.Shared()->txLock);
            if (out_)
                out_->Rearm(); // more waits for room
        }
    }
    events_.Lines(wake);
    // A handler may close the port, which destroys this object: nothing of it is touched then.
    const std::shared_ptr<bool> alive = alive_;
    const TFailure onFailure = onFailure_;
    const TSignal onSignal = onSignal_;
    try {
        if (wake.hangup && events_.Live()) {
            // Gone under us (unplugged, far side closed): one report, and nothing more is watched.
            events_.SetGone();
            StopWatchingPort();
            if (onFailure)
                onFailure(true, EIO);
            if (!*alive)
                return 0;
        }
        if (wake.writeError != 0 && onFailure) {
            onFailure(false, wake.writeError);
            if (!*alive)
                return 0;
        }
        // Error bits are taken when the signal is delivered, so each batch goes out once.
        if (wake.status != 0 && onSignal)
            onSignal(wake.status, events_.TakeErrors());
    } catch (const std::exception &e) {
        // As an error raised while handed-over work runs: shown, and the port goes on.
        tb::ShowMessageBox("TolvaDll", e.what());
    }
    return 0;
}
