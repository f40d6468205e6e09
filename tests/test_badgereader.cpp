// The badge reader base component (driven through its real window and message loop) and the
// model registry.
#include "framework/BadgeRead.h"
#include "framework/BadgeFamily.h"
#include "framework/CustomBadgeReader.h"
#include "framework/DigitSubstitution.h"
#include "interface/ExportTexts.h"
#include "platform/Application.h"
#include "platform/BadgeDefs.h"
#include "support/Pump.h"
#include "transport/Channel.h"
#include <gtest/gtest.h>
#include <poll.h>
#include <thread>

using namespace std::chrono_literals;

// A family with the base behaviour: nothing supported, no protocol.
const TBadgeFamily kBareFamily{.Name = "bare"};
// A reader ticking every 10 ms.
const TBadgeFamily kRecordingFamily{.Name = "recording", .TimerMs = 10};

// A reader with the base behaviour that records what the base hands to it.
class TRecordingReader : public TCustomBadgeReader {
public:
    explicit TRecordingReader(tb::TComponent *owner, const TBadgeFamily &family = kRecordingFamily)
        : TCustomBadgeReader(owner, family)
    {
    }

    std::string protocolData; // the card data of the reads Post posts to it
    std::vector<std::pair<std::string, int>> written;
    std::vector<std::string> log; // events and default-handled messages, in order
    std::vector<WPARAM> timerIds;

    // Assigns every event to a recorder.
    void RecordEvents()
    {
        OnReadedBadge = [this](TCustomBadgeReader *s, const std::string &t) {
            Check(s);
            log.push_back("read:" + t);
        };
        OnChangedBadgeStatus = [this](TCustomBadgeReader *s, int32_t n) {
            Check(s);
            log.push_back("status:" + std::to_string(n));
        };
        OnBadCRCData = [this](TCustomBadgeReader *s) {
            Check(s);
            log.push_back("badcrc");
        };
        OnFailReadBadge = [this](TCustomBadgeReader *s) {
            Check(s);
            log.push_back("fail");
        };
        OnBadInsertBadge = [this](TCustomBadgeReader *s) {
            Check(s);
            log.push_back("badinsert");
        };
        OnTimeout = [this](TCustomBadgeReader *s) {
            Check(s);
            log.push_back("timeout");
        };
        OnRestore = [this](TCustomBadgeReader *s) {
            Check(s);
            log.push_back("restore");
        };
        OnWritedBadge = [this](TCustomBadgeReader *s) {
            Check(s);
            log.push_back("written");
        };
        OnError = [this](TCustomBadgeReader *s, uint8_t cmd, uint8_t code, const std::string &msg) {
            Check(s);
            log.push_back("error:" + std::to_string(cmd) + ":" + std::to_string(code) + ":" + msg);
        };
    }
    void Check(TCustomBadgeReader *sender) { EXPECT_EQ(sender, this); }

    int32_t TimerInterval() const { return fTimerInterval; }

protected:
    void DoWriteTessera(const std::string &data, uint8_t track) override { written.emplace_back(data, track); }
    void MessageHandler(TMessage &msg, bool &handled) override
    {
        if (msg.Msg == WM_TIMER)
            timerIds.push_back(msg.WParam);
        TCustomBadgeReader::MessageHandler(msg, handled);
    }
    void DefaultHandler(TMessage &msg) override
    {
        log.push_back("default:" + std::to_string(msg.Msg));
        TCustomBadgeReader::DefaultHandler(msg);
    }
};

// A writer family that supports high coercivity, made as recording readers.
const TBadgeFamily kHicoFamily{
    .Name = "hico",
    .Writer = true,
    .Tracks = TrackCodes({1, 2, 3}),
    .HighCoercivity = true,
    .TimerMs = 10,
    .Create = [](tb::TComponent *owner, const TBadgeFamily &family) -> TCustomBadgeReader * {
        return new TRecordingReader(owner, family);
    },
};

namespace {

// A WMP_BADGEREAD carries a read with result l and, for a recording reader, its protocolData as
// the card data.
void Post(TCustomBadgeReader &r, UINT msg, WPARAM w = 0, LPARAM l = 0)
{
    if (msg == WMP_BADGEREAD) {
        const auto *recording = dynamic_cast<TRecordingReader *>(&r);
        ASSERT_TRUE(PostBadgeRead(r.Handle(), w, l, recording != nullptr ? recording->protocolData : ""));
        return;
    }
    ASSERT_TRUE(PostMessageW(r.Handle(), msg, w, l));
}

TStdMessage *Report(int32_t tipo, const std::string &text)
{
    auto *m = new TStdMessage;
    m->tipo = tipo;
    m->dataInt = 3;
    m->dataStr = text;
    return m;
}

// Restores the default exception hook after a test.
struct HookGuard {
    std::vector<std::string> messages;
    std::vector<void *> senders;
    HookGuard()
    {
        tb::SetApplicationExceptionHook([this](void *sender, std::exception_ptr e) {
            senders.push_back(sender);
            messages.push_back(tb::ExceptionMessage(e));
        });
    }
    ~HookGuard() { tb::SetApplicationExceptionHook({}); }
};

TEST(BadgeReader, ConstructionDefaultsAndBaseBehaviour)
{
    TCustomBadgeReader r(nullptr, kBareFamily);
    EXPECT_FALSE(r.HandleAllocated());
    EXPECT_FALSE(r.Active());
    EXPECT_EQ(r.Track(), 2);
    EXPECT_TRUE(r.CheckCRCTes());
    EXPECT_TRUE(r.Crypt());
    EXPECT_EQ(r.Coercitivity(), loco);
    EXPECT_EQ(r.TimeoutWrite(), 0);
    EXPECT_EQ(r.Bpi(), 0);
    EXPECT_EQ(r.COM(), "");
    EXPECT_DOUBLE_EQ(r.Startmm(), 7.5);
    EXPECT_EQ(r.CurrentOperation(), 54);

    const TBadgeFamily &family = r.Family();
    EXPECT_EQ(&family, &kBareFamily);
    EXPECT_FALSE(family.Writer);
    EXPECT_FALSE(family.Stripe);
    EXPECT_FALSE(family.TrackSupported(2));
    EXPECT_TRUE(family.CoercitivitySupported(loco));
    EXPECT_FALSE(family.CoercitivitySupported(hico));

    // Writers that ignore or check their value.
    r.SetBpi(210);
    r.SetStartmm(3.0);
    r.SetCoercitivity(hico);
    r.SetTrack(9);
    r.SetCOM("COM3");
    r.SetTimeoutWrite(15);
    EXPECT_EQ(r.Bpi(), 0);
    EXPECT_DOUBLE_EQ(r.Startmm(), 7.5);
    EXPECT_EQ(r.Coercitivity(), loco);
    EXPECT_EQ(r.Track(), 9);
    EXPECT_EQ(r.COM(), "COM3");
    EXPECT_EQ(r.TimeoutWrite(), 15);

    // Without a protocol a read is armed nowhere, and a family that cannot write refuses.
    r.ResetOperation();
    try {
        r.WriteCard("1234");
        FAIL() << "no exception";
    } catch (const EBadgeError &e) {
        EXPECT_EQ(e.Message(), "Unsupported Badge Function");
    }
    EXPECT_THROW(r.Status(), EBadgeError);
    EXPECT_FALSE(r.HandleAllocated());
}

TEST(BadgeReader, FamilyAnswersAndMakesItsReader)
{
    const TBadgeFamily *cls = &kHicoFamily;
    EXPECT_TRUE(cls->Writer);
    EXPECT_FALSE(cls->Stripe);
    EXPECT_TRUE(cls->TrackSupported(3));
    EXPECT_FALSE(cls->TrackSupported(4));
    EXPECT_FALSE(cls->TrackSupported(-1));
    EXPECT_FALSE(cls->TrackSupported(40));

    std::unique_ptr<TCustomBadgeReader> r(cls->NewReader(nullptr));
    EXPECT_EQ(&r->Family(), cls);
    EXPECT_NE(dynamic_cast<TRecordingReader *>(r.get()), nullptr);
    r->SetCoercitivity(hico);
    EXPECT_EQ(r->Coercitivity(), hico);

    // The owner destroys a reader created for it.
    tb::TComponent owner(nullptr);
    TCustomBadgeReader *owned = cls->NewReader(&owner);
    EXPECT_EQ(owner.ComponentCount(), 1);
    EXPECT_EQ(owned->Owner(), &owner);
}

TEST(BadgeReader, ErrorDescription)
{
    struct Case {
        intptr_t code;
        const char *text;
    } cases[] = {
        {0, "Communication error"},
        {1, "Communication error"},
        {4, "Communication error"},
        {2, "Cannot execute"},
        {5, "Time Error"},
        {6, "Card Error"},
        {10, "Card Jammed"},
        {17, "Card Jammed"},
        {18, "Card Jammed"},
        {11, "Shutter Error"},
        {16, "Card Moved"},
        {19, "Error communicating with IC processor"},
        {20, "Error writing"},
        {21, "Read Error"},
        {24, "Read Error"},
        {25, "Blank Track"},
        {27, "Card Entry Disabled"},
        {30, "Power down"},
        {3, ""},
        {7, ""},
        {9, ""},
        {12, ""},
        {15, ""},
        {26, ""},
        {28, ""},
        {29, ""},
        {31, ""},
        {255, ""},
        {-1, ""},
        {256 + 21, ""},
    };
    for (const auto &c : cases)
        EXPECT_EQ(TCustomBadgeReader::ErrorDescription(c.code), c.text) << c.code;
}

TEST(BadgeReader, ReaderMessagesBecomeEvents)
{
    TRecordingReader r(nullptr);
    r.RecordEvents();
    r.protocolData = "%B123^X?";
    r.SetTrack(1);
    Post(r, WMP_BADGEREAD, 7, BADGEREAD_OK); // track 1: unchanged whatever the switches
    Post(r, WMP_BADGEREAD, 7, BADGEREAD_FAILED);
    Post(r, WMP_BADGEREAD, 7, BADGEREAD_BADCRC);
    Post(r, WMP_BADGEREAD, 7, 5); // unknown result: handled, nothing fired
    Post(r, WMP_BADGESTATUS, 7, 2);
    Post(r, WMP_BADGESTATUS, 7, -1);
    Post(r, WMP_COMMERROR, 7);
    Post(r, WMP_TIMEOUT, 7);
    Post(r, WMP_RESTORE, 7);
    Post(r, WMP_BADINSERT, 7);
    Post(r, WMP_DEVERROR, CMD_WRITE, 21);
    Post(r, WMP_DEVERROR, CMD_READ, 3);
    Post(r, WMP_DEVERROR, 0x100 + CMD_INIT, 0x100 + 2); // low 8 bits go to the event, the text is the whole code's
    Post(r, WMP_CMDDONE, CMD_WRITE);
    Post(r, WMP_CMDDONE, CMD_READ);
    Post(r, WMP_PROTERROR, 1, reinterpret_cast<LPARAM>(Report(0, "Port lost")));
    Post(r, WMP_PROTERROR, 1, reinterpret_cast<LPARAM>(Report(1, "other kind")));
    Post(r, WMP_PROTERROR, 1, reinterpret_cast<LPARAM>(Report(0, "")));
    Post(r, WM_USER + 204); // 1228 and 1232 are not reader messages
    Post(r, WM_USER + 208);
    Post(r, WM_USER + 500);
    ASSERT_TRUE(tbtest::PumpUntil([&] { return r.log.size() >= 17; }));
    tbtest::DispatchWaiting();
    const std::vector<std::string> expected = {
        "read:%B123^X?", "fail",
        "badcrc",        "status:2",
        "status:-1",     "error:0:0:Communication Error",
        "timeout",       "restore",
        "badinsert",     "error:55:21:Read Error",
        "error:54:3:",   "error:48:2:",
        "written",       "error:0:0:Port lost",
        "default:1228",  "default:1232",
        "default:1524",
    };
    EXPECT_EQ(r.log, expected);
}

TEST(BadgeReader, UnassignedEventsStillHandled)
{
    TRecordingReader r(nullptr);
    r.protocolData = "1234";
    for (UINT m : {WMP_BADGESTATUS, WMP_COMMERROR, WMP_TIMEOUT, WMP_RESTORE, WMP_BADINSERT, WMP_DEVERROR, WMP_CMDDONE})
        Post(r, m, CMD_WRITE, 2);
    Post(r, WMP_BADGEREAD, 0, BADGEREAD_OK);
    Post(r, WMP_PROTERROR, 1, reinterpret_cast<LPARAM>(Report(0, "Port lost")));
    Post(r, WM_USER + 204);
    ASSERT_TRUE(tbtest::PumpUntil([&] { return !r.log.empty(); }));
    EXPECT_EQ(r.log, std::vector<std::string>{"default:1228"});
}

TEST(BadgeReader, Track2ReadChecksumAndSubstitution)
{
    struct Case {
        bool crc, crypt;
        std::string fromProtocol;
        std::string event;
    } cases[] = {
        {true, false, "123403", "read:1234"},
        {true, false, "123404", "badcrc"},
        {true, false, "1234", "badcrc"}, // "34" is not the checksum of "12"
        {true, false, "", "badcrc"},
        {true, false, "01", "read:"},
        {false, false, "123404", "read:123404"},
        {false, true, EncodeTessera("987654"), "read:987654"},
        // Substituted on the card: decoded first, then the checksum of the plain data checked.
        {true, true, EncodeTessera("123403"), "read:1234"},
        {true, true, "123403", "badcrc"},
        {true, true, "12=4", "badcrc"}, // the separator decodes to F, no valid pair
    };
    for (const auto &c : cases) {
        TRecordingReader r(nullptr);
        r.RecordEvents();
        r.SetCheckCRCTes(c.crc);
        r.SetCrypt(c.crypt);
        r.protocolData = c.fromProtocol;
        Post(r, WMP_BADGEREAD, 0, BADGEREAD_OK);
        ASSERT_TRUE(tbtest::PumpUntil([&] { return !r.log.empty(); }));
        EXPECT_EQ(r.log, std::vector<std::string>{c.event})
            << c.fromProtocol << " crc " << c.crc << " crypt " << c.crypt;
    }
}

TEST(BadgeReader, WriteCardPreparesTrack2)
{
    struct Case {
        bool crc, crypt;
        uint8_t track;
        std::string data, expected;
    } cases[] = {
        {false, false, 2, "1234", "1234"},
        {true, false, 2, "1234", "123403"},
        {false, true, 2, "1234", EncodeTessera("1234")},
        {true, true, 2, "1234", EncodeTessera("123403")},
        {true, true, 2, "12=34", EncodeTessera("12=3408")}, // checksum of the plain text, separator included
        {true, true, 1, "1234", "1234"},
        {true, true, 3, "12=34", "12=34"},
        {true, true, 5, "12\r34", "12\r34"},
    };
    for (const auto &c : cases) {
        TRecordingReader r(nullptr);
        r.SetTrack(c.track);
        r.SetCheckCRCTes(c.crc);
        r.SetCrypt(c.crypt);
        r.WriteCard(c.data);
        ASSERT_EQ(r.written.size(), 1u);
        EXPECT_EQ(r.written[0].first, c.expected) << c.data << " track " << int(c.track);
        EXPECT_EQ(r.written[0].second, c.track);
    }
    // WriteCard writes on the working track; a written card reads back as its plain data.
    TRecordingReader r(nullptr);
    r.RecordEvents();
    r.WriteCard("4711");
    ASSERT_EQ(r.written.size(), 1u);
    EXPECT_EQ(r.written[0].second, 2);
    r.protocolData = r.written[0].first;
    Post(r, WMP_BADGEREAD, 0, BADGEREAD_OK);
    ASSERT_TRUE(tbtest::PumpUntil([&] { return !r.log.empty(); }));
    EXPECT_EQ(r.log, std::vector<std::string>{"read:4711"});
}

TEST(BadgeReader, PostedFromAnotherThread)
{
    TRecordingReader r(nullptr);
    r.RecordEvents();
    const HWND wnd = r.Handle();
    std::thread poster([wnd] {
        for (LPARAM i = 1; i <= 50; ++i)
            PostMessageW(wnd, WMP_BADGESTATUS, 0, i);
    });
    ASSERT_TRUE(tbtest::PumpUntil([&] { return r.log.size() >= 50; }));
    poster.join();
    for (size_t i = 0; i < r.log.size(); ++i)
        EXPECT_EQ(r.log[i], "status:" + std::to_string(i + 1));
}

TEST(BadgeReader, HandlerExceptionsGoToTheApplicationHook)
{
    HookGuard hook;
    TRecordingReader r(nullptr);
    r.RecordEvents();
    r.OnError = [](TCustomBadgeReader *, uint8_t, uint8_t, const std::string &msg) {
        throw tb::Exception("handler failed on " + msg);
    };
    r.OnTimeout = [](TCustomBadgeReader *) { throw std::runtime_error("timeout handler failed"); };
    // The report is freed although the event raises (the address sanitizer build checks it).
    Post(r, WMP_PROTERROR, 1, reinterpret_cast<LPARAM>(Report(0, "Port lost")));
    Post(r, WMP_TIMEOUT);
    Post(r, WMP_RESTORE); // later messages are still delivered
    ASSERT_TRUE(tbtest::PumpUntil([&] { return !r.log.empty(); }));
    EXPECT_EQ(r.log, std::vector<std::string>{"restore"});
    ASSERT_EQ(hook.messages.size(), 2u);
    EXPECT_EQ(hook.messages[0], "handler failed on Port lost");
    EXPECT_EQ(hook.messages[1], "timeout handler failed");
    EXPECT_EQ(hook.senders[0], static_cast<void *>(static_cast<TCustomWindowedComponent *>(&r)));
}

TEST(BadgeReader, HandlerMayDestroyTheReader)
{
    for (UINT msg : {WMP_BADGEREAD, WMP_PROTERROR, WMP_DEVERROR}) {
        auto *r = new TRecordingReader(nullptr);
        bool fired = false;
        r->protocolData = "%B1?";
        r->SetTrack(1);
        r->OnReadedBadge = [&](TCustomBadgeReader *s, const std::string &t) {
            delete s;
            fired = (t == "%B1?");
        };
        r->OnError = [&](TCustomBadgeReader *s, uint8_t, uint8_t, const std::string &) {
            delete s;
            fired = true;
        };
        const LPARAM l = msg == WMP_BADGEREAD   ? BADGEREAD_OK
                         : msg == WMP_PROTERROR ? reinterpret_cast<LPARAM>(Report(0, "gone"))
                                                : 21;
        Post(*r, msg, CMD_READ, l);
        ASSERT_TRUE(tbtest::PumpUntil([&] { return fired; })) << msg;
    }
}

TEST(BadgeReader, QueuedErrorReportsFreedWithTheWindow)
{
    // Reports still queued when the reader goes are freed, not leaked (checked by the address
    // sanitizer build); other queued messages are simply dropped.
    auto *r = new TRecordingReader(nullptr);
    r->RecordEvents();
    Post(*r, WMP_PROTERROR, 1, reinterpret_cast<LPARAM>(Report(0, "one")));
    Post(*r, WMP_TIMEOUT);
    Post(*r, WMP_PROTERROR, 1, reinterpret_cast<LPARAM>(Report(0, "two")));
    const HWND wnd = r->Handle();
    delete r;
    EXPECT_FALSE(PostMessageW(wnd, WMP_TIMEOUT, 0, 0));
    tbtest::DispatchWaiting();
}

bool TimerPending(std::chrono::milliseconds within)
{
    pollfd p{MsgQueueFd(), POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(within.count())) > 0;
}

TEST(BadgeReader, ActivationRunsOneTimer)
{
    TRecordingReader r(nullptr);
    EXPECT_EQ(r.TimerInterval(), 10);
    r.SetActive(true);
    EXPECT_TRUE(r.Active());
    EXPECT_TRUE(r.HandleAllocated());
    ASSERT_TRUE(tbtest::PumpUntil([&] { return r.timerIds.size() >= 3; }));
    for (WPARAM id : r.timerIds)
        EXPECT_EQ(id, 1u);

    // Activating again restarts the same timer: one deactivation stops every tick.
    r.SetActive(true);
    ASSERT_TRUE(tbtest::PumpUntil([&] { return r.timerIds.size() >= 5; }));
    r.SetActive(false);
    EXPECT_FALSE(r.Active());
    tbtest::DispatchWaiting();
    const size_t ticks = r.timerIds.size();
    EXPECT_FALSE(TimerPending(100ms));
    tbtest::DispatchWaiting();
    EXPECT_EQ(r.timerIds.size(), ticks);

    // A reader can be activated again after deactivation.
    r.SetActive(true);
    ASSERT_TRUE(tbtest::PumpUntil([&] { return r.timerIds.size() >= ticks + 2; }));
    r.SetActive(false);
}

TEST(BadgeReader, DeactivatingAFreshReaderAndDestroyingAnActiveOne)
{
    {
        TRecordingReader r(nullptr);
        r.SetActive(false);
        EXPECT_FALSE(r.Active());
    }
    {
        auto *r = new TRecordingReader(nullptr);
        r->SetActive(true);
        ASSERT_TRUE(tbtest::PumpUntil([&] { return !r->timerIds.empty(); }));
        delete r; // stops the timer with the window
    }
    EXPECT_FALSE(TimerPending(100ms));
}

// The driver contract: a reader class that makes a protocol, which records what the base asks.
class TRecordingProtocol : public TBadgeProtocol {
public:
    static inline std::vector<std::string> log;
    static inline int alive = 0;
    // How enabling goes: 0 opens, 1 raises and stays closed, 2 raises but stays enabled to retry.
    static inline int enableMode = 0;

    // Settings unlike any reader's, so that each one handed over at creation shows; the write
    // time-out is the protocol's own default.
    TRecordingProtocol() : TBadgeProtocol(nullptr)
    {
        ++alive;
        fSettings = {.Track = -1, .Coercitivity = hico, .TimeoutWrite = 0, .Bpi = -1, .Startmm = 0};
    }
    ~TRecordingProtocol() override
    {
        --alive;
        log.push_back("freed");
    }
    bool Enabled() const override { return enabled; }
    void SetEnabled(bool value) override
    {
        log.push_back(value ? "enable" : "disable");
        if (value && enableMode != 0) {
            enabled = enableMode == 2;
            throw tb::Exception("port busy");
        }
        enabled = value;
    }
    void TimerProc() override { ++ticks; }
    TStatiDispo StatoLettore() const override { return sdAttivo; }
    void SetComPort(const std::string &v) override { log.push_back("port:" + v); }
    // Each setting handed over that differs from what the protocol had.
    void SettingsChanged(const TBadgeSettings &was) override
    {
        const TBadgeSettings &now = Settings();
        if (now.Track != was.Track)
            log.push_back("track:" + std::to_string(now.Track));
        if (now.Coercitivity != was.Coercitivity)
            log.push_back("coer:" + std::to_string(now.Coercitivity));
        if (now.TimeoutWrite != was.TimeoutWrite)
            log.push_back("timeout:" + std::to_string(now.TimeoutWrite));
        if (now.Bpi != was.Bpi)
            log.push_back("bpi:" + std::to_string(now.Bpi));
        if (now.Startmm != was.Startmm)
            log.push_back("startmm:" + std::to_string(now.Startmm));
    }
    void ReadTessera(int32_t t) override { log.push_back("read:" + std::to_string(t)); }
    void WriteTessera(const std::string &d, int32_t t) override
    {
        log.push_back("write:" + d + ":" + std::to_string(t));
    }
    void EjectBack() override { log.push_back("ejectback"); }

    bool enabled = false;
    int ticks = 0;
};

const TBadgeFamily kContractFamily{
    .Name = "contract",
    .Writer = true,
    .Tracks = TrackCodes({1, 2, 3}),
    .HighCoercivity = true,
    .TrackError = "tracks 1 to 3 only",
    .TimerMs = 10,
    .MakeProtocol = [](HWND) -> std::unique_ptr<TBadgeProtocol> { return std::make_unique<TRecordingProtocol>(); },
};

class TContractReader : public TRecordingReader {
public:
    explicit TContractReader(tb::TComponent *owner) : TRecordingReader(owner, kContractFamily) {}
    TRecordingProtocol *Proto() const { return ProtocolAs<TRecordingProtocol>(); }

protected:
    // The base's own writing, not the recording one of TRecordingReader.
    void DoWriteTessera(const std::string &data, uint8_t track) override
    {
        TCustomBadgeReader::DoWriteTessera(data, track);
    }
};

struct ContractFixture : ::testing::Test {
    void SetUp() override
    {
        TRecordingProtocol::log.clear();
        TRecordingProtocol::enableMode = 0;
    }
    void TearDown() override { EXPECT_EQ(TRecordingProtocol::alive, 0); }
    static std::vector<std::string> Log(std::vector<std::string> expected) { return expected; }
};

TEST_F(ContractFixture, TheBaseOwnsTheProtocolAndPassesSettingsThrough)
{
    auto *r = new TContractReader(nullptr);
    r->SetCOM("COM7");
    r->SetTrack(3);
    r->SetTimeoutWrite(4); // kept by the reader; no protocol to tell yet
    EXPECT_EQ(r->Protocol(), nullptr);
    EXPECT_EQ(r->Status(), sdTimeout);
    r->SetActive(true);
    ASSERT_NE(r->Proto(), nullptr);
    EXPECT_TRUE(r->Active());
    // The port last, so that a name the protocol refuses leaves the other settings applied.
    EXPECT_EQ(TRecordingProtocol::log, Log({"track:3", "coer:0", "bpi:0", "startmm:7.500000", "port:COM7", "enable"}));
    EXPECT_EQ(r->Status(), sdAttivo);
    ASSERT_TRUE(tbtest::PumpUntil([&] { return r->Proto()->ticks >= 2; }));

    TRecordingProtocol::log.clear();
    r->SetCOM("COM8");
    r->SetTrack(1);
    r->SetCoercitivity(hico);
    r->SetTimeoutWrite(9);
    r->ResetOperation();
    r->Protocol()->EjectBack();
    r->SetCrypt(false);
    r->SetCheckCRCTes(false);
    r->WriteCard("55");
    EXPECT_THROW(r->SetTrack(4), tb::Exception);
    EXPECT_EQ(r->Track(), 1);
    EXPECT_EQ(TRecordingProtocol::log,
              Log({"port:COM8", "track:1", "coer:1", "timeout:9", "read:1", "ejectback", "write:55:1"}));

    // A read result brings its card data.
    r->RecordEvents();
    r->protocolData = "9876";
    Post(*r, WMP_BADGEREAD, 0, BADGEREAD_OK);
    ASSERT_TRUE(tbtest::PumpUntil([&] { return !r->log.empty(); }));
    EXPECT_EQ(r->log.front(), "read:9876");

    // Deactivation frees it; activation makes a new one; destruction frees the active one.
    TRecordingProtocol::log.clear();
    r->SetActive(false);
    EXPECT_EQ(r->Protocol(), nullptr);
    EXPECT_FALSE(r->Active());
    EXPECT_EQ(TRecordingProtocol::log, Log({"freed"}));
    r->SetActive(true);
    EXPECT_EQ(TRecordingProtocol::alive, 1);
    delete r;
}

TEST_F(ContractFixture, AnEnablingErrorIsRaisedAndTheTimerRunsOnlyForAProtocolThatRetries)
{
    struct Case {
        int mode;
        bool active;
    };
    // What the thread had waiting before (the library's wake-up at load) is not the reader's.
    tbtest::DispatchWaiting();
    for (const Case c : {Case{1, false}, Case{2, true}}) {
        TRecordingProtocol::enableMode = c.mode;
        TContractReader r(nullptr);
        try {
            r.SetActive(true);
            ADD_FAILURE() << "no error for mode " << c.mode;
        } catch (const tb::Exception &e) {
            EXPECT_EQ(e.Message(), "port busy");
        }
        EXPECT_EQ(r.Active(), c.active) << c.mode;
        ASSERT_NE(r.Proto(), nullptr); // kept until deactivation
        EXPECT_EQ(TimerPending(300ms), c.active) << c.mode;
        tbtest::DispatchWaiting();
        EXPECT_EQ(r.Proto()->ticks > 0, c.active) << c.mode;
    }
}

// Registry. The test program links no driver, so the registry starts empty; each test leaves it
// empty again.
const TBadgeFamily kRegA{.Name = "A", .Models = {"LSR-73", "PXD-800"}};
const TBadgeFamily kRegB{.Name = "B", .Models = {"pxd-800", "AAA-1"}};

std::vector<std::string> Names()
{
    std::vector<TBadgeReaderModel> list{{"stale", nullptr}};
    GetBadgeReaderModels(list);
    std::vector<std::string> names;
    for (const auto &m : list)
        names.push_back(m.Name);
    return names;
}

TEST(ModelRegistry, RulesOfTheList)
{
    EXPECT_EQ(ModelsSupportedText(), "");
    EXPECT_TRUE(Names().empty());

    const TBadgeFamily *a = &kRegA, *b = &kRegB;
    RegisterBadgeReader("PXD-900", a);
    RegisterBadgeReader("LSR-73", a);
    RegisterBadgeReader("PXD-800", a);
    RegisterBadgeReader("LSR-71", b);
    RegisterBadgeReader("lsr-73", b); // the same name: the first registration wins
    EXPECT_EQ(ModelsSupportedText(), "LSR-71,LSR-73,PXD-800,PXD-900");
    EXPECT_EQ(FindBadgeReaderClass("lsr-73"), a);
    EXPECT_EQ(FindBadgeReaderClass("Lsr-71"), b);
    EXPECT_EQ(FindBadgeReaderClass("LSR-74"), nullptr);
    EXPECT_EQ(FindBadgeReaderClass(""), nullptr);

    // Order ignores case: a plain byte order would put every upper-case name first.
    RegisterBadgeReader("dkw-46", b);
    RegisterBadgeReader("en-20", b);
    EXPECT_EQ(ModelsSupportedText(), "dkw-46,en-20,LSR-71,LSR-73,PXD-800,PXD-900");

    // Several names create readers of one family.
    for (const char *name : {"PXD-800", "pxd-900", "LSR-73"}) {
        std::unique_ptr<TCustomBadgeReader> r(FindBadgeReaderClass(name)->NewReader(nullptr));
        EXPECT_EQ(&r->Family(), a) << name;
    }
    EXPECT_EQ(RegisteredFamilies(), (std::vector<const TBadgeFamily *>{b, a})) << "in the order of their first name";

    UnregisterBadgeReader("PXD-800");
    UnregisterBadgeReader("Dkw-46");
    UnregisterBadgeReader("LSR-99"); // absent: nothing happens
    EXPECT_EQ(Names(), (std::vector<std::string>{"en-20", "LSR-71", "LSR-73", "PXD-900"}));
    for (const char *name : {"en-20", "LSR-71", "LSR-73", "PXD-900"})
        UnregisterBadgeReader(name);
    EXPECT_EQ(ModelsSupportedText(), "");
}

TEST(ModelRegistry, RegistrationObjects)
{
    const TBadgeFamily *a = &kRegA;
    {
        TBadgeFamilyRegistration first(kRegA);
        {
            // A later registration of a taken name loses, and its end leaves the winner in place.
            TBadgeFamilyRegistration second(kRegB);
            EXPECT_EQ(ModelsSupportedText(), "AAA-1,LSR-73,PXD-800");
            EXPECT_EQ(FindBadgeReaderClass("PXD-800"), a);
        }
        EXPECT_EQ(ModelsSupportedText(), "LSR-73,PXD-800");
        EXPECT_EQ(FindBadgeReaderClass("pxd-800"), a);
    }
    EXPECT_EQ(ModelsSupportedText(), "");
}

} // namespace
