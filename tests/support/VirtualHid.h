// Test helpers for the virtual HID devices: a temporary device directory, and a device played by
// the test itself (a listening SOCK_SEQPACKET socket NAME.sock and a description NAME.hid, written
// the way a device program writes them: socket first, description by rename; description removed
// first). Plain POSIX; every wait is bounded; failures throw std::runtime_error.
#pragma once

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

namespace tbtest {

// A fresh directory under $TMPDIR (or /tmp), removed with what it holds.
class TempDir {
public:
    explicit TempDir(const char *prefix = "tbhid")
    {
        const char *tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/" + prefix + "-XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr)
            throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    ~TempDir()
    {
        if (DIR *d = ::opendir(path_.c_str())) {
            while (dirent *e = ::readdir(d)) {
                const std::string name = e->d_name;
                if (name != "." && name != "..")
                    ::unlink((path_ + "/" + name).c_str());
            }
            ::closedir(d);
        }
        ::rmdir(path_.c_str());
    }
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    const std::string &Path() const { return path_; }

private:
    std::string path_;
};

// Writes DIR/NAME.hid as given, by rename (as a device does).
inline void WriteDescriptionFile(const std::string &dir, const std::string &name, const std::string &text)
{
    const std::string tmp = dir + "/." + name + ".hid.tmp", path = dir + "/" + name + ".hid";
    FILE *f = std::fopen(tmp.c_str(), "w");
    if (f == nullptr)
        throw std::runtime_error("cannot write " + tmp);
    std::fputs(text.c_str(), f);
    std::fclose(f);
    if (::rename(tmp.c_str(), path.c_str()) != 0)
        throw std::runtime_error("cannot rename to " + path);
}

class FakeHidDevice {
public:
    FakeHidDevice(std::string dir, std::string name, std::string product, uint32_t id)
        : dir_(std::move(dir)), name_(std::move(name)), product_(std::move(product)), id_(id)
    {
    }
    ~FakeHidDevice() { Unplug(); }
    FakeHidDevice(const FakeHidDevice &) = delete;
    FakeHidDevice &operator=(const FakeHidDevice &) = delete;

    std::string SocketPath() const { return dir_ + "/" + name_ + ".sock"; }
    std::string FilePath() const { return dir_ + "/" + name_ + ".hid"; }

    void Plug()
    {
        listen_ = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", SocketPath().c_str());
        ::unlink(addr.sun_path);
        if (listen_ < 0 || ::bind(listen_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
            ::listen(listen_, 8) != 0)
            throw std::runtime_error("cannot listen on " + SocketPath() + ": " + std::strerror(errno));
        WriteDescription("product=" + product_ + "\nid=" + std::to_string(id_) + "\nvid=0x1d6b\npid=0x0104\n");
    }

    // Writes the description as given (by rename, as a device does).
    void WriteDescription(const std::string &text) { WriteDescriptionFile(dir_, name_, text); }

    // Description first, then the connection and the socket.
    void Unplug()
    {
        ::unlink(FilePath().c_str());
        Disconnect();
        if (listen_ >= 0) {
            ::close(listen_);
            ::unlink(SocketPath().c_str());
        }
        listen_ = -1;
    }

    // Closes the connection from the device's side (the description stays).
    void Disconnect()
    {
        if (conn_ >= 0)
            ::close(conn_);
        conn_ = -1;
    }

    // Takes the host's connection; false when none comes within timeoutMs.
    bool Accept(int timeoutMs = 10000)
    {
        pollfd p{listen_, POLLIN, 0};
        if (::poll(&p, 1, timeoutMs) != 1)
            return false;
        Disconnect();
        conn_ = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
        return conn_ >= 0;
    }
    bool Connected() const { return conn_ >= 0; }

    // One input report: report id, then data.
    void Send(const std::vector<uint8_t> &packet)
    {
        if (::send(conn_, packet.data(), packet.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(packet.size()))
            throw std::runtime_error(std::string("device send: ") + std::strerror(errno));
    }

    // The next output report; false on time-out or when the host closed the connection.
    bool Receive(std::vector<uint8_t> &packet, int timeoutMs = 10000)
    {
        pollfd p{conn_, POLLIN, 0};
        if (::poll(&p, 1, timeoutMs) != 1)
            return false;
        uint8_t buf[4096];
        const ssize_t n = ::recv(conn_, buf, sizeof buf, 0);
        if (n <= 0)
            return false;
        packet.assign(buf, buf + n);
        return true;
    }

    // True when the host closed its end within timeoutMs.
    bool HostClosed(int timeoutMs = 10000)
    {
        pollfd p{conn_, POLLIN | POLLRDHUP, 0};
        if (::poll(&p, 1, timeoutMs) != 1)
            return false;
        uint8_t buf[16];
        return ::recv(conn_, buf, sizeof buf, MSG_DONTWAIT) == 0;
    }

private:
    std::string dir_, name_, product_;
    uint32_t id_;
    int listen_ = -1;
    int conn_ = -1;
};

// A device that never accepts: its socket listens with a queue of one connection, already taken
// by a connection nobody will accept, and its description names it as usual.
class NonAcceptingDevice {
public:
    NonAcceptingDevice(const std::string &dir, const std::string &name, const std::string &product, uint32_t id)
    {
        const std::string path = dir + "/" + name + ".sock";
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
        listen_ = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        const int filler = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        const bool ok = listen_ >= 0 && filler >= 0 &&
                        ::bind(listen_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0 &&
                        ::listen(listen_, 0) == 0 &&
                        ::connect(filler, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0;
        if (filler >= 0)
            ::close(filler); // its connection stays queued until accepted: never
        if (!ok)
            throw std::runtime_error("cannot jam " + path + ": " + std::strerror(errno));
        WriteDescriptionFile(dir, name, "product=" + product + "\nid=" + std::to_string(id) + "\n");
    }
    ~NonAcceptingDevice()
    {
        if (listen_ >= 0)
            ::close(listen_);
    }
    NonAcceptingDevice(const NonAcceptingDevice &) = delete;
    NonAcceptingDevice &operator=(const NonAcceptingDevice &) = delete;

private:
    int listen_ = -1;
};

// Hostile entries beside the devices of a directory: NAME.hid as a FIFO, as a link to /dev/zero,
// as a 200 MB file (sparse) that starts like a description, as a description others may write.
inline void MakeHostileDescriptions(const std::string &dir)
{
    const std::string text = "product=Tolva LSU-10 USB Badge Reader\nid=4242\n";
    bool ok = ::mkfifo((dir + "/fifo.hid").c_str(), 0600) == 0 &&
              ::symlink("/dev/zero", (dir + "/zero.hid").c_str()) == 0;
    const int huge = ::open((dir + "/huge.hid").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ok = ok && huge >= 0 && ::write(huge, text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
         ::ftruncate(huge, 200 * 1024 * 1024) == 0;
    if (huge >= 0)
        ::close(huge);
    WriteDescriptionFile(dir, "open", "product=Tolva LSU-10 USB Badge Reader\nid=4243\n");
    ok = ok && ::chmod((dir + "/open.hid").c_str(), 0666) == 0;
    if (!ok)
        throw std::runtime_error("cannot make the hostile entries in " + dir + ": " + std::strerror(errno));
}

// The descriptors this process has open, each with what it is.
inline std::vector<std::string> OpenDescriptors()
{
    std::vector<std::string> fds;
    if (DIR *d = ::opendir("/proc/self/fd")) {
        while (dirent *e = ::readdir(d)) {
            if (e->d_name[0] == '.' || std::atoi(e->d_name) == ::dirfd(d))
                continue;
            char target[256] = {};
            const std::string link = std::string("/proc/self/fd/") + e->d_name;
            (void)!::readlink(link.c_str(), target, sizeof target - 1);
            fds.push_back(std::string(e->d_name) + " " + target);
        }
        ::closedir(d);
    }
    std::sort(fds.begin(), fds.end());
    return fds;
}

// Running as root, where a file can be given to another user (uid 65534) to test refusals.
inline bool CanGiveAway() { return ::geteuid() == 0; }
constexpr uid_t kNobody = 65534;

} // namespace tbtest
