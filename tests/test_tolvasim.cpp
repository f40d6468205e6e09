// The device simulator seen from outside: its port map entry, and the bytes a host reads from and
// writes to the simulated line, through a real pseudo-terminal and a real simulator process.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <memory>
#include <poll.h>
#include <pty.h>
#include <set>
#include <spawn.h>
#include <sstream>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

#include "support/SimProcess.h"

using tbtest::SimProcess;

namespace {

// The longest any HostPort read or hang-up wait lasts; the terminal test waits twice this long for
// its ready line.
constexpr int kWaitMs = 5000;

// Lines without their newline. A file that cannot be opened gives an empty vector, which the
// concurrency test counts as a torn read.
std::vector<std::string> ReadLines(const std::string &file)
{
    std::vector<std::string> lines;
    std::ifstream in(file);
    for (std::string l; std::getline(in, l);)
        lines.push_back(l);
    return lines;
}

// Splits on runs of whitespace, so an entry separated by tabs and one separated by two spaces give
// the same three fields.
std::vector<std::string> Fields(const std::string &line)
{
    std::vector<std::string> f;
    std::istringstream in(line);
    for (std::string w; in >> w;)
        f.push_back(w);
    return f;
}

// The map entries (device, port, path) of a port map file, comments and blank lines skipped.
std::vector<std::vector<std::string>> Entries(const std::string &file)
{
    std::vector<std::vector<std::string>> out;
    for (const std::string &l : ReadLines(file)) {
        auto f = Fields(l);
        // Blank lines give no fields. A line counts as a comment only when its first field starts
        // with '#'.
        if (!f.empty() && f[0][0] != '#')
            out.push_back(f);
    }
    return out;
}

// A fresh directory under /tmp, removed with everything in it when the object goes.
class TempDir {
public:
    TempDir()
    {
        std::string p = "/tmp/tolvasim-test-XXXXXX";
        // mkdtemp writes the created name over the XXXXXX in p's own buffer, so p holds the real
        // path afterwards. A failure throws, so no test runs in a directory that was never made.
        if (!::mkdtemp(p.data()))
            throw std::runtime_error("mkdtemp failed");
        path_ = p;
    }
    // Runs rm -rf through the shell with the path in single quotes; its result is not looked at.
    ~TempDir() { std::system(("rm -rf '" + path_ + "'").c_str()); }
    std::string File(const std::string &name) const { return path_ + "/" + name; }
    // ls -A also lists dot files, so a hidden temporary file left behind shows up in the result.
    // strcspn cuts each line at its newline. If popen fails, the result is an empty list.
    std::vector<std::string> Names() const
    {
        std::vector<std::string> out;
        FILE *ls = ::popen(("ls -A '" + path_ + "'").c_str(), "r");
        char buf[512];
        while (ls && std::fgets(buf, sizeof buf, ls))
            out.push_back(std::string(buf, std::strcspn(buf, "\n")));
        if (ls)
            ::pclose(ls);
        return out;
    }

private:
    std::string path_;
};

// The host's end of the simulated line: the pty slave, opened the way a serial port is.
class HostPort {
public:
    // O_NOCTTY keeps the pty from becoming this process's controlling terminal. With O_NONBLOCK no
    // read ever blocks; all waiting is done by poll in Fill. A failed open throws with the errno
    // text.
    explicit HostPort(const std::string &path, bool raw = true)
    {
        fd_ = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (fd_ < 0)
            throw std::runtime_error("cannot open " + path + ": " + std::strerror(errno));
        // With raw false, the line keeps whatever settings the simulator gave it, which
        // TheLineIsRawForAHostThatSetsNothing relies on.
        if (raw) {
            termios t{};
            ::tcgetattr(fd_, &t);
            ::cfmakeraw(&t);
            ::tcsetattr(fd_, TCSANOW, &t);
        }
    }
    ~HostPort() { ::close(fd_); }

    void Write(const std::string &bytes)
    {
        // The descriptor is non-blocking, so a short write fails the assertion rather than being
        // retried.
        ASSERT_EQ(::write(fd_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }

    // Exactly n bytes, waiting up to kWaitMs for them; fewer only on time-out.
    std::string Read(size_t n)
    {
        // Bytes beyond n stay in buf_ for the next call, so a reply that arrives in the same read
        // as an earlier one is not lost.
        Fill([&] { return buf_.size() >= n; }, kWaitMs);
        std::string out = buf_.substr(0, n);
        buf_.erase(0, out.size());
        return out;
    }

    // Everything that arrives within ms (for checking that nothing comes).
    std::string ReadFor(int ms)
    {
        // The predicate is never true, so this always waits the full ms unless the line hangs up.
        // It also hands back anything left over from earlier reads.
        Fill([] { return false; }, ms);
        return std::exchange(buf_, std::string());
    }

    // A whole frame STX .. ETX BCC.
    std::string ReadFrame()
    {
        Fill(
            [&] {
                // Done only once the byte after ETX, the check byte, is also in. For
                // "\x02P1000\x03R" ETX sits at index 6, so 8 bytes are needed.
                size_t etx = buf_.find('\x03');
                return etx != std::string::npos && buf_.size() > etx + 1;
            },
            kWaitMs);
        size_t etx = buf_.find('\x03');
        // etx + 2 takes the frame through its check byte. If no ETX came before the time-out,
        // everything buffered is returned, so the caller's comparison shows what did arrive.
        size_t n = etx == std::string::npos ? buf_.size() : std::min(buf_.size(), etx + 2);
        std::string out = buf_.substr(0, n);
        buf_.erase(0, n);
        return out;
    }

    bool WaitHangup()
    {
        pollfd p{fd_, POLLIN, 0};
        // True only if poll reports within kWaitMs and POLLHUP is set; waiting data alone gives
        // POLLIN without it and returns false.
        return ::poll(&p, 1, kWaitMs) == 1 && (p.revents & POLLHUP);
    }

private:
    template <class Done>
    void Fill(Done done, int ms)
    {
        // The remaining time is worked out afresh on each pass, so many small reads together still
        // wait no longer than ms.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (!done()) {
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
                    .count();
            if (left <= 0)
                return;
            pollfd p{fd_, POLLIN, 0};
            // A time-out or an interrupted poll goes back to the loop, which then finds the
            // deadline passed or tries again.
            if (::poll(&p, 1, static_cast<int>(left)) <= 0)
                continue;
            char chunk[1024];
            ssize_t n = ::read(fd_, chunk, sizeof chunk);
            // A read of zero bytes or an error ends the wait early; the buffer keeps what came
            // before.
            if (n <= 0)
                return; // hang-up
            buf_.append(chunk, static_cast<size_t>(n));
        }
    }

    int fd_ = -1;
    std::string buf_;
};

// The check byte is the XOR of the text bytes and ETX, since it starts at 0x03. For "C10": 0x43 ^
// 0x31 ^ 0x30 = 0x42, and 0x42 ^ 0x03 = 0x41, the byte written by hand in the handshake test.
std::string Frame(const std::string &text)
{
    char bcc = 0x03;
    for (char c : text)
        bcc ^= c;
    return "\x02" + text + "\x03" + bcc;
}

// Runs tolvasim to its end with the given arguments and no input; its exit code and output.
struct RunResult {
    int code;
    std::string output;
};
// Standard input is /dev/null, so a simulator that reads input sees its end at once. Standard
// output and standard error share one pipe, in the order they were written.
RunResult RunToEnd(std::vector<std::string> args)
{
    args.insert(args.begin(), SimProcess::Executable());
    int pipefd[2];
    // Both ends are close-on-exec, so the pipe leaks into no other spawned program; the dup2
    // copies onto 1 and 2 do not carry the flag.
    if (::pipe2(pipefd, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, pipefd[1], 1);
    posix_spawn_file_actions_adddup2(&fa, pipefd[1], 2);
    std::vector<char *> argv;
    for (auto &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid;
    // argv[0] is used as the path, since posix_spawn does not search PATH. environ passes on this
    // process's environment, including any setenv or unsetenv made by the test.
    int rc = ::posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(pipefd[1]);
    if (rc != 0)
        throw std::runtime_error("spawn");
    std::string out;
    char buf[1024];
    // Reads until end of file. That comes only once every holder of the write end has closed it,
    // which is why the parent's own copy is closed above.
    for (ssize_t n; (n = ::read(pipefd[0], buf, sizeof buf)) > 0;)
        out.append(buf, static_cast<size_t>(n));
    ::close(pipefd[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // The exit status, or -1 when the child ended by a signal.
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

// rfind starting at position 0 can only match at the start.
bool StartsWith(const std::string &s, const std::string &prefix) { return s.rfind(prefix, 0) == 0; }

} // namespace

// ---- port map ----

TEST(TolvasimPortMap, ReplacesItsPortInPlaceKeepsOtherLinesAndRemovesItsEntryAtExit)
{
    TempDir dir;
    const std::string map = dir.File("ports");
    {
        // The old COM5 entry is written in lowercase with tab separators; the simulator started
        // below must still treat it as its own port.
        std::ofstream(map) << "# serial ports\n\n\\Device\\Serial0  COM1  /dev/ttyS0\n"
                              "\\Device\\Old\tcom5\t/dev/pts/999\n\\Device\\USBSER000  COM9  /dev/ttyACM0\n";
    }
    struct stat before {};
    ASSERT_EQ(::stat(map.c_str(), &before), 0);
    {
        // --device-name replaces the default device name that the next test checks.
        SimProcess sim("LSR-73", "COM5", {"--device-name", "\\Device\\Silabser0"}, map);
        auto lines = ReadLines(map);
        // Five lines: the comment, the blank line and the other entries keep their places, and the
        // COM5 entry is replaced where it stood rather than added at the end.
        ASSERT_EQ(lines.size(), 5u);
        EXPECT_EQ(lines[0], "# serial ports");
        EXPECT_EQ(lines[1], "");
        EXPECT_EQ(lines[2], "\\Device\\Serial0  COM1  /dev/ttyS0");
        EXPECT_EQ(Fields(lines[3]), (std::vector<std::string>{"\\Device\\Silabser0", "COM5", sim.Path()}));
        EXPECT_EQ(lines[4], "\\Device\\USBSER000  COM9  /dev/ttyACM0");
        struct stat during {};
        ASSERT_EQ(::stat(map.c_str(), &during), 0);
        EXPECT_NE(during.st_ino, before.st_ino) << "the map is replaced by a rename, not rewritten in place";
        // The new file keeps the old file's permission bits.
        EXPECT_EQ(during.st_mode & 0777, before.st_mode & 0777);
        EXPECT_EQ(sim.Stop(), 0);
    }
    // Only its own line goes at exit; the comment and the blank line stay.
    EXPECT_EQ(ReadLines(map), (std::vector<std::string>{"# serial ports", "", "\\Device\\Serial0  COM1  /dev/ttyS0",
                                                        "\\Device\\USBSER000  COM9  /dev/ttyACM0"}));
    EXPECT_EQ(dir.Names(), std::vector<std::string>{"ports"}) << "no temporary, lock or socket file left behind";
}

TEST(TolvasimPortMap, DefaultDeviceNameFollowsThePortNumberAndTheFileIsCreated)
{
    // No map argument, so SimProcess gives the simulator a map file of its own that did not exist
    // before it started.
    SimProcess sim("LSR-73", "COM12");
    auto e = Entries(sim.MapFile());
    ASSERT_EQ(e.size(), 1u);
    EXPECT_EQ(e[0], (std::vector<std::string>{"\\Device\\Silabser12", "COM12", sim.Path()}));
}

TEST(TolvasimPortMap, EveryWayOfEndingRemovesTheEntry)
{
    struct Case {
        const char *name;
        std::function<void(SimProcess &)> end;
    };
    // The "end of input" case does nothing, leaving the ending to Stop itself.
    const Case cases[] = {
        {"quit", [](SimProcess &s) { EXPECT_EQ(s.Command("quit"), "ok quit"); }},
        {"end of input", [](SimProcess &) {}},
        {"SIGTERM", [](SimProcess &s) { s.Signal(SIGTERM); }},
        {"SIGINT", [](SimProcess &s) { s.Signal(SIGINT); }},
    };
    TempDir dir;
    const std::string map = dir.File("ports");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // keep is made again on each pass, so every pass starts from exactly two entries, and
        // keep's entry must outlive the other simulator's ending.
        SimProcess keep("LSR-73", "COM1", {}, map);
        SimProcess sim("LSR-73", "COM2", {}, map);
        ASSERT_EQ(Entries(map).size(), 2u);
        c.end(sim);
        // Stop returns 0 in the signal cases too, so the simulator catches SIGTERM and SIGINT and
        // exits normally.
        EXPECT_EQ(sim.Stop(), 0);
        auto e = Entries(map);
        ASSERT_EQ(e.size(), 1u);
        EXPECT_EQ(e[0][1], "COM1");
    }
}

TEST(TolvasimPortMap, QuitWaitsForTheHostToReadWhatWasSent)
{
    SimProcess sim;
    HostPort host(sim.Path());
    // Both lines go in at once, without waiting for the swipe's reply, so quit is read straight
    // after the swipe.
    sim.Write("swipe t2=1234\nquit\n");
    // The 7 bytes ";1234?\r" arrive although quit followed at once.
    EXPECT_EQ(host.Read(7), ";1234?\r");
    EXPECT_EQ(sim.Stop(), 0);
}

TEST(TolvasimPortMap, ConcurrentSimulatorsKeepEveryEntryAndReadersSeeWholeFiles)
{
    TempDir dir;
    const std::string map = dir.File("ports");
    {
        std::ofstream(map) << "# shared\n";
    }
    std::atomic<bool> stop{false};
    std::atomic<int> torn{0};
    // Rereads the map without pause. A read that lacks the header, or has a line other than three
    // fields, counts as torn, which is how a half-written file would show.
    std::thread reader([&] {
        while (!stop) {
            auto lines = ReadLines(map);
            if (lines.empty() || lines[0] != "# shared")
                ++torn;
            for (size_t i = 1; i < lines.size(); ++i)
                if (Fields(lines[i]).size() != 3)
                    ++torn;
        }
    });
    constexpr int kSims = 8;
    std::vector<std::unique_ptr<SimProcess>> sims(kSims);
    {
        std::vector<std::thread> starters;
        for (int i = 0; i < kSims; ++i)
            starters.emplace_back([&, i] {
                try {
                    sims[i] = std::make_unique<SimProcess>("LSR-73", "COM" + std::to_string(10 + i),
                                                           std::vector<std::string>{}, map);
                } catch (const std::exception &e) {
                    // A failing start is recorded here; its slot stays null and the ASSERT_TRUE
                    // below stops the test.
                    ADD_FAILURE() << e.what();
                }
            });
        for (auto &t : starters)
            t.join();
    }
    for (auto &s : sims)
        ASSERT_TRUE(s);
    EXPECT_EQ(Entries(map).size(), static_cast<size_t>(kSims));
    {
        std::vector<std::thread> stoppers;
        // Stops COM10, 12, 14 and 16 concurrently, leaving COM11, 13, 15 and 17, the expected set.
        for (int i = 0; i < kSims; i += 2)
            stoppers.emplace_back([&, i] { sims[i]->Stop(); });
        for (auto &t : stoppers)
            t.join();
    }
    std::set<std::string> ports, expected;
    for (auto &e : Entries(map))
        ports.insert(e[1]);
    for (int i = 1; i < kSims; i += 2)
        expected.insert("COM" + std::to_string(10 + i));
    EXPECT_EQ(ports, expected);
    // The remaining simulators go before the reader stops, so the reader also checks the file
    // during these last removals.
    sims.clear();
    stop = true;
    reader.join();
    EXPECT_EQ(torn.load(), 0);
    EXPECT_EQ(ReadLines(map), std::vector<std::string>{"# shared"});
}

// Unset so that the first case, which has no --map, has to rely on the variable and fails naming
// it.
TEST(TolvasimStart, BadOptionsAndUnwritableMapsFailWithAMessage)
{
    ::unsetenv("TOLVABADGE_PORTMAP");
    struct Case {
        std::vector<std::string> args;
        int code;
        const char *message;
    } cases[] = {
        {{"--model", "LSR-73", "--port", "COM5"}, 2, "TOLVABADGE_PORTMAP"},
        {{"--model", "LSR-99", "--port", "COM5", "--map", "/tmp/x"}, 2, "unknown model"},
        {{"--model", "LSR-73", "--map", "/tmp/x"}, 2, "--port"},
        {{"--model", "LSR-73", "--port", "COM 5", "--map", "/tmp/x"}, 2, "--port"},
        // Names the library's map skips: refused with the rule.
        {{"--model", "LSR-73", "--port", "ttyX", "--map", "/tmp/x"}, 2, "COM followed by a number from 1 to"},
        {{"--model", "LSR-73", "--port", "COM05", "--map", "/tmp/x"}, 2, "without leading zeros"},
        {{"--model", "LSR-73", "--port", "COM0", "--map", "/tmp/x"}, 2, "'COM0'"},
        {{"--model", "LSR-73", "--port", "COM2147483648", "--map", "/tmp/x"}, 2, "2147483647"},
        {{"--port", "COM5", "--map", "/nonexistent-dir/ports", "--send", "status"}, 2, "no simulator serves"},
        {{"--model", "LSR-73", "--port", "COM5", "--map", "/tmp/x", "--set", "frame bogus"}, 2, "frame"},
        {{"--model", "LSR-73", "--port", "COM5", "--map", "/nonexistent-dir/ports"}, 1, "nonexistent-dir"},
        {{"--model", "LSR-73", "--port", "COM5", "--map", "/tmp/x", "-f", "/nonexistent-script"},
         2,
         "nonexistent-script"},
    };
    // Each case gives an exit code and a piece of text the output must contain: 2 for rejected
    // options, names or scripts, 1 for a map in a directory that does not exist.
    for (auto &c : cases) {
        RunResult r = RunToEnd(c.args);
        EXPECT_EQ(r.code, c.code) << r.output;
        EXPECT_NE(r.output.find(c.message), std::string::npos) << r.output;
    }
}

TEST(TolvasimStart, ScriptArgumentsRunInOrderAndTheEndOfTheScriptEndsIt)
{
    TempDir dir;
    std::ofstream(dir.File("script")) << "# a script\nswipe t2=1; raw 0d; # comment\n\nstatus\n";
    // The -c commands run before the -f script, in argument order. The quoted "a;b" stays one raw
    // argument, while a bare ';' separates commands. bogus gets an error without ending the run,
    // and the lowercase model name is accepted.
    RunResult r = RunToEnd({"--model", "lsr-71", "--port", "COM3", "--map", dir.File("ports"), "--quiet", "-c",
                            "raw \"a;b\"; bogus", "-f", dir.File("script")});
    EXPECT_EQ(r.code, 0);
    std::vector<std::string> lines;
    std::istringstream in(r.output);
    for (std::string l; std::getline(in, l);)
        lines.push_back(l.substr(0, l.find(' ', 6)));
    EXPECT_EQ(lines,
              (std::vector<std::string>{"ready COM3", "ok raw", "error unknown", "ok swipe", "ok raw", "ok status"}));
    // The script's end ended the simulator, which removed its entry on the way out.
    EXPECT_TRUE(Entries(dir.File("ports")).empty());
}

// ---- control socket, the terminal, a port held by a live simulator ----

TEST(TolvasimControl, CommandsFromAnotherProcessReachTheRunningSimulator)
{
    TempDir dir;
    const std::string map = dir.File("ports");
    SimProcess sim("LSR-73", "COM5", {}, map);
    HostPort host(sim.Path());
    struct stat st {};
    // lstat checks the socket itself and not a link target: it must be a socket with mode 0600.
    ASSERT_EQ(::lstat(sim.ControlPath().c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u) << "the owner's alone";

    // The lowercase com5 still finds the simulator. One --send with two commands separated by ';'
    // gives two reply lines.
    RunResult ok = RunToEnd({"--port", "com5", "--map", map, "--send", "swipe t2=42; status"});
    EXPECT_EQ(ok.code, 0) << ok.output;
    EXPECT_TRUE(StartsWith(ok.output, "ok swipe")) << ok.output;
    EXPECT_NE(ok.output.find("\nok status model=LSR-73 port=COM5"), std::string::npos) << ok.output;
    // The swipe sent from another process reaches the host's line.
    EXPECT_EQ(host.Read(5), ";42?\r");

    // Two --send options: the first fails, giving exit code 1, yet the second still runs and its
    // help text comes back.
    RunResult bad = RunToEnd({"--port", "COM5", "--map", map, "--send", "bogus", "--send", "help"});
    EXPECT_EQ(bad.code, 1) << bad.output;
    EXPECT_TRUE(StartsWith(bad.output, "error unknown command 'bogus'")) << bad.output;
    EXPECT_NE(bad.output.find("#   swipe"), std::string::npos) << "the help comes to the asker: " << bad.output;

    // The simulator's own input is untouched by all that.
    EXPECT_TRUE(StartsWith(sim.Ok("status"), "ok status"));

    // A socket others could use is no control socket of this user's.
    ASSERT_EQ(::chmod(sim.ControlPath().c_str(), 0666), 0);
    // With the socket open to others, the sender refuses it and exits 2. The mode is put back so
    // the quit below gets through.
    RunResult open = RunToEnd({"--port", "COM5", "--map", map, "--send", "status"});
    EXPECT_EQ(open.code, 2);
    EXPECT_NE(open.output.find("not a control socket of yours"), std::string::npos) << open.output;
    ASSERT_EQ(::chmod(sim.ControlPath().c_str(), 0600), 0);

    // The reply to quit is exactly one line.
    EXPECT_EQ(RunToEnd({"--port", "COM5", "--map", map, "--send", "quit"}).output, "ok quit\n");
    EXPECT_EQ(sim.Stop(), 0);
    // The control socket is gone too, and nothing else is left in the directory.
    EXPECT_EQ(dir.Names(), std::vector<std::string>{"ports"});
}

namespace {

// A connection to a simulator's control socket.
int ConnectControl(const std::string &path)
{
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // snprintf cuts a path too long for sun_path and always ends it with NUL.
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // A failed connect closes the socket and gives -1; a failed socket() returns its negative
    // result directly.
    if (fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// A field of /proc/PID/status in kB ("VmHWM"), -1 when not there.
long StatusKb(pid_t pid, const std::string &field)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind(field + ":", 0) == 0)
            return std::stol(line.substr(field.size() + 1));
    return -1;
}

// The CPU time a process has used, in seconds (the first field of /proc/PID/schedstat, in ns).
double CpuSeconds(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/schedstat");
    long long ns = -1;
    in >> ns;
    return static_cast<double>(ns) / 1e9;
}

// Every line the connection sends until it closes or wants more than timeoutMs.
std::string ReadLines(int fd, size_t lines, int timeoutMs = 20000)
{
    std::string got;
    // Counts newlines in everything received so far. Each poll gets its own timeoutMs, not a
    // shared deadline. A read may bring more lines than asked; they stay in the result.
    while (static_cast<size_t>(std::count(got.begin(), got.end(), '\n')) < lines) {
        pollfd p{fd, POLLIN, 0};
        char buf[4096];
        if (::poll(&p, 1, timeoutMs) <= 0)
            break;
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0)
            break;
        got.append(buf, static_cast<size_t>(n));
    }
    return got;
}

} // namespace

// A line without end is refused once it passes the limit, and not kept: the simulator stays small
// and the connection goes on with the next line.
TEST(TolvasimControl, AnEndlessLineGetsAnErrorAndCostsNoMemory)
{
    TempDir dir;
    const std::string map = dir.File("ports");
    SimProcess sim("LSR-73", "COM5", {}, map);
    // VmHWM is the peak resident set, so any growth during the flood shows even if the memory is
    // freed afterwards.
    const long before = StatusKb(sim.Pid(), "VmHWM");
    ASSERT_GT(before, 0);
    const int fd = ConnectControl(sim.ControlPath());
    ASSERT_GE(fd, 0);
    const std::string block(1 << 20, 'x');
    // The socket blocks, so these sends finish only as the simulator keeps reading and throwing
    // the bytes away.
    for (int i = 0; i < 32; ++i) // 32 MiB without an end
        ASSERT_EQ(::send(fd, block.data(), block.size(), MSG_NOSIGNAL), static_cast<ssize_t>(block.size()));
    const std::string rest = "\nstatus\n";
    ASSERT_EQ(::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL), static_cast<ssize_t>(rest.size()));
    const std::string replies = ReadLines(fd, 2);
    ::close(fd);
    // The newline ends the oversize line, which is refused without running; status then runs on
    // the same connection.
    EXPECT_TRUE(StartsWith(replies, "error line longer than 65536 bytes: not run\nok status")) << replies;
    // The allowed growth, 8 MiB, is a quarter of the 32 MiB sent.
    EXPECT_LT(StatusKb(sim.Pid(), "VmHWM") - before, 8 * 1024) << "kB more at the peak";
    EXPECT_TRUE(StartsWith(sim.Ok("status"), "ok status"));
}

// With its descriptors used up by idle connections, the simulator waits for one to close instead of
// trying to accept the next over and over; then it serves again.
TEST(TolvasimControl, WithoutDescriptorsLeftItWaitsWithoutSpinningAndServesOnceOneIsFree)
{
    TempDir dir;
    const std::string map = dir.File("ports");
    SimProcess sim("LSR-73", "COM5", {}, map);
    // Once first, while descriptors are left: a sanitizer's first check of a call needs a pipe.
    EXPECT_TRUE(StartsWith(sim.Ok("status"), "ok status"));
    const std::string fdDir = "/proc/" + std::to_string(sim.Pid()) + "/fd";
    rlimit limit{};
    // The simulator's open descriptors, listed by this process from /proc, plus one: after this it
    // has exactly one descriptor free. The soft and hard limits are both set.
    limit.rlim_cur = limit.rlim_max = static_cast<rlim_t>(
        std::distance(std::filesystem::directory_iterator(fdDir), std::filesystem::directory_iterator()) + 1);
    ASSERT_EQ(::prlimit(sim.Pid(), RLIMIT_NOFILE, &limit, nullptr), 0);
    std::vector<int> idle;
    for (int i = 0; i < 4; ++i) { // one is taken, the others wait in the listener's queue
        idle.push_back(ConnectControl(sim.ControlPath()));
        ASSERT_GE(idle.back(), 0);
    }
    // Once the first is served the simulator has no descriptor left: it must sleep, not spin.
    ASSERT_EQ(::send(idle[0], "status\n", 7, MSG_NOSIGNAL), 7);
    // The first connection is served, taking the last free descriptor.
    EXPECT_TRUE(StartsWith(ReadLines(idle[0], 1), "ok status"));
    // A sleeping simulator uses next to nothing; one that spins gets its share of a core even on
    // a loaded machine (a third of one where six builds run on two cores).
    const double before = CpuSeconds(sim.Pid());
    const auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(2)); // the span over which its CPU time is taken
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double cpu = CpuSeconds(sim.Pid()) - before;
    // A CPU time under a tenth of the elapsed time counts as sleeping.
    EXPECT_LT(cpu, 0.1 * wall) << cpu << " s of CPU in " << wall << " s";

    for (int fd : idle)
        ::close(fd);
    // Once the idle connections close, a new one is served, so the simulator went back to
    // accepting.
    RunResult served = RunToEnd({"--port", "COM5", "--map", map, "--send", "status"});
    EXPECT_EQ(served.code, 0) << served.output;
    EXPECT_TRUE(StartsWith(served.output, "ok status")) << served.output;
}

TEST(TolvasimControl, APortALiveSimulatorHoldsIsRefusedAndADeadOnesIsTakenOver)
{
    TempDir dir;
    const std::string map = dir.File("ports");
    auto first = std::make_unique<SimProcess>("LSR-73", "COM5", std::vector<std::string>{}, map);
    // A second start on a port held by a live simulator exits 1 and leaves the first one's entry.
    RunResult second = RunToEnd({"--model", "LSR-71", "--port", "COM5", "--map", map});
    EXPECT_EQ(second.code, 1) << second.output;
    EXPECT_NE(second.output.find("a running tolvasim holds this port"), std::string::npos) << second.output;
    auto entries = Entries(map);
    ASSERT_EQ(entries.size(), 1u) << "the live simulator's entry stays";
    EXPECT_EQ(entries[0][2], first->Path());
    EXPECT_TRUE(StartsWith(first->Ok("status"), "ok status model=LSR-73"));

    // A simulator that died leaves its socket and entry: the next one takes the port.
    first->Signal(SIGKILL);
    // Stop reports death by a signal as 128 plus the signal number.
    EXPECT_EQ(first->Stop(), 128 + SIGKILL);
    // The port is taken over despite the socket and entry the killed simulator left.
    SimProcess next("LSR-71", "COM5", {}, map);
    entries = Entries(map);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0][2], next.Path());
    EXPECT_EQ(next.Stop(), 0);
    first.reset();
}

// tolvasim on a terminal of its own session: the session leader (a child of the test) owns the
// terminal and its foreground; the simulator runs in a process group of its own, in the
// background from the start, or moved there once it runs (as Ctrl-Z and bg do). Either way it
// must not be stopped for reading the terminal, and takes commands through its control socket.
class TolvasimOnATerminal : public ::testing::TestWithParam<bool> {};

TEST_P(TolvasimOnATerminal, InTheBackgroundItReadsNoTerminalAndTakesCommandsFromAnotherShell)
{
    const bool startedInBackground = GetParam();
    TempDir dir;
    const std::string map = dir.File("ports");
    int master = -1, slave = -1;
    // The test keeps the master; the slave becomes the terminal of a new session.
    ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    int toLeader[2], fromLeader[2];
    ASSERT_EQ(::pipe(toLeader), 0);
    ASSERT_EQ(::pipe(fromLeader), 0);
    const std::string exe = SimProcess::Executable();
    std::vector<std::string> args = {exe, "--model", "LSR-73", "--port", "COM6", "--map", map, "--quiet"};
    std::vector<char *> argv;
    for (auto &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    const pid_t leader = ::fork();
    ASSERT_GE(leader, 0);
    if (leader == 0) {
        // Only async-signal-safe calls from here on.
        ::close(toLeader[1]);
        ::close(fromLeader[0]);
        ::close(master);
        ::signal(SIGTTOU, SIG_IGN);
        // setsid gives a new session with no terminal, and TIOCSCTTY makes the slave its
        // controlling terminal. SIGTTOU is ignored because the leader later calls tcsetpgrp from a
        // background group, which would otherwise stop it. Exit codes 100 and 101 mark a setup
        // failure.
        if (::setsid() < 0 || ::ioctl(slave, TIOCSCTTY, 0) != 0)
            ::_exit(100);
        const pid_t sim = ::fork();
        // Ignored signals stay ignored across execv, so SIGTTOU is set back to its default below,
        // so the simulator would be stopped like any background job.
        if (sim == 0) {
            ::setpgid(0, 0);
            // setpgid and tcsetpgrp are called in both processes, so the group exists and holds
            // the foreground whichever process runs first.
            if (!startedInBackground)
                ::tcsetpgrp(slave, ::getpid());
            ::signal(SIGTTOU, SIG_DFL);
            ::dup2(slave, 0);
            ::dup2(slave, 1);
            ::dup2(slave, 2);
            ::execv(argv[0], argv.data());
            ::_exit(101);
        }
        ::setpgid(sim, sim);
        if (!startedInBackground)
            ::tcsetpgrp(slave, sim);
        char go;
        // Told to: take the foreground back (the simulator is in the background now).
        if (::read(toLeader[0], &go, 1) == 1) {
            ::tcsetpgrp(slave, ::getpgrp());
            (void)!::write(fromLeader[1], "k", 1);
        }
        // The leader exits with the simulator's status, 128 plus the signal number if it was
        // killed, so waitpid on the leader tells how the simulator ended.
        int status = 0;
        ::waitpid(sim, &status, 0);
        ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
    }
    ::close(slave);
    ::close(toLeader[0]);
    ::close(fromLeader[1]);

    // The ready line comes through the terminal.
    std::string seen;
    // Reads the master in 100 ms polls until the ready line or the deadline.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs * 2);
    while (seen.find("ready COM6") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        pollfd p{master, POLLIN, 0};
        if (::poll(&p, 1, 100) > 0) {
            char buf[256];
            const ssize_t n = ::read(master, buf, sizeof buf);
            if (n > 0)
                seen.append(buf, static_cast<size_t>(n));
        }
    }
    ASSERT_NE(seen.find("ready COM6"), std::string::npos) << seen;
    if (!startedInBackground) {
        // The leader's acknowledgement means the simulator has been moved to the background before
        // anything is typed.
        ASSERT_EQ(::write(toLeader[1], "g", 1), 1);
        char ack;
        ASSERT_EQ(::read(fromLeader[0], &ack, 1), 1);
    }
    // Typed at the terminal, for the job in the foreground: not the simulator's.
    ASSERT_EQ(::write(master, "quit\n", 5), 5);

    // A reply here shows the typed quit was not read by the simulator.
    RunResult status = RunToEnd({"--port", "COM6", "--map", map, "--send", "status"});
    EXPECT_EQ(status.code, 0) << status.output;
    EXPECT_NE(status.output.find("ok status model=LSR-73"), std::string::npos) << status.output;
    EXPECT_EQ(Entries(map).size(), 1u) << "it still runs";

    EXPECT_EQ(RunToEnd({"--port", "COM6", "--map", map, "--send", "quit"}).code, 0);
    ::close(toLeader[1]); // the leader waits for its simulator now
    ::close(fromLeader[0]);
    int exitStatus = 0;
    ASSERT_EQ(::waitpid(leader, &exitStatus, 0), leader);
    // An exit code of 0 means the simulator itself exited with 0, neither stopped nor killed.
    EXPECT_TRUE(WIFEXITED(exitStatus) && WEXITSTATUS(exitStatus) == 0) << exitStatus;
    ::close(master);
    EXPECT_TRUE(Entries(map).empty());
}

// Each value gets a readable test name: true is started in the background, false is moved there.
INSTANTIATE_TEST_SUITE_P(StartedOrMoved, TolvasimOnATerminal, ::testing::Values(true, false),
                         [](const auto &info) { return info.param ? "StartedInTheBackground" : "MovedThere"; });

// ---- LSR-7x swipe readers ----

TEST(TolvasimLsr7x, SwipesArriveAsTheReaderSendsThem)
{
    // Each case gives a model, its options, one command and the exact bytes the host must get.
    // LSR-71 sends only track 2. With "t3 ;" the third track starts with ';', and tracks go out in
    // track order, not command order. A bare number is track 2. "lrc on" adds a byte before CR.
    // The raw case splits its literal after "\x02" because 'a' is a hex digit that the escape
    // would otherwise swallow.
    struct Case {
        const char *model;
        std::vector<std::string> options;
        const char *command;
        std::string bytes;
    } cases[] = {
        {"LSR-73", {}, "swipe t1=B123 t2=456", "%B123?;456?\r"},
        {"PXD-800", {"--set", "frame stx"}, "swipe t1=B1 t2=22 t3=333", "\x02%B1?;22?+333?\x03"},
        {"PXD-900", {"--set", "t3 ;"}, "swipe t3=2 t2=1", ";1?;2?\r"},
        {"LSR-71", {}, "swipe t1=A t2=5 t3=6", ";5?\r"},
        {"LSR-73", {}, "swipe 987", ";987?\r"},
        {"LSR-73", {}, "swipe t1=\"B1^DOE JOHN^\" t2=", "%B1^DOE JOHN^?;?\r"},
        {"LSR-73", {"--set", "lrc on"}, "swipe t2=1", ";1?5\r"},
        {"LSR-73",
         {},
         "raw 02 \"a;b\\r\" 0x0304",
         std::string("\x02"
                     "a;b\r\x03\x04",
                     7)},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.command);
        // Each case starts its own simulator; COM5 is free again once the previous case's
        // simulator is gone.
        SimProcess sim(c.model, "COM5", c.options);
        HostPort host(sim.Path());
        EXPECT_TRUE(StartsWith(sim.Command(c.command), "ok "));
        EXPECT_EQ(host.Read(c.bytes.size()), c.bytes);
        // Nothing follows the expected bytes.
        EXPECT_EQ(host.ReadFor(50), "");
    }
}

TEST(TolvasimLsr7x, RandomCardIsReportedAsSent)
{
    // A fixed seed keeps the card the same from run to run; the test takes the tracks from the
    // reply either way.
    SimProcess sim("LSR-73", "COM5", {"--seed", "42"});
    HostPort host(sim.Path());
    std::string reply = sim.Ok("random");
    std::vector<std::string> t(3);
    for (const std::string &w : Fields(reply))
        if (w.size() > 3 && w[0] == 't' && w[2] == '=')
            t[w[1] - '1'] = w.substr(3);
    ASSERT_FALSE(t[0].empty() || t[1].empty() || t[2].empty()) << reply;
    std::string expected = "%" + t[0] + "?;" + t[1] + "?+" + t[2] + "?\r";
    EXPECT_EQ(host.Read(expected.size()), expected);
}

TEST(TolvasimLsr7x, TheLineIsRawForAHostThatSetsNothing)
{
    SimProcess sim;
    // In canonical mode the host would get nothing until a newline, and CR could be turned into a
    // newline, so receiving "%A?\r;1" unchanged shows the simulator left the line raw.
    HostPort host(sim.Path(), /*raw=*/false);
    sim.Ok("raw \"%A?\\r;1\""); // no newline translation, no waiting for a line end
    EXPECT_EQ(host.Read(6), "%A?\r;1");
}

TEST(TolvasimLsr7x, BytesSentWhileTheHostHasThePortClosedWaitForItsNextOpen)
{
    SimProcess sim;
    {
        // Opened and closed before anything is sent; the swipe that follows waits for the next
        // open.
        HostPort first(sim.Path());
    }
    sim.Ok("swipe t2=77");
    HostPort again(sim.Path());
    EXPECT_EQ(again.Read(5), ";77?\r");
}

TEST(TolvasimLsr7x, ChunksArriveInOrderAndTheReplyComesWhenAllAreOut)
{
    SimProcess sim;
    HostPort host(sim.Path());
    // The 13 bytes are ';', ten digits, '?' and CR. In 3 chunks they go as 4,4,5, the last chunk
    // taking the rest. Below, the sizes 2,3 are given and the last chunk takes what is left of the
    // 7 bytes: 2.
    EXPECT_EQ(sim.Command("chunks 3 30 swipe t2=1234567890"), "ok swipe t2=1234567890 (13 bytes) in chunks 4,4,5");
    // The reply comes only once all chunks are out, so the bytes are already here.
    EXPECT_EQ(host.ReadFor(100), ";1234567890?\r");
    EXPECT_EQ(sim.Command("chunks 2,3, 10 raw \"abcdefg\""), "ok raw 7 bytes abcdefg in chunks 2,3,2");
    EXPECT_EQ(host.Read(7), "abcdefg");
}

TEST(TolvasimLsr7x, AFloodSendsTheBytesAskedFor)
{
    SimProcess sim("LSR-73", "COM5", {"--seed", "7"});
    HostPort host(sim.Path());
    // Small enough for the line to take at once: the reply comes when all is out.
    EXPECT_EQ(sim.Command("noise 1500 41"), "ok noise 1500 bytes of 41");
    EXPECT_EQ(host.Read(1500), std::string(1500, 'A'));
    EXPECT_EQ(sim.Command("noise 1000"), "ok noise 1000 random bytes");
    const std::string noise = host.Read(1000);
    EXPECT_EQ(noise.size(), 1000u);
    EXPECT_NE(noise.find_first_not_of(noise[0]), std::string::npos) << "not one byte repeated";
    for (const char *bad : {"noise", "noise 0", "noise x", "noise 10 4", "noise 10 0102", "noise 10 41 42"})
        EXPECT_TRUE(StartsWith(sim.Command(bad), "error ")) << bad;
    EXPECT_EQ(host.ReadFor(50), "") << "nothing more was sent";
}

TEST(TolvasimLsr7x, AChunkIsHeldBackForItsDelay)
{
    SimProcess sim;
    HostPort host(sim.Path());
    // Write rather than Command, since the reply would come only after the minute-long delay.
    sim.Write("chunks 3, 60000 raw \"abcdef\"\n");
    EXPECT_EQ(host.Read(3), "abc");
    EXPECT_EQ(host.ReadFor(300), "") << "the second chunk is a minute away";
    sim.Signal(SIGTERM); // ends at once, in the middle of the send
    EXPECT_EQ(sim.Stop(), 0);
    // Stopped by SIGTERM in the middle of a send, it still exits 0 and removes its entry.
    EXPECT_TRUE(Entries(sim.MapFile()).empty());
}

TEST(TolvasimLsr7x, SilentReaderDropsSwipes)
{
    SimProcess sim;
    HostPort host(sim.Path());
    EXPECT_EQ(sim.Command("silent"), "ok silent");
    EXPECT_EQ(sim.Command("swipe t2=1"), "ok swipe t2=1 dropped: the reader is silent");
    EXPECT_EQ(host.ReadFor(100), "");
    EXPECT_EQ(sim.Command("back"), "ok back");
    sim.Ok("swipe t2=2");
    EXPECT_EQ(host.Read(4), ";2?\r");
}

TEST(TolvasimLsr7x, HangupIsSeenByTheHostAndBackBringsANewLine)
{
    SimProcess sim("LSR-73", "COM4");
    const std::string first = sim.Path();
    {
        // The scope closes the old line's port before the new line is opened.
        HostPort host(first);
        EXPECT_EQ(sim.Command("hangup"), "ok hangup");
        EXPECT_TRUE(host.WaitHangup());
        EXPECT_TRUE(Entries(sim.MapFile()).empty()) << "an unplugged adapter leaves the port map";
        // While hung up, swipes and a second hangup are refused.
        EXPECT_TRUE(StartsWith(sim.Command("swipe t2=1"), "error "));
        EXPECT_TRUE(StartsWith(sim.Command("hangup"), "error "));
        std::string reply = sim.Command("back");
        // back names the port and a new path, where the next host opens.
        EXPECT_EQ(reply, "ok back COM4 " + sim.Path());
        EXPECT_NE(sim.Path(), first);
    }
    auto e = Entries(sim.MapFile());
    ASSERT_EQ(e.size(), 1u);
    // The new entry points at the new path.
    EXPECT_EQ(e[0][2], sim.Path());
    HostPort host(sim.Path());
    sim.Ok("swipe t2=9");
    EXPECT_EQ(host.Read(4), ";9?\r");
}

TEST(TolvasimCommands, BadCommandsGetAnErrorLineAndChangeNothing)
{
    const char *lsr[] = {"bogus",
                         "swipe",
                         "swipe t9=1",
                         "swipe t2=1 t2=2",
                         "raw",
                         "raw zz",
                         "raw 123",
                         "raw \"open",
                         "raw \\q",
                         "wait",
                         "wait -1",
                         "wait x",
                         "chunks",
                         "chunks 0 10 raw 01",
                         "chunks 3,9 10 raw 0102",
                         "chunks 2 10 silent",
                         "chunks 2 10 bogus",
                         "set frame bogus",
                         "set t3 x",
                         "set nothing 1",
                         "random 5",
                         "log x"};
    SimProcess sim;
    HostPort host(sim.Path());
    for (const char *c : lsr)
        EXPECT_TRUE(StartsWith(sim.Command(c), "error ")) << c;
    // The refused commands changed nothing: the simulator still runs with its default settings.
    EXPECT_TRUE(StartsWith(sim.Command("status"), "ok status model=LSR-73 port=COM5")) << "still running";
    EXPECT_NE(sim.Command("status").find("silent=no frame=cr"), std::string::npos);
    EXPECT_EQ(host.ReadFor(50), "") << "nothing was sent";

    // The EN-20 list covers an unknown track, remove with an empty slot and fault commands with
    // bad arguments.
    const char *en20[] = {"insert t4=1", "remove",    "refuse", "refuse 100",     "refuse x",
                          "digits 123",  "nak later", "frame",  "set colour red", "faults x"};
    SimProcess enc("EN-20");
    for (const char *c : en20)
        EXPECT_TRUE(StartsWith(enc.Command(c), "error ")) << c;
    enc.Ok("insert");
    // One insert is accepted; a second one while a card is in is refused.
    EXPECT_TRUE(StartsWith(enc.Command("insert"), "error ")) << "one card at a time";
}

TEST(TolvasimCommands, HelpListsTheModelsCommands)
{
    SimProcess sim("EN-20");
    sim.Write("help\n");
    std::string text;
    // Collects the help lines until the closing "ok help".
    for (std::string l; (l = sim.ReadLine(kWaitMs)) != "ok help";)
        text += l + "\n";
    for (const char *c : {"swipe", "insert", "refuse", "badbcc", "hangup", "chunks", "log"})
        EXPECT_EQ(text.find(std::string("  ") + c) != std::string::npos, std::string(c) != "swipe") << c;
}

// ---- EN-20 encoder ----

class TolvasimEn20 : public ::testing::Test {
protected:
    // sim is declared before host: members are built in declaration order, and host needs
    // sim.Path().
    SimProcess sim{"EN-20", "COM7"};
    HostPort host{sim.Path()};

    // One exchange as the library runs it: the command frame, ACK, ENQ, the reply frame.
    std::string Exchange(const std::string &command)
    {
        // The device acknowledges the frame with ACK (0x06); ENQ (0x05) then asks for its reply.
        host.Write(Frame(command));
        EXPECT_EQ(host.Read(1), "\x06") << command;
        host.Write("\x05");
        return ReplyText(host.ReadFrame());
    }
    static std::string ReplyText(const std::string &frame)
    {
        EXPECT_GE(frame.size(), 3u);
        if (frame.size() < 3)
            return "";
        // Rebuilding the frame from its text with Frame shows whether STX, ETX and the check byte
        // were right.
        EXPECT_EQ(frame, Frame(frame.substr(1, frame.size() - 3))) << "framing or check byte";
        return frame.substr(1, frame.size() - 3);
    }
};

TEST_F(TolvasimEn20, WorkedBytesOfTheHandshake)
{
    // Its check byte follows Frame's rule: 0x10 ^ 0x04 ^ 0x03 = 0x17. The device answers 0x10.
    host.Write(std::string("\x02\x10\x04\x03\x17", 5)); // the enabling frame: the device resets the exchange
    EXPECT_EQ(host.Read(1), "\x10");
    // Split after "\x02" because 'C' is a hex digit the escape would otherwise swallow.
    host.Write("\x02"
               "C10\x03\x41"); // status poll
    EXPECT_EQ(host.Read(1), "\x06");
    host.Write("\x05");
    // Check byte 'R': 0x50 ^ 0x31 ^ 0x30 ^ 0x30 ^ 0x30 = 0x51, and 0x51 ^ 0x03 = 0x52.
    EXPECT_EQ(host.ReadFrame(), "\x02P1000\x03R");
    host.Write("\x05"); // asked again: the same reply
    EXPECT_EQ(host.ReadFrame(), "\x02P1000\x03R");
    host.Write("\x15"); // NAK: the reply once more
    EXPECT_EQ(host.ReadFrame(), "\x02P1000\x03R");
    host.Write("\x10\x04"); // the host cancels; an ENQ then finds nothing to answer
    host.Write("\x05");
    EXPECT_EQ(host.Read(1), "\x10");
    host.Write("\x02"
               "C10\x03\x40"); // wrong check byte
    EXPECT_EQ(host.Read(1), "\x15");
    // The check byte is computed right here, so the NAK is for the unknown command alone.
    host.Write("\x02"
               "X1\x03" +
               std::string(1, 'X' ^ '1' ^ 3)); // not a command
    EXPECT_EQ(host.Read(1), "\x15");
    // The frame starts over at the second STX, so C10 is acknowledged.
    host.Write("\x02"
               "C1\x02"
               "C10\x03\x41"); // a new STX restarts the frame
    EXPECT_EQ(host.Read(1), "\x06");
    host.Write("\x02"
               "C"); // a frame in pieces
    // A partial frame gets no answer until its check byte comes.
    EXPECT_EQ(host.ReadFor(50), "");
    host.Write("10\x03");
    host.Write("\x41");
    EXPECT_EQ(host.Read(1), "\x06");
}

TEST_F(TolvasimEn20, CardLifeThroughTheCommands)
{
    // When sim is set, that simulator command runs before the exchange.
    struct Step {
        const char *sim;     // a simulator command first, or null
        std::string command; // then this exchange
        std::string reply;
    } steps[] = {
        {nullptr, "C0032402000000", "P0000"},
        {nullptr, "C:0", "P:000"},
        {nullptr, "C6\x32", "N6202"}, // read without a card: cannot execute
        {"insert t2=12345 t3=", "C10", "P1001"},
        {nullptr, "C62", "P620112345"},
        {nullptr, "C61", "N6125"}, // track 1 not on the card: blank track
        {nullptr, "C63", "N6325"}, // empty track 3
        {nullptr, "C72999", "P7201"},
        {nullptr, "C62", "P6201999"},
        {nullptr, "C71B12^X", "P7101"},
        {nullptr, "C61", "P6101B12^X"},
        {nullptr, "C74", "N7402"}, // no track 4
        {nullptr, "C59", "P5901"}, // LEDs 1 and 4
        {nullptr, "C5C", "P5C01"}, // buzzer, 3 beeps
        {nullptr, "C5H", "N5H02"},
        {nullptr, "C>1", "P>101"},
        {nullptr, "C<0", "P<001EN-20 SIM 1.0"},
        {nullptr, "C30", "P3001"}, // ejected to the front: still in the slot
        {nullptr, "C62", "P6201999"},
        {nullptr, "C31", "P3100"},       // out at the back
        {"insert t1=A", "C20", "P2000"}, // captured
        {"digits 02", "C10", "P1002"},
        {"digits x9", "C10", "P10x9"},
        {"digits auto", "C10", "P1000"},
        {nullptr, "C9", "N9002"},
    };
    for (const Step &s : steps) {
        SCOPED_TRACE(s.command);
        if (s.sim)
            sim.Ok(s.sim);
        EXPECT_EQ(Exchange(s.command), s.reply);
    }
    // The card was captured at C20, so the slot ends empty.
    EXPECT_EQ(sim.Command("card"), "ok card none");
}

TEST_F(TolvasimEn20, WrittenTracksShowOnTheCard)
{
    sim.Ok("insert");
    EXPECT_EQ(sim.Command("card"), "ok card inserted");
    // Everything after the track digit is written as sent, the leading space and the ';' included.
    EXPECT_EQ(Exchange("C72 a;b"), "P7201");
    EXPECT_EQ(sim.Command("card"), "ok card inserted t2=\" a;b\"");
    EXPECT_EQ(sim.Command("remove"), "ok remove");
    // Status without a card gives P1000, where a card in the slot gave P1001.
    EXPECT_EQ(Exchange("C10"), "P1000");
}

TEST_F(TolvasimEn20, ArmedFaultsHitTheNextMatchingCommandOnce)
{
    sim.Ok("insert t2=55");
    // Arms code 25 for the next command starting with C6; the status poll does not match and
    // passes.
    EXPECT_EQ(sim.Command("refuse 25 6"), "ok armed refuse:25:C6");
    EXPECT_EQ(Exchange("C10"), "P1001") << "the poll does not match";
    EXPECT_EQ(Exchange("C62"), "N6225");
    // The fault is spent after one hit, so the same command now succeeds.
    EXPECT_EQ(Exchange("C62"), "P620155");

    sim.Ok("refuse 30");
    // With no command given, the fault hits whatever command comes next.
    EXPECT_EQ(Exchange("C10"), "N1030");

    sim.Ok("badbcc");
    host.Write(Frame("C62"));
    EXPECT_EQ(host.Read(1), "\x06");
    host.Write("\x05");
    std::string bad = host.ReadFrame();
    // 10 bytes are STX, the 7 text bytes, ETX and the check byte; only the check byte differs.
    ASSERT_EQ(bad.size(), 10u);
    EXPECT_EQ(bad.substr(0, 9), Frame("P620155").substr(0, 9));
    EXPECT_NE(bad, Frame("P620155"));
    host.Write("\x15");
    EXPECT_EQ(host.ReadFrame(), Frame("P620155")) << "the resend is right";

    // Armed twice, each arm refuses one frame.
    sim.Ok("nak next");
    sim.Ok("nak next");
    host.Write(Frame("C10"));
    EXPECT_EQ(host.Read(1), "\x15");
    host.Write(Frame("C10"));
    EXPECT_EQ(host.Read(1), "\x15");
    EXPECT_EQ(Exchange("C10"), "P1001");

    sim.Ok("drop C10");
    host.Write(Frame("C10"));
    // A dropped frame gets no ACK at all; the next exchange goes through normally.
    EXPECT_EQ(host.ReadFor(200), "");
    EXPECT_EQ(Exchange("C10"), "P1001");

    sim.Ok("badbcc C7");
    sim.Ok("refuse 5");
    // Faults are listed in the order armed; the refuse code is padded to two digits, and "any"
    // means no command was named.
    EXPECT_EQ(sim.Command("faults"), "ok faults 2 badbcc:C7 refuse:05:any");
    EXPECT_EQ(sim.Command("faults clear"), "ok faults cleared");
    EXPECT_EQ(Exchange("C10"), "P1001");
}

TEST_F(TolvasimEn20, UnaskedBytesSilenceAndTheLog)
{
    // The simulator can send a NAK and a frame the host never asked for.
    sim.Ok("nak");
    EXPECT_EQ(host.Read(1), "\x15");
    sim.Ok("frame P1002");
    EXPECT_EQ(host.ReadFrame(), Frame("P1002"));

    sim.Ok("silent");
    host.Write(Frame("C10"));
    host.Write("\x05");
    // While silent, neither the frame nor the ENQ gets an answer.
    EXPECT_EQ(host.ReadFor(200), "");
    EXPECT_EQ(sim.Command("back"), "ok back");
    EXPECT_EQ(Exchange("C10"), "P1000");

    host.Write(Frame(std::string("\x10\x04")));
    EXPECT_EQ(host.Read(1), "\x10");
    // The log counts the C10 sent while silent too, and shows the cancel frame's bytes escaped;
    // "log all" adds the two ENQs.
    EXPECT_EQ(sim.Command("log"), "ok log 3 C10 C10 \"\\x10\\x04\"");
    EXPECT_EQ(sim.Command("log all"), "ok log 5 C10 <ENQ> C10 <ENQ> \"\\x10\\x04\"");
    EXPECT_EQ(sim.Command("log clear"), "ok log cleared");
    EXPECT_EQ(sim.Command("log"), "ok log 0");
}

TEST_F(TolvasimEn20, HangupDropsTheExchangeInProgress)
{
    host.Write(Frame("C10"));
    // The frame is acknowledged, but the line hangs up before any ENQ.
    EXPECT_EQ(host.Read(1), "\x06");
    sim.Ok("hangup");
    EXPECT_TRUE(host.WaitHangup());
    sim.Ok("back");
    HostPort again(sim.Path());
    again.Write("\x05");
    // The exchange was dropped with the old line, so the new line has nothing to answer.
    EXPECT_EQ(again.Read(1), "\x10") << "nothing left to answer";
}
