// The numbered serial port component of the encoders and the proximity reader, on real
// pseudo-terminals named through a port map: opening by number, renumbering an open port, data
// both ways, the line (9600 8N1, DTR and RTS raised), line errors, and PortNumberOf.
#include "support/Pump.h"
#include "support/SerialFixtures.h"
#include "transport/ApdComPort.h"

#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <thread>

using tbtest::PtyPair;
using tbtest::PumpUntil;

namespace {

// Builds the port map text the component resolves COM numbers through: one line per port, holding
// a fixed device path, the COM name and that pseudo-terminal's slave path.
std::string MapOf(const std::vector<std::pair<std::string, const PtyPair *>> &ports)
{
    std::string text;
    for (const auto &[name, pty] : ports)
        text += "\\Device\\Silabser0 " + name + " " + pty->SlavePath() + "\n";
    return text;
}

TEST(ApdComPort, PortNumberOfTakesTheTrailingDigits)
{
    // The number comes from the trailing digits only: a name without digits, with a non-digit
    // after them or with more digits than an int32_t holds gives 0, and the prefix's case does not
    // matter ("com007" gives 7).
    const std::pair<const char *, int32_t> cases[] = {
        {"COM12", 12}, {"12", 12}, {"COM", 0}, {"COM1A", 0}, {"", 0}, {"com007", 7}, {"COM99999999999", 0},
    };
    for (const auto &[text, n] : cases)
        EXPECT_EQ(PortNumberOf(text), n) << text;
}

TEST(ApdComPort, OpensByNumberMovesDataAndSetsTheLine)
{
    PtyPair pty;
    tbtest::PortMapFile map(MapOf({{"COM7", &pty}}));
    TApdComPort port(nullptr);
    // A fresh port has number 0, which names no port, so opening it throws and leaves it closed.
    EXPECT_FALSE(port.Open());
    EXPECT_THROW(port.SetOpen(true), ECommError); // port 0
    EXPECT_FALSE(port.Open());
    port.SetComNumber(8);
    EXPECT_THROW(port.SetOpen(true), ECommError); // not in the map
    port.SetComNumber(7);
    port.SetOpen(true);
    ASSERT_TRUE(port.Open());

    // The line: 9600 bit/s, 8 data bits, no parity, one stop bit, no flow control, raw.
    const int fd = ::open(pty.SlavePath().c_str(), O_RDWR | O_NOCTTY);
    // The slave is opened separately to read the attributes the component set, since a
    // pseudo-terminal's line settings are shared by every descriptor open on it.
    ASSERT_GE(fd, 0);
    termios t{};
    ASSERT_EQ(::tcgetattr(fd, &t), 0);
    EXPECT_EQ(::cfgetospeed(&t), B9600);
    EXPECT_EQ(t.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_EQ(t.c_cflag & (PARENB | CSTOPB | CRTSCTS), 0u);
    EXPECT_EQ(t.c_lflag & ICANON, 0u);
    ::close(fd);

    // The length is given because the literal ends in a zero byte, which must be sent too.
    EXPECT_TRUE(port.PutString(std::string("\x02r2\x03\x00", 5)));
    EXPECT_EQ(pty.ReadUpTo(5), std::string("\x02r2\x03\x00", 5));

    std::string got;
    std::thread::id seen;
    // The handler gets the count of bytes waiting and takes them with GetBlock; the 7 test bytes
    // fit the 64-byte buffer, and got accumulates in case they arrive over several events.
    port.OnTriggerAvail = [&](TApdComPort *cp, uint16_t count) {
        EXPECT_EQ(cp, &port);
        seen = std::this_thread::get_id();
        uint8_t buf[64];
        const int32_t n = cp->GetBlock(buf, count);
        got.append(reinterpret_cast<char *>(buf), static_cast<size_t>(n));
    };
    const std::thread::id main = std::this_thread::get_id();
    pty.WriteAll("%B123?\r");
    ASSERT_TRUE(PumpUntil([&] { return got.size() == 7; }));
    EXPECT_EQ(got, "%B123?\r");
    EXPECT_EQ(seen, main); // events on the library's main thread

    port.SetOpen(false);
    EXPECT_FALSE(port.Open());
    EXPECT_FALSE(port.PutString("x"));
}

TEST(ApdComPort, RenumberingAnOpenPortReopensItOnTheNewPort)
{
    PtyPair a, b;
    tbtest::PortMapFile map(MapOf({{"COM3", &a}, {"COM4", &b}}));
    TApdComPort port(nullptr);
    port.SetComNumber(3);
    port.SetOpen(true);
    // Renumbering an open port reopens it at once: COM4 gets the data, and COM3 is released, so
    // the second port below can open it without an error.
    port.SetComNumber(4);
    ASSERT_TRUE(port.Open());
    EXPECT_TRUE(port.PutString("to b"));
    EXPECT_EQ(b.ReadUpTo(4), "to b");
    // The first port is free again: another opener gets it.
    TApdComPort other(nullptr);
    other.SetComNumber(3);
    EXPECT_NO_THROW(other.SetOpen(true));
}

TEST(ApdComPort, AHandlerMayFreeThePortAndUnreadBytesDoNotSpin)
{
    PtyPair pty;
    tbtest::PortMapFile map(MapOf({{"COM5", &pty}}));
    // The port is on the heap so that the second handler can delete it; setting port to nullptr
    // tells the test the deletion ran.
    auto *port = new TApdComPort(nullptr);
    port->SetComNumber(5);
    port->SetOpen(true);
    int calls = 0;
    port->OnTriggerAvail = [&](TApdComPort *, uint16_t) { ++calls; }; // reads nothing
    pty.WriteAll("abc");
    ASSERT_TRUE(PumpUntil([&] { return calls == 1; }));
    // Pumping another 100 ms with the three bytes still unread shows that the event fires once per
    // arrival, not again while data waits.
    tbtest::PumpFor(std::chrono::milliseconds(100));
    EXPECT_EQ(calls, 1);
    port->OnTriggerAvail = [&](TApdComPort *cp, uint16_t) {
        ++calls;
        delete cp;
        port = nullptr;
    };
    // A new byte fires the event again, and the handler frees the port inside its own callback.
    pty.WriteAll("d");
    ASSERT_TRUE(PumpUntil([&] { return port == nullptr; }));
    EXPECT_EQ(calls, 2);
}

TEST(ApdComPort, LineErrorsReachTheErrorEvent)
{
    PtyPair pty;
    tbtest::PortMapFile map(MapOf({{"COM6", &pty}}));
    TApdComPort port(nullptr);
    port.SetComNumber(6);
    port.SetOpen(true);
    std::vector<std::pair<uint16_t, uint16_t>> errors;
    port.OnTriggerLineError = [&](TApdComPort *, uint16_t e, uint16_t brk) { errors.emplace_back(e, brk); };
    // A pseudo-terminal has no UART: a write beyond the output limit is the error it can show.
    const std::string big(TComm32::kMaxPendingOutput + 1, 'x');
    // The failed write raises the error event before PutString returns, so errors is checked
    // without pumping messages.
    EXPECT_FALSE(port.PutString(big));
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].first, CE_TXFULL);
    EXPECT_EQ(errors[0].second, 0);
}

} // namespace

namespace {

TEST(ApdComPort, APortThatGoesAwayClosesAndTellsItsHandlerOrItsOwner)
{
    // Without an OnPortGone handler, the loss is reported to the owner's window as text; with one,
    // only the handler hears of it, and it sees the port already closed.
    for (const bool handled : {false, true}) {
        PtyPair pty;
        tbtest::PortMapFile map(MapOf({{"COM9", &pty}}));
        tbtest::ReportSink sink;
        TApdComPort port(sink.Handle());
        int gone = 0;
        if (handled)
            port.OnPortGone = [&](TApdComPort *cp) {
                EXPECT_FALSE(cp->Open());
                ++gone;
            };
        port.SetComNumber(9);
        port.SetOpen(true);
        // Closing the master end makes reads on the slave fail, which the port takes as the device
        // going away.
        pty.CloseMaster();
        ASSERT_TRUE(PumpUntil([&] { return !port.Open(); })) << handled;
        // The extra pumping would reveal a second notification.
        tbtest::PumpFor(std::chrono::milliseconds(100));
        EXPECT_EQ(gone, handled ? 1 : 0);
        EXPECT_EQ(sink.texts, handled ? std::vector<std::string>{} : std::vector<std::string>{"COM9: Read COM Failed"});
    }
}

} // namespace
