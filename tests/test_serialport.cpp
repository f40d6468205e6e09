// The serial port of the numbered families, on real pseudo-terminals named through a port map:
// opening by number, names and device paths, renumbering an open port, data both ways, the line
// (9600 8N1, DTR and RTS raised), line errors and their rule, reopening with the adapter search,
// removal, and PortNumberOf.
#include "support/Pump.h"
#include "support/SerialFixtures.h"
#include "transport/SerialPort.h"

#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <thread>

using tbtest::PtyPair;
using tbtest::PumpUntil;

namespace {

std::string MapOf(const std::vector<std::pair<std::string, const PtyPair *>> &ports)
{
    std::string text;
    for (const auto &[name, pty] : ports)
        text += "\\Device\\Silabser0 " + name + " " + pty->SlavePath() + "\n";
    return text;
}

// Hears the port: its bytes go to onBytes, its line-error rule sees state.
struct Listener : TPortListener {
    std::function<void(const uint8_t *bytes, int32_t count)> onBytes;
    TStatiDispo state = sdStart;
    void PortBytes(const uint8_t *bytes, int32_t count) override
    {
        if (onBytes)
            onBytes(bytes, count);
    }
    TStatiDispo PortDeviceState() const override { return state; }
};

// The owner window: failure reports as ReportSink takes them, and the WMP_DEVERROR (wParam,
// lParam) pairs posted to it.
class OwnerSink : public tbtest::ReportSink {
public:
    std::vector<std::pair<WPARAM, LPARAM>> devErrors;

protected:
    void MessageHandler(TMessage &msg, bool &handled) override
    {
        if (msg.Msg != WMP_DEVERROR)
            return ReportSink::MessageHandler(msg, handled);
        handled = true;
        devErrors.emplace_back(msg.WParam, msg.LParam);
    }
};

TEST(SerialPort, PortNumberOfTakesTheTrailingDigits)
{
    const std::pair<const char *, int32_t> cases[] = {
        {"COM12", 12}, {"12", 12}, {"COM", 0}, {"COM1A", 0}, {"", 0}, {"com007", 7}, {"COM99999999999", 0},
    };
    for (const auto &[text, n] : cases)
        EXPECT_EQ(PortNumberOf(text), n) << text;
}

TEST(SerialPort, OpensByNumberMovesDataAndSetsTheLine)
{
    PtyPair pty;
    tbtest::PortMapFile map(MapOf({{"COM7", &pty}}));
    TSerialPort port(nullptr, TLineErrorRule::Always, TAdapterSearch::Silab);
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
    ASSERT_GE(fd, 0);
    termios t{};
    ASSERT_EQ(::tcgetattr(fd, &t), 0);
    EXPECT_EQ(::cfgetospeed(&t), B9600);
    EXPECT_EQ(t.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_EQ(t.c_cflag & (PARENB | CSTOPB | CRTSCTS), 0u);
    EXPECT_EQ(t.c_lflag & ICANON, 0u);
    ::close(fd);

    EXPECT_TRUE(port.PutString(std::string("\x02r2\x03\x00", 5)));
    EXPECT_EQ(pty.ReadUpTo(5), std::string("\x02r2\x03\x00", 5));

    std::string got;
    std::thread::id seen;
    Listener listener;
    port.Attach(&listener);
    listener.onBytes = [&](const uint8_t *bytes, int32_t n) {
        seen = std::this_thread::get_id();
        got.append(reinterpret_cast<const char *>(bytes), static_cast<size_t>(n));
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

TEST(SerialPort, RenumberingAnOpenPortReopensItOnTheNewPort)
{
    PtyPair a, b;
    tbtest::PortMapFile map(MapOf({{"COM3", &a}, {"COM4", &b}}));
    TSerialPort port(nullptr, TLineErrorRule::Always, TAdapterSearch::Silab);
    port.SetComNumber(3);
    port.SetOpen(true);
    port.SetComNumber(4);
    ASSERT_TRUE(port.Open());
    EXPECT_TRUE(port.PutString("to b"));
    EXPECT_EQ(b.ReadUpTo(4), "to b");
    // The first port is free again: another opener gets it.
    TSerialPort other(nullptr, TLineErrorRule::Always, TAdapterSearch::Silab);
    other.SetComNumber(3);
    EXPECT_NO_THROW(other.SetOpen(true));
}

TEST(SerialPort, AListenerMayFreeThePort)
{
    PtyPair pty;
    tbtest::PortMapFile map(MapOf({{"COM5", &pty}}));
    auto *port = new TSerialPort(nullptr, TLineErrorRule::Always, TAdapterSearch::Silab);
    port->SetComNumber(5);
    port->SetOpen(true);
    Listener listener;
    port->Attach(&listener);
    int calls = 0;
    listener.onBytes = [&](const uint8_t *, int32_t) {
        ++calls;
        delete port;
        port = nullptr;
    };
    pty.WriteAll("d");
    ASSERT_TRUE(PumpUntil([&] { return port == nullptr; }));
    tbtest::PumpFor(std::chrono::milliseconds(100));
    EXPECT_EQ(calls, 1);
}

// A name is trimmed and taken by its trailing number; a device path is the port the map names
// it, and a path the map lacks is refused, leaving the port as it was.
TEST(SerialPort, NamesAndDevicePaths)
{
    PtyPair pty;
    tbtest::PortMapFile map(MapOf({{"COM9", &pty}}));
    TSerialPort port(nullptr, TLineErrorRule::Always, TAdapterSearch::Silab);
    const std::pair<std::string, std::string> names[] = {
        {" COM12 ", "COM12"}, {"12", "COM12"}, {"COM", "COM0"}, {"COM1A", "COM0"}, {pty.SlavePath(), "COM9"},
    };
    for (const auto &[name, expected] : names) {
        port.SetPortName(name);
        EXPECT_EQ(port.PortName(), expected) << name;
    }
    try {
        port.SetPortName("/dev/ttyUSB3");
        ADD_FAILURE() << "a path the map lacks was taken";
    } catch (const ECommError &e) {
        EXPECT_EQ(e.Message(), "error /dev/ttyUSB3 Comm port busy or not available: not in the serial port map");
    }
    EXPECT_EQ(port.PortName(), "COM9");
    port.SetOpen(true);
    EXPECT_TRUE(port.PutString("x"));
    EXPECT_EQ(pty.ReadUpTo(1), "x");
}

// Reopening a port without a number looks for the adapter its family chose.
TEST(SerialPort, ReopenLooksForTheFamilysAdapter)
{
    PtyPair silab, prolific;
    const std::string silabEntry = "\\Device\\Silabser0 COM33 " + silab.SlavePath() + "\n";
    const std::string prolificEntry = "\\Device\\ProlificSerial0 COM34 " + prolific.SlavePath() + "\n";
    struct Case {
        TAdapterSearch search;
        bool withProlific;
        const char *port; // nullptr: none found, nothing tried
    };
    const Case cases[] = {
        {TAdapterSearch::Silab, true, "COM33"},
        {TAdapterSearch::Prolific, true, "COM34"},
        {TAdapterSearch::ProlificThenSilab, true, "COM34"},
        {TAdapterSearch::ProlificThenSilab, false, "COM33"},
        {TAdapterSearch::Prolific, false, nullptr},
    };
    for (const Case &c : cases) {
        tbtest::PortMapFile map(silabEntry + (c.withProlific ? prolificEntry : ""));
        TSerialPort port(nullptr, TLineErrorRule::Always, c.search);
        EXPECT_EQ(port.Reopen(), c.port != nullptr);
        EXPECT_EQ(port.PortName(), c.port != nullptr ? c.port : "COM0");
        EXPECT_EQ(port.Open(), c.port != nullptr);
    }
}

TEST(SerialPort, LineErrorsReachTheErrorEvent)
{
    PtyPair pty;
    tbtest::PortMapFile map(MapOf({{"COM6", &pty}}));
    OwnerSink owner;
    TSerialPort port(owner.Handle(), TLineErrorRule::Always, TAdapterSearch::Silab);
    port.SetComNumber(6);
    port.SetOpen(true);
    Listener listener;
    port.Attach(&listener);
    // A pseudo-terminal has no UART: a write beyond the output limit is the error it can show.
    const std::string big(TComm32::kMaxPendingOutput + 1, 'x');
    EXPECT_FALSE(port.PutString(big));
    ASSERT_TRUE(PumpUntil([&] { return !owner.devErrors.empty(); }));
    EXPECT_EQ(owner.devErrors, (std::vector<std::pair<WPARAM, LPARAM>>{{CMD_INIT, 0}}));
}

// The rule of a family that counts line errors only while its device answers.
TEST(SerialPort, LineErrorsWhileAnswering)
{
    OwnerSink owner;
    TSerialPort port(owner.Handle(), TLineErrorRule::WhileAnswering, TAdapterSearch::Silab);
    Listener listener;
    port.Attach(&listener);
    for (const TStatiDispo state : {sdStart, sdTimeout, sdAttivo}) {
        listener.state = state;
        port.TriggerLineError(CE_FRAME, 0);
    }
    ASSERT_TRUE(PumpUntil([&] { return !owner.devErrors.empty(); }));
    tbtest::PumpFor(std::chrono::milliseconds(50));
    EXPECT_EQ(owner.devErrors.size(), 1u); // the one sent while the device answered
}

} // namespace

namespace {

TEST(SerialPort, APortThatGoesAwayClosesAndTellsItsHandlerOrItsOwner)
{
    for (const bool handled : {false, true}) {
        PtyPair pty;
        tbtest::PortMapFile map(MapOf({{"COM9", &pty}}));
        tbtest::ReportSink sink;
        TSerialPort port(sink.Handle(), TLineErrorRule::Always, TAdapterSearch::Silab);
        int gone = 0;
        if (handled)
            port.WatchRemoval([&] {
                EXPECT_FALSE(port.Open());
                ++gone;
            });
        port.SetComNumber(9);
        port.SetOpen(true);
        pty.CloseMaster();
        ASSERT_TRUE(PumpUntil([&] { return !port.Open(); })) << handled;
        tbtest::PumpFor(std::chrono::milliseconds(100));
        EXPECT_EQ(gone, handled ? 1 : 0);
        EXPECT_EQ(sink.texts, handled ? std::vector<std::string>{} : std::vector<std::string>{"COM9: Read COM Failed"});
    }
}

} // namespace
