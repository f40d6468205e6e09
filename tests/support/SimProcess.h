// Runs the device simulator tolvasim as a child process for a test: a private port map in a
// temporary directory (or a given one), the ready line awaited, commands sent and their reply
// lines read over a socket pair, the process stopped and reaped at the end. Plain POSIX, no
// dependency on the library or on a test framework; failures throw std::runtime_error.
//
//   tbtest::SimProcess sim("EN-20", "COM7");
//   sim.UseAsPortMap();                       // TOLVABADGE_PORTMAP for the library under test
//   sim.Command("insert t2=12345");           // "ok insert t2=12345"
//
// The simulator is found through $TB_TOLVASIM (its full path), $TB_BUILD_DIR/tools/tolvasim,
// the compile definition TB_TOLVASIM_PATH, or ../tools/tolvasim beside the test executable.
#pragma once

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace tbtest {

class SimProcess {
public:
    // model and port as tolvasim's --model and --port; args: further options, e.g.
    // {"--set", "frame stx"} ("--verbose" shows every exchange, otherwise --quiet is passed);
    // mapFile: a port map to share with other simulators, empty for a private one in a temporary
    // directory.
    explicit SimProcess(std::string model = "LSR-73", std::string port = "COM5", std::vector<std::string> args = {},
                        std::string mapFile = {})
        : port_(std::move(port)), mapFile_(std::move(mapFile))
    {
        if (mapFile_.empty()) {
            const char *tmp = std::getenv("TMPDIR");
            std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/tolvasim-XXXXXX";
            if (!::mkdtemp(pattern.data()))
                throw Failure("mkdtemp");
            tempDir_ = pattern;
            mapFile_ = tempDir_ + "/portmap";
        }
        try {
            std::vector<std::string> argv = {Executable(), "--model", model, "--port", port_, "--map", mapFile_};
            bool verbose = false;
            for (const std::string &a : args)
                verbose = verbose || a == "--verbose";
            if (!verbose)
                argv.push_back("--quiet");
            argv.insert(argv.end(), args.begin(), args.end());
            Spawn(argv);
            std::string line = ReadReply(kReadyTimeoutMs);
            if (line.rfind("ready ", 0) != 0)
                throw std::runtime_error("tolvasim did not get ready: " + line);
            path_ = line.substr(line.rfind(' ') + 1);
        } catch (...) {
            Cleanup();
            throw;
        }
    }

    ~SimProcess() { Cleanup(); }

    SimProcess(const SimProcess &) = delete;
    SimProcess &operator=(const SimProcess &) = delete;

    const std::string &Port() const { return port_; }
    // The slave side of the simulated line (changes after "hangup" and "back").
    const std::string &Path() const { return path_; }
    const std::string &MapFile() const { return mapFile_; }
    // The control socket of a serial port's simulator (tolvasim --send).
    std::string ControlPath() const
    {
        std::string port = port_;
        for (char &c : port)
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        return mapFile_ + "." + port + ".ctl";
    }
    pid_t Pid() const { return pid_; }
    bool Running() const { return pid_ > 0; }

    // Points the library of this process at the simulator's port map. Call it before the
    // library's threads start: setenv is not thread-safe.
    void UseAsPortMap() const { ::setenv("TOLVABADGE_PORTMAP", mapFile_.c_str(), 1); }

    // Sends one command and returns its reply line ("ok ..." or "error ..."). A command that
    // takes time (wait, chunks) replies when it is done.
    std::string Command(const std::string &command, int timeoutMs = 10000)
    {
        Write(command + "\n");
        std::string reply = ReadReply(timeoutMs);
        if (command.rfind("back", 0) == 0 && reply.rfind("ok back ", 0) == 0 &&
            reply.find("/dev/") != std::string::npos)
            path_ = reply.substr(reply.rfind(' ') + 1);
        return reply;
    }

    // Like Command, but throws unless the reply starts with "ok".
    std::string Ok(const std::string &command, int timeoutMs = 10000)
    {
        std::string reply = Command(command, timeoutMs);
        if (reply.rfind("ok", 0) != 0)
            throw std::runtime_error("tolvasim: '" + command + "' gave: " + reply);
        return reply;
    }

    void Write(const std::string &text)
    {
        if (sock_ < 0)
            throw std::runtime_error("tolvasim is not running");
        size_t done = 0;
        while (done < text.size()) {
            ssize_t n = ::send(sock_, text.data() + done, text.size() - done, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                throw Failure("sending to tolvasim");
            done += static_cast<size_t>(n);
        }
    }

    // Takes the next reply line into line if it has arrived, without waiting: for a test that
    // must keep its message loop running while a long command (a flood) goes through the library.
    bool TryReadReply(std::string &line)
    {
        for (;;) {
            size_t nl;
            while ((nl = buf_.find('\n')) != std::string::npos) {
                std::string next = buf_.substr(0, nl);
                buf_.erase(0, nl + 1);
                if (next.rfind("#", 0) != 0) {
                    line = next;
                    return true;
                }
            }
            if (sock_ < 0)
                throw std::runtime_error("tolvasim is not running");
            pollfd p{sock_, POLLIN, 0};
            if (::poll(&p, 1, 0) <= 0)
                return false;
            char chunk[4096];
            ssize_t n = ::recv(sock_, chunk, sizeof chunk, 0);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                throw std::runtime_error("tolvasim ended" + (buf_.empty() ? std::string() : ": " + buf_));
            buf_.append(chunk, static_cast<size_t>(n));
        }
    }

    // The next output line that is not an information line ("# ...").
    std::string ReadReply(int timeoutMs)
    {
        for (;;) {
            std::string line = ReadLine(timeoutMs);
            if (line.rfind("#", 0) != 0)
                return line;
        }
    }

    // The next output line, without its newline. Throws on time-out or when the simulator ended.
    std::string ReadLine(int timeoutMs)
    {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            size_t nl = buf_.find('\n');
            if (nl != std::string::npos) {
                std::string line = buf_.substr(0, nl);
                buf_.erase(0, nl + 1);
                return line;
            }
            if (sock_ < 0)
                throw std::runtime_error("tolvasim is not running");
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
                    .count();
            if (left <= 0)
                throw std::runtime_error("no reply from tolvasim within " + std::to_string(timeoutMs) + " ms");
            pollfd p{sock_, POLLIN, 0};
            int r = ::poll(&p, 1, static_cast<int>(left));
            if (r < 0 && errno != EINTR)
                throw Failure("poll");
            if (r <= 0)
                continue;
            char chunk[4096];
            ssize_t n = ::recv(sock_, chunk, sizeof chunk, 0);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                throw std::runtime_error("tolvasim ended" + (buf_.empty() ? std::string() : ": " + buf_));
            buf_.append(chunk, static_cast<size_t>(n));
        }
    }

    // Sends a signal to the simulator.
    void Signal(int sig)
    {
        if (pid_ > 0)
            ::kill(pid_, sig);
    }

    // Ends the simulator's input and waits for it to exit (killing it after timeoutMs). Returns
    // its exit code, 128 + the signal when a signal ended it, -1 when it was not running.
    int Stop(int timeoutMs = 5000)
    {
        if (pid_ <= 0)
            return -1;
        ::shutdown(sock_, SHUT_WR);
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        // The simulator's end closes its side of the socket; wait for that, keeping what it said.
        for (;;) {
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
                    .count();
            if (left <= 0) {
                ::kill(pid_, SIGKILL);
                break;
            }
            pollfd p{sock_, POLLIN, 0};
            int r = ::poll(&p, 1, static_cast<int>(left));
            if (r < 0 && errno != EINTR)
                break;
            if (r <= 0)
                continue;
            char chunk[4096];
            ssize_t n = ::recv(sock_, chunk, sizeof chunk, 0);
            if (n == 0 || (n < 0 && errno != EINTR))
                break;
            if (n > 0)
                buf_.append(chunk, static_cast<size_t>(n));
        }
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        pid_ = -1;
        ::close(sock_);
        sock_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : WIFSIGNALED(status) ? 128 + WTERMSIG(status) : -1;
    }

    // Output the simulator printed after the last line read (e.g. its last lines before Stop).
    const std::string &Unread() const { return buf_; }

    static std::string Executable()
    {
        auto exists = [](const std::string &p) { return ::access(p.c_str(), X_OK) == 0; };
        if (const char *p = std::getenv("TB_TOLVASIM"); p && *p)
            return p;
        if (const char *b = std::getenv("TB_BUILD_DIR"); b && *b && exists(std::string(b) + "/tools/tolvasim"))
            return std::string(b) + "/tools/tolvasim";
#ifdef TB_TOLVASIM_PATH
        if (exists(TB_TOLVASIM_PATH))
            return TB_TOLVASIM_PATH;
#endif
        char self[4096];
        ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
        if (n > 0) {
            std::string dir(self, static_cast<size_t>(n));
            dir.erase(dir.rfind('/'));
            if (exists(dir + "/../tools/tolvasim"))
                return dir + "/../tools/tolvasim";
        }
        throw std::runtime_error("tolvasim not found: set TB_BUILD_DIR or TB_TOLVASIM");
    }

private:
    void Cleanup()
    {
        Stop();
        if (!tempDir_.empty()) {
            ::unlink(mapFile_.c_str());
            ::unlink((mapFile_ + ".lock").c_str());
            ::unlink(ControlPath().c_str()); // left by a simulator that was killed
            ::rmdir(tempDir_.c_str());
            tempDir_.clear();
        }
    }

    static std::runtime_error Failure(const char *what)
    {
        return std::runtime_error(std::string(what) + ": " + std::strerror(errno));
    }

    void Spawn(const std::vector<std::string> &args)
    {
        int sv[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0)
            throw Failure("socketpair");
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, sv[1], STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&fa, sv[1], STDOUT_FILENO);
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
        // Descriptors the test left inheritable (ports, other simulators' pipes) stay out of the child.
        posix_spawn_file_actions_addclosefrom_np(&fa, STDERR_FILENO + 1);
#endif
        // A child must not inherit blocked or ignored signals of a test (SIGTERM must end it).
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        sigset_t none;
        sigemptyset(&none);
        posix_spawnattr_setsigmask(&attr, &none);
        sigset_t deflt;
        sigemptyset(&deflt);
        sigaddset(&deflt, SIGPIPE);
        sigaddset(&deflt, SIGTERM);
        sigaddset(&deflt, SIGINT);
        posix_spawnattr_setsigdefault(&attr, &deflt);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
        std::vector<char *> argv;
        for (const std::string &a : args)
            argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        pid_t pid = -1;
        int rc = ::posix_spawn(&pid, argv[0], &fa, &attr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&fa);
        posix_spawnattr_destroy(&attr);
        ::close(sv[1]);
        if (rc != 0) {
            ::close(sv[0]);
            errno = rc;
            throw Failure(("cannot start " + args[0]).c_str());
        }
        pid_ = pid;
        sock_ = sv[0];
    }

    static constexpr int kReadyTimeoutMs = 10000;
    std::string port_;
    std::string mapFile_;
    std::string tempDir_;
    std::string path_;
    std::string buf_;
    pid_t pid_ = -1;
    int sock_ = -1;
};

} // namespace tbtest
