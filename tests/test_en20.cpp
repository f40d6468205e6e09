// The EN-20 encoder: frames and command texts; the protocol's exchanges on a real pseudo-terminal
// with the test playing the device byte by byte and ticking the timer by hand; the reader
// component's own rules; and whole exchanges through the library's interface against tolvasim.
#include "drivers/en20/En20Family.h"
#include "framework/CustomBadgeReader.h"
#include "drivers/en20/En20Protocol.h"
#include "interface/ExportOperations.h"
#include "platform/Application.h"
#include "platform/BadgeDefs.h"
#include "platform/Windows.h"
#include "support/DeviceSide.h"
#include "support/OwnerWindow.h"
#include "support/Pump.h"
#include "support/SerialFixtures.h"
#include "support/SimProcess.h"
#include "transport/DeviceChannel.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

using namespace std::chrono_literals;
using tbtest::Bytes;
using tbtest::Hex;
using tbtest::OwnerWindow;
using tbtest::Posted;

namespace {

const std::string kEnable = Bytes({STX, DLE, EOT, ETX, 0x17});
const std::string kInit = "C0032402000000";

Posted Restore() { return {WMP_RESTORE, 0, 0}; }
Posted Status(LPARAM s) { return {WMP_BADGESTATUS, 1, s}; }
Posted Done(char code) { return {WMP_CMDDONE, static_cast<WPARAM>(code), 0}; }
Posted Read() { return {WMP_BADGEREAD, 1, BADGEREAD_OK}; }
Posted DevError(WPARAM command, LPARAM code) { return {WMP_DEVERROR, command, code}; }
Posted Timeout() { return {WMP_TIMEOUT, 0, 0}; }

// Lets a test age an armed write request instead of waiting for the clock.
class TestProto : public TEn20Protocol {
public:
    using TEn20Protocol::TEn20Protocol;
    void AgeWriteRequest(uint32_t ms) { fTickWrite -= ms; }
};

// ---------------------------------------------------------------------------------------------
// Frames and command texts

TEST(En20Frames, FramesAndParameterCharacters)
{
    EXPECT_EQ(TEn20Protocol::XorChecksum(""), 0);
    EXPECT_EQ(TEn20Protocol::XorChecksum("C10\x03"), 0x41);
    EXPECT_EQ(Hex(TEn20Protocol::MakeFrame("C10")), Hex(Bytes({STX, 'C', '1', '0', ETX, 0x41})));
    EXPECT_EQ(Hex(TEn20Protocol::MakeFrame(Bytes({DLE, EOT}))), Hex(kEnable));

    const std::vector<std::pair<std::string, std::string>> commands = {
        {TEn20Protocol::LedCommand(false, false, false, false), "C50"},
        {TEn20Protocol::LedCommand(true, false, false, true), "C59"},
        {TEn20Protocol::LedCommand(false, false, false, true), "C58"},
        {TEn20Protocol::LedCommand(false, false, true, false), "C54"},
        {TEn20Protocol::LedCommand(true, true, true, true), "C5?"},
        {TEn20Protocol::BuzzerCommand(3), "C5C"},
        {TEn20Protocol::BuzzerCommand(0), "C5@"},
        {TEn20Protocol::BuzzerCommand(9), "C5A"}, // count AND 7
        {TEn20Protocol::RetryCommand(9), "C>1"},
        {TEn20Protocol::RetryCommand(7), "C>7"},
        {TEn20Protocol::ReadCommand(2), "C62"},
        {TEn20Protocol::ReadCommand(3), "C63"},
        {TEn20Protocol::WriteCommand("98765", 2), "C7298765"},
        {TEn20Protocol::WriteCommand("", 1), "C71"},
    };
    for (const auto &[got, want] : commands)
        EXPECT_EQ(got, want);
}

// ---------------------------------------------------------------------------------------------
// The protocol on a pseudo-terminal, the test being the device

class En20Protocol : public ::testing::Test {
protected:
    void SetUp() override
    {
        proto = std::make_unique<TestProto>(1, owner.hwnd, NewDeviceChannel(owner.hwnd));
        proto->SetComPort(pty.SlavePath());
        proto->SetTrack(2); // before enabling: the LED command meets a closed port
        proto->SetEnabled(true);
        ASSERT_TRUE(proto->Enabled());
        ExpectSent(kEnable);
        Feed(Bytes({DLE}));
    }
    void TearDown() override
    {
        proto.reset();
        tb::SetApplicationExceptionHook({});
    }

    void Feed(const std::string &bytes) { tbtest::Feed(*proto, bytes); }
    void Tick(int n = 1) { tbtest::Tick(*proto, n); }
    void ExpectSent(const std::string &bytes) { tbtest::ExpectSent(pty, bytes); }
    void ExpectFrame(const std::string &text) { ExpectSent(TEn20Protocol::MakeFrame(text)); }
    void ExpectNothingSent() { tbtest::ExpectNothingSent(pty); }
    // The device accepts the command on the line and answers it.
    void Answer(const std::string &command, const std::string &reply)
    {
        ExpectFrame(command);
        Feed(Bytes({ACK}));
        ExpectSent(Bytes({ENQ}));
        Feed(TEn20Protocol::MakeFrame(reply));
    }
    // Initialisation on the fifth idle tick, the device reporting no card.
    void BringUp()
    {
        Tick(4);
        ExpectNothingSent();
        Tick();
        Answer(kInit, "P0000");
        Tick(5);
        Answer("C:0", "P:000");
        Tick(5);
        Answer("C:0", "P:000");
        Tick(5);
        Answer("C58", "P5800");
        ASSERT_EQ(owner.Take(),
                  (std::vector<Posted>{Restore(), Status(1), Done('0'), Done(':'), Done(':'), Done('5')}));
        ASSERT_EQ(proto->StatoLettore(), sdAttivo);
    }
    // A card arrives on the next poll, which reads it at once.
    void CardArrives()
    {
        Tick(5);
        Answer("C10", "P1001");
        ExpectFrame("C62");
        ASSERT_EQ(owner.Take(), std::vector<Posted>{Status(3)});
    }

    tbtest::PtyPair pty;
    OwnerWindow owner;
    std::unique_ptr<TestProto> proto;
};

TEST_F(En20Protocol, StartsUpThenPollsOnTheFifthIdleTick)
{
    BringUp();
    EXPECT_EQ(proto->StatoTessera(), 1);
    for (int round = 0; round < 2; ++round) {
        Tick(4);
        ExpectNothingSent();
        Tick();
        Answer("C10", "P1000");
    }
    EXPECT_TRUE(owner.Take().empty()) << "an unchanged status posts nothing";

    // Commands issued while an exchange is open wait their turn, in order, one per poll slot.
    Tick(5);
    ExpectFrame("C10");
    proto->SetBuzzer(3);
    proto->SetReadWriteRetry(9);
    ExpectNothingSent();
    Feed(Bytes({ACK}));
    ExpectSent(Bytes({ENQ}));
    Feed(TEn20Protocol::MakeFrame("P1000"));
    Tick(5);
    Answer("C5C", "P5C00");
    Tick(5);
    Answer("C>1", "P>100");
    EXPECT_EQ(owner.Take(), (std::vector<Posted>{Done('5'), Done('>')}));
}

TEST_F(En20Protocol, ArmedReadFiresWhenACardArrives)
{
    BringUp();
    proto->ReadTessera(2);
    Answer("C58", "P5800"); // no card: only LED 4
    owner.Take();
    CardArrives();
    Feed(Bytes({ACK}));
    ExpectSent(Bytes({ENQ}));
    Feed(TEn20Protocol::MakeFrame("P6x01"
                                  "12345"));
    EXPECT_EQ(proto->LastTessera(), "12345");
    EXPECT_EQ(owner.Take(), std::vector<Posted>{Read()}) << "the status is unchanged: no status message";
    EXPECT_EQ(proto->CurrentOperation(), '6');

    // With the card present a read goes out at once.
    Tick(5);
    Answer("C10", "P1001");
    proto->ReadTessera(3);
    Answer("C63", "P6301");
    EXPECT_EQ(proto->LastTessera(), "");
    EXPECT_EQ(owner.Take(), std::vector<Posted>{Read()});
}

TEST_F(En20Protocol, ArmedWriteFiresWhenACardArrivesOrFallsBackToReadAfterItsTimeOut)
{
    BringUp();
    proto->WriteTessera("98765", 2);
    EXPECT_EQ(proto->CurrentOperation(), '7');
    Answer("C54", "P5400"); // LED 3
    Tick(5);
    Answer("C10", "P1001");
    ExpectFrame("C7298765");
    Feed(Bytes({ACK}));
    ExpectSent(Bytes({ENQ}));
    Feed(TEn20Protocol::MakeFrame("P7201"));
    EXPECT_EQ(owner.Take(), (std::vector<Posted>{Done('5'), Status(3), Done('7')}));
    EXPECT_EQ(proto->CurrentOperation(), '6');

    // The card leaves; a write armed with a 100 s limit is dropped once 100 s have passed.
    Tick(5);
    Answer("C10", "P1000");
    owner.Take();
    proto->SetTimeoutWrite(100);
    proto->WriteTessera("111", 2);
    Answer("C54", "P5400");
    proto->AgeWriteRequest(50000);
    Tick();
    ExpectNothingSent();
    EXPECT_EQ(proto->CurrentOperation(), '7');
    proto->AgeWriteRequest(50100);
    Tick();
    ExpectFrame("C58"); // the idle tick drops the write and lights LED 4, no poll on the same tick
    EXPECT_EQ(proto->CurrentOperation(), '6');
    Feed(Bytes({ACK}));
    ExpectSent(Bytes({ENQ}));
    Feed(TEn20Protocol::MakeFrame("P5800"));
    EXPECT_EQ(owner.Take(), (std::vector<Posted>{Done('5'), Done('5')})) << "dropped without a message";

    // Without a limit the armed write waits for ever.
    proto->SetTimeoutWrite(0);
    proto->WriteTessera("111", 2);
    Answer("C54", "P5400");
    proto->AgeWriteRequest(4000000000u);
    Tick();
    EXPECT_EQ(proto->CurrentOperation(), '7');
}

// Data longer than the tracks of its code hold on any card is refused before it is kept or sent.
TEST_F(En20Protocol, DataNoCardCanTakeIsRefusedWithNothingSent)
{
    BringUp();
    for (const auto &[data, track] :
         {std::pair<std::string, int32_t>{std::string(108, '1'), 2}, {std::string(4 << 20, '1'), 7}}) {
        try {
            proto->WriteTessera(data, track);
            ADD_FAILURE() << data.size() << " bytes on " << track << " taken";
        } catch (const tb::Exception &e) {
            EXPECT_EQ(std::string(e.what()).rfind("Card data too long: ", 0), 0u) << e.what();
        }
    }
    EXPECT_EQ(proto->CurrentOperation(), '6');
    Tick();
    ExpectNothingSent();
    // What a track code's tracks hold together is taken.
    proto->WriteTessera(std::string(79, 'A') + "\r" + std::string(107, '1'), 4);
    EXPECT_EQ(proto->CurrentOperation(), '7');
}

TEST_F(En20Protocol, BadCheckByteIsAnsweredWithNakAndPostsNothing)
{
    BringUp();
    CardArrives();
    Feed(Bytes({ACK}));
    ExpectSent(Bytes({ENQ}));
    std::string bad = TEn20Protocol::MakeFrame("P6201"
                                               "12345");
    bad.back() ^= 0x20;
    Feed(bad);
    ExpectSent(Bytes({NAK}));
    EXPECT_TRUE(owner.Take().empty());
    EXPECT_EQ(proto->LastTessera(), "");
    // The exchange stays open: the device's resend is taken.
    Feed(TEn20Protocol::MakeFrame("P6201"
                                  "12345"));
    EXPECT_EQ(owner.Take(), std::vector<Posted>{Read()});
    EXPECT_EQ(proto->LastTessera(), "12345");
}

TEST_F(En20Protocol, NegativeReplies)
{
    BringUp();
    CardArrives();
    // A refused read: the error goes up, the card goes out, the request is back to read.
    Feed(Bytes({ACK}));
    ExpectSent(Bytes({ENQ}));
    Feed(TEn20Protocol::MakeFrame("N6225"));
    ExpectFrame("C30");
    EXPECT_EQ(owner.Take(), std::vector<Posted>{DevError('6', 25)});
    // A refused eject: only the error.
    Feed(Bytes({ACK}));
    ExpectSent(Bytes({ENQ}));
    Feed(TEn20Protocol::MakeFrame("N3002"));
    EXPECT_EQ(owner.Take(), std::vector<Posted>{DevError('3', 2)});
    Tick(5);
    Answer("C58", "P5801"); // queued after the eject
    owner.Take();

    // Power down (30) forces a new initialisation on the next poll, which drops what was queued.
    Tick(5);
    Answer("C10", "N1030");
    ExpectFrame("C30");
    EXPECT_EQ(owner.Take(), std::vector<Posted>{DevError('1', 30)});
    Feed(Bytes({ACK}));
    ExpectSent(Bytes({ENQ}));
    Feed(TEn20Protocol::MakeFrame("P3001"));
    EXPECT_EQ(owner.Take(), std::vector<Posted>{Done('3')});
    Tick(5);
    ExpectFrame(kInit);
    // A refusal arriving while not initialised (here after a reply time-out) ends the exchange
    // without a message and without an eject.
    Feed(Bytes({ACK}));
    ExpectSent(Bytes({ENQ}));
    Tick(73);
    ExpectFrame(kInit);
    Feed(TEn20Protocol::MakeFrame("N0002"));
    EXPECT_TRUE(owner.Take().empty());
    ExpectNothingSent();
    Tick(5);
    ExpectFrame("C:0");
}

TEST_F(En20Protocol, NakPairsResendAndTheThirdPairGivesUp)
{
    BringUp();
    Tick(5);
    ExpectFrame("C10");
    Feed(Bytes({NAK}));
    ExpectNothingSent(); // the first of a pair only clears the initialised flag
    Feed(Bytes({NAK}));
    ExpectFrame("C10");
    Feed(Bytes({NAK, NAK}));
    ExpectFrame("C10");
    EXPECT_TRUE(owner.Take().empty());
    Feed(Bytes({NAK, NAK}));
    ExpectNothingSent();
    EXPECT_EQ(owner.Take(), std::vector<Posted>{DevError('C', 0)});
    // The exchange is closed; the device is still taken as initialised.
    Tick(5);
    Answer("C10", "P1000");
    EXPECT_TRUE(owner.Take().empty());
}

TEST_F(En20Protocol, SilentDeviceResendsThreeTimesTimesOutOnceAndReinitialises)
{
    BringUp();
    Tick(5);
    ExpectFrame("C10");
    for (int resend = 0; resend < 3; ++resend) {
        Tick(9);
        ExpectNothingSent();
        Tick();
        ExpectFrame("C10");
    }
    EXPECT_TRUE(owner.Take().empty());
    Tick(10);
    ExpectNothingSent();
    EXPECT_EQ(owner.Take(), std::vector<Posted>{Timeout()});
    EXPECT_EQ(proto->StatoLettore(), sdTimeout);
    EXPECT_EQ(proto->StatoTessera(), 0);

    // The next poll initialises again; a second loss posts nothing more.
    Tick(5);
    ExpectFrame(kInit);
    for (int resend = 0; resend < 3; ++resend) {
        Tick(10);
        ExpectFrame(kInit);
    }
    Tick(10);
    EXPECT_TRUE(owner.Take().empty());

    // Waiting for the reply the limit is 72 ticks; the command, not the ENQ, is sent again.
    Tick(5);
    ExpectFrame(kInit);
    Feed(Bytes({ACK}));
    ExpectSent(Bytes({ENQ}));
    Tick(72);
    ExpectNothingSent();
    Tick();
    ExpectFrame(kInit);
    // The device is back.
    Feed(Bytes({ACK}));
    ExpectSent(Bytes({ENQ}));
    Feed(TEn20Protocol::MakeFrame("P0001"));
    EXPECT_EQ(owner.Take(), (std::vector<Posted>{Restore(), Status(3), Done('0')}));
    EXPECT_EQ(proto->StatoLettore(), sdAttivo);
}

TEST_F(En20Protocol, StatusDigits)
{
    BringUp();
    // "02" after "00": a status change that arms nothing.
    Tick(5);
    Answer("C10", "P1002");
    EXPECT_EQ(owner.Take(), std::vector<Posted>{Status(2)});
    ExpectNothingSent();
    // Other digits keep the stored status.
    Tick(5);
    Answer("C10", "P1007");
    EXPECT_TRUE(owner.Take().empty());
    EXPECT_EQ(proto->StatoTessera(), 2);

    // Digits that are not a number raise, once the bytes after the frame have been taken; the
    // exchange stays open.
    Tick(5);
    ExpectFrame("C10");
    Feed(Bytes({ACK}));
    ExpectSent(Bytes({ENQ}));
    EXPECT_THROW(Feed(TEn20Protocol::MakeFrame("P10x1") + Bytes({ACK})), tb::EConvertError);
    ExpectSent(Bytes({ENQ}));
    EXPECT_TRUE(owner.Take().empty());
    Feed(TEn20Protocol::MakeFrame("P1001"));
    EXPECT_EQ(owner.Take(), std::vector<Posted>{Status(3)});
}

TEST_F(En20Protocol, FramingLimitsAndControlBytesInsideFrames)
{
    BringUp();
    proto->SetLed(false, false, false, true);
    ExpectFrame("C58");
    Feed(Bytes({ACK}));
    ExpectSent(Bytes({ENQ}));
    // 199 bytes of reply text do not fit: never processed, dropped by the next STX.
    Feed(TEn20Protocol::MakeFrame("P<000" + std::string(194, 'v')));
    EXPECT_TRUE(owner.Take().empty());
    // 198 bytes do.
    Feed(TEn20Protocol::MakeFrame("P<000" + std::string(193, 'v')));
    EXPECT_EQ(owner.Take(), std::vector<Posted>{Done('<')});
    EXPECT_EQ(proto->Version(), std::string(193, 'v'));

    // Bytes outside a frame are dropped; a DLE inside a frame cancels the exchange and the frame.
    Tick(5);
    ExpectFrame("C10");
    Feed(Bytes({ACK}));
    ExpectSent(Bytes({ENQ}));
    Feed("junk" + TEn20Protocol::MakeFrame("P1002").insert(3, 1, static_cast<char>(DLE)));
    EXPECT_TRUE(owner.Take().empty());
    Tick(5);
    Answer("C10", "P1002");
    EXPECT_EQ(owner.Take(), std::vector<Posted>{Status(2)});
}

TEST_F(En20Protocol, EjectFrontBackAndCapture)
{
    BringUp();
    CardArrives();
    Feed(Bytes({ACK}));
    ExpectSent(Bytes({ENQ}));
    Feed(TEn20Protocol::MakeFrame("P6201"
                                  "1"));
    owner.Take();
    proto->EjectTessera();
    Answer("C30", "P3001");
    proto->EjectBack();
    proto->CaptureTessera();
    Answer("C58", "P5801"); // LED 4 goes out at once after the eject; the others wait
    Tick(5);
    Answer("C31", "P3100");
    Tick(5);
    Answer("C20", "P2000");
    Tick(5);
    Answer("C58", "P5800");
    EXPECT_EQ(owner.Take(), (std::vector<Posted>{Done('3'), Done('5'), Status(1), Done('3'), Done('2'), Done('5')}));
}

TEST_F(En20Protocol, DisablingTurnsTheLedsOffWithoutDispatchingWaitingMessages)
{
    BringUp();
    int ran = 0;
    const HWND counter = tb::AllocateWindow([&](HWND, UINT, WPARAM, LPARAM) {
        ++ran;
        return LRESULT(0);
    });
    PostMessageW(counter, WM_USER + 1, 0, 0);
    PostMessageW(counter, WM_USER + 2, 0, 0);
    Tick(5);
    ExpectFrame("C10"); // an open exchange and queued commands are dropped
    proto->SetBuzzer(1);
    proto->SetEnabled(false);
    EXPECT_FALSE(proto->Enabled());
    ExpectFrame("C50");
    EXPECT_EQ(ran, 0); // closing runs none of the caller's messages
    tbtest::DispatchWaiting();
    EXPECT_EQ(ran, 2);
    tb::DeallocateWindow(counter);
}

// ---------------------------------------------------------------------------------------------
// The reader component

TEST(En20Reader, PortThatCannotOpenLeavesTheReaderInactive)
{
    TCustomBadgeReader reader(nullptr, kEn20Family);
    reader.SetCOM("/nonexistent/tty-en20");
    EXPECT_THROW(reader.SetActive(true), ECommError);
    EXPECT_FALSE(reader.Active());
    ASSERT_NE(reader.Protocol(), nullptr);
    EXPECT_EQ(reader.ProtocolAs<TEn20Protocol>()->ComPort(), "/nonexistent/tty-en20");
    EXPECT_EQ(reader.ProtocolAs<TEn20Protocol>()->Track(), 2);
    reader.SetActive(false);
    EXPECT_EQ(reader.Protocol(), nullptr);
}

TEST(En20Reader, SettingsReachAnActiveProtocol)
{
    tbtest::PtyPair pty;
    TCustomBadgeReader reader(nullptr, kEn20Family);
    reader.SetCOM(pty.SlavePath());
    reader.SetTimeoutWrite(7); // no protocol yet: not passed on
    reader.SetActive(true);
    ASSERT_TRUE(reader.Active());
    EXPECT_EQ(Hex(pty.ReadUpTo(kEnable.size(), 5000)), Hex(kEnable));
    TEn20Protocol *p = reader.ProtocolAs<TEn20Protocol>();
    EXPECT_EQ(p->TimeoutWrite(), 0);
    reader.SetTimeoutWrite(9);
    EXPECT_EQ(p->TimeoutWrite(), 9);
    reader.SetTrack(1);
    EXPECT_EQ(p->Track(), 1);
    EXPECT_EQ(reader.CurrentOperation(), '6');
    EXPECT_EQ(reader.ProtocolAs<TEn20Protocol>()->StatoTessera(), 0);
    EXPECT_EQ(reader.Status(), sdStart);
    reader.SetActive(false);
    EXPECT_FALSE(reader.Active());
}

TEST(En20Reader, ReadErrorsBecomeReadEvents)
{
    TCustomBadgeReader reader(nullptr, kEn20Family);
    std::vector<std::string> events;
    reader.OnBadCRCData = [&](TCustomBadgeReader *s) { events.push_back(s == &reader ? "crc" : "?"); };
    reader.OnBadInsertBadge = [&](TCustomBadgeReader *) { events.push_back("insert"); };
    reader.OnFailReadBadge = [&](TCustomBadgeReader *) { events.push_back("fail"); };
    reader.OnError = [&](TCustomBadgeReader *, uint8_t c, uint8_t e, const std::string &m) {
        events.push_back("error " + std::to_string(c) + " " + std::to_string(e) + " " + m);
    };
    const std::vector<std::tuple<WPARAM, LPARAM, std::string>> cases = {
        {'6', 24, "crc"},
        {'6', 25, "insert"},
        {'6', 21, "fail"},
        {'6', 2, "fail"},
        {'7', 20, "error 55 20 Error writing"},
        {'C', 0, "error 67 0 Communication error"},
    };
    for (const auto &[command, code, want] : cases) {
        events.clear();
        PostMessageW(reader.Handle(), WMP_DEVERROR, command, code);
        tbtest::DispatchWaiting();
        EXPECT_EQ(events, std::vector<std::string>{want}) << command << " " << code;
    }
    // Unassigned read events fall back to the error event.
    reader.OnBadInsertBadge = nullptr;
    events.clear();
    PostMessageW(reader.Handle(), WMP_DEVERROR, '6', 25);
    tbtest::DispatchWaiting();
    EXPECT_EQ(events, std::vector<std::string>{"error 54 25 Blank Track"});
}

// ---------------------------------------------------------------------------------------------
// Through the library's interface against the simulator

// The host's window: records notifications (code, parameter).
class HostWindow {
public:
    static constexpr UINT kMsg = WM_USER + 42;
    HostWindow()
        : hwnd(tb::AllocateWindow([this](HWND, UINT m, WPARAM w, LPARAM l) {
              if (m == kMsg)
                  got.emplace_back(w, l);
              return LRESULT(0);
          }))
    {
    }
    ~HostWindow() { tb::DeallocateWindow(hwnd); }
    size_t Count(WPARAM code, LPARAM param = -1) const
    {
        size_t n = 0;
        for (const auto &[w, l] : got)
            n += w == code && (param == -1 || l == param);
        return n;
    }
    bool WaitFor(WPARAM code, size_t n = 1, LPARAM param = -1)
    {
        return tbtest::PumpUntil([&] { return Count(code, param) >= n; }, 20s);
    }

    HWND hwnd;
    std::vector<std::pair<WPARAM, LPARAM>> got;
};

size_t Occurrences(const std::string &text, const std::string &what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

class En20Sim : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(tbdll::Initialize(), 0);
        tbdll::SetCheckCrc(0);
        tbdll::SetTvCrypt(0);
    }
    void TearDown() override { tbdll::Uninitialize(); }

    // Starts the reader on the simulator's line and waits for the initialised device.
    void Start(const std::string &port = {})
    {
        h = tbdll::Start("EN-20", (port.empty() ? sim.Path() : port).c_str(), host.hwnd, HostWindow::kMsg);
        ASSERT_GT(h, 0);
        ASSERT_TRUE(host.WaitFor(NOTIFY_RESTORED));
        ASSERT_TRUE(host.WaitFor(NOTIFY_CARD_STATUS, 1, 1));
        // Initialised once the LED command of the initialisation has been answered.
        ASSERT_TRUE(WaitLog([](const std::string &log) { return Occurrences(log, " C10") >= 1; }));
    }
    bool WaitLog(const std::function<bool(const std::string &)> &done, const char *which = "log")
    {
        return tbtest::PumpUntil([&] { return done(sim.Ok(which)); }, 20s);
    }
    std::string LastCardData()
    {
        char buf[256];
        int32_t size = sizeof buf;
        EXPECT_EQ(tbdll::GetLastCardData(h, buf, &size), 0);
        return buf;
    }

    tbtest::SimProcess sim{"EN-20", "COM7"};
    HostWindow host;
    int32_t h = 0;
};

TEST_F(En20Sim, StartsUpOnAMappedPortInitialisesAndPolls)
{
    sim.UseAsPortMap();
    Start("COM7");
    EXPECT_EQ(tbdll::GetCardStatus(h), 1);
    ASSERT_TRUE(WaitLog([](const std::string &log) { return Occurrences(log, " C10") >= 3; }));
    const std::string log = sim.Ok("log");
    EXPECT_NE(log.find(" " + kInit + " C:0 C:0 C58 C10 C10 C10"), std::string::npos) << log;
    EXPECT_EQ(Occurrences(log, kInit), 1u) << log;
    EXPECT_EQ(host.Count(NOTIFY_RESTORED), 1u);
    EXPECT_EQ(host.Count(NOTIFY_TIMEOUT), 0u);
    EXPECT_EQ(tbdll::IsWriter(h), -1);
}

TEST_F(En20Sim, AnAdapterPulledAndPutBackIsTakenAgainAndReads)
{
    sim.UseAsPortMap();
    Start("COM7");
    sim.Ok("hangup");
    ASSERT_TRUE(host.WaitFor(NOTIFY_ERROR));
    tbtest::PumpFor(600ms); // gone for a while: one error, no storm
    EXPECT_EQ(host.Count(NOTIFY_ERROR), 1u);
    sim.Ok("back");
    ASSERT_TRUE(host.WaitFor(NOTIFY_RESTORED, 2));
    sim.Ok("insert t2=24680");
    ASSERT_TRUE(host.WaitFor(NOTIFY_CARD_READ));
    EXPECT_EQ(LastCardData(), "24680");
    EXPECT_EQ(host.Count(NOTIFY_ERROR), 1u);
}

TEST_F(En20Sim, ACardArrivingIsReadAtOnce)
{
    Start();
    sim.Ok("insert t2=12345");
    ASSERT_TRUE(host.WaitFor(NOTIFY_CARD_READ));
    EXPECT_EQ(host.Count(NOTIFY_CARD_STATUS, 3), 1u);
    EXPECT_EQ(LastCardData(), "12345");
    EXPECT_EQ(tbdll::GetCardStatus(h), 3);
}

TEST_F(En20Sim, WriteArmedBeforeTheCardArrives)
{
    Start();
    ASSERT_EQ(tbdll::WriteCard(h, "98765"), 0);
    EXPECT_EQ(tbdll::GetCurrentOperation(h), 55);
    sim.Ok("insert");
    ASSERT_TRUE(host.WaitFor(NOTIFY_WRITTEN));
    EXPECT_EQ(sim.Ok("card"), "ok card inserted t2=98765");
    EXPECT_EQ(tbdll::GetCurrentOperation(h), 54);
    EXPECT_EQ(host.Count(NOTIFY_CARD_READ), 0u);
}

TEST_F(En20Sim, WriteTimeOutFallsBackToRead)
{
    Start();
    ASSERT_EQ(tbdll::SetWriteTimeout(h, 1), 0);
    ASSERT_EQ(tbdll::WriteCard(h, "98765"), 0);
    ASSERT_TRUE(tbtest::PumpUntil([&] { return tbdll::GetCurrentOperation(h) == 54; }, 20s));
    sim.Ok("insert t2=12345");
    ASSERT_TRUE(host.WaitFor(NOTIFY_CARD_READ));
    EXPECT_EQ(LastCardData(), "12345");
    EXPECT_EQ(sim.Ok("card"), "ok card inserted t2=12345");
    EXPECT_EQ(host.Count(NOTIFY_WRITTEN), 0u);
}

TEST_F(En20Sim, BadCheckByteIsAnsweredWithNakWithoutNotification)
{
    Start();
    sim.Ok("badbcc C6");
    sim.Ok("insert t2=12345");
    ASSERT_TRUE(host.WaitFor(NOTIFY_CARD_READ));
    const std::string log = sim.Ok("log all");
    EXPECT_EQ(Occurrences(log, "C62 <ENQ> <NAK>"), 1u) << log;
    ASSERT_TRUE(WaitLog([](const std::string &l) { return Occurrences(l, " C10") >= 2; }));
    EXPECT_EQ(host.Count(NOTIFY_CARD_READ), 1u);
    EXPECT_EQ(LastCardData(), "12345");
}

TEST_F(En20Sim, RefusedReadReportsABadInsertAndEjects)
{
    Start();
    sim.Ok("refuse 25 C6");
    sim.Ok("insert t2=12345");
    ASSERT_TRUE(host.WaitFor(NOTIFY_BAD_INSERT));
    ASSERT_TRUE(WaitLog([](const std::string &l) { return l.find(" C62 C30 ") != std::string::npos; }));
    EXPECT_EQ(sim.Ok("card"), "ok card ejected t2=12345");
    EXPECT_EQ(host.Count(NOTIFY_CARD_READ), 0u);
    EXPECT_EQ(tbdll::GetCurrentOperation(h), 54);
}

TEST_F(En20Sim, CommandRefusedWithNakIsResentAndCompletes)
{
    Start();
    sim.Ok("insert");
    ASSERT_TRUE(host.WaitFor(NOTIFY_BAD_INSERT)); // a blank card: the automatic read fails
    sim.Ok("nak next C7");
    sim.Ok("nak next C7");
    ASSERT_EQ(tbdll::WriteCard(h, "4242"), 0);
    ASSERT_TRUE(host.WaitFor(NOTIFY_WRITTEN));
    const std::string log = sim.Ok("log");
    EXPECT_EQ(Occurrences(log, " C724242"), 3u) << log;
    EXPECT_EQ(sim.Ok("card"), "ok card inserted t2=4242");
    EXPECT_EQ(host.Count(NOTIFY_ERROR), 0u);
}

TEST_F(En20Sim, SilentDeviceTimesOutOnceReinitialisesAndIsRestored)
{
    Start();
    // Silence comes while the library waits for an ACK: the dropped frame is sent again three
    // times, 9 ticks apart, then the device is given up.
    sim.Ok("drop");
    ASSERT_TRUE(WaitLog([](const std::string &l) { return l == "ok faults 0"; }, "faults"));
    sim.Ok("silent");
    ASSERT_TRUE(host.WaitFor(NOTIFY_TIMEOUT));
    sim.Ok("log clear");
    // A whole further loss (the initialisation and its three resends) and the next attempt.
    ASSERT_TRUE(WaitLog([](const std::string &l) { return Occurrences(l, " " + kInit) >= 5; }));
    EXPECT_EQ(host.Count(NOTIFY_TIMEOUT), 1u);
    EXPECT_EQ(tbdll::GetCardStatus(h), 0);
    sim.Ok("back");
    ASSERT_TRUE(host.WaitFor(NOTIFY_RESTORED, 2));
    ASSERT_TRUE(host.WaitFor(NOTIFY_CARD_STATUS, 2, 1));
    EXPECT_EQ(tbdll::GetCardStatus(h), 1);
}

TEST_F(En20Sim, StatusDigitsThatAreNoNumberEndOnTheExceptionHook)
{
    Start();
    std::vector<std::string> lines;
    tb::SetMessageBoxSink([&](const std::string &line) { lines.push_back(line); });
    sim.Ok("digits x1");
    ASSERT_TRUE(tbtest::PumpUntil([&] { return !lines.empty(); }, 20s));
    sim.Ok("digits auto");
    const size_t polls = Occurrences(sim.Ok("log"), " C10");
    // The open exchange is sent again after its time-out, answered, and polling goes on.
    ASSERT_TRUE(WaitLog([&](const std::string &l) { return Occurrences(l, " C10") >= polls + 2; }));
    tb::SetMessageBoxSink({});
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(": 'x1' is not a valid integer value"), std::string::npos) << lines[0];
    EXPECT_EQ(host.Count(NOTIFY_TIMEOUT), 0u);
    EXPECT_EQ(host.Count(NOTIFY_CARD_STATUS), 1u);
    EXPECT_EQ(tbdll::GetCardStatus(h), 1);
}

TEST_F(En20Sim, EjectFrontAndBack)
{
    Start();
    sim.Ok("insert t2=12345");
    ASSERT_TRUE(host.WaitFor(NOTIFY_CARD_READ));
    ASSERT_EQ(tbdll::EjectFront(h), 0);
    ASSERT_TRUE(WaitLog([](const std::string &l) { return l == "ok card ejected t2=12345"; }, "card"));
    ASSERT_EQ(tbdll::EjectBack(h), 0);
    ASSERT_TRUE(WaitLog([](const std::string &l) { return l == "ok card none"; }, "card"));
    ASSERT_TRUE(host.WaitFor(NOTIFY_CARD_STATUS, 2, 1)) << "the card has gone";
    EXPECT_EQ(tbdll::GetCardStatus(h), 1);
}

} // namespace
