// Virtual HID devices: a device NAME is a listening AF_UNIX SOCK_SEQPACKET socket NAME.sock and a
// description NAME.hid in one directory. It is plugged in while NAME.hid exists; the directory is
// watched with inotify. Every packet is one report, its first byte the report id.
#include "platform/Fork.h"
#include "platform/Trim.h"
#include "transport/TrustedFile.h"
#include "transport/hid/HidBackend.h"
#include "transport/hid/linux/HidWait.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <poll.h>
#include <sstream>
#include <string_view>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

constexpr const char *kDescriptionSuffix = ".hid";
constexpr size_t kMaxReport = 16384;
// A description is a few short lines; anything larger is not one.
constexpr size_t kMaxDescription = 64 * 1024;

// True only when s is strictly longer than the suffix, so a bare ".hid" does not match.
bool EndsWith(std::string_view s, const char *suffix)
{
    const size_t n = std::strlen(suffix);
    return s.size() > n && s.compare(s.size() - n, n, suffix) == 0;
}

// Accepts only plain digits of the base (no sign, space or 0x), at most 20 characters, then
// rejects out-of-range values through errno and max. For example, "4294967296" with max UINT32_MAX
// fails, and "-1" fails the digit check before strtoull could wrap it.
bool ParseUnsigned(const std::string &text, int base, unsigned long long max, unsigned long long &value)
{
    if (text.empty() || text.size() > 20)
        return false;
    for (char c : text)
        if (!(base == 16 ? std::isxdigit(static_cast<unsigned char>(c)) : std::isdigit(static_cast<unsigned char>(c))))
            return false;
    errno = 0;
    value = std::strtoull(text.c_str(), nullptr, base);
    return errno == 0 && value <= max;
}

class TVirtualConnection : public THidConnection {
public:
    // A forked child closes its copy at once: the connection is the parent's.
    explicit TVirtualConnection(int fd) : fd_(fd) { tb::CloseInForkedChild(fd_); }
    ~TVirtualConnection() override
    {
        tb::ForgetInForkedChild(fd_);
        ::close(fd_);
    }

    int Fd() const { return fd_; }
    TWait WaitReadable(tb::TEvent &close) override { return WaitForDescriptor(fd_, close); }

    // Uses recvmsg rather than read so that MSG_TRUNC reveals a packet longer than kMaxReport,
    // which is returned as Bad with EMSGSIZE instead of as a cut report.
    TRead ReadReport(uint8_t &reportId, std::vector<uint8_t> &data, int &error) override
    {
        buffer_.resize(kMaxReport);
        iovec iov{buffer_.data(), buffer_.size()};
        msghdr msg{};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        ssize_t n;
        do {
            n = ::recvmsg(fd_, &msg, MSG_DONTWAIT);
        } while (n < 0 && errno == EINTR);
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK)
                return TRead::Nothing;
            error = errno;
            return TRead::Gone;
        }
        if (n == 0) {
            // An empty packet and the end of the connection both read as 0 bytes.
            pollfd p{fd_, POLLRDHUP, 0};
            // A zero-timeout poll tells the two apart: a hang-up means Gone with error 0, and
            // otherwise the empty packet is Bad.
            if (::poll(&p, 1, 0) == 1 && (p.revents & (POLLHUP | POLLRDHUP)) != 0) {
                error = 0;
                return TRead::Gone;
            }
            error = EBADMSG; // a report without even its report id
            return TRead::Bad;
        }
        if ((msg.msg_flags & MSG_TRUNC) != 0) {
            error = EMSGSIZE;
            return TRead::Bad;
        }
        // A packet's first byte is its report id; a 1-byte packet gives an id with empty data.
        reportId = buffer_[0];
        data.assign(buffer_.begin() + 1, buffer_.begin() + n);
        return TRead::Report;
    }

    bool WriteReport(const uint8_t *report, size_t size) override
    {
        if (size == 0)
            return false;
        ssize_t n;
        do {
            // MSG_DONTWAIT fails at once when the peer's queue is full, and MSG_NOSIGNAL turns a
            // closed peer into an error instead of SIGPIPE; a short send counts as failure.
            n = ::send(fd_, report, size, MSG_DONTWAIT | MSG_NOSIGNAL);
        } while (n < 0 && errno == EINTR);
        return n == static_cast<ssize_t>(size);
    }

private:
    const int fd_;
    std::vector<uint8_t> buffer_;
};

class TVirtualHidBackend : public THidBackend {
public:
    explicit TVirtualHidBackend(std::string dir) : dir_(std::move(dir))
    {
        // Trailing slashes are trimmed, but a lone "/" is kept, so the path joins below never
        // double the separator.
        while (dir_.size() > 1 && dir_.back() == '/')
            dir_.pop_back();
        // An existing directory is used as it is; without one (it cannot be made), scans find no
        // devices. Changes are watched through the process's shared change watch (DeviceDir).
        (void)::mkdir(dir_.c_str(), 0700);
    }

    std::string Name() const override { return "virtual " + dir_; }

    std::vector<THidDeviceInfo> Scan() override
    {
        std::vector<THidDeviceInfo> devices;
        // problem_ is cleared at the start of each scan, so it describes only the latest one.
        problem_.clear();
        const int fd = OpenTrustedDirectory(dir_, problem_);
        if (fd < 0)
            return devices;
        // From here the DIR owns fd and closedir closes it; fd is closed by hand only when
        // fdopendir fails.
        const std::unique_ptr<DIR, int (*)(DIR *)> d(::fdopendir(fd), ::closedir);
        if (!d) {
            problem_ = dir_ + ": " + std::strerror(errno);
            ::close(fd);
            return devices;
        }
        while (dirent *e = ::readdir(d.get())) {
            const std::string file = e->d_name;
            // Hidden entries and anything not ending in .hid (sockets, temporary files) are
            // skipped, because a device is named by its description file.
            if (file[0] == '.' || !EndsWith(file, kDescriptionSuffix))
                continue;
            // A description that cannot be read (removed since the directory was read, refused,
            // too large) or does not parse is no device.
            std::string text, error;
            if (ReadTrustedFile(::dirfd(d.get()), file, kMaxDescription, text, error) != TTrustedRead::Read)
                continue;
            THidDeviceInfo device;
            if (!ParseVirtualHidFile(text, device, error))
                continue;
            // For "pad.hid" the key is "pad" and the path is dir/pad.sock; the socket is not
            // checked here, and Open fails if it is missing.
            const std::string name = file.substr(0, file.size() - std::strlen(kDescriptionSuffix));
            device.Key = name;
            device.Path = dir_ + "/" + name + ".sock";
            devices.push_back(std::move(device));
        }
        // Sorted by key so the device order does not depend on readdir's order.
        std::sort(devices.begin(), devices.end(),
                  [](const THidDeviceInfo &a, const THidDeviceInfo &b) { return a.Key < b.Key; });
        return devices;
    }

    std::string Problem() const override { return problem_; }

    int NotifyFd() const override { return -1; }
    THidNotifications TakeNotifications() override { return {}; }
    std::string DeviceDir() const override { return dir_; }
    bool IsDeviceEntry(std::string_view name) const override
    {
        // Matches the same names Scan reads as descriptions, for the directory watch's filter.
        return !name.empty() && name[0] != '.' && EndsWith(name, kDescriptionSuffix);
    }

    THidNotifications DirChanges(const std::vector<TDirChange> &changes, bool overflowed) override
    {
        THidNotifications result;
        result.Changed = overflowed;
        for (const auto &c : changes) {
            // Events about the directory itself (deleted, moved, watch removed) and an overflowed
            // queue only say that something changed, so a rescan is needed.
            if ((c.Mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED)) != 0) {
                result.Changed = true;
                continue;
            }
            const std::string &file = c.Name;
            if (file.empty() || file[0] == '.' || !EndsWith(file, kDescriptionSuffix))
                continue; // the socket, temporary files
            result.Changed = true;
            // Creation, a rename into place or a finished write lists the device by its key, so
            // writing "pad.hid" gives "pad"; deletions and renames away only set Changed.
            if ((c.Mask & (IN_CREATE | IN_MOVED_TO | IN_CLOSE_WRITE)) != 0)
                result.Added.push_back(file.substr(0, file.size() - std::strlen(kDescriptionSuffix)));
        }
        return result;
    }

    std::unique_ptr<THidConnection> Open(const THidDeviceInfo &device, std::string &error) override
    {
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        // sun_path needs room for the terminating NUL as well, which the memcpy copies along.
        if (device.Path.size() >= sizeof addr.sun_path) {
            error = device.Path + ": path too long for a socket";
            return nullptr;
        }
        std::memcpy(addr.sun_path, device.Path.c_str(), device.Path.size() + 1);
        // Non-blocking: a device whose queue of connections is full (it does not accept) is
        // refused at once instead of holding the calling thread until it accepts.
        const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0) {
            error = std::string("socket: ") + std::strerror(errno);
            return nullptr;
        }
        // On a non-blocking AF_UNIX socket, a listener with a full backlog fails with EAGAIN
        // rather than blocking; that error, EINPROGRESS and EINTR are all reported as a device
        // that does not accept.
        if (::connect(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) != 0) {
            const int e = errno;
            error = device.Path + (e == EAGAIN || e == EINPROGRESS || e == EINTR
                                       ? std::string(": the device does not accept connections")
                                       : ": " + std::string(std::strerror(e)));
            ::close(fd);
            return nullptr;
        }
        return std::make_unique<TVirtualConnection>(fd);
    }

private:
    std::string dir_;
    std::string problem_; // why the last scan found no devices, when it could not look
};

} // namespace

// Reads key=value lines; blank lines and # comments are skipped but still counted for error
// messages. product and a nonzero decimal id are required. vid and pid need a 0x prefix and a
// value up to 0xffff, so vid=0x046d gives 0x046D while vid=46d is an error. Unknown keys are
// ignored, and a repeated key overwrites the earlier value. On failure, error says why, and device
// may already be partly filled.
bool ParseVirtualHidFile(const std::string &text, THidDeviceInfo &device, std::string &error)
{
    bool haveProduct = false, haveId = false;
    std::istringstream lines(text);
    int number = 0;
    for (std::string line; std::getline(lines, line);) {
        ++number;
        line = tb::Trim(line);
        if (line.empty() || line[0] == '#')
            continue;
        const auto eq = line.find('=');
        if (eq == std::string::npos) {
            error = "line " + std::to_string(number) + ": not key=value";
            return false;
        }
        const std::string key = tb::Trim(line.substr(0, eq));
        const std::string value = tb::Trim(line.substr(eq + 1));
        unsigned long long v = 0;
        if (key == "product") {
            device.ProductName = value;
            haveProduct = true;
        } else if (key == "id") {
            if (!ParseUnsigned(value, 10, UINT32_MAX, v) || v == 0) {
                error = "id: a nonzero decimal number of 32 bits expected, not '" + value + "'";
                return false;
            }
            device.DeviceID = static_cast<uint32_t>(v);
            haveId = true;
        } else if (key == "vid" || key == "pid") {
            const bool prefixed = value.size() > 2 && value[0] == '0' && (value[1] == 'x' || value[1] == 'X');
            if (!prefixed || !ParseUnsigned(value.substr(2), 16, 0xffff, v)) {
                error = key + ": a hexadecimal number 0x0000 to 0xffff expected, not '" + value + "'";
                return false;
            }
            (key == "vid" ? device.VendorID : device.ProductID) = static_cast<uint16_t>(v);
        }
    }
    if (!haveProduct || !haveId) {
        // When both are missing, product is the one named.
        error = !haveProduct ? "product= is missing" : "id= is missing";
        return false;
    }
    return true;
}

std::unique_ptr<THidBackend> NewVirtualHidBackend(const std::string &dir)
{
    return std::make_unique<TVirtualHidBackend>(dir);
}

std::unique_ptr<THidBackend> NewHidBackend()
{
    // A non-empty TOLVABADGE_HIDSIM selects the virtual backend on that directory; otherwise
    // hidraw is used.
    const char *dir = std::getenv("TOLVABADGE_HIDSIM");
    if (dir != nullptr && *dir != '\0')
        return NewVirtualHidBackend(dir);
    return NewHidrawBackend();
}
