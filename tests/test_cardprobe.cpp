// cardprobe, run as a child process against a swipe reader simulated on a pseudo-terminal, and
// its callback and card-data printing driven directly.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <sstream>
#include <grp.h>
#include <poll.h>
#include <pty.h>
#include <string>
#include <string_view>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

#include "ProbeCommands.h"
#include "TolvaBadge.h"
#include "support/Pump.h"
#include "support/SimProcess.h"

extern char **environ;

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::string kCommandList = "COMANDI:\n"
                                 "Q = uscita\n"
                                 "C = setta coercitivit\xE0 tessere (loco - hico)\n"
                                 "T = setta traccia di lavoro\n"
                                 "W = scrivi dati sulla tessera\n"
                                 "H = visualizza questa lista\n";

std::string Visible(std::string_view s)
{
    std::string out;
    for (unsigned char c : s) {
        if (c == '\n')
            out += "\\n";
        else if (c == '\r')
            out += "\\r";
        else if (c < 0x20 || c >= 0x7f) {
            char b[8];
            std::snprintf(b, sizeof b, "\\x%02X", c);
            out += b;
        } else
            out += static_cast<char>(c);
    }
    return out;
}

std::string ProbeBinary()
{
    if (const char *dir = std::getenv("TB_BUILD_DIR"))
        return std::string(dir) + "/console/cardprobe";
    // Run by hand from the build tree: tests/test_cardprobe beside console/cardprobe.
    return (std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path() / "console" / "cardprobe")
        .string();
}

// A pseudo-terminal pair; the far side (master) plays the device or the keyboard.
struct TPty {
    int master = -1, slave = -1;
    std::string path;
    TPty()
    {
        if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0)
            throw std::runtime_error(std::string("openpty: ") + std::strerror(errno));
        fcntl(master, F_SETFD, FD_CLOEXEC);
        fcntl(slave, F_SETFD, FD_CLOEXEC);
        path = ttyname(slave);
    }
    ~TPty()
    {
        close(master);
        close(slave);
    }
    void Write(std::string_view bytes) const
    {
        ASSERT_EQ(write(master, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }
    // Whatever the terminal has echoed so far.
    std::string Drain() const
    {
        std::string out;
        pollfd p{master, POLLIN, 0};
        char buf[256];
        while (poll(&p, 1, 0) > 0 && (p.revents & POLLIN)) {
            ssize_t n = read(master, buf, sizeof buf);
            if (n <= 0)
                break;
            out.append(buf, static_cast<size_t>(n));
        }
        return out;
    }
};

// A simulated LSR-73 on a pseudo-terminal, entered as COM7 in a private port map.
struct TSimReader {
    tbtest::SimProcess sim{"LSR-73", "COM7"};
    const std::string map = sim.MapFile();
    // tracks: the simulator's swipe arguments, e.g. "t1=ABC t2=123".
    void Swipe(const std::string &tracks) { sim.Ok("swipe " + tracks); }
};

// cardprobe as a child: standard output and error on one pipe, standard input a pipe or a
// given terminal; env: further NAME=VALUE settings; user: run as this user (0: as the test).
class TProbe {
public:
    TProbe(const std::vector<std::string> &args, const std::string &portMap, int terminal = -1,
           const std::vector<std::string> &env = {}, uid_t user = 0)
    {
        int out[2], in[2] = {-1, -1};
        if (pipe2(out, O_CLOEXEC) != 0 || (terminal < 0 && pipe2(in, O_CLOEXEC) != 0))
            throw std::runtime_error("pipe failed");
        std::string binary = ProbeBinary();
        std::vector<std::string> argStore{binary};
        argStore.insert(argStore.end(), args.begin(), args.end());
        std::vector<char *> argv;
        for (auto &a : argStore)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        std::vector<std::string> envStore;
        // The program writes in the locale's character set: the C locale unless a case sets one.
        for (char **e = environ; *e; ++e)
            if (std::strncmp(*e, "TOLVABADGE_PORTMAP=", 19) != 0 && std::strncmp(*e, "LC_", 3) != 0 &&
                std::strncmp(*e, "LANG=", 5) != 0)
                envStore.emplace_back(*e);
        envStore.push_back("TOLVABADGE_PORTMAP=" + portMap);
        envStore.insert(envStore.end(), env.begin(), env.end());
        std::vector<char *> envp;
        for (auto &e : envStore)
            envp.push_back(e.data());
        envp.push_back(nullptr);
        int input = terminal >= 0 ? terminal : in[0];

        pid_ = fork();
        if (pid_ < 0)
            throw std::runtime_error("fork failed");
        if (pid_ == 0) {
            if (user != 0 && (setgroups(0, nullptr) != 0 || setgid(user) != 0 || setuid(user) != 0))
                _exit(126);
            dup2(input, 0);
            dup2(out[1], 1);
            dup2(out[1], 2);
            execve(argv[0], argv.data(), envp.data());
            _exit(127);
        }
        close(out[1]);
        out_ = out[0];
        if (terminal < 0) {
            close(in[0]);
            in_ = in[1];
        }
    }

    ~TProbe()
    {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (in_ >= 0)
            close(in_);
        close(out_);
    }

    pid_t Pid() const { return pid_; }

    void Send(std::string_view keys)
    {
        ASSERT_GE(in_, 0);
        ASSERT_EQ(write(in_, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
    }
    void CloseInput()
    {
        close(in_);
        in_ = -1;
    }

    // The next output must be exactly `expected`.
    ::testing::AssertionResult Next(std::string_view expected)
    {
        ReadUntil([&] { return output_.size() >= cursor_ + expected.size(); });
        std::string got = output_.substr(cursor_, expected.size());
        if (got != expected)
            return ::testing::AssertionFailure() << "expected next: \"" << Visible(expected) << "\"\n     got next: \""
                                                 << Visible(output_.substr(cursor_)) << "\"";
        cursor_ += expected.size();
        return ::testing::AssertionSuccess();
    }

    // Waits for the program to end (its output closed), then checks that nothing remains unread.
    ::testing::AssertionResult Ends()
    {
        ReadUntil([] { return false; });
        if (!eof_)
            return ::testing::AssertionFailure() << "the program did not end";
        if (cursor_ != output_.size())
            return ::testing::AssertionFailure() << "unexpected output: \"" << Visible(output_.substr(cursor_)) << "\"";
        return ::testing::AssertionSuccess();
    }

    // Everything from the cursor to the program's end.
    std::string Rest()
    {
        ReadUntil([] { return false; });
        std::string rest = output_.substr(cursor_);
        cursor_ = output_.size();
        return rest;
    }

    // The exit status once ended (as waitpid reports it).
    int Status()
    {
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = -1;
        return status;
    }

    const std::string &Output() const { return output_; }

    // Reads on until text is in the output; false when the reading's deadline passed first.
    bool WaitFor(const std::string &text)
    {
        ReadUntil([&] { return output_.find(text) != std::string::npos; });
        return output_.find(text) != std::string::npos;
    }

private:
    template <class Done>
    void ReadUntil(Done done)
    {
        const auto deadline = Clock::now() + 10s;
        char buf[4096];
        while (!done() && !eof_) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0)
                return;
            pollfd p{out_, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(left)) <= 0)
                continue;
            ssize_t n = read(out_, buf, sizeof buf);
            if (n > 0)
                output_.append(buf, static_cast<size_t>(n));
            else if (n == 0 || errno != EINTR)
                eof_ = true;
        }
    }

    pid_t pid_ = -1;
    int in_ = -1, out_ = -1;
    std::string output_;
    size_t cursor_ = 0;
    bool eof_ = false;
};

bool ExitedWith(int status, int code) { return WIFEXITED(status) && WEXITSTATUS(status) == code; }

TEST(CardProbe, WithoutArgumentsListsModelsPortsAndAdapterAndExitsMinusOne)
{
    TSimReader sim;
    TProbe probe({}, sim.map);
    ASSERT_TRUE(probe.Next("Usage:\n\n cardprobe <MODEL> [COM]\n\nMODELS: "));
    std::string rest = probe.Rest();
    ASSERT_TRUE(probe.Ends());
    EXPECT_TRUE(ExitedWith(probe.Status(), 255));
    // The models, then the port map's one port, which is also the adapter's.
    size_t eol = rest.find('\n');
    ASSERT_NE(eol, std::string::npos) << Visible(rest);
    EXPECT_NE(rest.substr(0, eol).find("LSR-73"), std::string::npos) << Visible(rest);
    EXPECT_EQ(rest.substr(eol + 1), "PORTS : COM7\nUSB Com Port: COM7\n");
}

// --list: each port with its device path and driver names; a refused map file lists none and
// says why, also in the listing without arguments (on standard error).
TEST(CardProbe, ListShowsEachPortsDeviceOrWhyThereIsNone)
{
    TSimReader sim;
    {
        TProbe probe({"--list"}, sim.map);
        const std::string out = probe.Rest();
        EXPECT_EQ(out.rfind("COM7     " + sim.sim.Path(), 0), 0u) << Visible(out);
        EXPECT_NE(out.find("\\Device\\Silabser7"), std::string::npos) << Visible(out);
        EXPECT_NE(out.find("\nUSB Com Port: COM7\n"), std::string::npos) << Visible(out);
        EXPECT_TRUE(ExitedWith(probe.Status(), 0));
    }
    const std::string refused = sim.map + ".refused";
    std::filesystem::copy_file(sim.map, refused);
    ASSERT_EQ(chmod(refused.c_str(), 0666), 0);
    {
        TProbe probe({"--list"}, refused);
        const std::string out = probe.Rest();
        EXPECT_EQ(out.rfind("ports: none: port map " + refused + ": refused, owner ", 0), 0u) << Visible(out);
        EXPECT_TRUE(ExitedWith(probe.Status(), 0));
    }
    TProbe probe({}, refused, -1, {"TOLVABADGE_DEBUG=1"});
    const std::string out = probe.Rest();
    EXPECT_NE(out.find("cardprobe: no ports: port map " + refused + ": refused"), std::string::npos) << Visible(out);
    // The log says it too.
    EXPECT_NE(out.find("] +"), std::string::npos) << Visible(out);
    EXPECT_NE(out.find(": port map " + refused + ": refused, owner "), std::string::npos) << Visible(out);
    EXPECT_TRUE(ExitedWith(probe.Status(), 255));
    ::unlink(refused.c_str());
}

TEST(CardProbe, UnknownModelReportsReaderStartFailureAndExitsZero)
{
    TSimReader sim;
    TProbe probe({"NO-SUCH-MODEL", "COM7"}, sim.map);
    ASSERT_TRUE(probe.Next("Errore in inizializzazione lettore\n"));
    ASSERT_TRUE(probe.Next("cardprobe: NO-SUCH-MODEL on 'COM7': Invalid Model\n")); // standard error
    ASSERT_TRUE(probe.Ends());
    EXPECT_TRUE(ExitedWith(probe.Status(), 0));
}

// --exit-code: a reader that does not start ends the program with 1; one that starts, with 0.
TEST(CardProbe, ExitCodeOptionMakesAFailedStartNonZero)
{
    TSimReader sim;
    {
        TProbe probe({"--exit-code", "LSR-73", "COM77"}, sim.map);
        ASSERT_TRUE(probe.Next("Errore in inizializzazione lettore\n"));
        const std::string rest = probe.Rest();
        EXPECT_NE(rest.find("COM77 is not in the port map " + sim.map + "; it holds COM7"), std::string::npos)
            << Visible(rest);
        EXPECT_TRUE(ExitedWith(probe.Status(), 1));
    }
    TProbe probe({"--exit-code", "LSR-73", "COM7"}, sim.map);
    ASSERT_TRUE(probe.Next(kCommandList));
    probe.Send("q");
    probe.Rest();
    EXPECT_TRUE(ExitedWith(probe.Status(), 0));
}

// The accented letter of the command list in the terminal's character set: UTF-8 under a UTF-8
// locale, the program's own byte where the set cannot hold it (the C locale's ASCII).
TEST(CardProbe, TextsAreWrittenInTheLocalesCharacterSet)
{
    TSimReader sim;
    const struct {
        const char *locale, *line;
    } cases[] = {
        {"LC_ALL=C.UTF-8", "C = setta coercitivit\xC3\xA0 tessere (loco - hico)\n"},
        {"LC_ALL=C", "C = setta coercitivit\xE0 tessere (loco - hico)\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.locale);
        TProbe probe({"LSR-73", "COM7"}, sim.map, -1, {c.locale});
        ASSERT_TRUE(probe.WaitFor(c.line)) << Visible(probe.Output());
        probe.Send("q");
        probe.Rest();
        EXPECT_TRUE(ExitedWith(probe.Status(), 0));
    }
}

// The port of a failed start, as the system refused it: the program's line and exit code stay,
// the reason follows on standard error. A device node of another user, and one held exclusively,
// need a user other than root, for whom neither check applies: the program runs as nobody.
TEST(CardProbe, AFailedStartNamesTheSystemsReasonOnStandardError)
{
    constexpr uid_t kNobody = 65534;
    struct Case {
        const char *name;
        bool asNobody;
        const char *reason;
        const char *hint;
    } cases[] = {
        {"missing", false, "No such file or directory\n", ""},
        {"not readable", true, "Permission denied\n", "join the group dialout"},
        {"busy", true, "Device or resource busy\n", "another program holds the port"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.asNobody && geteuid() != 0) {
            GTEST_SKIP() << "the cases of another user's device need root, to run cardprobe as nobody";
        }
        TPty port;
        std::string path = port.path;
        if (std::string(c.name) == "missing")
            path = "/dev/no-such-tty";
        else if (std::string(c.name) == "not readable")
            ASSERT_EQ(chmod(path.c_str(), 0600), 0); // root's alone
        else {
            ASSERT_EQ(chmod(path.c_str(), 0666), 0);
            ASSERT_EQ(ioctl(port.slave, TIOCEXCL), 0); // held exclusively by this process
        }
        TProbe probe({"LSR-73", path}, "/nonexistent", -1, {}, c.asNobody ? kNobody : 0);
        ASSERT_TRUE(probe.Next("Errore in inizializzazione lettore\n"));
        ASSERT_TRUE(probe.Next("cardprobe: LSR-73 on '" + path + "': error " + path +
                               " Comm port busy or not available: " + c.reason));
        const std::string rest = probe.Rest();
        EXPECT_NE(rest.find(c.hint), std::string::npos) << Visible(rest);
        EXPECT_EQ(probe.Output().find("tolvabadge["), std::string::npos) << "no log unless asked for";
        EXPECT_TRUE(ExitedWith(probe.Status(), 0));
    }
}

// TOLVABADGE_DEBUG=3 shows the bytes on the line, the card's digits masked; level 1 shows none.
// The card itself reaches the program's own output only, never a log line.
TEST(CardProbe, TheLogsThirdLevelShowsTheBytesButNeverTheCard)
{
    TSimReader sim;
    for (const char *level : {"3", "1"}) {
        SCOPED_TRACE(level);
        TProbe probe({"LSR-73", "COM7"}, sim.map, -1, {std::string("TOLVABADGE_DEBUG=") + level});
        ASSERT_TRUE(probe.WaitFor("Attivo\n"));
        sim.Swipe("t2=4000123456");
        ASSERT_TRUE(probe.WaitFor("letta tessera: 4000123456\n")) << Visible(probe.Output());
        probe.Send("q");
        probe.Rest();
        const std::string out = probe.Output();
        std::istringstream lines(out);
        bool bytes = false;
        for (std::string line; std::getline(lines, line);) {
            if (line.rfind("tolvabadge[", 0) != 0)
                continue;
            EXPECT_EQ(line.find("4000123456"), std::string::npos) << line;
            bytes = bytes || line.find("port COM7 in: ") != std::string::npos;
            if (line.find("port COM7 in: ") != std::string::npos)
                EXPECT_NE(line.find("##########"), std::string::npos) << line;
        }
        EXPECT_EQ(bytes, std::string(level) == "3") << Visible(out);
        EXPECT_TRUE(ExitedWith(probe.Status(), 0));
    }
}

// Two programs on one port, both as the test's user (root in CI, whom TIOCEXCL does not bind): the
// second is refused with the reason, and the first keeps the port.
TEST(CardProbe, ASecondProgramOnTheSamePortIsRefusedWithTheReason)
{
    TPty port;
    TProbe first({"LSR-73", port.path}, "/nonexistent");
    ASSERT_TRUE(first.Next(kCommandList));
    TProbe second({"--exit-code", "LSR-73", port.path}, "/nonexistent");
    ASSERT_TRUE(second.Next("Errore in inizializzazione lettore\n"));
    const std::string rest = second.Rest();
    EXPECT_NE(rest.find("Device or resource busy: another program holds " + port.path), std::string::npos)
        << Visible(rest);
    EXPECT_NE(rest.find("another program holds the port"), std::string::npos) << Visible(rest);
    EXPECT_TRUE(ExitedWith(second.Status(), 1));
    first.Send("q");
    first.Rest();
    EXPECT_TRUE(ExitedWith(first.Status(), 0));
}

// TOLVABADGE_DEBUG=1: one line per event on standard error, from the port's opening to its going
// away, and a failed start's reason.
TEST(CardProbe, TheDebugLogTellsOfOpensRemovalsAndFailedStarts)
{
    TSimReader sim;
    {
        TProbe probe({"LSR-73", "COM77"}, sim.map, -1, {"TOLVABADGE_DEBUG=1"});
        const std::string out = probe.Rest();
        EXPECT_NE(out.find("] +"), std::string::npos) << Visible(out);
        EXPECT_NE(out.find(": open COM77: COM77 is not in the port map " + sim.map + "; it holds COM7\n"),
                  std::string::npos)
            << Visible(out);
        EXPECT_NE(out.find(": start LSR-73 on 'COM77' failed (-2): error COM77 Comm port busy"),
                  std::string::npos)
            << Visible(out);
        EXPECT_TRUE(ExitedWith(probe.Status(), 0));
    }
    TProbe probe({"LSR-73", "COM7"}, sim.map, -1, {"TOLVABADGE_DEBUG=1"});
    auto seen = [&](const std::string &text) { return probe.WaitFor(text); };
    EXPECT_TRUE(seen("open " + sim.sim.Path() + " (COM7): fd ")) << Visible(probe.Output());
    EXPECT_TRUE(seen("start LSR-73 on 'COM7': handle 1")) << Visible(probe.Output());
    EXPECT_TRUE(seen("Attivo\n"));
    const size_t before = probe.Output().find("Attivo\n");
    sim.sim.Ok("hangup");
    EXPECT_TRUE(seen("port COM7 went away")) << Visible(probe.Output());
    EXPECT_NE(probe.Output().find("tolvabadge[", before), std::string::npos);
    probe.Send("q");
    probe.Rest();
    EXPECT_TRUE(ExitedWith(probe.Status(), 0));
}

// The two options answer on standard output and exit 0 without starting a reader; a model name
// never starts with a dash.
TEST(CardProbe, HelpAndVersionOptions)
{
    for (const char *help : {"--help", "-h"}) {
        TProbe probe({help}, "/nonexistent");
        ASSERT_TRUE(probe.Next("Usage: cardprobe [--exit-code] MODEL [PORT]\n       cardprobe --list | --help | --version\n"));
        const std::string rest = probe.Rest();
        EXPECT_NE(rest.find("Q quit, C coercivity, T working track, W write a card, H the command list."),
                  std::string::npos)
            << Visible(rest);
        EXPECT_NE(rest.find("\nMODELS: "), std::string::npos) << Visible(rest);
        EXPECT_NE(rest.find("LSR-73"), std::string::npos) << Visible(rest);
        EXPECT_TRUE(ExitedWith(probe.Status(), 0));
    }
    TProbe probe({"--version"}, "/nonexistent");
    ASSERT_TRUE(probe.Next("cardprobe "));
    const std::string rest = probe.Rest();
    EXPECT_EQ(rest.substr(rest.find(' ')), " (library version " + std::to_string(TBGetVersion()) + ")\n")
        << Visible(rest);
    EXPECT_TRUE(ExitedWith(probe.Status(), 0));
}

// One session through every key: valid and invalid answers, a swipe before and after switching
// to two tracks, the quit key.
TEST(CardProbe, SessionWithSwipesAndKeys)
{
    TSimReader sim;
    TProbe probe({"LSR-73", "COM7"}, sim.map);
    ASSERT_TRUE(probe.Next(kCommandList));
    ASSERT_TRUE(probe.Next("Attivo\n"));

    sim.Swipe("t2=1234567890");
    ASSERT_TRUE(probe.Next("letta tessera: 1234567890\n"));

    struct {
        const char *keys;
        std::string output;
    } const steps[] = {
        {"c2\n", "Coercitivity (0=loco, 1=hico): numero non valido\n"},
        {"C1\n", "Coercitivity (0=loco, 1=hico): coercitivity set to 1 \n"},
        {"t0\n", "Traccia (1-7): numero traccia non valido\n"},
        {"t8\n", "Traccia (1-7): numero traccia non valido\n"},
        {"x", ""},                                     // not a command: ignored
        {"T12\n", "Traccia (1-7): track set to 1 \n"}, // only the first character counts
        {"w", "Dati da scrivere: "},
        {" \n  ABC\n", "scrittura dati\nerror in command write card\n"}, // the reader cannot write
        {"h", kCommandList},
        {"t4\n", "Traccia (1-7): track set to 4 \n"},
    };
    for (const auto &step : steps) {
        SCOPED_TRACE(Visible(step.keys));
        probe.Send(step.keys);
        ASSERT_TRUE(probe.Next(step.output));
    }

    // Two tracks, each printed on a line of its own.
    sim.Swipe("t1=B4000^DOE/J^29 t2=4000123");
    ASSERT_TRUE(probe.Next("letta tessera: \nB4000^DOE/J^29\n4000123\n"));

    probe.Send("q");
    ASSERT_TRUE(probe.Next("stop\n"));
    ASSERT_TRUE(probe.Ends());
    EXPECT_TRUE(ExitedWith(probe.Status(), 0));
}

TEST(CardProbe, SetterRefusedByTheReaderPrintsItsErrorLine)
{
    TSimReader sim;
    // Without a port argument the adapter's port is used: the map's one entry.
    TProbe probe({"LSR-71"}, sim.map);
    ASSERT_TRUE(probe.Next(kCommandList));
    ASSERT_TRUE(probe.Next("Attivo\n"));
    probe.Send("t3\n");
    ASSERT_TRUE(probe.Next("Traccia (1-7): error setting track to 3 \n"));
    probe.Send("Q");
    ASSERT_TRUE(probe.Next("stop\n"));
    ASSERT_TRUE(probe.Ends());
}

// A port longer than a COM name (here the device path itself) reaches the library whole.
// Answers that do not fit the 255-character buffer are refused whole, and no part of them is
// taken for keys afterwards (the q's would quit); card data of 255 characters or more does not
// fit the callback's buffer.
TEST(CardProbe, LongPortOverlongAnswersAndCardData)
{
    TSimReader sim;
    ASSERT_GT(sim.sim.Path().size(), 9u);
    TProbe probe({"LSR-73", sim.sim.Path()}, sim.map);
    ASSERT_TRUE(probe.Next(kCommandList));
    ASSERT_TRUE(probe.Next("Attivo\n"));

    probe.Send("w" + std::string(300, 'q') + "\n");
    ASSERT_TRUE(probe.Next("Dati da scrivere: ERR: indicare dati da scrivere\n"));
    probe.Send("t" + std::string(256, '5') + "\n");
    ASSERT_TRUE(probe.Next("Traccia (1-7): numero traccia non valido\n"));
    probe.Send("t" + std::string(255, '5') + "\n"); // fits exactly
    ASSERT_TRUE(probe.Next("Traccia (1-7): track set to 5 \n"));
    probe.Send("t2\n");
    ASSERT_TRUE(probe.Next("Traccia (1-7): track set to 2 \n"));

    sim.Swipe("t2=" + std::string(254, '1'));
    ASSERT_TRUE(probe.Next("letta tessera: " + std::string(254, '1') + "\n"));
    sim.Swipe("t2=" + std::string(255, '2'));
    ASSERT_TRUE(probe.Next("error on TBGetLastCardData\n"));

    probe.Send("Q");
    ASSERT_TRUE(probe.Next("stop\n"));
    ASSERT_TRUE(probe.Ends());
}

// End of input at a prompt is an empty answer. Without input the session goes on reading
// cards until a termination signal stops the reader in order.
TEST(CardProbe, EndOfInputAtPromptThenStopBySignal)
{
    struct {
        const char *key;
        std::string output;
        int signal;
    } const cases[] = {
        {"w", "Dati da scrivere: ERR: indicare dati da scrivere\n", SIGTERM},
        {"c", "Coercitivity (0=loco, 1=hico): numero non valido\n", SIGINT},
        {"t", "Traccia (1-7): numero traccia non valido\n", SIGTERM},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.key);
        TSimReader sim;
        TProbe probe({"LSR-73", "COM7"}, sim.map);
        ASSERT_TRUE(probe.Next(kCommandList));
        ASSERT_TRUE(probe.Next("Attivo\n"));
        probe.Send(c.key);
        probe.CloseInput();
        ASSERT_TRUE(probe.Next(c.output));

        sim.Swipe("t2=42");
        ASSERT_TRUE(probe.Next("letta tessera: 42\n"));

        kill(probe.Pid(), c.signal);
        ASSERT_TRUE(probe.Next("stop\n"));
        ASSERT_TRUE(probe.Ends());
        int status = probe.Status();
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.signal) << status;
    }
}

// On a terminal the session reads unechoed keys in non-canonical mode, lets the answer to a
// prompt echo, and puts the terminal back however it ends.
class CardProbeTerminal : public ::testing::TestWithParam<const char *> {};

TEST_P(CardProbeTerminal, KeyModeDuringSessionAndRestoredOnExit)
{
    const std::string how = GetParam();
    TSimReader sim;
    TPty keyboard;
    termios original{};
    ASSERT_EQ(tcgetattr(keyboard.slave, &original), 0);
    ASSERT_TRUE(original.c_lflag & ICANON);
    ASSERT_TRUE(original.c_lflag & ECHO);

    TProbe probe({how == "failed start" ? "NO-SUCH-MODEL" : "LSR-73", "COM7"}, sim.map, keyboard.slave);
    if (how == "failed start") {
        ASSERT_TRUE(probe.Next("Errore in inizializzazione lettore"));
        ASSERT_TRUE(probe.Next("\ncardprobe: NO-SUCH-MODEL on 'COM7': Invalid Model\n"));
    } else {
        ASSERT_TRUE(probe.Next(kCommandList));
        ASSERT_TRUE(probe.Next("Attivo\n"));
        termios during{};
        ASSERT_EQ(tcgetattr(keyboard.slave, &during), 0);
        EXPECT_FALSE(during.c_lflag & ICANON);
        EXPECT_FALSE(during.c_lflag & ECHO);
        EXPECT_TRUE(during.c_lflag & ISIG); // Ctrl-C still interrupts

        keyboard.Write("t");
        ASSERT_TRUE(probe.Next("Traccia (1-7): "));
        keyboard.Write("3 quit\n");
        ASSERT_TRUE(probe.Next("track set to 3 \n"));
        // The key did not echo, the answer did.
        std::string echoed = keyboard.Drain();
        EXPECT_TRUE(echoed.starts_with("3 quit")) << Visible(echoed);
        // The rest of the answer's line is not taken for keys (q would quit, t ask for a track).
        keyboard.Write("h");
        ASSERT_TRUE(probe.Next(kCommandList));

        if (how == "Q")
            keyboard.Write("Q");
        else
            kill(probe.Pid(), how == "SIGINT" ? SIGINT : SIGHUP);
        ASSERT_TRUE(probe.Next("stop\n"));
    }
    ASSERT_TRUE(probe.Ends());
    probe.Status();
    termios after{};
    ASSERT_EQ(tcgetattr(keyboard.slave, &after), 0);
    EXPECT_EQ(after.c_lflag, original.c_lflag);
    EXPECT_EQ(after.c_cc[VMIN], original.c_cc[VMIN]);
    EXPECT_EQ(after.c_cc[VTIME], original.c_cc[VTIME]);
}

INSTANTIATE_TEST_SUITE_P(ExitPaths, CardProbeTerminal, ::testing::Values("Q", "SIGINT", "SIGHUP", "failed start"),
                         [](const auto &info) {
                             std::string n = info.param;
                             for (char &c : n)
                                 if (c == ' ')
                                     c = '_';
                             return n;
                         });

// The callback and the card-data printing, called directly with the output captured.
class ProbeOutput : public ::testing::Test {
protected:
    void SetUp() override
    {
        file_ = open_memstream(&buf_, &len_);
        ASSERT_NE(file_, nullptr);
        SetProbeOutput(file_);
    }
    void TearDown() override
    {
        SetProbeOutput(nullptr);
        std::fclose(file_);
        std::free(buf_);
    }
    std::string Take()
    {
        std::fflush(file_);
        std::string s(buf_, len_);
        std::rewind(file_);
        std::fflush(file_);
        len_ = 0;
        return s;
    }
    std::FILE *file_ = nullptr;
    char *buf_ = nullptr;
    size_t len_ = 0;
};

TEST_F(ProbeOutput, CallbackTexts)
{
    struct {
        uint32_t code, value;
        int32_t userData;
        const char *text;
    } const cases[] = {
        {1, 1, 0, "Errore CRC Tessera\n"},
        {2, 1, 0, "Codice sconosciuto\n"},
        {3, 1, 0, "Blank Track\n"},
        {4, 1, 0, "Lettore vuoto\n"},
        {4, 2, 0, "tessera inserita\n"},
        {4, 3, 0, "tessera inserita parzialmente\n"},
        {4, 0, 0, ""},
        {4, 4, 0, ""},
        {5, 1, 0, "Errore in lettura tessera\n"},
        {8, 1, 0, "Attivo\n"},
        {9, 1, 0, "TIMEOUT\n"},
        {11, 1, 0, "Codice sconosciuto\n"},
        {0, 1, 0, "Codice sconosciuto\n"},
        // Without a library started the fetches fail.
        {6, 1, 0, "error on TBGetLastError\n"},
        {7, 1, 0, "error on TBGetLastCardData\n"},
        {10, 1, 0, "Scrittura OK\n"},
        // Foreign user data: nothing else happens.
        {7, 1, 5, "Invalid UserData\n"},
        {2, 1, -1, "Invalid UserData\n"},
    };
    for (const auto &c : cases) {
        ProbeCallBack(1, c.code, c.value, c.userData);
        EXPECT_EQ(Take(), c.text) << "code " << c.code << " value " << c.value << " user data " << c.userData;
    }
}

TEST_F(ProbeOutput, CardDataOneTrackPerLine)
{
    struct {
        const char *data, *text;
    } const cases[] = {
        {"A", "letta tessera: A\n"},         {"", "letta tessera: \n"},         {"A\rB\r", "letta tessera: \nA\nB\n"},
        {"A\rB", "letta tessera: \nA\nB\n"}, {"\rB", "letta tessera: \n\nB\n"}, {"A\r\rC", "letta tessera: \nA\n\nC\n"},
    };
    for (const auto &c : cases) {
        PrintCardData(c.data);
        EXPECT_EQ(Take(), c.text) << Visible(c.data);
    }
}

// The error text of a running reader, fetched by the callback on notification 6.
TEST_F(ProbeOutput, ErrorNotificationPrintsTheReadersLastError)
{
    TSimReader sim;
    sim.sim.UseAsPortMap();
    ASSERT_EQ(TBInitialize(), 0);
    int32_t h = TBStartCallBack("LSR-73", "COM7", ProbeCallBack, 0);
    ASSERT_GT(h, 0);
    EXPECT_LT(TBSetTrack(h, 9), 0);
    ProbeCallBack(h, NOTIFY_ERROR, static_cast<uint32_t>(h), 0);
    EXPECT_EQ(Take(), "Tack value invalid: use 1 to 7\n");
    // "Attivo" from the first timer tick, delivered through the callback.
    EXPECT_TRUE(tbtest::PumpUntil([&] {
        std::fflush(file_);
        return len_ > 0;
    }));
    EXPECT_EQ(Take(), "Attivo\n");
    TBStop(h);
    TBUninitialize();
    unsetenv("TOLVABADGE_PORTMAP");
}

} // namespace
