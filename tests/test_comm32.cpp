// The serial port channel on real pseudo-terminals: opening, line settings, raw data both ways,
// receive events, non-blocking writes, closing under load, a far side that goes away, the connect
// string and the line error bits.
#include "platform/Application.h"
#include "support/Pump.h"
#include "support/SerialFixtures.h"
#include "transport/SerialChannel.h"

#include <atomic>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sstream>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <filesystem>
#include <thread>
#include <unistd.h>

using tbtest::PtyPair;
using tbtest::PumpFor;
using tbtest::PumpUntil;
using tbtest::ReportSink;

namespace {

// Exposes the event thread to the tests.
class TestPort : public TComm32 {
public:
    using TComm32::TComm32;
    std::shared_ptr<TC32Thread> EventThread() const { return FTC32Thread; }
};

// The kernel's termios2 (the generic layout), to read an exact bit rate back.
struct KernelTermios2 {
    tcflag_t c_iflag, c_oflag, c_cflag, c_lflag;
    cc_t c_line;
    cc_t c_cc[19];
    speed_t c_ispeed, c_ospeed;
};

speed_t ExactSpeed(const TComm32 &port)
{
    KernelTermios2 t{};
    EXPECT_EQ(::ioctl(port.Handle(), _IOR('T', 0x2A, KernelTermios2), &t), 0);
    return t.c_ospeed;
}

termios SlaveAttrs(const TComm32 &port)
{
    termios t{};
    EXPECT_EQ(::tcgetattr(port.Handle(), &t), 0);
    return t;
}

// Pumps the calling thread's messages for span; the times it went to sleep meanwhile (the pump
// wakes every 50 ms on its own; a thread kept awake by a descriptor spins thousands of times).
long SleepsWhilePumping(std::chrono::milliseconds span)
{
    // Voluntary switches only: a busy machine preempting the thread says nothing of it.
    auto sleeps = [] {
        std::ifstream status("/proc/thread-self/status");
        std::string line;
        while (std::getline(status, line))
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0)
                return std::stol(line.substr(line.find(':') + 1));
        return -1L;
    };
    const long before = sleeps();
    PumpFor(span);
    return sleeps() - before;
}

// At most this many sleeps in 300 ms of pumping for a thread that nothing keeps awake: the pump's
// own six wake-ups, with room for a busy machine (a lock met now and then, a page brought in); a
// thread kept awake spins thousands of times.
constexpr long kIdleSleeps300Ms = 60;

// Threads of this process.
int ThreadCount()
{
    int n = 0;
    for (const auto &e : std::filesystem::directory_iterator("/proc/self/task"))
        n += e.is_directory() ? 1 : 0;
    return n;
}

// The event thread of an open port has ended or will never run again.
bool ThreadEnded(const std::weak_ptr<TC32Thread> &thread)
{
    auto t = thread.lock();
    return !t || t->Finished();
}

std::string AllBytes()
{
    std::string s(256, '\0');
    for (int i = 0; i < 256; ++i)
        s[static_cast<size_t>(i)] = static_cast<char>(i);
    return s;
}

TEST(Comm32, OpensClosesAndReopensAPseudoTerminal)
{
    PtyPair pty;
    ReportSink sink;
    TestPort port(sink.Handle());
    int connects = 0, disconnects = 0;
    port.OnConnect = [&](TFisicVector *s, int32_t) {
        EXPECT_EQ(s, &port);
        ++connects;
    };
    port.OnDisconnect = [&](TFisicVector *, int32_t) { ++disconnects; };
    port.SetDeviceName(pty.SlavePath());
    EXPECT_EQ(port.DeviceName(), pty.SlavePath());

    const int threads = ThreadCount();
    for (int round = 1; round <= 2; ++round) {
        ASSERT_TRUE(port.Open());
        EXPECT_TRUE(port.Enabled());
        EXPECT_EQ(port.Stato(), vsActive);
        EXPECT_GE(port.Handle(), 0);
        // The opening thread's own message loop waits for the port: no thread of its own.
        EXPECT_FALSE(port.EventThread());
        EXPECT_EQ(ThreadCount(), threads);
        port.Close();
        EXPECT_FALSE(port.Enabled());
        EXPECT_EQ(port.Stato(), vsIdle);
        EXPECT_EQ(port.Handle(), -1);
        EXPECT_EQ(connects, round);
        EXPECT_EQ(disconnects, round);
    }
    // The Enabled writer opens and closes; an equal value does nothing.
    port.SetEnabled(true);
    EXPECT_EQ(connects, 3);
    port.SetEnabled(true);
    EXPECT_EQ(connects, 3);
    port.SetEnabled(false);
    EXPECT_EQ(port.Stato(), vsIdle);
    EXPECT_EQ(disconnects, 3);
    port.SetEnabled(false);
    EXPECT_EQ(disconnects, 3);
    EXPECT_TRUE(sink.texts.empty());
}

TEST(Comm32, PortNamesResolveThroughTheMapAndRenamingToTheSameNameDoesNotReopen)
{
    PtyPair pty;
    tbtest::PortMapFile map("\\Device\\Serial0 COM4 " + pty.SlavePath() + "\n");
    TComm32 port(nullptr);
    int connects = 0;
    port.OnConnect = [&](TFisicVector *, int32_t) { ++connects; };
    port.SetDeviceName("com4"); // port names are matched without regard to case
    ASSERT_TRUE(port.Open());
    port.SetDeviceName("COM4");
    EXPECT_EQ(connects, 2); // a different spelling reopens
    port.SetDeviceName("\\\\.\\COM4");
    port.SetDeviceName("COM4");
    EXPECT_EQ(connects, 2);
    EXPECT_EQ(port.DeviceName(), "COM4");
    pty.WriteAll("x");
    char c = 0;
    ASSERT_TRUE(PumpUntil([&] { return port.Read(reinterpret_cast<uint8_t *>(&c), 1) == 1; }));
    EXPECT_EQ(c, 'x');
}

TEST(Comm32, OpenFailuresRaiseWithTheSystemMessageAndLeaveThePortClosed)
{
    tbtest::PortMapFile map("\\Device\\Serial0 COM1 /dev/null\n");
    struct Case {
        std::string name, text;
    } cases[] = {
        // A name the map lacks: the cause, the map and what it holds; no Windows device prefix.
        {"COM99", "error COM99 Comm port busy or not available: COM99 is not in the port map " + map.Path() +
                      "; it holds COM1"},
        {"", "error  Comm port busy or not available: no port given and none found"},
        {std::string(300, 'C'), "error " + std::string(300, 'C') + " Comm port busy or not available: " +
                                    std::string(300, 'C') + " is not in the port map " + map.Path() + "; it holds COM1"},
        {"COM1", "error COM1 Comm port busy or not available: Inappropriate ioctl for device"},
        {"/dev/null", "error /dev/null Comm port busy or not available: Inappropriate ioctl for device"},
        {"/nonexistent/tty", "error /nonexistent/tty Comm port busy or not available: No such file or directory"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        TComm32 port(nullptr);
        port.SetDeviceName(c.name);
        try {
            port.Open();
            ADD_FAILURE() << "opened";
        } catch (const ECommError &e) {
            EXPECT_EQ(e.Message(), c.text);
        }
        EXPECT_FALSE(port.Enabled());
        EXPECT_EQ(port.Handle(), -1);
        EXPECT_EQ(port.WriteBuf(reinterpret_cast<const uint8_t *>("a"), 1), -1);
    }
}

// Opens path in a child process as another user (when root) or as this user: 0 or the errno.
int OpenElsewhere(const std::string &path)
{
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0))
            ::_exit(200);
        const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        ::_exit(fd >= 0 ? 0 : errno);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(Comm32, AnOpenPortIsNotSharedAndIsFreeAgainWhenClosed)
{
    PtyPair pty;
    ASSERT_EQ(::chmod(pty.SlavePath().c_str(), 0666), 0);
    ASSERT_EQ(OpenElsewhere(pty.SlavePath()), 0);
    TComm32 port(nullptr);
    port.SetDeviceName(pty.SlavePath());
    ASSERT_TRUE(port.Open());
    EXPECT_EQ(OpenElsewhere(pty.SlavePath()), EBUSY);
    port.Close();
    EXPECT_EQ(OpenElsewhere(pty.SlavePath()), 0);
}

// Besides TIOCEXCL, which does not bind root, the port is locked (flock): a process that holds the
// device's lock keeps the library out, whoever runs it, with EBUSY and a text that says why; and
// the library's own open holds the lock against the next one.
TEST(Comm32, TheDevicesLockRefusesASecondOpenerWhoeverRunsIt)
{
    PtyPair pty;
    int ready[2], done[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(done), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int fd = ::open(pty.SlavePath().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        const char ok = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0 ? 'y' : 'n';
        (void)!::write(ready[1], &ok, 1);
        char c;
        (void)!::read(done[0], &c, 1); // holds the lock until told
        ::_exit(0);
    }
    char ok = 0;
    ASSERT_EQ(::read(ready[0], &ok, 1), 1);
    ASSERT_EQ(ok, 'y');
    {
        TComm32 port(nullptr);
        port.SetDeviceName(pty.SlavePath());
        try {
            port.Open();
            ADD_FAILURE() << "opened a port another process holds";
        } catch (const ECommError &e) {
            EXPECT_EQ(e.Message(), "error " + pty.SlavePath() +
                                       " Comm port busy or not available: Device or resource busy: another program "
                                       "holds " +
                                       pty.SlavePath() + " (its lock)");
            EXPECT_EQ(e.SystemError(), EBUSY);
        }
        EXPECT_EQ(port.Handle(), -1);
    }
    (void)!::write(done[1], "x", 1);
    int status = 0;
    ::waitpid(pid, &status, 0);
    for (int fd : {ready[0], ready[1], done[0], done[1]})
        ::close(fd);

    TComm32 port(nullptr);
    port.SetDeviceName(pty.SlavePath());
    ASSERT_TRUE(port.Open()) << "free once the other process ended";
    const int other = ::open(pty.SlavePath().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (other >= 0) { // root passes TIOCEXCL; the lock still tells it the port is taken
        EXPECT_NE(::flock(other, LOCK_EX | LOCK_NB), 0);
        EXPECT_EQ(errno, EWOULDBLOCK);
        ::close(other);
    }
}

TEST(Comm32, LineSettingsAreAppliedInRawModeAndChangedWhileOpen)
{
    PtyPair pty;
    TComm32 port(nullptr);
    port.SetConnectString(pty.SlavePath() + ",9600,e,7,2,octs=on");
    ASSERT_TRUE(port.Open());
    // A pseudo-terminal forces CS8 without parity enable (PARENB); the parity kind bits
    // (PARODD, CMSPAR) and everything else stay as set.
    termios t = SlaveAttrs(port);
    EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B9600));
    EXPECT_FALSE(t.c_cflag & (PARODD | CMSPAR));
    EXPECT_TRUE(t.c_cflag & CSTOPB);
    EXPECT_TRUE(t.c_cflag & CRTSCTS);
    EXPECT_TRUE(t.c_cflag & CREAD);
    EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), 0u);
    EXPECT_EQ(t.c_iflag & (ICRNL | INLCR | IGNCR | IXON | IXOFF | ISTRIP | INPCK | PARMRK), 0u);
    EXPECT_EQ(t.c_oflag & OPOST, 0u);
    EXPECT_EQ(t.c_cc[VMIN], 0);
    EXPECT_EQ(t.c_cc[VTIME], 0);

    // Each property applies at once on an open port.
    port.SetBaudRate(cbr115200);
    port.SetParity(paOdd);
    port.SetDatabits(da8);
    port.SetStopbits(sb1_0);
    port.SetDCBFlags(0);
    EXPECT_EQ(port.DCBFlags(), 0x03u);
    t = SlaveAttrs(port);
    EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B115200));
    EXPECT_TRUE((t.c_cflag & PARODD) && !(t.c_cflag & CMSPAR));
    EXPECT_FALSE(t.c_cflag & CSTOPB);
    EXPECT_FALSE(t.c_cflag & CRTSCTS);
    port.SetParity(paSpace);
    t = SlaveAttrs(port);
    EXPECT_TRUE((t.c_cflag & CMSPAR) && !(t.c_cflag & PARODD));
    port.SetParity(paMark);
    t = SlaveAttrs(port);
    EXPECT_TRUE((t.c_cflag & CMSPAR) && (t.c_cflag & PARODD));
    // A rate outside the standard codes is set exactly.
    port.SetBaudRate(cbr14400);
    EXPECT_EQ(ExactSpeed(port), 14400u);

    // A connect string on an open port reopens it with the new settings.
    port.SetConnectString(pty.SlavePath() + ",4800,N,8,1");
    EXPECT_EQ(port.Stato(), vsActive);
    t = SlaveAttrs(port);
    EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B4800));
    EXPECT_FALSE(t.c_cflag & PARODD);
}

TEST(Comm32, EveryByteValuePassesUnchangedBothWays)
{
    PtyPair pty;
    TComm32 port(nullptr);
    port.SetDeviceName(pty.SlavePath());
    std::string received;
    port.OnReceive = [&](TFisicVector *, int32_t count) {
        std::string buf(static_cast<size_t>(count), '\0');
        const int32_t n = port.Read(reinterpret_cast<uint8_t *>(buf.data()), count);
        received.append(buf, 0, static_cast<size_t>(n));
    };
    ASSERT_TRUE(port.Open());
    const std::string all = AllBytes() + "\r\n\r";
    pty.WriteAll(all);
    ASSERT_TRUE(PumpUntil([&] { return received.size() >= all.size(); }));
    EXPECT_EQ(received, all);

    EXPECT_EQ(port.Write(all), static_cast<int32_t>(all.size()));
    EXPECT_EQ(pty.ReadUpTo(all.size()), all);
    EXPECT_EQ(port.Write(""), 0);
}

TEST(Comm32, ReceiveEventsCarryTheQueuedCountAndUnreadBytesDoNotRepeatTheEvent)
{
    PtyPair pty;
    TestPort port(nullptr);
    port.SetDeviceName(pty.SlavePath());
    std::vector<int32_t> counts;
    // A handler that reads nothing, like a disabled protocol.
    port.OnReceive = [&](TFisicVector *s, int32_t count) {
        EXPECT_EQ(s, &port);
        EXPECT_EQ(port.InQueCount(), count);
        counts.push_back(count);
    };
    ASSERT_TRUE(port.Open());
    pty.WriteAll("0123456789");
    ASSERT_TRUE(PumpUntil([&] { return !counts.empty(); }));
    EXPECT_EQ(counts[0], 10);

    // Bytes left in the queue wake nobody; new bytes do, with the whole queued count.
    EXPECT_LE(SleepsWhilePumping(std::chrono::milliseconds(300)), kIdleSleeps300Ms);
    EXPECT_EQ(counts.size(), 1u);
    pty.WriteAll("abcde");
    ASSERT_TRUE(PumpUntil([&] { return counts.size() == 2; }));
    EXPECT_EQ(counts[1], 15);
    uint8_t buf[32];
    EXPECT_EQ(port.Read(buf, sizeof buf), 15);
    EXPECT_EQ(port.Read(buf, sizeof buf), 0); // returns at once when nothing is queued
    EXPECT_EQ(port.InQueCount(), 0);
}

TEST(Comm32, LargeWritesNeverBlockAndArriveCompleteAndInOrder)
{
    PtyPair pty;
    TComm32 port(nullptr);
    port.SetDeviceName(pty.SlavePath());
    ASSERT_TRUE(port.Open());
    std::string data(1 << 20, '\0');
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<char>((i * 7 + i / 251) & 0xFF);

    // Far more than the kernel holds: the caller is told everything was sent, at once.
    for (size_t off = 0; off < data.size(); off += 65536)
        ASSERT_EQ(port.WriteBuf(reinterpret_cast<const uint8_t *>(data.data()) + off, 65536), 65536);
    EXPECT_GT(port.OutQueCount(), 0);

    // The rest goes out as the port has room, while the opening thread runs its message loop.
    std::string got;
    std::atomic<bool> done{false};
    std::thread reader([&] {
        got = pty.ReadUpTo(data.size());
        done.store(true);
    });
    EXPECT_TRUE(PumpUntil([&] { return done.load(); }, std::chrono::seconds(60)));
    reader.join();
    ASSERT_EQ(got.size(), data.size());
    EXPECT_TRUE(got == data);
    EXPECT_TRUE(PumpUntil([&] { return port.OutQueCount() == 0; }));
}

TEST(Comm32, ClosingDuringAFloodIsPromptFromOutsideAndFromInsideTheHandler)
{
    for (bool fromHandler : {false, true}) {
        SCOPED_TRACE(fromHandler ? "from the receive handler" : "from the main loop");
        PtyPair pty;
        TestPort port(nullptr);
        port.SetDeviceName(pty.SlavePath());
        size_t received = 0;
        bool closeNow = false;
        port.OnReceive = [&](TFisicVector *, int32_t count) {
            uint8_t buf[8192];
            received += static_cast<size_t>(port.Read(buf, std::min<int32_t>(count, sizeof buf)));
            if (closeNow && fromHandler)
                port.Close();
        };
        ASSERT_TRUE(port.Open());
        std::weak_ptr<TC32Thread> thread = port.EventThread();
        std::atomic<bool> stop{false};
        ::fcntl(pty.Master(), F_SETFL, O_NONBLOCK);
        std::thread flood([&] {
            const std::string chunk(4096, 'F');
            pollfd p{pty.Master(), POLLOUT, 0};
            while (!stop.load())
                if (::poll(&p, 1, 20) > 0)
                    (void)!::write(pty.Master(), chunk.data(), chunk.size());
        });
        ASSERT_TRUE(PumpUntil([&] { return received > 100000; }));
        closeNow = true;
        if (fromHandler) {
            ASSERT_TRUE(PumpUntil([&] { return port.Stato() == vsIdle; }));
        } else {
            port.Close();
            // The thread ended within the close's own wait.
            EXPECT_TRUE(ThreadEnded(thread));
        }
        EXPECT_EQ(port.Stato(), vsIdle);
        EXPECT_TRUE(PumpUntil([&] { return ThreadEnded(thread); }));
        const size_t atClose = received;
        PumpFor(std::chrono::milliseconds(100));
        EXPECT_EQ(received, atClose); // no event after the close
        stop.store(true);
        flood.join();
    }
}

TEST(Comm32, AFarSideThatGoesAwayIsReportedOnceAndThePortCloses)
{
    PtyPair pty;
    ReportSink sink;
    tbtest::PortMapFile map("\\Device\\Serial0 COM3 " + pty.SlavePath() + "\n");
    TestPort port(sink.Handle());
    port.SetID(12);
    port.SetDeviceName("COM3");
    ASSERT_TRUE(port.Open());

    // An open idle port costs nothing: the thread that waits for it sleeps.
    EXPECT_LE(SleepsWhilePumping(std::chrono::milliseconds(300)), kIdleSleeps300Ms);

    pty.CloseMaster();
    ASSERT_TRUE(PumpUntil([&] { return !sink.texts.empty(); }));
    EXPECT_EQ(sink.texts, std::vector<std::string>{"COM3: Read COM Failed"});
    EXPECT_EQ(sink.reports[0].Mittente, &port);
    EXPECT_EQ(sink.reports[0].ID, 12);
    EXPECT_EQ(sink.reports[0].dataInt, 3);
    EXPECT_EQ(sink.reports[0].tipo, 0);

    // The port that is gone is closed, nothing more is reported.
    EXPECT_FALSE(port.Enabled());
    EXPECT_EQ(port.Stato(), vsIdle);
    EXPECT_EQ(port.Write("x"), -1);
    PumpFor(std::chrono::milliseconds(300));
    EXPECT_EQ(sink.texts.size(), 1u);
}

TEST(Comm32, APortWhoseNameLeavesTheMapIsClosedOnceAndOpensAgainWhenItReturns)
{
    PtyPair pty, other;
    ReportSink sink;
    const std::string line = "\\Device\\Serial0 COM3 " + pty.SlavePath() + "\n";
    const std::string otherLine = "\\Device\\Serial1 COM4 " + other.SlavePath() + "\n";
    tbtest::PortMapFile map(line + otherLine);
    auto rewrite = [&](const std::string &content) {
        const std::string tmp = map.Path() + ".new";
        std::ofstream(tmp) << content;
        ASSERT_EQ(::rename(tmp.c_str(), map.Path().c_str()), 0);
    };
    TestPort port(sink.Handle());
    port.SetDeviceName("com3");
    ASSERT_TRUE(port.Open());

    rewrite(line); // another port leaves: nothing happens to this one
    PumpFor(std::chrono::milliseconds(200));
    EXPECT_TRUE(port.Enabled());
    EXPECT_TRUE(sink.texts.empty());

    rewrite(otherLine);
    ASSERT_TRUE(PumpUntil([&] { return !port.Enabled(); }));
    ASSERT_TRUE(PumpUntil([&] { return !sink.texts.empty(); }));
    PumpFor(std::chrono::milliseconds(200));
    EXPECT_EQ(sink.texts, std::vector<std::string>{"com3: Read COM Failed"});

    rewrite(line + otherLine);
    ASSERT_TRUE(port.Reopen());
    pty.WriteAll("x");
    uint8_t b = 0;
    ASSERT_TRUE(PumpUntil([&] { return port.Read(&b, 1) == 1; }));

    // With a handler, the handler hears of it instead of the owner window.
    int gone = 0;
    port.OnPortGone = [&](TComm32 *p) {
        EXPECT_EQ(p, &port);
        EXPECT_FALSE(p->Enabled());
        ++gone;
    };
    rewrite(otherLine);
    ASSERT_TRUE(PumpUntil([&] { return gone == 1; }));
    EXPECT_EQ(sink.texts.size(), 1u);
}

TEST(Comm32, EventsInThreadRunTheHandlersOnTheEventThreadAndItsErrorsEndIt)
{
    PtyPair pty;
    ReportSink sink;
    TestPort port(sink.Handle());
    port.SetDeviceName(pty.SlavePath());
    ASSERT_TRUE(port.Open());
    std::atomic<bool> onOtherThread{false}, fail{false};
    std::atomic<int> events{0};
    const auto mainId = std::this_thread::get_id();
    port.OnReceive = [&](TFisicVector *, int32_t) {
        onOtherThread.store(std::this_thread::get_id() != mainId);
        events.fetch_add(1);
        if (fail.load())
            throw tb::Exception("handler failed");
    };
    // Handlers run beside the main thread from now on: they are set before the thread starts.
    port.SetEventsInThread(true); // restarts the thread in the new mode
    std::weak_ptr<TC32Thread> thread = port.EventThread();
    pty.WriteAll("a");
    ASSERT_TRUE(PumpUntil([&] { return events.load() == 1; }));
    EXPECT_TRUE(onOtherThread.load());

    fail.store(true);
    pty.WriteAll("b");
    ASSERT_TRUE(PumpUntil([&] { return !sink.texts.empty(); }));
    EXPECT_EQ(sink.texts, std::vector<std::string>{"ComWin32: handler failed"});
    EXPECT_EQ(sink.reports[0].Mittente, nullptr);
    EXPECT_TRUE(PumpUntil([&] { return ThreadEnded(thread); }));
    port.Close();
}

TEST(Comm32, WritesBeyondTheOutputLimitAreRefusedWhole)
{
    PtyPair pty;
    ReportSink sink;
    tbtest::PortMapFile map("\\Device\\Serial0 COM3 " + pty.SlavePath() + "\n");
    TComm32 port(sink.Handle());
    port.SetDeviceName("COM3");
    ASSERT_TRUE(port.Open());
    const std::string block(1 << 20, 'w');
    size_t accepted = 0;
    while (accepted + block.size() <= TComm32::kMaxPendingOutput) {
        ASSERT_EQ(port.Write(block), static_cast<int32_t>(block.size())) << accepted;
        accepted += block.size();
    }
    // Something went to the kernel at first, so a little more fits; then a whole block no longer does.
    int32_t result = 0;
    for (int i = 0; i < 4 && result != -1; ++i)
        result = port.Write(block);
    EXPECT_EQ(result, -1);
    EXPECT_EQ(port.LastError(), static_cast<int32_t>(CE_TXFULL));
    ASSERT_TRUE(PumpUntil([&] { return !sink.texts.empty(); }));
    EXPECT_EQ(sink.texts[0], "COM3: TX FULL");
}

TEST(Comm32, ClosedPortsNeitherMoveDataNorReport)
{
    ReportSink sink;
    TComm32 port(sink.Handle());
    uint8_t buf[4] = {1, 2, 3, 4};
    EXPECT_EQ(port.WriteBuf(buf, 4), -1);
    EXPECT_EQ(port.Read(buf, 4), 0);
    EXPECT_EQ(port.InQueCount(), 0);
    EXPECT_EQ(port.OutQueCount(), 0);
    EXPECT_FALSE(port.DoDTR(true));
    PumpFor(std::chrono::milliseconds(50));
    EXPECT_TRUE(sink.texts.empty());
}

TEST(Comm32, ConnectStringsSetTheLineAndTheFlagsWord)
{
    struct Case {
        std::string in;
        std::string out;
        uint32_t flags;
    } cases[] = {
        {"", "COM2,19200,N,8,2,dtr=on,rts=off,octs=off,odsr=off,idsr=off", 0x13},
        {"COM1", "COM1,19200,N,8,2,dtr=on,rts=off,octs=off,odsr=off,idsr=off", 0x13},
        {"COM1,9600,e,7,2", "COM1,9600,E,7,2,dtr=on,rts=off,octs=off,odsr=off,idsr=off", 0x13},
        {"COM1,9600,x,9,3", "COM1,9600,N,8,1,dtr=on,rts=off,octs=off,odsr=off,idsr=off", 0x13},
        {"COM1,9600,,4,1", "COM1,9600,N,4,1,dtr=on,rts=off,octs=off,odsr=off,idsr=off", 0x13},
        {"COM1,12345", "COM1,19200,N,8,2,dtr=on,rts=off,octs=off,odsr=off,idsr=off", 0x13},
        {"COM1,256000,m,5,1", "COM1,256000,M,5,1,dtr=on,rts=off,octs=off,odsr=off,idsr=off", 0x13},
        {"COM1,9600,N,8,1,DTR=HS,rts=tg", "COM1,9600,N,8,1,dtr=hs,rts=tg,octs=off,odsr=off,idsr=off", 0x3023},
        {"COM1,9600,O,8,1,dtr=off,rts=hs", "COM1,9600,O,8,1,dtr=off,rts=hs,octs=off,odsr=off,idsr=off", 0x2003},
        {"COM1,9600,S,6,1,rts=ON,OCTS=on,odsr=On,idsr=on", "COM1,9600,S,6,1,dtr=on,rts=on,octs=on,odsr=on,idsr=on",
         0x105F},
        {"COM1,9600,N,8,1,dtr=off,dtr=hs", "COM1,9600,N,8,1,dtr=off,rts=off,octs=off,odsr=off,idsr=off", 0x03},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.in);
        TComm32 port(nullptr);
        port.SetConnectString(c.in);
        EXPECT_EQ(port.ConnectString(), c.out);
        EXPECT_EQ(port.DCBFlags(), c.flags);
    }
}

TEST(Comm32, ANonNumericConnectStringFieldRaisesAfterTheItemsBeforeIt)
{
    TComm32 port(nullptr);
    try {
        port.SetConnectString("COM7,9600,E,seven,1");
        ADD_FAILURE() << "accepted";
    } catch (const tb::EConvertError &e) {
        EXPECT_EQ(e.Message(), "'seven' is not a valid integer value");
    }
    EXPECT_EQ(port.DeviceName(), "COM7");
    EXPECT_EQ(port.BaudRate(), cbr9600);
    EXPECT_EQ(port.Parity(), paEven);
    EXPECT_EQ(port.Databits(), da8);
}

TEST(Comm32, LineErrorCountersMapToTheErrorBits)
{
    struct Case {
        TLineCounters after;
        uint32_t bits;
    } cases[] = {
        {{0, 0, 0, 0, 0}, 0},           {{1, 0, 0, 0, 0}, CE_FRAME}, {{0, 3, 0, 0, 0}, CE_OVERRUN},
        {{0, 0, 1, 0, 0}, CE_RXPARITY}, {{0, 0, 0, 1, 0}, CE_BREAK}, {{0, 0, 0, 0, 9}, CE_RXOVER},
        {{2, 1, 1, 1, 1}, 0x1F},
    };
    for (const auto &c : cases)
        EXPECT_EQ(LineErrorBits(TLineCounters{}, c.after), c.bits);
    EXPECT_EQ(CE_FRAME, 0x8u);
    EXPECT_EQ(CE_OVERRUN, 0x2u);
    EXPECT_EQ(CE_RXPARITY, 0x4u);
    EXPECT_EQ(CE_BREAK, 0x10u);
    EXPECT_EQ(CE_RXOVER, 0x1u);
    // Counters that only moved before the first reading report nothing new.
    EXPECT_EQ(LineErrorBits({5, 5, 5, 5, 5}, {5, 5, 5, 5, 5}), 0u);

    const std::pair<uint32_t, std::string> texts[] = {
        {0x0003, "OVERRUN"},
        {0x0001, "RX OVERFLOW"},
        {0x0004, "RX PARITY ERROR"},
        {0x0018, "BREAK ERROR"},
        {0x0008, "FRAME ERROR"},
        {0x0400, "I/O ERROR"},
        {0x8000, "MODE ERROR"},
        {0x0100, "TX FULL"},
        {0x0000, ""},
        {0x0200, ""},
    };
    for (const auto &[bits, text] : texts)
        EXPECT_EQ(CommErrorText(bits), text) << bits;
}

TEST(Comm32, LineErrorsAreReportedToTheOwnerUnlessAnErrorEventIsAssigned)
{
    ReportSink sink;
    tbtest::PortMapFile map("");
    TComm32 port(sink.Handle());
    port.SetDeviceName("COM7");
    port.DoError(&port, 0x0003, "");
    EXPECT_EQ(port.LastError(), 3);
    ASSERT_TRUE(PumpUntil([&] { return !sink.texts.empty(); }));
    EXPECT_EQ(sink.texts[0], "COM7: OVERRUN");

    std::vector<std::string> seen;
    port.OnError2 = [&](TFisicVector *, int32_t bits, const std::string &text) {
        seen.push_back(std::to_string(bits) + " " + text);
    };
    port.DoError(&port, 0x0008, "");
    EXPECT_EQ(seen, std::vector<std::string>{"8 FRAME ERROR"});
    PumpFor(std::chrono::milliseconds(50));
    EXPECT_EQ(sink.texts.size(), 1u);
}

TEST(FisicVector, ReportsCarryTheChannelTimeAndTextAndAreFreedWhenUndeliverable)
{
    ReportSink sink;
    TComm32 port(sink.Handle());
    port.SetID(5);
    port.SetDeviceName("");
    const double before = DateTimeNow();
    port.ReportError(DateTimeNow(), "Read COM Failed", 3);
    ASSERT_TRUE(PumpUntil([&] { return !sink.reports.empty(); }));
    const TStdMessage &r = sink.reports[0];
    EXPECT_EQ(r.dataStr, ": Read COM Failed");
    EXPECT_EQ(r.ID, 5);
    EXPECT_GE(r.orario, before);
    EXPECT_LE(r.orario - before, 1.0 / 86400 * 5);

    // A window that is gone: the object is freed at once (the leak checker would see it).
    HWND gone = nullptr;
    {
        ReportSink dead;
        gone = dead.Handle();
    }
    EXPECT_FALSE(PostStdMessage(nullptr, gone, 0, 0, 3, "lost"));
    EXPECT_FALSE(PostStdMessage(&port, nullptr, 0, 0, 3, "lost"));
}

TEST(FisicVector, TheDateTimeCountsLocalDaysSince1899)
{
    const time_t now = ::time(nullptr);
    tm local{};
    localtime_r(&now, &local);
    const double expected = 25569.0 + static_cast<double>(now + local.tm_gmtoff) / 86400.0;
    EXPECT_NEAR(DateTimeNow(), expected, 2.0 / 86400);
}

TEST(FisicVector, ConfigDefaults)
{
    TComm32 port(nullptr);
    std::string exe = tb::ProgramPath();
    EXPECT_EQ(port.ConfigFile(), exe + ".ini"); // the test program has no extension
    EXPECT_EQ(port.ConfigSection(), "TComm32");
    EXPECT_EQ(port.GetClassDescription(), "Seriale RS232");
}

} // namespace
