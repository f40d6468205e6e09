// The reader service daemon as a child process for tests, and blocking clients of its Unix
// socket: the daemon's readiness comes from its sd_notify messages (READY=1), replies and events
// are awaited with poll and generous bounds.
#pragma once

#include "support/SimProcess.h"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <functional>
#include <map>
#include <netinet/in.h>
#include <optional>
#include <poll.h>
#include <spawn.h>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace tbsvc {

using json = nlohmann::json;
using namespace std::chrono_literals;

constexpr auto kWait = std::chrono::seconds(30);

inline int Remaining(std::chrono::steady_clock::time_point deadline)
{
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// A directory of its own, removed with everything in it.
class ScratchDir {
public:
    ScratchDir()
    {
        const char *tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/tbsvc-XXXXXX";
        if (!::mkdtemp(pattern.data()))
            throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    ~ScratchDir()
    {
        pid_t pid = 0;
        const char *argv[] = {"rm", "-rf", path_.c_str(), nullptr};
        if (::posix_spawnp(&pid, "rm", nullptr, nullptr, const_cast<char **>(argv), environ) == 0)
            ::waitpid(pid, nullptr, 0);
    }
    const std::string &Path() const { return path_; }
    std::string operator/(const std::string &name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// A free TCP port on 127.0.0.1 (the kernel's choice; free again when this returns).
inline uint16_t FreePort()
{
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) != 0) {
        ::close(fd);
        throw std::runtime_error("no free port");
    }
    ::close(fd);
    return ntohs(a.sin_port);
}

// tolvabadged as a child process; its standard error goes to a file (the log the tests read).
class Daemon {
public:
    Daemon(const std::string &dir, std::vector<std::string> args, std::map<std::string, std::string> env = {})
        : dir_(dir), args_(std::move(args)), env_(std::move(env))
    {
        notifyPath_ = dir_ + "/notify";
        ::unlink(notifyPath_.c_str());
        notify_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::strncpy(a.sun_path, notifyPath_.c_str(), sizeof a.sun_path - 1);
        if (::bind(notify_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0)
            throw std::runtime_error("cannot bind the notify socket");
        Start();
    }
    ~Daemon()
    {
        Kill(SIGKILL);
        ::close(notify_);
    }

    void Start()
    {
        std::vector<std::string> argv{TB_TOLVABADGED_PATH};
        argv.insert(argv.end(), args_.begin(), args_.end());
        std::vector<std::string> envs;
        for (char **e = environ; *e; ++e) {
            std::string kv = *e;
            std::string key = kv.substr(0, kv.find('='));
            if (!env_.count(key) && key != "NOTIFY_SOCKET")
                envs.push_back(kv);
        }
        for (auto &[k, v] : env_)
            envs.push_back(k + "=" + v);
        envs.push_back("NOTIFY_SOCKET=" + notifyPath_);
        std::vector<char *> av, ev;
        for (auto &s : argv)
            av.push_back(s.data());
        av.push_back(nullptr);
        for (auto &s : envs)
            ev.push_back(s.data());
        ev.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 2, (dir_ + "/daemon.log").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        posix_spawn_file_actions_adddup2(&fa, 2, 1);
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
        int rc = ::posix_spawn(&pid_, av[0], &fa, nullptr, av.data(), ev.data());
        posix_spawn_file_actions_destroy(&fa);
        if (rc != 0)
            throw std::runtime_error(std::string("cannot start tolvabadged: ") + std::strerror(rc));
        if (!WaitNotify("READY=1"))
            throw std::runtime_error("tolvabadged did not get ready; its log:\n" + Log());
    }

    // Waits for a state line from sd_notify (READY=1, ...); false when the daemon ended first or
    // the bound passed.
    bool WaitNotify(const std::string &state)
    {
        auto deadline = std::chrono::steady_clock::now() + kWait;
        while (true) {
            pollfd p{notify_, POLLIN, 0};
            int n = ::poll(&p, 1, std::min(Remaining(deadline), 200));
            if (n > 0) {
                char buf[4096];
                ssize_t got = ::recv(notify_, buf, sizeof buf, 0);
                if (got > 0 && std::string(buf, static_cast<size_t>(got)).find(state) != std::string::npos)
                    return true;
                continue;
            }
            // Between polls: has it ended?
            int status = 0;
            if (pid_ > 0 && ::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                exitStatus_ = status;
                return false;
            }
            if (Remaining(deadline) == 0)
                return false;
        }
    }

    void Signal(int sig)
    {
        if (pid_ > 0)
            ::kill(pid_, sig);
    }
    // Kills and reaps it; the exit status as waitpid gives it.
    int Kill(int sig)
    {
        if (pid_ > 0) {
            ::kill(pid_, sig);
            ::waitpid(pid_, &exitStatus_, 0);
            pid_ = -1;
        }
        return exitStatus_;
    }
    // Waits for it to end by itself (after SIGTERM).
    int Wait()
    {
        if (pid_ > 0) {
            ::waitpid(pid_, &exitStatus_, 0);
            pid_ = -1;
        }
        return exitStatus_;
    }
    bool Running() const { return pid_ > 0; }

    std::string Log() const
    {
        std::string text;
        int fd = ::open((dir_ + "/daemon.log").c_str(), O_RDONLY | O_CLOEXEC);
        char buf[4096];
        ssize_t n;
        while (fd >= 0 && (n = ::read(fd, buf, sizeof buf)) > 0)
            text.append(buf, static_cast<size_t>(n));
        if (fd >= 0)
            ::close(fd);
        return text;
    }

private:
    std::string dir_, notifyPath_;
    std::vector<std::string> args_;
    std::map<std::string, std::string> env_;
    int notify_ = -1;
    pid_t pid_ = -1;
    int exitStatus_ = 0;
};

// A client of the Unix socket: one JSON object per line.
class Conn {
public:
    explicit Conn(const std::string &path)
    {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
        if (::connect(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0)
            throw std::runtime_error("cannot connect to " + path + ": " + std::strerror(errno));
    }
    ~Conn() { Close(); }
    Conn(const Conn &) = delete;
    Conn &operator=(const Conn &) = delete;

    void Close()
    {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = -1;
    }
    int Fd() const { return fd_; }

    // Writes bytes as they are (a line needs its '\n'); false when the daemon has closed.
    bool Write(const std::string &bytes)
    {
        size_t done = 0;
        while (done < bytes.size()) {
            ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return false;
            done += static_cast<size_t>(n);
        }
        return true;
    }
    bool Send(const json &message) { return Write(message.dump() + "\n"); }

    // The next message (skipped ones first); nullopt at the end of the connection or the bound.
    std::optional<json> Next(std::chrono::milliseconds bound = kWait)
    {
        if (!skipped_.empty()) {
            json m = std::move(skipped_.front());
            skipped_.pop_front();
            return m;
        }
        auto deadline = std::chrono::steady_clock::now() + bound;
        while (true) {
            size_t nl = buf_.find('\n');
            if (nl != std::string::npos) {
                std::string line = buf_.substr(0, nl);
                buf_.erase(0, nl + 1);
                return json::parse(line);
            }
            if (eof_)
                return std::nullopt;
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, Remaining(deadline)) <= 0)
                return std::nullopt;
            char chunk[65536];
            ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
            if (n <= 0) {
                eof_ = true;
                continue;
            }
            buf_.append(chunk, static_cast<size_t>(n));
        }
    }

    // Reads until a message matches (the others are kept for Next); throws at the bound.
    json Until(const std::function<bool(const json &)> &match, std::chrono::milliseconds bound = kWait)
    {
        auto deadline = std::chrono::steady_clock::now() + bound;
        std::deque<json> kept;
        std::deque<json> earlier;
        earlier.swap(skipped_);
        while (true) {
            std::optional<json> m;
            if (!earlier.empty()) {
                m = std::move(earlier.front());
                earlier.pop_front();
            } else {
                m = Next(std::chrono::milliseconds(Remaining(deadline)));
            }
            if (!m) {
                skipped_ = std::move(kept);
                throw std::runtime_error("no matching message within the bound");
            }
            if (match(*m)) {
                for (auto &e : earlier)
                    kept.push_back(std::move(e));
                skipped_ = std::move(kept);
                return *m;
            }
            kept.push_back(std::move(*m));
        }
    }

    // Sends a command with an id and returns its result.
    json Call(json command)
    {
        int id = ++nextId_;
        command["id"] = id;
        if (!Send(command))
            throw std::runtime_error("the daemon closed the connection");
        return Until([id](const json &m) { return m.value("type", "") == "result" && m.value("id", json()) == id; });
    }

    json Hello(json extra = json::object())
    {
        extra["op"] = "hello";
        extra["v"] = 1;
        Send(extra);
        return Until([](const json &m) { return m.value("type", "") == "welcome"; });
    }

    // Next event of a kind (optionally of one reader).
    json Event(const std::string &kind, const std::string &reader = "", std::chrono::milliseconds bound = kWait)
    {
        return Until(
            [&](const json &m) {
                return m.value("type", "") == "event" && m.value("kind", "") == kind &&
                       (reader.empty() || m.value("reader", "") == reader);
            },
            bound);
    }

    // Whether the daemon ends the connection within the bound (whatever it sent before).
    bool ClosedByPeer(std::chrono::milliseconds bound = kWait)
    {
        auto deadline = std::chrono::steady_clock::now() + bound;
        while (!eof_) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, Remaining(deadline)) <= 0)
                return false;
            char chunk[65536];
            ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
            if (n <= 0)
                eof_ = true;
            else
                buf_.append(chunk, static_cast<size_t>(n));
        }
        return true;
    }
    const std::string &Unread() const { return buf_; }

    // Whether the daemon ends the connection within the bound, reading nothing meanwhile: a
    // client that drained its socket here would be keeping up, and so never be dropped.
    bool HungUpUnread(std::chrono::milliseconds bound = kWait)
    {
        auto deadline = std::chrono::steady_clock::now() + bound;
        for (;;) {
            pollfd p{fd_, POLLRDHUP, 0};
            int n = ::poll(&p, 1, Remaining(deadline));
            if (n > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)))
                return true;
            if (n == 0 || (n < 0 && errno != EINTR))
                return false;
        }
    }

private:
    int fd_ = -1;
    std::string buf_;
    bool eof_ = false;
    int nextId_ = 0;
    std::deque<json> skipped_;
};

} // namespace tbsvc
