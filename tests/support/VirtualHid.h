// Test helpers for the virtual HID devices: a temporary device directory, and a device played by
// the test itself (a listening SOCK_SEQPACKET socket NAME.sock and a description NAME.hid, written
// the way a device program writes them: socket first, description by rename; description removed
// first). Plain POSIX; every wait is bounded; failures throw std::runtime_error.
#pragma once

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
    void WriteDescription(const std::string &text)
    {
        const std::string tmp = dir_ + "/." + name_ + ".hid.tmp";
        FILE *f = std::fopen(tmp.c_str(), "w");
        if (f == nullptr)
            throw std::runtime_error("cannot write " + tmp);
        std::fputs(text.c_str(), f);
        std::fclose(f);
        if (::rename(tmp.c_str(), FilePath().c_str()) != 0)
            throw std::runtime_error("cannot rename to " + FilePath());
    }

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

} // namespace tbtest
