// The LSW-71 encoder: frames, settings and payloads; the protocol's exchanges on a real
// pseudo-terminal with the test playing the device and ticking the timer by hand; the reader
// component's own rules; and whole exchanges through the library's interface against tolvasim.
#include "drivers/lsw71/Lsw71Family.h"
#include "framework/CustomBadgeReader.h"
#include "drivers/lsw71/Lsw71Protocol.h"
#include "interface/ExportOperations.h"
#include "platform/Application.h"
#include "platform/BadgeDefs.h"
#include "platform/Windows.h"
#include "support/DeviceSide.h"
#include "support/ExportsFixture.h"
#include "support/HostNotes.h"
#include "support/OwnerWindow.h"
#include "support/Pump.h"
#include "support/SerialFixtures.h"
#include "support/SimProcess.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <limits>
#include <memory>
#include <string>
#include <sys/resource.h>
#include <vector>

using namespace std::chrono_literals;
using tbtest::Hex;
using tbtest::OwnerWindow;
using tbtest::Posted;
using tbtest::PumpFor;
using tbtest::PumpUntil;
using tbtest::SimProcess;

using tbtest::CardData;
using tbtest::g_notes;
using tbtest::HostCallback;
using tbtest::LastError;
using tbtest::Notified;

namespace {

std::string Frame(const std::string &payload) { return TLsw71Protocol::MakeFrame(payload); }
std::string Esc(const std::string &rest) { return "\x1b" + rest; }

const std::string kLowCoercivity("\x1by\x00", 3);
const std::string kHighCoercivity("\x1bx\x00", 3);
// The default settings: density 0, start position for 16 mm, low coercivity.
const std::string kSettings = Esc("L") + Esc("6") + kLowCoercivity;
const std::string kReset = Esc("0");
const std::string kDle = Frame("\x10");

// Text of the error a call raised, empty when none.
template <class F>
std::string ErrorOf(F call)
{
    try {
        call();
    } catch (const std::exception &e) {
        return e.what();
    }
    return {};
}

const Posted kRestore{WMP_RESTORE, 0, 0};
const Posted kTimeout{WMP_TIMEOUT, 0, 0};
const Posted kRead{WMP_BADGEREAD, 1, BADGEREAD_OK};
const Posted kWritten{WMP_CMDDONE, CMD_WRITE, 0};
Posted DevError(WPARAM command, LPARAM code) { return {WMP_DEVERROR, command, code}; }

// CPU seconds this process has used.
double CpuSeconds()
{
    rusage ru{};
    ::getrusage(RUSAGE_SELF, &ru);
    return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// ---------------------------------------------------------------------------------------------
// Frames, settings and payloads

TEST(Lsw71Wire, FramesAndSettingCommands)
{
    // ";ABC?": 3B ^ 41 ^ 42 ^ 43 ^ 3F ^ 03 = 47 ("G").
    EXPECT_EQ(Hex(Frame(";ABC?")), Hex(std::string("\x02;ABC?\x03G")));
    EXPECT_EQ(Hex(Frame("i0")), Hex(std::string("\x02i0\x03Z")));
    EXPECT_EQ(Hex(kDle), Hex(std::string("\x02\x10\x03\x13")));

    EXPECT_EQ(TLsw71Protocol::DensityCommand(0), Esc("L"));
    EXPECT_EQ(TLsw71Protocol::DensityCommand(1), Esc("H"));
    EXPECT_EQ(TLsw71Protocol::DensityCommand(2), "");
    EXPECT_EQ(TLsw71Protocol::CoercivityCommand(loco), kLowCoercivity);
    EXPECT_EQ(TLsw71Protocol::CoercivityCommand(hico), kHighCoercivity);
    EXPECT_EQ(TLsw71Protocol::ReadPayload(2), "r2");
    EXPECT_EQ(TLsw71Protocol::ReadPayload(7), "r7");
    EXPECT_EQ(TLsw71Protocol::ReadPayload(0x12), "r2"); // the low four bits

    // The start position by the distance rounded to an integer, a half to the even neighbour.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const std::pair<double, char> bands[] = {
        {16.0, '6'}, {17.4, '6'}, {17.5, '7'}, {18.0, '7'}, {20.5, '7'}, {20.6, '8'},
        {21.0, '8'}, {23.4, '8'}, {23.5, '9'}, {24.0, '9'}, {90.0, '9'}, {0.0, '6'},
        {-0.5, '6'}, {-0.6, '9'}, {-3.0, '9'}, {nan, '9'},  {inf, '9'},  {-inf, '9'},
    };
    for (const auto &[mm, band] : bands)
        EXPECT_EQ(TLsw71Protocol::StartCommand(mm), Esc(std::string(1, band))) << mm;

    const std::pair<const char *, uint8_t> commands[] = {
        {"r2", '6'}, {"%A?", '7'}, {";1?", '7'}, {"+2?", '7'}, {"i0", '0'}, {"x", 'q'}, {"", 'q'},
    };
    for (const auto &[payload, code] : commands)
        EXPECT_EQ(TLsw71Protocol::CommandOf(payload, 'q'), code) << payload;
}

TEST(Lsw71Wire, WritePayloadPerTrackCode)
{
    struct Case {
        std::string data;
        int32_t track;
        std::string payload; // or the error raised
    } cases[] = {
        {"ABC", 1, "%ABC?"},
        {"ABC", 2, ";ABC?"},
        {"ABC", 3, "+ABC?"},
        {"", 2, ";?"},
        {"AB\r12", 4, "%AB?;12?"},
        {"12\r34", 5, ";12?+34?"},
        {"AB\r34", 6, "%AB?+34?"},
        {"AB\r12\r34", 7, "%AB?;12?+34?"},
        {"AB\r", 4, "%AB?;?"},           // the text after the last separator counts
        {"\r\r", 7, "%?;?+?"},           // so do empty ones
        {"", 4, "Invalid tracks count"}, // an empty text has no parts
        {"AB", 4, "Invalid tracks count"},
        {"A\rB", 7, "Invalid tracks count"},
        {"A\rB\rC\rD", 7, "Invalid tracks count"},
        {"A\rB\rC", 5, "Invalid tracks count"},
        {"A\rB", 2, "Invalid card data"}, // one track: the separator would be written
        {std::string("1\x03"
                     "2"),
         2, "Invalid card data"},
        {"1\x02", 3, "Invalid card data"},
        {"1\x7f", 1, "Invalid card data"},
        {"1\x80", 2, "Invalid card data"},
        {"AB\r\xff", 4, "Invalid card data"},
        {std::string(79, 'A'), 1, "%" + std::string(79, 'A') + "?"},
        {std::string(80, 'A'), 1, "Card data too long: track 1 holds at most 79 characters"},
        {"1\r" + std::string(108, '2'), 5, "Card data too long: track 3 holds at most 107 characters"},
        {"A\rB\x10", 4, "Invalid card data"},
        {"ABC", 0, "Tack value invalid: use 1 to 7"},
        {"ABC", 8, "Tack value invalid: use 1 to 7"},
    };
    for (const Case &c : cases) {
        std::string got;
        const std::string error = ErrorOf([&] { got = TLsw71Protocol::WritePayload(c.data, c.track); });
        EXPECT_EQ(error.empty() ? got : error, c.payload) << Hex(c.data) << " track " << c.track;
    }
}

TEST(Lsw71Wire, ReplyBlocksBecomeCardData)
{
    struct Case {
        std::string payload;
        bool present;
        std::string tessera;
    } cases[] = {
        {";1234?", true, "1234"},
        {"%AB?+CD?", true, "AB\rCD"},
        {"%AB?;12?+CD?", true, "AB\r12\rCD"},
        {"%?;99?+?", true, "\r99\r"},
        {";?", true, ""},
        {";12", true, "12"},            // a block without its end sentinel
        {";12?;34?", true, "1234"},     // a track twice: both in one text
        {"xy;12?zz+3?", true, "12\r3"}, // bytes between blocks are skipped
        {"+3?%1?", true, "1\r3"},       // always in the order 1, 2, 3
        {"A", false, "unchanged"},
        {"", false, "unchanged"},
    };
    for (const Case &c : cases) {
        std::string tessera = "unchanged";
        EXPECT_EQ(ParseKX4800Tracks(c.payload, tessera), c.present) << c.payload;
        EXPECT_EQ(tessera, c.tessera) << c.payload;
    }
}

// ---------------------------------------------------------------------------------------------
// The protocol on a pseudo-terminal named COM9 in a port map, the test being the device

class Lsw71Protocol : public ::testing::Test {
protected:
    void SetUp() override { Make(); }
    void TearDown() override { proto.reset(); }

    void Make()
    {
        proto = std::make_unique<TLsw71Protocol>(
            1, owner.hwnd,
            std::make_unique<TSerialPort>(owner.hwnd, TLineErrorRule::WhileAnswering, TAdapterSearch::Silab));
        proto->SetComPort("COM9");
    }
    // Frees the protocol, which resets the device's operation before it closes the port.
    void Free()
    {
        const bool open = proto->Port().Open();
        const std::string settings = TLsw71Protocol::DensityCommand(proto->Bpi()) +
                                     TLsw71Protocol::StartCommand(proto->Startmm()) +
                                     TLsw71Protocol::CoercivityCommand(proto->Coercitivity());
        proto.reset();
        if (open)
            ExpectSent(settings + kReset);
    }
    void Enable()
    {
        proto->SetEnabled(true);
        ASSERT_TRUE(proto->Enabled());
        ASSERT_TRUE(proto->Port().Open());
    }
    void Feed(const std::string &bytes) { tbtest::Feed(*proto, bytes); }
    void Tick(int n = 1) { tbtest::Tick(*proto, n); }
    void ExpectSent(const std::string &bytes) { tbtest::ExpectSent(pty, bytes); }
    void ExpectNothingSent() { tbtest::ExpectNothingSent(pty); }
    // Enabled, the settings and the query on the fourth tick, the device answering with the DLE
    // frame, and the read of track 2 armed.
    void BringUp()
    {
        Enable();
        Tick(3);
        ExpectNothingSent();
        Tick();
        ExpectSent(kSettings + Frame("i0"));
        Feed(kDle);
        ExpectSent(kReset + Frame("r2"));
        ASSERT_EQ(owner.Take(), std::vector<Posted>{kRestore});
        ASSERT_EQ(proto->StatoLettore(), sdAttivo);
        ASSERT_EQ(proto->PendingOperation(), CMD_READ);
    }

    tbtest::PtyPair pty;
    tbtest::PortMapFile map{"\\Device\\Silabser0 COM9 " + pty.SlavePath() + "\n"};
    OwnerWindow owner;
    std::unique_ptr<TLsw71Protocol> proto;
};

TEST_F(Lsw71Protocol, StartUpBytesForEachSetting)
{
    struct Case {
        int32_t bpi;
        double startmm;
        TCoercitivity coercivity;
        std::string settings;
    } cases[] = {
        {0, 16.0, loco, kSettings},
        {1, 17.5, hico, Esc("H") + Esc("7") + kHighCoercivity},
        {0, 20.5, loco, Esc("L") + Esc("7") + kLowCoercivity},
        {1, 20.6, loco, Esc("H") + Esc("8") + kLowCoercivity},
        {0, 23.5, hico, Esc("L") + Esc("9") + kHighCoercivity},
        {2, 17.4, loco, Esc("6") + kLowCoercivity}, // no density command for another value
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.startmm);
        Make();
        proto->SetBpi(c.bpi);
        proto->SetStartmm(c.startmm);
        proto->SetCoercitivity(c.coercivity);
        Enable();
        Tick(3);
        ExpectNothingSent();
        Tick();
        ExpectSent(c.settings + Frame("i0"));
        EXPECT_EQ(proto->PendingOperation(), CMD_INIT);
        Free();
    }
    EXPECT_TRUE(owner.Take().empty());
}

// The Part's figure: with the device silent, WMP_TIMEOUT every 38 ticks (one tick to reopen the
// port, four idle ticks, three queries of 11 ticks each); a device that answers is restored.
TEST_F(Lsw71Protocol, SilentDeviceTimesOutEvery38TicksAndIsRestoredWhenItAnswers)
{
    Enable();
    std::vector<int> timeouts;
    for (int tick = 1; tick <= 113; ++tick) {
        Tick();
        for (const Posted &p : owner.Take()) {
            EXPECT_EQ(p, kTimeout);
            timeouts.push_back(tick);
        }
        // In time-out from the third failed query until the next tick reopens the port.
        EXPECT_EQ(proto->StatoLettore(), !timeouts.empty() && timeouts.back() == tick ? sdTimeout : sdStart) << tick;
    }
    EXPECT_EQ(timeouts, (std::vector<int>{37, 75, 113}));
    // Three queries, each with the settings before it, per time-out.
    const std::string sent = pty.ReadUpTo(9 * (kSettings.size() + 5), 5000);
    std::string expected;
    for (int i = 0; i < 9; ++i)
        expected += kSettings + Frame("i0");
    EXPECT_EQ(Hex(sent), Hex(expected));
    // A read or write asked for meanwhile is refused or waits for the device.
    EXPECT_EQ(ErrorOf([&] { proto->WriteTessera("1", 2); }), "Device not ready");
    proto->ReadTessera(2);
    ExpectNothingSent();

    Tick(5); // reopened, four idle ticks
    ExpectSent(kSettings + Frame("i0"));
    Feed(kDle);
    ExpectSent(kReset + Frame("r2"));
    EXPECT_EQ(owner.Take(), std::vector<Posted>{kRestore});
    EXPECT_EQ(proto->StatoLettore(), sdAttivo);
}

// Each case starts with a read of track 2 armed, feeds what the device sends, and then shows
// that the next good card is read.
TEST_F(Lsw71Protocol, FramesFromTheDevice)
{
    std::string overlong = ";" + std::string(600, '7') + "?";
    // 511 digits kept; the dropped tail XORs to 0, so the check byte of the whole payload also
    // fits the part kept.
    std::string cancelling = ";" + std::string(511, '1') + "?AA?";
    struct Case {
        const char *name;
        std::string bytes;
        std::vector<Posted> posts;
        std::string tessera;
        bool stillArmed; // the wait for the read goes on (else the read is armed again)
    } cases[] = {
        {"track 2", Frame(";1234?"), {kRead}, "1234", false},
        {"tracks 1 and 3", Frame("%AB?+CD?"), {kRead}, "AB\rCD", false},
        {"block without end sentinel", Frame(";12"), {kRead}, "12", false},
        {"bad check byte", Frame(";1234?").substr(0, 8) + "\x55", {}, "", false},
        {"over 512 payload bytes", Frame(overlong), {}, "", false},
        {"over 512, tail cancelling out", Frame(cancelling), {}, "", false},
        {"DEL inside a frame", "\x02;12\x7f", {DevError(CMD_READ, 6)}, "", false},
        {"NAK", Frame("\x15"), {DevError(CMD_READ, 0)}, "", false},
        {"garbage, a frame cut short, a card", "zz\x03\x7f\x02junk" + Frame(";55?"), {kRead}, "55", false},
        {"frame of another kind", Frame("A"), {}, "", true},
        {"frame of another kind in pieces",
         "\x02"
         "A",
         {},
         "",
         true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Make();
        BringUp();
        Feed(c.bytes);
        EXPECT_EQ(owner.Take(), c.posts);
        EXPECT_EQ(proto->LastTessera(), c.tessera);
        if (c.stillArmed) {
            EXPECT_EQ(proto->PendingOperation(), CMD_READ);
            Tick(20);
            ExpectNothingSent();
        } else {
            EXPECT_EQ(proto->PendingOperation(), 0);
            Tick(3);
            ExpectNothingSent();
            Tick();
            ExpectSent(Frame("r2"));
        }
        Feed(Frame(";987?"));
        EXPECT_EQ(owner.Take(), std::vector<Posted>{kRead});
        EXPECT_EQ(proto->LastTessera(), "987");
        Free();
    }
}

TEST_F(Lsw71Protocol, DeviceFramesOutsideAnyExchange)
{
    BringUp();
    Feed(kDle); // a status frame: the operation is reset and the read armed again
    ExpectSent(kReset + Frame("r2"));
    Feed(Frame(";1?"));
    Feed("\x02;2\x7f"); // a DEL with nothing pending names the last command
    Feed(Frame(";3?")); // card data nobody asked for is still a card
    EXPECT_EQ(owner.Take(), (std::vector<Posted>{kRead, DevError(CMD_READ, 0), kRead}));
    EXPECT_EQ(proto->LastTessera(), "3");
    // A line error while the device answers.
    proto->Port().TriggerLineError(CE_FRAME, 0);
    EXPECT_EQ(owner.Take(), std::vector<Posted>{DevError(CMD_INIT, 0)});
}

TEST_F(Lsw71Protocol, InitialisationQueryAnsweredByAnotherFrameArmsTheRead)
{
    Enable();
    proto->Port().TriggerLineError(CE_FRAME, 0);
    Tick(4);
    ExpectSent(kSettings + Frame("i0"));
    Feed(Frame("V1"));
    EXPECT_EQ(owner.Take(), std::vector<Posted>{kRestore}); // no line error before: not yet answering
    EXPECT_EQ(proto->PendingOperation(), 0);
    Tick(4);
    ExpectSent(Frame("r2"));
    Feed(Frame("%X?"));
    Feed(Frame("%X?").substr(0, 5) + "\x01"); // a bad check byte while no read is pending
    Tick(4);
    ExpectSent(Frame("r2"));
}

TEST_F(Lsw71Protocol, WritesAreCheckedAgainstTheReadBack)
{
    BringUp();
    // Refused writes send nothing and leave the armed read.
    EXPECT_EQ(ErrorOf([&] { proto->WriteTessera("A\rB", 7); }), "Invalid tracks count");
    EXPECT_EQ(ErrorOf([&] { proto->WriteTessera("A\x03", 1); }), "Invalid card data");
    ExpectNothingSent();
    EXPECT_EQ(proto->PendingOperation(), CMD_READ);

    proto->WriteTessera("1234", 2);
    ExpectSent(kSettings + kReset + Frame(";1234?"));
    EXPECT_EQ(proto->PendingOperation(), CMD_WRITE);
    Feed(Frame(";1234?"));
    EXPECT_EQ(owner.Take(), std::vector<Posted>{kWritten});
    Tick(4);
    ExpectSent(Frame("r2"));

    proto->WriteTessera("AB\rCD", 6);
    ExpectSent(kSettings + kReset + Frame("%AB?+CD?"));
    Feed(Frame("%AB?+Cd?")); // a difference in case is a difference
    EXPECT_EQ(owner.Take(), std::vector<Posted>{DevError(CMD_WRITE, 20)});
    Tick(4);
    ExpectSent(Frame("r2"));

    // A write whose answer comes spoilt ends without a message, and reading goes on.
    proto->WriteTessera("5", 3);
    ExpectSent(kSettings + kReset + Frame("+5?"));
    Feed(Frame("+5?").substr(0, 5) + std::string(1, '\0'));
    EXPECT_TRUE(owner.Take().empty());
    Tick(4);
    ExpectSent(Frame("r2"));
}

TEST_F(Lsw71Protocol, WriteWithoutAnswerFallsBackToReadingAfterItsTimeOut)
{
    BringUp();
    proto->SetTimeoutWrite(1); // 1000 / 55 = 18 ticks
    proto->WriteTessera("77", 2);
    ExpectSent(kSettings + kReset + Frame(";77?"));
    Tick(18);
    ExpectNothingSent();
    Tick();
    ExpectSent(kSettings + kReset + Frame("r2"));
    EXPECT_EQ(proto->PendingOperation(), CMD_READ);
    EXPECT_TRUE(owner.Take().empty());
}

TEST_F(Lsw71Protocol, SettingChangesResendTheSettingsAndKeepTheInitialisation)
{
    Enable();
    // Before the first query: the new coercivity goes out, and the query still follows.
    proto->SetCoercitivity(hico);
    const std::string high = Esc("L") + Esc("6") + kHighCoercivity;
    ExpectSent(high + kReset);
    Tick(4);
    ExpectSent(high + Frame("i0"));
    // While the query waits: the query is asked again, not skipped.
    proto->SetTrack(5);
    ExpectSent(high + kReset);
    Tick(4);
    ExpectSent(high + Frame("i0"));
    Feed(kDle);
    ExpectSent(kReset + Frame("r5"));
    // With a read armed: the new settings, then the read again.
    proto->SetStartmm(21.0);
    const std::string band8 = Esc("L") + Esc("8") + kHighCoercivity;
    ExpectSent(band8 + kReset);
    Tick(4);
    ExpectSent(Frame("r5"));
    proto->SetBpi(1);
    ExpectSent(Esc("H") + Esc("8") + kHighCoercivity + kReset);
    Tick(4);
    ExpectSent(Frame("r5"));
    proto->SetStartmm(21.0); // unchanged: nothing
    proto->SetTrack(5);
    ExpectNothingSent();
}

// The port closing by itself (as on a hang-up) with half a frame received: the timer finds it
// closed, reopens it, and the device starts over without the broken frame.
TEST_F(Lsw71Protocol, LostPortIsReopenedAndTheDeviceStartsOver)
{
    BringUp();
    Feed("\x02;12");
    proto->Port().SetOpen(false);
    Tick();
    EXPECT_EQ(proto->StatoLettore(), sdTimeout);
    Tick();
    EXPECT_TRUE(proto->Port().Open());
    EXPECT_EQ(proto->StatoLettore(), sdStart);
    Tick(3);
    ExpectNothingSent();
    Tick();
    ExpectSent(kSettings + Frame("i0"));
    Feed(kDle);
    ExpectSent(kReset + Frame("r2"));
    Feed(Frame(";34?"));
    EXPECT_EQ(owner.Take(), (std::vector<Posted>{kRestore, kRead}));
    EXPECT_EQ(proto->LastTessera(), "34");
}

TEST_F(Lsw71Protocol, PortNamesAndTheAdapterSearch)
{
    const std::pair<std::string, std::string> names[] = {
        {" COM12 ", "COM12"}, {"12", "COM12"}, {"COM", "COM0"}, {"COM1A", "COM0"}, {pty.SlavePath(), "COM9"},
    };
    for (const auto &[name, port] : names) {
        proto->SetComPort(name);
        EXPECT_EQ(proto->ComPort(), port) << name;
    }
    EXPECT_THROW(proto->SetComPort("/dev/no-such-tty"), ECommError); // a path the map lacks
    EXPECT_EQ(proto->ComPort(), "COM9");

    // No port number: enabling fails but keeps the protocol trying; the first tick takes the USB
    // adapter of the port map.
    proto->SetComPort("");
    EXPECT_THROW(proto->SetEnabled(true), ECommError);
    EXPECT_TRUE(proto->Enabled());
    EXPECT_EQ(proto->StatoLettore(), sdTimeout);
    EXPECT_EQ(owner.Take(), std::vector<Posted>{kTimeout});
    Tick();
    EXPECT_EQ(proto->ComPort(), "COM9");
    EXPECT_TRUE(proto->Port().Open());
    Tick(4);
    ExpectSent(kSettings + Frame("i0"));
}

// ---------------------------------------------------------------------------------------------
// The reader component

// The defaults and class answers are in test_families. A density other than 0 or 1 is refused.
TEST(Lsw71Reader, DensityIsZeroOrOneAndStartDistanceIsKept)
{
    TCustomBadgeReader r(nullptr, kLsw71Family);
    EXPECT_EQ(ErrorOf([&] { r.SetBpi(2); }), "Bpi value invalid: use 0 or 1");
    EXPECT_EQ(r.Bpi(), 0);
    r.SetBpi(1);
    EXPECT_EQ(r.Bpi(), 1);
    r.SetStartmm(20.5);
    EXPECT_EQ(r.Startmm(), 20.5);
}

TEST(Lsw71Reader, SettingsReachTheProtocolAndErrorsOfTheReadBecomeReadEvents)
{
    tbtest::PtyPair pty;
    tbtest::PortMapFile map("\\Device\\Silabser0 COM9 " + pty.SlavePath() + "\n");
    TCustomBadgeReader r(nullptr, kLsw71Family);
    r.SetCOM("COM9");
    r.SetBpi(1);
    r.SetStartmm(20.6);
    r.SetCoercitivity(hico);
    r.SetTrack(4);
    r.SetActive(true);
    ASSERT_TRUE(r.Active());
    TLsw71Protocol *p = r.ProtocolAs<TLsw71Protocol>();
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->ComPort(), "COM9");
    EXPECT_EQ(p->Bpi(), 1);
    EXPECT_EQ(p->Startmm(), 20.6);
    EXPECT_EQ(p->Coercitivity(), hico);
    EXPECT_EQ(p->Track(), 4);
    std::string sent;
    const std::string startup = Esc("H") + Esc("8") + kHighCoercivity + Frame("i0");
    ASSERT_TRUE(PumpUntil([&] {
        sent += pty.ReadUpTo(1, 0);
        return sent.size() >= startup.size();
    }));
    EXPECT_EQ(Hex(sent), Hex(startup));
    EXPECT_EQ(r.CurrentOperation(), '0');
    r.SetStartmm(18.0);
    EXPECT_EQ(p->Startmm(), 18.0); // the reader and its protocol answer the one setting
    EXPECT_EQ(r.Startmm(), 18.0);

    std::vector<std::string> events;
    r.OnFailReadBadge = [&](TCustomBadgeReader *) { events.push_back("fail"); };
    r.OnError = [&](TCustomBadgeReader *, uint8_t c, uint8_t e, const std::string &m) {
        events.push_back(std::to_string(c) + " " + std::to_string(e) + " " + m);
    };
    const std::pair<char, int> errors[] = {{'6', 6}, {'6', 0}, {'7', 20}, {'7', 6}, {'7', 0}, {'0', 0}};
    for (const auto &[command, code] : errors)
        PostMessageW(r.Handle(), WMP_DEVERROR, static_cast<WPARAM>(command), code);
    PumpUntil([&] { return events.size() >= 6; });
    EXPECT_EQ(events, (std::vector<std::string>{"fail", "fail", "55 20 Error writing", "55 6 Card Error",
                                                "55 0 Communication error", "48 0 Communication error"}));
    r.SetActive(false);
    EXPECT_EQ(r.Protocol(), nullptr);
    EXPECT_EQ(r.Startmm(), 18.0);
}

// A device path the port map lacks cannot name the encoder's numbered port: the error is shown,
// the other settings still reach the protocol, and activation fails for want of a port.
TEST(Lsw71Reader, DevicePathTheMapLacksIsShownAndLeavesNoPort)
{
    tbtest::PortMapFile map("");
    std::vector<std::string> shown;
    tb::SetMessageBoxSink([&](const std::string &line) { shown.push_back(line); });
    {
        TCustomBadgeReader r(nullptr, kLsw71Family);
        int timeouts = 0;
        r.OnTimeout = [&](TCustomBadgeReader *) { ++timeouts; };
        r.SetTrack(4);
        r.SetCOM("/dev/no-such-tty");
        EXPECT_THROW(r.SetActive(true), ECommError);
        ASSERT_NE(r.Protocol(), nullptr);
        EXPECT_EQ(r.ProtocolAs<TLsw71Protocol>()->Track(), 4);
        EXPECT_EQ(r.ProtocolAs<TLsw71Protocol>()->ComPort(), "COM0");
        EXPECT_EQ(r.Status(), sdTimeout);
        ASSERT_TRUE(PumpUntil([&] { return timeouts == 1; }));
    }
    tb::SetMessageBoxSink({});
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_NE(shown[0].find("/dev/no-such-tty Comm port busy or not available: not in the serial port map"),
              std::string::npos)
        << shown[0];
}

// The port component closes a port that was pulled out: the reader finds it closed, keeps
// trying it without spinning, and takes it again when it comes back.
TEST(Lsw71Reader, PortClosedUnderwayIsTakenAgainWhenItComesBack)
{
    SimProcess sim("LSW-71", "COM6");
    sim.UseAsPortMap();
    TCustomBadgeReader r(nullptr, kLsw71Family);
    r.SetCheckCRCTes(false);
    r.SetCrypt(false);
    int restores = 0, errors = 0, timeouts = 0;
    std::vector<std::string> reads;
    r.OnRestore = [&](TCustomBadgeReader *) { ++restores; };
    r.OnTimeout = [&](TCustomBadgeReader *) { ++timeouts; };
    r.OnError = [&](TCustomBadgeReader *, uint8_t, uint8_t, const std::string &) { ++errors; };
    r.OnReadedBadge = [&](TCustomBadgeReader *, const std::string &t) { reads.push_back(t); };
    r.SetCOM("COM6");
    r.SetActive(true);
    ASSERT_TRUE(PumpUntil([&] { return sim.Ok("status").find("armed=read:2") != std::string::npos; }));
    sim.Ok("raw 02 \";12\""); // half a frame
    sim.Ok("hangup");
    ASSERT_TRUE(PumpUntil([&] { return errors == 1; })); // the hang-up is reported
    r.ProtocolAs<TLsw71Protocol>()->Port().SetOpen(false);
    ASSERT_TRUE(PumpUntil([&] { return r.Status() == sdTimeout; }));
    const double cpu = CpuSeconds();
    PumpFor(1000ms);
    EXPECT_LT(CpuSeconds() - cpu, 0.5) << "busy while the port is away";
    EXPECT_EQ(r.Status(), sdTimeout);
    sim.Ok("back");
    ASSERT_TRUE(PumpUntil([&] { return restores == 2; }));
    ASSERT_TRUE(PumpUntil([&] { return sim.Ok("status").find("armed=read:2") != std::string::npos; }));
    sim.Ok("swipe t2=4321");
    ASSERT_TRUE(PumpUntil([&] { return !reads.empty(); }));
    EXPECT_EQ(reads, std::vector<std::string>{"4321"});
    EXPECT_EQ(timeouts, 0);
    EXPECT_EQ(errors, 1);
}

// ---------------------------------------------------------------------------------------------
// Through the exported interface, with the simulator on a pseudo-terminal

size_t Occurrences(const std::string &text, const std::string &what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

class Lsw71Exports : public tbtest::ExportsFixture {
protected:
    // Starts the reader on COM6 in callback mode; waits for the device's answer and the read.
    void Start(bool waitForDevice = true)
    {
        h = ExportsFixture::Start(sim, "LSW-71", 7, waitForDevice);
        ASSERT_GT(h, 0);
        if (waitForDevice)
            ASSERT_TRUE(WaitArmed("read:2"));
    }
    // Pumps until the simulator shows the operation armed ("read:N", "write", "none").
    bool WaitArmed(const std::string &what)
    {
        return PumpUntil([&] { return sim.Ok("status").find("armed=" + what + " ") != std::string::npos; }, 20s);
    }
    bool WaitLog(const std::function<bool(const std::string &)> &done)
    {
        return PumpUntil([&] { return done(sim.Ok("log")); }, 20s);
    }
    // Swipes and waits for the notification it brings.
    void SwipeFor(const std::string &command, uint32_t code) { SwipeAndWait(sim, h, command, code); }

    SimProcess sim{"LSW-71", "COM6"};
    int32_t h = 0;
};

TEST_F(Lsw71Exports, StartsWithTheSettingsAndTheQueryThenArmsTheRead)
{
    char models[256];
    int32_t size = sizeof models;
    ASSERT_EQ(tbdll::ModelsSupported(models, &size), 0);
    EXPECT_NE(std::string(models).find("LSW-71"), std::string::npos) << models;

    Start();
    EXPECT_EQ(sim.Ok("log"), "ok log 6 <ESC-L> <ESC-6> <ESC-y-00> i0 <ESC-0> r2");
    EXPECT_EQ(tbdll::IsWriter(h), -1);
    EXPECT_EQ(tbdll::IsTrackSupported(h, 7), -1);
    EXPECT_EQ(tbdll::IsCoercitivitySupported(h, 1), -1);
    EXPECT_EQ(tbdll::GetCurrentOperation(h), '6');
    EXPECT_EQ(tbdll::GetCardStatus(h), 1);

    sim.Ok("log clear");
    ASSERT_EQ(tbdll::SetCoercitivity(h, 1), 0);
    const std::string again = "ok log 5 <ESC-L> <ESC-6> <ESC-x-00> <ESC-0> r2";
    ASSERT_TRUE(WaitLog([&](const std::string &log) { return log == again; })) << sim.Ok("log");
    EXPECT_NE(sim.Ok("status").find("coercivity=high"), std::string::npos);
    EXPECT_EQ(Notified(NOTIFY_TIMEOUT), 0);
    EXPECT_EQ(Notified(NOTIFY_ERROR), 0);
}

TEST_F(Lsw71Exports, SilentDeviceTimesOutOnceAndIsRestoredWhenItAnswers)
{
    sim.Ok("silent");
    Start(false);
    // A write before the device has answered is refused, not dropped.
    EXPECT_EQ(tbdll::WriteCard(h, "1234"), -1);
    EXPECT_EQ(LastError(h), "Device not ready");
    ASSERT_TRUE(PumpUntil([] { return Notified(NOTIFY_TIMEOUT) == 1; }, 20s));
    EXPECT_EQ(Occurrences(sim.Ok("log"), " i0"), 3u);
    EXPECT_EQ(tbdll::GetCardStatus(h), 0);
    sim.Ok("back");
    ASSERT_TRUE(PumpUntil([] { return Notified(NOTIFY_RESTORED) == 1; }, 20s));
    ASSERT_TRUE(WaitArmed("read:2"));
    EXPECT_EQ(Notified(NOTIFY_TIMEOUT), 1);
    SwipeFor("swipe t2=5150", NOTIFY_CARD_READ);
    EXPECT_EQ(CardData(h), "5150");
}

TEST_F(Lsw71Exports, EveryTrackCodeIsReadOnceAndTheReadArmedAgain)
{
    Start();
    const std::string expected[] = {
        "", "ALPHA 1", "12345", "678", "ALPHA 1\r12345", "12345\r678", "ALPHA 1\r678", "ALPHA 1\r12345\r678"};
    for (int32_t track = 1; track <= 7; ++track) {
        SCOPED_TRACE(track);
        ASSERT_EQ(tbdll::SetTrack(h, track), 0);
        EXPECT_EQ(tbdll::GetWorkingTrack(h), track);
        ASSERT_TRUE(WaitArmed("read:" + std::to_string(track)));
        SwipeFor("swipe \"t1=ALPHA 1\" t2=12345 t3=678", NOTIFY_CARD_READ);
        EXPECT_EQ(CardData(h), expected[track]);
        ASSERT_TRUE(WaitArmed("read:" + std::to_string(track)));
        EXPECT_EQ(Notified(NOTIFY_CARD_READ), track) << "each card reaches the host once";
    }
    ASSERT_EQ(tbdll::SetTrack(h, 7), 0);
    SwipeFor("swipe t2=99", NOTIFY_CARD_READ); // tracks the card lacks read empty
    EXPECT_EQ(CardData(h), "\r99\r");
    EXPECT_EQ(tbdll::SetTrack(h, 8), -1);
    EXPECT_EQ(LastError(h), "Tack value invalid: use 1 to 7");
    EXPECT_EQ(tbdll::GetWorkingTrack(h), 7);
    EXPECT_EQ(Notified(NOTIFY_ERROR), 0);
}

TEST_F(Lsw71Exports, WritesOfEveryTrackCodeAreVerifiedByTheReadBack)
{
    Start();
    // The data for each code and the payload as the simulator logs it (quoted when it holds a ';').
    const std::pair<std::string, std::string> writes[] = {
        {"AB1", "%AB1?"},
        {"1234", "\";1234?\""},
        {"567", "+567?"},
        {"AB\r12", "\"%AB?;12?\""},
        {"12\r34", "\";12?+34?\""},
        {"CD\r56", "%CD?+56?"},
        {"EF\r78\r90", "\"%EF?;78?+90?\""},
    };
    for (int32_t track = 1; track <= 7; ++track) {
        const auto &[data, payload] = writes[track - 1];
        SCOPED_TRACE(payload);
        ASSERT_EQ(tbdll::SetTrack(h, track), 0);
        ASSERT_TRUE(WaitArmed("read:" + std::to_string(track)));
        sim.Ok("log clear");
        ASSERT_EQ(tbdll::WriteCard(h, data.c_str()), 0);
        EXPECT_EQ(tbdll::GetCurrentOperation(h), '7');
        ASSERT_TRUE(WaitArmed("write"));
        EXPECT_EQ(sim.Ok("log"), "ok log 5 <ESC-L> <ESC-6> <ESC-y-00> <ESC-0> " + payload);
        SwipeFor("swipe blank", NOTIFY_WRITTEN);
        ASSERT_TRUE(WaitArmed("read:" + std::to_string(track))); // reading again
        EXPECT_EQ(Notified(NOTIFY_WRITTEN), track);
    }
    EXPECT_EQ(sim.Ok("card"), "ok card t1=EF t2=78 t3=90");

    // A read-back that differs is an error with its text.
    ASSERT_EQ(tbdll::SetTrack(h, 2), 0);
    ASSERT_TRUE(WaitArmed("read:2"));
    sim.Ok("misread");
    ASSERT_EQ(tbdll::WriteCard(h, "4440"), 0);
    ASSERT_TRUE(WaitArmed("write"));
    SwipeFor("swipe", NOTIFY_ERROR);
    EXPECT_EQ(LastError(h), "Error writing");

    // A wrong number of parts sends nothing, and the read stays armed.
    ASSERT_EQ(tbdll::SetTrack(h, 7), 0);
    ASSERT_TRUE(WaitArmed("read:7"));
    sim.Ok("log clear");
    EXPECT_EQ(tbdll::WriteCard(h, "A\rB"), -1);
    EXPECT_EQ(LastError(h), "Invalid tracks count");
    EXPECT_EQ(tbdll::GetCurrentOperation(h), '6');
    PumpFor(300ms);
    EXPECT_EQ(sim.Ok("log"), "ok log 0");
    EXPECT_NE(sim.Ok("status").find("armed=read:7"), std::string::npos);
    SwipeFor("swipe t1=A t2=1 t3=2", NOTIFY_CARD_READ);
    EXPECT_EQ(CardData(h), "A\r1\r2");
    EXPECT_EQ(Notified(NOTIFY_WRITTEN), 7);
    EXPECT_EQ(Notified(NOTIFY_ERROR), 1);
}

// Data no card can take is refused at once with its text: nothing is sent, the device is not
// restarted and the read stays armed.
TEST_F(Lsw71Exports, DataNoCardCanTakeIsRefusedWithNothingSent)
{
    Start();
    sim.Ok("log clear");
    EXPECT_EQ(tbdll::WriteCard(h, std::string(16 << 20, '1').c_str()), -1);
    EXPECT_EQ(LastError(h), "Card data too long: track 2 holds at most 107 characters");
    EXPECT_EQ(tbdll::WriteCard(h, "12\x80"), -1);
    EXPECT_EQ(LastError(h), "Invalid card data");
    EXPECT_EQ(tbdll::GetCurrentOperation(h), '6');
    PumpFor(300ms);
    EXPECT_EQ(sim.Ok("log"), "ok log 0");
    SwipeFor("swipe t2=42", NOTIFY_CARD_READ);
    EXPECT_EQ(CardData(h), "42");
    EXPECT_EQ(Notified(NOTIFY_ERROR), 0);
    EXPECT_EQ(Notified(NOTIFY_RESTORED), 1);
}

TEST_F(Lsw71Exports, WriteTimeOutFallsBackToReading)
{
    Start();
    ASSERT_EQ(tbdll::SetWriteTimeout(h, 1), 0);
    EXPECT_EQ(tbdll::GetWriteTimeout(h), 1);
    ASSERT_EQ(tbdll::WriteCard(h, "98765"), 0);
    ASSERT_TRUE(WaitArmed("write"));
    ASSERT_TRUE(WaitArmed("read:2"));
    EXPECT_EQ(tbdll::GetCurrentOperation(h), '6');
    SwipeFor("swipe t2=12345", NOTIFY_CARD_READ);
    EXPECT_EQ(CardData(h), "12345");
    EXPECT_EQ(sim.Ok("card"), "ok card t2=12345");
    EXPECT_EQ(Notified(NOTIFY_WRITTEN), 0);
    EXPECT_EQ(Notified(NOTIFY_ERROR), 0);
}

TEST_F(Lsw71Exports, BadInputFromTheDeviceNeverLosesTheNextCard)
{
    Start();
    int good = 0;
    auto goodCard = [&](const std::string &digits) {
        ASSERT_TRUE(WaitArmed("read:2"));
        SwipeFor("swipe t2=" + digits, NOTIFY_CARD_READ);
        EXPECT_EQ(CardData(h), digits);
        EXPECT_EQ(Notified(NOTIFY_CARD_READ), ++good);
    };
    // A bad check byte on the card's frame: dropped without a word, the read armed again.
    sim.Ok("badbcc");
    sim.Ok("swipe t2=111");
    goodCard("222");
    // An over-long frame.
    sim.Ok("frame \";" + std::string(600, '7') + "?\"");
    goodCard("333");
    // A DEL inside the frame: the read failed.
    sim.Ok("del next");
    ASSERT_TRUE(WaitArmed("read:2"));
    SwipeFor("swipe t2=444", NOTIFY_READ_FAILED);
    goodCard("555");
    // Garbage between frames, and a frame cut short by the next STX.
    sim.Ok("raw \"zz\" 03 7f 02 \"junk\"");
    goodCard("666");
    // A refusal of the armed read.
    sim.Ok("nak");
    ASSERT_TRUE(PumpUntil([] { return Notified(NOTIFY_READ_FAILED) == 2; }, 20s));
    goodCard("777");
    EXPECT_EQ(Notified(NOTIFY_ERROR), 0);
    EXPECT_EQ(Notified(NOTIFY_TIMEOUT), 0);
}

// A hang-up in the middle of a frame: reported once; the next command that finds the line gone
// closes the port, which is then retried without spinning and taken again when it comes back.
TEST_F(Lsw71Exports, HangupInTheMiddleOfAFrameAndThePortComingBack)
{
    Start();
    sim.Ok("raw 02 \";12\"");
    sim.Ok("hangup");
    ASSERT_TRUE(PumpUntil([] { return Notified(NOTIFY_ERROR) == 1; }, 20s));
    EXPECT_NE(LastError(h).find("Read COM Failed"), std::string::npos) << LastError(h);
    const double cpu = CpuSeconds();
    PumpFor(1000ms);
    EXPECT_LT(CpuSeconds() - cpu, 0.5) << "busy after the hang-up";
    ASSERT_EQ(tbdll::SetCoercitivity(h, 1), 0);                                // its settings meet the dead line
    ASSERT_TRUE(PumpUntil([&] { return tbdll::GetCardStatus(h) == 0; }, 20s)); // no longer answering
    EXPECT_EQ(tbdll::WriteCard(h, "1"), -1);
    EXPECT_EQ(LastError(h), "Device not ready");
    sim.Ok("back");
    ASSERT_TRUE(PumpUntil([] { return Notified(NOTIFY_RESTORED) == 2; }, 20s));
    ASSERT_TRUE(WaitArmed("read:2"));
    EXPECT_NE(sim.Ok("status").find("coercivity=high"), std::string::npos);
    SwipeFor("swipe t2=8888", NOTIFY_CARD_READ);
    EXPECT_EQ(CardData(h), "8888");
    ASSERT_EQ(tbdll::Stop(h), 0);
}

} // namespace
