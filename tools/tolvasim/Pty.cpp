/*
 * Provides the serial-line form of Line on a pseudo-terminal. Open makes the master, unlocks and
 * opens the slave, sets it raw, and keeps that slave descriptor open. Output goes through a
 * pending buffer that Flush empties as far as the non-blocking master allows. PollEvents adds
 * POLLOUT only while bytes wait. Serve flushes, reads the host's bytes, and reports a hang-up.
 */
#include "Pty.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <stdexcept>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

namespace tolvasim {

namespace {
std::runtime_error Failure(const char *what)
{
    return std::runtime_error(std::string("pseudo-terminal: ") + what + ": " + std::strerror(errno));
}
} // namespace

void Pty::Open()
{
    // Any previous pseudo-terminal is closed first, so each Open gives a new slave path.
    Close();
    int m = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (m < 0)
        throw Failure("posix_openpt");
    char name[128];
    if (::grantpt(m) != 0 || ::unlockpt(m) != 0 || ::ptsname_r(m, name, sizeof name) != 0) {
        // errno is saved across close so the exception names the original failure.
        int e = errno;
        ::close(m);
        errno = e;
        throw Failure("cannot unlock the slave side");
    }
    int s = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (s < 0) {
        int e = errno;
        ::close(m);
        errno = e;
        throw Failure("cannot open the slave side");
    }
    termios t{};
    if (::tcgetattr(s, &t) == 0) {
        ::cfmakeraw(&t);
        // CLOCAL ignores modem lines; VMIN 1 with VTIME 0 makes a read wait for at least one byte.
        t.c_cflag |= CLOCAL | CREAD;
        t.c_cc[VMIN] = 1;
        t.c_cc[VTIME] = 0;
        ::cfsetispeed(&t, B9600);
        ::cfsetospeed(&t, B9600);
    }
    if (::tcsetattr(s, TCSANOW, &t) != 0) {
        int e = errno;
        ::close(s);
        ::close(m);
        errno = e;
        throw Failure("cannot set raw mode");
    }
    // Non-blocking, so Write, Flush and Read never stall the simulator's loop.
    int fl = ::fcntl(m, F_GETFL);
    ::fcntl(m, F_SETFL, fl | O_NONBLOCK);
    master_ = m;
    slaveHold_ = s;
    slavePath_ = name;
}

void Pty::Close()
{
    if (slaveHold_ >= 0)
        ::close(slaveHold_);
    if (master_ >= 0)
        ::close(master_);
    slaveHold_ = master_ = -1;
    slavePath_.clear();
    pending_.clear();
}

void Pty::Write(std::string_view bytes)
{
    if (master_ < 0)
        return;
    pending_.append(bytes);
    Flush();
}

// Partial writes remove what was taken and retry; EAGAIN keeps the rest for POLLOUT; any other
// error drops all pending bytes and returns false.
bool Pty::Flush()
{
    while (master_ >= 0 && !pending_.empty()) {
        ssize_t n = ::write(master_, pending_.data(), pending_.size());
        if (n > 0) {
            pending_.erase(0, static_cast<size_t>(n));
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            return true;
        } else {
            pending_.clear();
            return false;
        }
    }
    return true;
}

// POLLOUT only while bytes wait, so an idle writable master does not wake poll.
short Pty::PollEvents() const { return static_cast<short>(POLLIN | (HasPending() ? POLLOUT : 0)); }

bool Pty::Serve(short revents, const std::function<void(std::string_view)> &received)
{
    if (revents & POLLOUT)
        Flush();
    // Bytes read are delivered even when the same revents carry a hang-up, and true is returned so
    // they are not lost with it.
    const std::string bytes = (revents & POLLIN) ? Read() : std::string();
    if (!bytes.empty()) {
        received(bytes);
        return true;
    }
    return (revents & (POLLHUP | POLLERR | POLLNVAL)) == 0;
}

int Pty::HostUnread() const
{
    int n = 0;
    // FIONREAD on the held slave counts its input queue: bytes written to the master that the host
    // has not read.
    if (slaveHold_ < 0 || ::ioctl(slaveHold_, FIONREAD, &n) != 0)
        return 0;
    return n;
}

std::string Pty::Read()
{
    std::string out;
    if (master_ < 0)
        return out;
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(master_, buf, sizeof buf);
        if (n > 0) {
            out.append(buf, static_cast<size_t>(n));
            // A read shorter than the buffer is taken as an empty queue: 5000 waiting bytes give
            // 4096, then 904, and the loop stops.
            if (static_cast<size_t>(n) < sizeof buf)
                break;
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            break; // EAGAIN: nothing more; EIO cannot happen while the slave is held open
        }
    }
    return out;
}

} // namespace tolvasim
