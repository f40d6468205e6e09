/*
 * Plays a USB HID device for a host program through a listening SOCK_SEQPACKET socket and a
 * description file in the HID device directory, and gives the caller one epoll descriptor to poll.
 * Open makes the directory and refuses a socket that still answers. It then binds and listens,
 * registers the listener with epoll, and publishes the description last by rename. Close undoes
 * this with the description removed first. Serve drains the ready epoll events without waiting: it
 * accepts new connections, flushes queued input reports and gathers every received packet. The
 * packets go to the callback only after the event loop, because a callback that writes can drop
 * clients and shift clients_. Write queues each report for every client, and Watch asks epoll for
 * writability only while that client's queue is non-empty.
 */
#include "HidLine.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <linux/sockios.h>
#include <poll.h>
#include <stdexcept>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace tolvasim {

namespace {

// Vendor and product ids the simulated device reports (the library does not look at them).
constexpr const char *kVendorId = "0x1209";
constexpr const char *kProductId = "0x0001";
// Size of the receive buffer in Serve; recv on a SEQPACKET socket cuts a longer packet to this
// many bytes and discards the rest.
constexpr size_t kMaxReport = 65536;

// Reads errno when called, so it must be built before any other call can change errno.
std::runtime_error Failure(const std::string &what) { return std::runtime_error(what + ": " + std::strerror(errno)); }

// Fills a Unix socket address; false when the path plus its terminating NUL does not fit in
// sun_path, so a path exactly as long as sun_path is refused.
bool Address(const std::string &path, sockaddr_un &addr)
{
    addr = sockaddr_un{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path)
        return false;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    return true;
}

} // namespace

HidLine::HidLine(std::string dir, std::string name, std::string product, uint32_t id,
                 std::function<void(const std::string &)> trace)
    : dir_(std::move(dir)), name_(std::move(name)), product_(std::move(product)), id_(id), trace_(std::move(trace))
{
    // Trailing slashes are trimmed so SocketPath and DescriptionPath never contain "//"; a lone
    // "/" is kept by the size check.
    while (dir_.size() > 1 && dir_.back() == '/')
        dir_.pop_back();
}

HidLine::~HidLine() { Close(); }

bool HidLine::ValidName(const std::string &name)
{
    // A name starting with '.' is refused; bytes up to and including space, and DEL, are refused
    // too, while bytes from 0x80 pass since c is unsigned.
    if (name.empty() || name[0] == '.')
        return false;
    for (unsigned char c : name)
        if (c == '/' || c <= ' ' || c == 0x7f)
            return false;
    return true;
}

void HidLine::Open()
{
    // Opening an open line does nothing.
    if (IsOpen())
        return;
    // Mode 0700 applies only when the directory is created; an existing one is used as it is.
    if (::mkdir(dir_.c_str(), 0700) != 0 && errno != EEXIST)
        throw Failure("cannot make the HID device directory " + dir_);
    sockaddr_un addr;
    if (!Address(SocketPath(), addr))
        throw std::runtime_error(SocketPath() + ": path too long for a socket");

    // A socket that answers belongs to a device that is still playing: leave it alone.
    const int probe = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    // When no probe socket can be made, the check is skipped and a leftover socket file is still
    // removed below.
    if (probe >= 0) {
        // connect succeeds only when something listens on the path; a file with no listener behind
        // it counts as left over.
        const bool live = ::connect(probe, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0;
        ::close(probe);
        if (live)
            throw std::runtime_error(SocketPath() + ": another program plays this device");
    }
    ::unlink(addr.sun_path); // a socket left by a simulator that did not end cleanly

    // Everything made from here on is undone by the catch below.
    try {
        listen_ = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (listen_ < 0)
            throw Failure("socket");
        if (::bind(listen_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 || ::listen(listen_, 8) != 0)
            throw Failure("cannot listen on " + SocketPath());
        epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.fd = listen_;
        // epoll_ < 0 is tested first, so epoll_ctl is never called with -1 and the message carries
        // epoll_create1's errno.
        if (epoll_ < 0 || ::epoll_ctl(epoll_, EPOLL_CTL_ADD, listen_, &ev) != 0)
            throw Failure("epoll");

        // The description last, whole, by rename: its appearance is the device being plugged in.
        const std::string tmp = dir_ + "/." + name_ + ".hid.tmp";
        FILE *f = std::fopen(tmp.c_str(), "w");
        if (f == nullptr)
            throw Failure("cannot write " + tmp);
        std::fprintf(f, "product=%s\nid=%u\nvid=%s\npid=%s\n", product_.c_str(), id_, kVendorId, kProductId);
        // The fflush result carries any write error into the decision; fclose is done either way
        // so the stream is never leaked.
        const bool written = std::fflush(f) == 0;
        std::fclose(f);
        // rename replaces the target in one step, so a reader sees either no description or a
        // complete one.
        if (!written || ::rename(tmp.c_str(), DescriptionPath().c_str()) != 0) {
            ::unlink(tmp.c_str());
            throw Failure("cannot write " + DescriptionPath());
        }
    } catch (...) {
        // path_ is still empty here, so Close removes neither file; the socket file is unlinked
        // explicitly for that reason.
        Close();
        ::unlink(addr.sun_path);
        throw;
    }
    // path_ is set last: Close removes the two files only when it is non-empty.
    path_ = SocketPath();
}

void HidLine::Close()
{
    // The description goes while the listener and connections still exist, so the device is
    // unplugged before any connection ends.
    if (!path_.empty())
        ::unlink(DescriptionPath().c_str()); // unplugged first
    for (auto &c : clients_)
        ::close(c.fd);
    clients_.clear();
    if (epoll_ >= 0)
        ::close(epoll_);
    epoll_ = -1;
    if (listen_ >= 0) {
        ::close(listen_);
        if (!path_.empty())
            ::unlink(SocketPath().c_str());
    }
    listen_ = -1;
    path_.clear();
}

// POLLIN on the epoll descriptor covers every event: a client's writability arrives through the
// epoll set as registered by Watch.
short HidLine::PollEvents() const { return POLLIN; }

void HidLine::Watch(const Client &c)
{
    epoll_event ev{};
    // EPOLLOUT only while reports are queued; a level-triggered writable socket would otherwise
    // wake the poll continuously.
    ev.events = EPOLLIN | EPOLLRDHUP | (c.out.empty() ? 0u : static_cast<uint32_t>(EPOLLOUT));
    ev.data.fd = c.fd;
    ::epoll_ctl(epoll_, EPOLL_CTL_MOD, c.fd, &ev);
}

// Takes every waiting connection; the listener is non-blocking, so the loop ends at EAGAIN or at
// any other accept error.
void HidLine::Accept()
{
    for (;;) {
        const int fd = ::accept4(listen_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0)
            return; // EAGAIN: all taken
        epoll_event ev{};
        ev.events = EPOLLIN | EPOLLRDHUP;
        ev.data.fd = fd;
        // A connection that cannot be registered is closed again without a trace line.
        if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &ev) != 0) {
            ::close(fd);
            continue;
        }
        clients_.push_back(Client{fd, {}});
        trace_("host connected (" + std::to_string(clients_.size()) + " connection" +
               (clients_.size() == 1 ? "" : "s") + ")");
    }
}

// Erasing shifts later clients down one index; Write iterates backwards and Serve looks clients up
// by fd for each event, so neither skips a client.
void HidLine::Drop(size_t index, const char *why)
{
    ::epoll_ctl(epoll_, EPOLL_CTL_DEL, clients_[index].fd, nullptr);
    ::close(clients_[index].fd);
    clients_.erase(clients_.begin() + static_cast<std::ptrdiff_t>(index));
    trace_(std::string("host ") + why + " (" + std::to_string(clients_.size()) + " left)");
}

// Sends queued reports front first, each as one packet, stops at EAGAIN with the rest kept, and
// returns false on any other error; MSG_NOSIGNAL turns a vanished peer into an error instead of
// SIGPIPE.
bool HidLine::FlushClient(Client &c)
{
    while (!c.out.empty()) {
        const std::string &r = c.out.front();
        const ssize_t n = ::send(c.fd, r.data(), r.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            break;
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        // A SEQPACKET send is taken as whole: any non-negative result removes the report from the
        // queue.
        c.out.pop_front();
    }
    Watch(c);
    return true;
}

void HidLine::Write(std::string_view report)
{
    if (!IsOpen())
        return;
    // Backwards, so a Drop(i) does not move a client not yet visited.
    for (size_t i = clients_.size(); i-- > 0;) {
        Client &c = clients_[i];
        // Always queued first, even on an empty queue, so reports keep their order behind older
        // ones.
        c.out.emplace_back(report);
        if (!FlushClient(c))
            Drop(i, "connection failed");
    }
}

bool HidLine::HasPending() const
{
    for (const auto &c : clients_)
        if (!c.out.empty())
            return true;
    return false;
}

// SIOCOUTQ gives the bytes still in each connection's send queue, that is, not yet read by the
// host; a failing ioctl counts as zero.
int HidLine::HostUnread() const
{
    int total = 0;
    for (const auto &c : clients_) {
        int n = 0;
        if (::ioctl(c.fd, SIOCOUTQ, &n) == 0)
            total += n;
    }
    return total;
}

// revents is not used; epoll_wait with timeout 0 takes up to 32 ready events, and the rest stay
// level-triggered for the next call.
bool HidLine::Serve(short, const std::function<void(std::string_view)> &received)
{
    if (!IsOpen())
        return true;
    epoll_event events[32];
    const int n = ::epoll_wait(epoll_, events, 32, 0);
    // Reports are collected and delivered after the loop, so a callback that writes cannot drop
    // clients while an index is in use.
    std::vector<std::string> reports; // handed over once the connections are sorted out
    std::string buffer(kMaxReport, '\0');
    for (int e = 0; e < n; ++e) {
        const int fd = events[e].data.fd;
        const uint32_t ev = events[e].events;
        if (fd == listen_) {
            Accept();
            continue;
        }
        // Linear lookup by fd; a client already dropped during this call is not found and its
        // event is skipped.
        size_t i = 0;
        while (i < clients_.size() && clients_[i].fd != fd)
            ++i;
        if (i == clients_.size())
            continue;
        // A client whose flush fails is dropped before its input is read, so that input is lost.
        if ((ev & EPOLLOUT) != 0 && !FlushClient(clients_[i])) {
            Drop(i, "connection failed");
            continue;
        }
        // EPOLLERR closes the connection without reading.
        bool closed = (ev & EPOLLERR) != 0;
        if (!closed && (ev & EPOLLIN) != 0) {
            for (;;) {
                // Reads packets until EAGAIN; each packet becomes one report.
                const ssize_t got = ::recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
                if (got > 0) {
                    reports.emplace_back(buffer.data(), static_cast<size_t>(got));
                } else if (got == 0) {
                    // The end of the connection, or an empty packet: the socket tells which.
                    pollfd p{fd, POLLRDHUP, 0};
                    if (::poll(&p, 1, 0) == 1 && (p.revents & (POLLRDHUP | POLLHUP)) != 0) {
                        closed = true;
                        break;
                    }
                    reports.emplace_back();
                } else if (errno == EINTR) {
                    continue;
                } else {
                    // EAGAIN just ends the reading; any other error closes the connection.
                    closed = errno != EAGAIN && errno != EWOULDBLOCK;
                    break;
                }
            }
        } else if ((ev & (EPOLLRDHUP | EPOLLHUP)) != 0) {
            closed = true;
        }
        if (closed)
            Drop(i, "disconnected");
    }
    for (const auto &r : reports)
        received(r);
    // Always true: connection failures drop single clients and never fail the line.
    return true;
}

} // namespace tolvasim
