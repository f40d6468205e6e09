/*
 * Builds control-socket paths, runs a simulator's listening AF_UNIX socket, and implements the
 * --send client. The ControlServer constructor refuses a path where a live simulator answers,
 * where a non-socket sits, or where another user's socket sits. It removes a stale socket of its
 * own, then binds under umask 077. Accept then filters each connection by the peer's kernel
 * credentials. SendCommands checks the socket's owner and mode before it connects, writes the
 * given commands as lines, can forward standard input, and echoes reply lines until the simulator
 * closes its side.
 */
#include "Control.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace tolvasim {

namespace {

std::string Upper(std::string s)
{
    // Only ASCII a-z change, whatever the locale, so port "ttyS0" gives "TTYS0".
    for (char &c : s)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    return s;
}

sockaddr_un Address(const std::string &path)
{
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // sun_path must also hold the terminating NUL, hence >=; the memcpy copies size()+1 bytes to
    // include it.
    if (path.size() >= sizeof addr.sun_path)
        throw std::runtime_error(path + ": path too long for a socket (use a shorter --map or --hid-dir path)");
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    return addr;
}

// True when something accepts connections at addr.
bool Answers(const sockaddr_un &addr)
{
    // A throwaway client: only a successful connect counts as live, so a stale socket nobody
    // listens on, or any failure, reads as not live.
    const int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (probe < 0)
        return false;
    const bool live = ::connect(probe, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) == 0;
    ::close(probe);
    return live;
}

bool WriteAll(int fd, const std::string &data)
{
    size_t done = 0;
    while (done < data.size()) {
        // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE that would
        // end the process; short sends loop, EINTR retries.
        const ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

} // namespace

std::string ControlPathForMap(const std::string &mapFile, const std::string &port)
{
    return mapFile + "." + Upper(port) + ".ctl";
}

std::string ControlPathForHid(const std::string &hidDir, const std::string &name)
{
    std::string dir = hidDir;
    // Trailing slashes are stripped, so "dir/" and "dir" both give "dir/NAME.ctl".
    while (dir.size() > 1 && dir.back() == '/')
        dir.pop_back();
    return dir + "/" + name + ".ctl";
}

ControlServer::ControlServer(std::string path) : path_(std::move(path))
{
    const sockaddr_un addr = Address(path_);
    struct stat st {};
    // lstat judges a symlink as itself, so it fails S_ISSOCK and is refused. The answer probe runs
    // first, so a live simulator gets the clearest message.
    if (::lstat(path_.c_str(), &st) == 0) {
        if (Answers(addr))
            throw std::runtime_error("a running tolvasim holds this port (its control socket " + path_ +
                                     " answers): end it first, or choose another port");
        if (!S_ISSOCK(st.st_mode))
            throw std::runtime_error(path_ + " exists and is not a socket: remove it, or choose another port");
        if (st.st_uid != ::geteuid())
            throw std::runtime_error(path_ + " belongs to another user: remove it, or choose another port");
        ::unlink(path_.c_str()); // left by a simulator that did not end cleanly
    }
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd_ < 0)
        throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
    // Owner-only from the moment it exists.
    const mode_t mask = ::umask(077);
    const int bound = ::bind(fd_, reinterpret_cast<const sockaddr *>(&addr), sizeof addr);
    // errno is saved before umask and listen run, so bind's own reason is what gets reported.
    const int error = errno;
    ::umask(mask);
    if (bound != 0 || ::listen(fd_, 8) != 0) {
        const std::string reason = std::strerror(bound != 0 ? error : errno);
        ::close(fd_);
        fd_ = -1;
        // EADDRINUSE here means another process bound the path between the checks above and this
        // bind.
        if (bound != 0 && error == EADDRINUSE)
            throw std::runtime_error("a tolvasim starting at the same moment took this port (" + path_ + ")");
        throw std::runtime_error("cannot make the control socket " + path_ + ": " + reason);
    }
    (void)::chmod(path_.c_str(), 0600); // read and write are all a socket's user needs
}

ControlServer::~ControlServer()
{
    if (fd_ >= 0) {
        ::close(fd_);
        ::unlink(path_.c_str());
    }
}

int ControlServer::Accept(std::string &refused)
{
    // fd_ is non-blocking, so with no pending connection this returns -1 and refused is left
    // untouched.
    const int fd = ::accept4(fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0)
        return -1;
    ucred peer{};
    socklen_t size = sizeof peer;
    // The peer's uid comes from the kernel; only the same effective uid, or root, is let through.
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || (peer.uid != ::geteuid() && peer.uid != 0)) {
        refused = "a control connection of uid " + std::to_string(peer.uid) + " turned away";
        ::close(fd);
        return -1;
    }
    return fd;
}

int SendCommands(const std::string &path, const std::vector<std::string> &commands, bool fromStdin)
{
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        std::fprintf(stderr, "tolvasim: no simulator serves this port (no control socket %s)\n", path.c_str());
        return 2;
    }
    // All of mode bits 077 must be clear: the server's chmod 0600 gives exactly that, so a socket
    // open to group or others is refused.
    if (!S_ISSOCK(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
        std::fprintf(stderr, "tolvasim: %s is not a control socket of yours (a socket of your own, mode 0600)\n",
                     path.c_str());
        return 2;
    }
    sockaddr_un addr;
    try {
        addr = Address(path);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "tolvasim: %s\n", e.what());
        return 2;
    }
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) != 0) {
        std::fprintf(stderr, "tolvasim: the simulator at %s does not answer: %s\n", path.c_str(), std::strerror(errno));
        if (fd >= 0)
            ::close(fd);
        return 2;
    }
    std::string out;
    for (const std::string &c : commands)
        out += c + "\n";
    bool sent = WriteAll(fd, out);
    // Without stdin forwarding, or after a failed first write, the write half is shut at once. The
    // simulator then sees end of input and closes after answering, which ends the read loop.
    bool input = fromStdin && sent;
    if (!input)
        ::shutdown(fd, SHUT_WR);

    int status = 0;
    std::string pending;
    // Prints each complete line in pending and sets status 1 for a line starting with "error";
    // with all set, an unterminated remainder is printed too.
    auto lines = [&](bool all) {
        size_t nl;
        while ((nl = pending.find('\n')) != std::string::npos || (all && !pending.empty())) {
            const std::string line = nl == std::string::npos ? pending : pending.substr(0, nl);
            pending.erase(0, nl == std::string::npos ? pending.size() : nl + 1);
            if (line.rfind("error", 0) == 0)
                status = 1;
            std::printf("%s\n", line.c_str());
        }
        std::fflush(stdout);
    };
    for (;;) {
        pollfd fds[2] = {{fd, POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
        // Standard input is polled only while it is still being forwarded.
        if (::poll(fds, input ? 2 : 1, -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        if (input && fds[1].revents) {
            char buf[4096];
            const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
            if (n > 0 && WriteAll(fd, std::string(buf, static_cast<size_t>(n))))
                continue;
            if (n < 0 && errno == EINTR)
                continue;
            input = false; // the end of input (or a simulator that went): no more commands
            ::shutdown(fd, SHUT_WR);
        }
        // End of file or a read error from the simulator ends the loop; replies already buffered
        // are flushed after it.
        if (fds[0].revents) {
            char buf[4096];
            const ssize_t n = ::read(fd, buf, sizeof buf);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            pending.append(buf, static_cast<size_t>(n));
            lines(false);
        }
    }
    lines(true);
    ::close(fd);
    // A failed initial send returns 2 even when replies were printed above.
    if (!sent) {
        std::fprintf(stderr, "tolvasim: the simulator at %s closed the connection\n", path.c_str());
        return 2;
    }
    return status;
}

} // namespace tolvasim
