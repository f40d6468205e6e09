// The host's end of a line simulated by tolvasim: the pty slave opened raw, the way a serial port
// is, with reads that wait for a number of bytes or a whole frame within a generous bound. Plain
// POSIX; failures throw std::runtime_error.
#pragma once

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <poll.h>
#include <stdexcept>
#include <string>
#include <termios.h>
#include <unistd.h>
#include <utility>

namespace tbtest {

class HostLine {
public:
    static constexpr int kWaitMs = 5000;

    explicit HostLine(const std::string &path)
    {
        fd_ = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (fd_ < 0)
            throw std::runtime_error("cannot open " + path + ": " + std::strerror(errno));
        termios t{};
        ::tcgetattr(fd_, &t);
        ::cfmakeraw(&t);
        ::tcsetattr(fd_, TCSANOW, &t);
    }
    ~HostLine() { ::close(fd_); }
    HostLine(const HostLine &) = delete;
    HostLine &operator=(const HostLine &) = delete;

    void Write(const std::string &bytes)
    {
        size_t done = 0;
        while (done < bytes.size()) {
            ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0 && errno == EAGAIN) {
                pollfd p{fd_, POLLOUT, 0};
                ::poll(&p, 1, kWaitMs);
                continue;
            }
            if (n < 0)
                throw std::runtime_error(std::string("writing to the line: ") + std::strerror(errno));
            done += static_cast<size_t>(n);
        }
    }

    // Exactly n bytes, waiting up to kWaitMs for them; fewer only on time-out.
    std::string Read(size_t n)
    {
        Fill([&] { return buf_.size() >= n; }, kWaitMs);
        std::string out = buf_.substr(0, n);
        buf_.erase(0, out.size());
        return out;
    }

    // Bytes up to and including the first `last` byte after `skip` bytes, plus `extra` bytes
    // after it (e.g. a check byte); what came when the wait ran out otherwise.
    std::string ReadThrough(char last, size_t skip = 0, size_t extra = 0)
    {
        auto end = [&]() -> size_t {
            size_t at = buf_.size() > skip ? buf_.find(last, skip) : std::string::npos;
            return at == std::string::npos || buf_.size() < at + 1 + extra ? std::string::npos : at + 1 + extra;
        };
        Fill([&] { return end() != std::string::npos; }, kWaitMs);
        size_t n = end() == std::string::npos ? buf_.size() : end();
        std::string out = buf_.substr(0, n);
        buf_.erase(0, n);
        return out;
    }

    // Everything that arrives within ms (to show that nothing comes).
    std::string ReadFor(int ms)
    {
        Fill([] { return false; }, ms);
        return std::exchange(buf_, std::string());
    }

    bool WaitHangup()
    {
        pollfd p{fd_, POLLIN, 0};
        return ::poll(&p, 1, kWaitMs) == 1 && (p.revents & POLLHUP);
    }

private:
    void Fill(const std::function<bool()> &done, int ms)
    {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (!done()) {
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
                    .count();
            if (left <= 0)
                return;
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left)) <= 0)
                continue;
            char chunk[1024];
            ssize_t n = ::read(fd_, chunk, sizeof chunk);
            if (n <= 0)
                return; // hang-up
            buf_.append(chunk, static_cast<size_t>(n));
        }
    }

    int fd_ = -1;
    std::string buf_;
};

} // namespace tbtest
