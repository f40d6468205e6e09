// The serial port on Linux: a tty opened non-blocking in raw mode and programmed through the
// kernel's termios2; its event thread waits on the descriptor with epoll.
#include "transport/SerialChannel.h"
#include "platform/DebugLog.h"
#include "transport/SerialPortMap.h"

// The kernel's termios2 (any bit rate); glibc's <termios.h> must stay out of this file.
#include <asm/termbits.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sched.h>
#include <sys/file.h>
#include <unistd.h>

namespace {

// The termios speed code of a standard rate, or BOTHER.
tcflag_t SpeedCode(uint32_t rate)
{
    switch (rate) {
    case 110: return B110;
    case 300: return B300;
    case 600: return B600;
    case 1200: return B1200;
    case 2400: return B2400;
    case 4800: return B4800;
    case 9600: return B9600;
    case 19200: return B19200;
    case 38400: return B38400;
    case 57600: return B57600;
    case 115200: return B115200;
    case 230400: return B230400;
    case 460800: return B460800;
    case 921600: return B921600;
    default: return BOTHER;
    }
}

// The line state. Where termios2 is not implemented (user-mode emulators of another word size;
// never a kernel) the older termios serves, the standard rates being speed codes of c_cflag.
bool GetLine(int fd, termios2 &t)
{
    if (::ioctl(fd, TCGETS2, &t) == 0)
        return true;
    termios old{};
    if (errno != ENOSYS || ::ioctl(fd, TCGETS, &old) != 0)
        return false;
    t = termios2{};
    t.c_iflag = old.c_iflag;
    t.c_oflag = old.c_oflag;
    t.c_cflag = old.c_cflag;
    t.c_lflag = old.c_lflag;
    t.c_line = old.c_line;
    std::memcpy(t.c_cc, old.c_cc, sizeof old.c_cc);
    return true;
}

void SetLine(int fd, const termios2 &t)
{
    if (::ioctl(fd, TCSETS2, &t) == 0 || errno != ENOSYS)
        return;
    termios old{};
    old.c_iflag = t.c_iflag;
    old.c_oflag = t.c_oflag;
    old.c_cflag = t.c_cflag;
    old.c_lflag = t.c_lflag;
    old.c_line = t.c_line;
    std::memcpy(old.c_cc, t.c_cc, sizeof old.c_cc);
    (void)::ioctl(fd, TCSETS, &old);
}

// Reads the line state, lets change() alter it and writes it back (a get/set of the line state).
template <class F>
void ChangeLine(int fd, F change)
{
    termios2 t{};
    if (!GetLine(fd, t))
        return;
    change(t);
    SetLine(fd, t);
}

void ModemLine(int fd, int line, bool on)
{
    int bits = line;
    (void)::ioctl(fd, on ? TIOCMBIS : TIOCMBIC, &bits); // refused by ports without modem lines
}

// Why a port name found no device in a map that was read: the cause, the map, and what it holds,
// e.g. "COM7 is not in the port map /tmp/map; it holds COM5, COM6".
std::string NotInMapText(const std::string &name)
{
    const char *file = std::getenv("TOLVABADGE_PORTMAP");
    std::string text = name + " is not in the port map " +
                       (file != nullptr ? std::string(file) : std::string("of the kernel's serial ports"));
    std::string held;
    size_t count = 0;
    for (const auto &entry : ReadSerialPortMap()) {
        if (++count > 16) {
            held += ", ...";
            break;
        }
        held += (held.empty() ? "" : ", ") + entry.PortName;
    }
    return text + (held.empty() ? "; it holds no port" : "; it holds " + held);
}

} // namespace

std::string SysMessage(int error) { return std::strerror(error); }

void TComm32::CreatePortHandle()
{
    const std::string name = DeviceName();
    FOpenProblem.clear();
    FOpenError = 0;
    std::string path = !name.empty() && name[0] == '/' ? name : ResolveSerialPort(name, &FOpenProblem);
    // A reader tries a lost port again on every tick: the log tells each new outcome once.
    auto log = [&name](const std::string &text) {
        if (tb::DebugEnabled())
            tb::DebugLogChange("open " + name, "open " + text);
    };
    if (path.empty()) {
        // A name the map lacks is ENOENT with its cause; a refused map file has its own reason.
        FOpenError = FOpenProblem.empty() ? ENOENT : 0;
        if (FOpenProblem.empty())
            FOpenProblem = name.empty() ? std::string("no port given and none found") : NotInMapText(name);
        log(name + ": " + FOpenProblem);
        errno = ENOENT;
        return;
    }
    const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        const int error = errno;
        log(path + " (" + name + "): " + std::strerror(error));
        errno = error;
        return;
    }
    termios2 t{};
    if (!GetLine(fd, t)) {
        const int error = errno; // not a terminal
        log(path + " (" + name + "): not a serial port: " + std::strerror(error));
        ::close(fd);
        errno = error;
        return;
    }
    // No sharing. TIOCEXCL refuses other opens of the tty, but not those of a privileged process;
    // an advisory lock on the device binds every opener that takes it, root included, so two
    // programs of this library never share a port whoever runs them.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int error = errno == EWOULDBLOCK ? EBUSY : errno;
        FOpenProblem = std::string(std::strerror(error)) + ": another program holds " + path + " (its lock)";
        FOpenError = error;
        log(path + " (" + name + "): " + FOpenProblem);
        ::close(fd);
        errno = error;
        return;
    }
    (void)::ioctl(fd, TIOCEXCL);
    log(path + " (" + name + "): fd " + std::to_string(fd));
    FShared = std::make_shared<TC32Shared>(fd);
    FHandle = fd;
}

void TComm32::ClosePortHandle()
{
    // The descriptor closes when the event thread, if it still runs, lets go as well.
    FShared.reset();
    FHandle = -1;
}

bool TComm32::OpenPort()
{
    CreatePortHandle();
    if (FHandle < 0) {
        const int error = FOpenProblem.empty() ? errno : FOpenError;
        // The port's own name (COM5, /dev/ttyUSB0), without the Windows device prefix.
        throw ECommError("error " + DeviceName() + " Comm port busy or not available: " +
                             (FOpenProblem.empty() ? SysMessage(error) : FOpenProblem),
                         error);
    }
    ApplyFlags(); // raw mode, reads return at once, flags word
    ApplyBaudRate();
    ApplyParity();
    ApplyStopbits();
    ApplyDatabits();
    FShared->port = this;
    if (FEventsInThread) {
        auto thread = TReleasableThread::New<TC32Thread>(true, WinHost, FShared, FMonitorEvents, true);
        StartEventThread(thread);
        return true;
    }
    // The opening thread's own message loop waits for the port.
    const std::shared_ptr<TC32Shared> shared = FShared;
    FPortWatch = std::make_unique<TC32Watch>(
        FShared, FMonitorEvents,
        [shared](uint32_t status, uint32_t errors) {
            DeliverToPort(*shared, [&](TComm32 *port) {
                shared->deliveredErrors = errors;
                port->HandleSignal(nullptr, status);
                shared->deliveredErrors = 0;
            });
        },
        [shared](bool reading, int error) {
            DeliverToPort(*shared, [&](TComm32 *port) { port->HandleFailure(reading, error); });
        });
    return true;
}

void TComm32::ClosePort()
{
    if (FHandle < 0)
        return;
    if (FShared) {
        // From here on no signal reaches this object.
        std::lock_guard lock(FShared->deliverLock);
        FShared->port = nullptr;
    }
    // Stops every watch of the port (also from the port's own handler: the handler touches nothing
    // of the watch once it is gone).
    FPortWatch.reset();
    if (auto thread = std::move(FTC32Thread)) {
        thread->ReleaseThread();
        sched_yield();
        // Closed from this port's own handler: the thread waits for us, it ends when we return.
        if (!DeliveringHere())
            thread->WaitFor(1000);
    } // forgotten: a thread still running frees itself when it ends
    (void)::ioctl(FHandle, TCFLSH, TCIFLUSH);
    // A thread that has not ended yet keeps the device open: give up exclusive use now, so that
    // the port can be opened again at once.
    (void)::ioctl(FHandle, TIOCNXCL);
    if (FShared) {
        // A last try for output still waiting; what the kernel does not take now is dropped.
        std::lock_guard lock(FShared->txLock);
        auto &s = *FShared;
        if (s.txHead < s.txPending.size())
            (void)!::write(FHandle, s.txPending.data() + s.txHead, s.txPending.size() - s.txHead);
        s.txPending.clear();
        s.txHead = 0;
    }
    ClosePortHandle();
}

void TComm32::ApplyFlags()
{
    const uint32_t flags = fdcbFlags;
    const bool rtsHandshake = (flags & DCB_RTS_MASK) == DCB_RTS_HANDSHAKE;
    ChangeLine(FHandle, [&](termios2 &t) {
        // Raw: no translation of any byte, no echo, no signals, no software flow control.
        t.c_iflag &= ~(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXOFF | IXANY | INPCK |
                       IGNPAR | IUCLC | IMAXBEL | IUTF8);
        t.c_oflag &= ~OPOST;
        t.c_lflag &= ~(ECHO | ECHOE | ECHOK | ECHONL | ECHOCTL | ECHOPRT | ECHOKE | ICANON | ISIG | IEXTEN | NOFLSH |
                       TOSTOP | XCASE);
        t.c_cflag |= CREAD | CLOCAL;
        if ((flags & DCB_OUTX_CTS) || rtsHandshake)
            t.c_cflag |= CRTSCTS;
        else
            t.c_cflag &= ~CRTSCTS;
        // Reads return at once with what is queued; XON and XOFF characters 0.
        t.c_cc[VMIN] = 0;
        t.c_cc[VTIME] = 0;
        t.c_cc[VSTART] = 0;
        t.c_cc[VSTOP] = 0;
    });
    ModemLine(FHandle, TIOCM_DTR, (flags & DCB_DTR_MASK) != 0);
    if (!rtsHandshake)
        ModemLine(FHandle, TIOCM_RTS, (flags & DCB_RTS_MASK) != 0);
}

void TComm32::ApplyBaudRate()
{
    const uint32_t rate = BaudRateValue(FBaudRate);
    ChangeLine(FHandle, [rate](termios2 &t) {
        t.c_cflag = (t.c_cflag & ~(CBAUD | (CBAUD << IBSHIFT))) | SpeedCode(rate);
        t.c_ispeed = t.c_ospeed = rate;
    });
}

void TComm32::ApplyParity()
{
    const TParity parity = FParity;
    ChangeLine(FHandle, [parity](termios2 &t) {
        t.c_cflag &= ~(PARENB | PARODD | CMSPAR);
        switch (parity) {
        case paNone: break;
        case paOdd: t.c_cflag |= PARENB | PARODD; break;
        case paEven: t.c_cflag |= PARENB; break;
        case paMark: t.c_cflag |= PARENB | CMSPAR | PARODD; break;
        case paSpace: t.c_cflag |= PARENB | CMSPAR; break;
        }
    });
}

void TComm32::ApplyStopbits()
{
    const bool two = FStopbits != sb1_0; // one and a half: the UART's long stop with CSTOPB
    ChangeLine(FHandle, [two](termios2 &t) {
        if (two)
            t.c_cflag |= CSTOPB;
        else
            t.c_cflag &= ~CSTOPB;
    });
}

void TComm32::ApplyDatabits()
{
    static const tcflag_t sizes[] = {0, CS5, CS6, CS7, CS8};
    if (FDatabits == da4)
        return; // no tty takes 4 data bits: the byte size stays as it was
    const tcflag_t size = sizes[FDatabits];
    ChangeLine(FHandle, [size](termios2 &t) { t.c_cflag = (t.c_cflag & ~CSIZE) | size; });
}

uint32_t TComm32::ClearCommError(TC32Thread *signal, uint32_t parts)
{
    FCT = TComStat{};
    if (FHandle < 0)
        return 0;
    if (parts & csInQue) {
        int queued = 0;
        if (::ioctl(FHandle, FIONREAD, &queued) == 0 && queued > 0)
            FCT.cbInQue = static_cast<uint32_t>(queued);
    }
    if (parts & csOutQue) {
        int outq = 0;
        if (::ioctl(FHandle, TIOCOUTQ, &outq) == 0 && outq > 0)
            FCT.cbOutQue = static_cast<uint32_t>(outq);
        if (FShared) {
            std::lock_guard lock(FShared->txLock);
            FCT.cbOutQue += static_cast<uint32_t>(FShared->txPending.size() - FShared->txHead);
        }
    }
    int lines = 0;
    if ((parts & csHold) && ::ioctl(FHandle, TIOCMGET, &lines) == 0) {
        if ((fdcbFlags & DCB_OUTX_CTS) && !(lines & TIOCM_CTS))
            FCT.fHold |= 1;
        if ((fdcbFlags & DCB_OUTX_DSR) && !(lines & TIOCM_DSR))
            FCT.fHold |= 2;
    }
    return signal != nullptr ? signal->LineErrors() : FShared ? FShared->deliveredErrors : 0;
}

int32_t TComm32::WriteBuf(const uint8_t *Trama, int32_t len)
{
    if (FStato != vsActive)
        return -1;
    if (len <= 0)
        return len == 0 ? 0 : -1;
    if (!FShared) {
        ReportError(DateTimeNow(), SysMessage(EBADF), 3);
        return -1;
    }
    auto &s = *FShared;
    int error = 0;
    bool full = false;
    {
        std::lock_guard lock(s.txLock);
        const size_t waiting = s.txPending.size() - s.txHead;
        size_t taken = 0;
        if (waiting + static_cast<size_t>(len) > kMaxPendingOutput) {
            full = true;
        } else if (waiting == 0) {
            // Nothing queued before it: give the kernel what it takes now.
            for (;;) {
                const ssize_t w = ::write(FHandle, Trama + taken, static_cast<size_t>(len) - taken);
                if (w < 0) {
                    if (errno == EINTR)
                        continue;
                    if (errno != EAGAIN && errno != EWOULDBLOCK)
                        error = errno;
                    break;
                }
                taken += static_cast<size_t>(w);
                if (taken == static_cast<size_t>(len))
                    break;
            }
        }
        if (!full && error == 0) {
            if (taken < static_cast<size_t>(len)) {
                s.txPending.append(reinterpret_cast<const char *>(Trama) + taken, static_cast<size_t>(len) - taken);
                s.OutputWaiting();
            } else if (C32EventMask(FMonitorEvents) & EV_TXEMPTY) {
                s.OutputWaiting(); // the empty output queue is signalled
            }
        }
    }
    if (full) {
        DoError(this, CE_TXFULL, "");
        return -1;
    }
    if (error != 0) {
        ReportError(DateTimeNow(), SysMessage(error), 3);
        return -1;
    }
    if (tb::DebugLevel() >= 3)
        tb::DebugLogBytes("port " + DeviceName() + " out", Trama, static_cast<size_t>(len));
    return len;
}

int32_t TComm32::Read(uint8_t *Buf, int32_t count)
{
    if (FStato != vsActive || count <= 0)
        return 0;
    for (;;) {
        const ssize_t n = ::read(FHandle, Buf, static_cast<size_t>(count));
        if (n > 0 && tb::DebugLevel() >= 3)
            tb::DebugLogBytes("port " + DeviceName() + " in", Buf, static_cast<size_t>(n));
        if (n >= 0)
            return static_cast<int32_t>(n); // 0: nothing queued (or the far side is gone)
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            return 0;
        ReportError(DateTimeNow(), "Read COM Failed", 3);
        return 0;
    }
}

void TComm32::PurgeIn()
{
    if (FStato == vsActive && FHandle >= 0)
        (void)::ioctl(FHandle, TCFLSH, TCIFLUSH);
}

void TComm32::PurgeOut()
{
    if (FStato != vsActive || FHandle < 0)
        return;
    if (FShared) {
        std::lock_guard lock(FShared->txLock);
        FShared->txPending.clear();
        FShared->txHead = 0;
    }
    (void)::ioctl(FHandle, TCFLSH, TCOFLUSH);
}

bool TComm32::DoDTR(bool State)
{
    if (FStato != vsActive)
        return false;
    int bits = TIOCM_DTR;
    return ::ioctl(FHandle, State ? TIOCMBIS : TIOCMBIC, &bits) == 0;
}

bool TComm32::DoRTS(bool State)
{
    if (FStato != vsActive)
        return false;
    int bits = TIOCM_RTS;
    return ::ioctl(FHandle, State ? TIOCMBIS : TIOCMBIC, &bits) == 0;
}

bool TComm32::DoBREAK(bool State)
{
    if (FStato != vsActive)
        return false;
    return ::ioctl(FHandle, State ? TIOCSBRK : TIOCCBRK) == 0;
}
