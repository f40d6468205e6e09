// LSR-7x swipe readers: the frame assembly and track parser fed chunk by chunk, the reader
// components, and swipes from the simulator on a pseudo-terminal through the exported interface.
#include "drivers/lsr7x/Lsr7xFamily.h"
#include "framework/CustomBadgeReader.h"
#include "drivers/lsr7x/Lsr7xProtocol.h"
#include "interface/ExportOperations.h"
#include "platform/BadgeDefs.h"
#include "platform/Windows.h"
#include "support/DeviceSide.h"
#include "support/ExportsFixture.h"
#include "support/HostNotes.h"
#include "support/OwnerWindow.h"
#include "support/Pump.h"
#include "support/SimProcess.h"
#include "transport/DeviceChannel.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <random>
#include <string>
#include <tuple>
#include <vector>

using tbtest::Feed;
using tbtest::PumpFor;
using tbtest::PumpUntil;
using tbtest::SimProcess;

using tbtest::CardData;
using tbtest::g_notes;
using tbtest::HostCallback;
using tbtest::LastError;
using tbtest::Notified;

namespace {

// A window that records every message posted to it; a read with its result in place of what it
// carries, and its card data in cards.
struct Recorder {
    std::vector<std::tuple<UINT, WPARAM, LPARAM>> got;
    std::vector<std::string> cards;
    HWND hwnd = tb::AllocateWindow([this](HWND, UINT m, WPARAM w, LPARAM l) {
        got.emplace_back(m, w, tbtest::RecordRead(m, l, cards));
        return LRESULT(0);
    });
    ~Recorder() { tb::DeallocateWindow(hwnd, tbtest::FreeCarried); }
    int Count(UINT m)
    {
        tbtest::DispatchWaiting();
        int n = 0;
        for (const auto &g : got)
            n += std::get<0>(g) == m;
        return n;
    }
};

void FeedAt(TLsr7xProtocol &p, const std::string &chunk, uint32_t ms)
{
    p.ParseDataAt(reinterpret_cast<const uint8_t *>(chunk.data()), static_cast<int32_t>(chunk.size()), ms);
}

// ---------------------------------------------------------------------------------------------
// Frames and tracks

struct ParseCase {
    const char *name;
    std::vector<std::string> chunks;
    int32_t track;
    std::string tessera; // card data after the last chunk
    int reads;           // WMP_BADGEREAD posted
    int restores;        // WMP_RESTORE posted (once, on the first frame of a fresh protocol)
};

const std::string kSTX(1, '\x02'), kETX(1, '\x03');

const ParseCase kParseCases[] = {
    {"three tracks, CR last, track 2", {"%B123?;456?\r"}, 2, "456", 1, 1},
    {"three tracks, CR last, track 4", {"%B123?;456?\r"}, 4, "B123\r456", 1, 1},
    {"second ';' is track 3, track 5", {";123?;456?\r"}, 5, "123\r456", 1, 1},
    {"second ';' is track 3, track 3", {";123?;456?\r"}, 3, "456", 1, 1},
    {"'+' then ';' is track 2", {"+34?;12?\r"}, 5, "12\r34", 1, 1},
    {"STX x ETX is no swipe", {kSTX + "x" + kETX}, 2, "", 0, 1},
    {"STX frame not opening a track", {kSTX + "x;12?" + kETX}, 2, "", 0, 1},
    {"empty STX frame", {kSTX + kETX}, 2, "", 0, 1},
    {"STX frame, every track", {kSTX + "%A?;B?+C?" + kETX}, 7, "A\rB\rC", 1, 1},
    {"early CR dropped, frame ends at the last", {";12\r3?\r"}, 2, "123", 1, 1},
    {"CR last closes the frame", {";12\r", ";9?\r"}, 2, "9", 2, 1},
    {"CR second to last closes", {";5?\r\n"}, 2, "5", 1, 1},
    {"CRs before the last two bytes keep it open", {";1\r2?\rxx", "\r"}, 2, "12", 1, 1},
    {"frame split over chunks", {";1", "2", "3?\r"}, 2, "123", 1, 1},
    {"check characters after '?' skipped", {"%AB?X;12?Y+34?Z\r"}, 7, "AB\r12\r34", 1, 1},
    {"bytes between frames ignored", {std::string("zz\x00\xff\x03?\r", 7) + ";7?\r"}, 2, "7", 1, 1},
    {"only noise", {std::string("zz\x00\xff\x03?\r\r", 8)}, 2, "", 0, 0},
    {"absent track gives empty text", {";12?\r"}, 6, "\r", 1, 1},
};

class ParseExamples : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseExamples, GiveTheCardDataAndMessages)
{
    const ParseCase &c = GetParam();
    Recorder rec;
    TLsr7xProtocol p(1, rec.hwnd, NewDeviceChannel(rec.hwnd));
    p.SetTrack(c.track);
    for (const auto &chunk : c.chunks)
        Feed(p, chunk);
    EXPECT_EQ(p.LastTessera(), c.tessera);
    EXPECT_EQ(rec.Count(WMP_BADGEREAD), c.reads);
    EXPECT_EQ(rec.Count(WMP_RESTORE), c.restores);
    EXPECT_EQ(p.StatoLettore(), c.restores ? sdAttivo : sdStart);
    for (const auto &[m, w, l] : rec.got)
        if (m == WMP_BADGEREAD) {
            EXPECT_EQ(w, WPARAM(1));
            EXPECT_EQ(l, LPARAM(2));
        }
    // Each read carries the card data it was made with.
    if (c.reads > 0)
        EXPECT_EQ(rec.cards.back(), c.tessera);
}

INSTANTIATE_TEST_SUITE_P(Lsr7x, ParseExamples, ::testing::ValuesIn(kParseCases), [](const auto &info) {
    std::string n;
    for (const char *s = info.param.name; *s; ++s)
        n += std::isalnum(static_cast<unsigned char>(*s)) ? *s : '_';
    return n;
});

// Swipes queued in the line arrive in one chunk: each is its own frame and its own read, with its
// own card data.
TEST(Lsr7xParse, SwipesArrivingTogetherAreReadOneByOne)
{
    struct Case {
        std::string chunk;
        std::vector<std::string> cards;
    };
    const Case cases[] = {
        {";5555?\r;6666?\r;7777?\r", {"5555", "6666", "7777"}},
        {kSTX + ";1111?" + kETX + kSTX + ";2222?" + kETX, {"1111", "2222"}},
        {"%A?;1?\r%B?;2?\r", {"1", "2"}},
        // A check character after each track's "?".
        {";11?x\r;22?y\r+9?", {"11", "22"}},
        // A CR inside a track is noise; the one after its "?" ends the swipe.
        {";12\r3?\r;45?\r", {"123", "45"}},
    };
    for (const Case &c : cases) {
        Recorder rec;
        TLsr7xProtocol p(1, rec.hwnd, NewDeviceChannel(rec.hwnd));
        Feed(p, c.chunk);
        EXPECT_EQ(rec.Count(WMP_BADGEREAD), static_cast<int>(c.cards.size())) << c.chunk;
        EXPECT_EQ(rec.cards, c.cards) << c.chunk;
    }
}

TEST(Lsr7xParse, TrackCodeOutsideOneToSevenKeepsThePreviousSwipe)
{
    Recorder rec;
    TLsr7xProtocol p(1, rec.hwnd, NewDeviceChannel(rec.hwnd));
    Feed(p, ";11?\r");
    ASSERT_EQ(p.LastTessera(), "11");
    for (int32_t track : {0, 8, -1}) {
        p.SetTrack(track);
        EXPECT_EQ(p.Track(), track);
        Feed(p, "%XX?;22?+33?\r");
        EXPECT_EQ(p.LastTessera(), "11");
    }
    // The read result is posted all the same.
    EXPECT_EQ(rec.Count(WMP_BADGEREAD), 4);
}

TEST(Lsr7xParse, FrameTextIsCutAt512Bytes)
{
    Recorder rec;
    TLsr7xProtocol p(1, rec.hwnd, NewDeviceChannel(rec.hwnd));
    // 512 bytes of text: kept whole, end sentinel included.
    Feed(p, ";" + std::string(510, '1') + "?\r");
    EXPECT_EQ(p.LastTessera(), std::string(510, '1'));
    // Longer: the first 512 bytes stay (the sentinel and 511 digits), the rest is dropped.
    Feed(p, ";" + std::string(600, '2') + "?+33?\r");
    EXPECT_EQ(p.LastTessera(), std::string(511, '2'));
    p.SetTrack(3);
    Feed(p, ";" + std::string(5000, '4') + "?+33?\r");
    EXPECT_EQ(p.LastTessera(), "");
    // The next good swipe reads.
    p.SetTrack(2);
    Feed(p, ";42?\r");
    EXPECT_EQ(p.LastTessera(), "42");
    EXPECT_EQ(rec.Count(WMP_BADGEREAD), 4);
}

TEST(Lsr7xParse, FrameLeftOpenIsDroppedWhenTheLineWasQuiet)
{
    Recorder rec;
    TLsr7xProtocol p(1, rec.hwnd, NewDeviceChannel(rec.hwnd));
    // The rest of a frame arriving soon after belongs to it.
    FeedAt(p, ";12", 1000);
    FeedAt(p, ";34?\r", 1000 + TLsr7xProtocol::kStaleFrameMs - 1);
    EXPECT_EQ(p.LastTessera(), "12;34");
    // A frame broken off earlier does not spoil the next swipe.
    FeedAt(p, ";12", 5000);
    FeedAt(p, ";34?\r", 5000 + TLsr7xProtocol::kStaleFrameMs);
    EXPECT_EQ(p.LastTessera(), "34");
    // Across the wrap of the tick counter too.
    FeedAt(p, "%AB", 0xFFFFFF00u);
    FeedAt(p, ";56?\r", 0xFFFFFF00u + 1000);
    EXPECT_EQ(p.LastTessera(), "56");
}

// Random byte streams, rich in the bytes the parser looks at, then a quiet line and a good
// swipe: nothing is read outside a buffer (checked by the sanitizer builds) and the swipe reads.
TEST(Lsr7xParse, AnyByteStreamThenAGoodSwipeReads)
{
    Recorder rec;
    TLsr7xProtocol p(1, rec.hwnd, NewDeviceChannel(rec.hwnd));
    std::mt19937 rng(20240611);
    const std::string interesting = std::string("\x02\x03\r%;+?", 7);
    uint32_t now = 0;
    for (int round = 0; round < 300; ++round) {
        p.SetTrack(static_cast<int32_t>(rng() % 9));
        const int chunks = 1 + static_cast<int>(rng() % 6);
        for (int c = 0; c < chunks; ++c) {
            std::string chunk(rng() % 1200, '\0');
            for (char &b : chunk)
                b = rng() % 3 ? interesting[rng() % interesting.size()] : static_cast<char>(rng());
            FeedAt(p, chunk, now += rng() % 20);
        }
        const std::string digits = std::to_string(rng());
        p.SetTrack(2);
        FeedAt(p, round % 2 ? ";" + digits + "?\r" : kSTX + ";" + digits + "?" + kETX, now += 1000);
        ASSERT_EQ(p.LastTessera(), digits) << "round " << round;
        rec.got.clear();
    }
}

// ---------------------------------------------------------------------------------------------
// Reader components

TEST(Lsr7xReader, TrackWritersRaiseTheirTextsAndChangeNothing)
{
    TCustomBadgeReader r73(nullptr, kLsr73Family);
    r73.SetTrack(5);
    for (int32_t bad : {0, 8, -3}) {
        try {
            r73.SetTrack(bad);
            ADD_FAILURE() << bad << " accepted";
        } catch (const tb::Exception &e) {
            EXPECT_STREQ(e.what(), "Tack value invalid: use 1 to 7");
        }
        EXPECT_EQ(r73.Track(), 5);
    }
    TCustomBadgeReader r71(nullptr, kLsr71Family);
    r71.SetTrack(2);
    for (int32_t bad : {1, 3, 7, 0}) {
        try {
            r71.SetTrack(bad);
            ADD_FAILURE() << bad << " accepted";
        } catch (const tb::Exception &e) {
            EXPECT_STREQ(e.what(), "Invalid track value: only track 2 is enabled");
        }
        EXPECT_EQ(r71.Track(), 2);
    }
}

// Device errors of the read command become the three read events; without a handler, and for
// other commands, the base's OnError reports them.
TEST(Lsr7xReader, DeviceErrorsOfTheReadCommand)
{
    struct Case {
        WPARAM command;
        LPARAM code;
        bool handlers;
        std::string expect;
    };
    const Case cases[] = {
        {54, 24, true, "badcrc"},
        {54, 25, true, "badinsert"},
        {54, 21, true, "failread"},
        {54, 3, true, "failread"},
        {54, 24, false, "error 54 24 Read Error"},
        {55, 24, true, "error 55 24 Read Error"},
        {48, 25, true, "error 48 25 Blank Track"},
    };
    for (const Case &c : cases) {
        TCustomBadgeReader r(nullptr, kLsr73Family);
        std::string got;
        r.OnError = [&](TCustomBadgeReader *, uint8_t cmd, uint8_t code, const std::string &m) {
            got = "error " + std::to_string(cmd) + " " + std::to_string(code) + " " + m;
        };
        if (c.handlers) {
            r.OnBadCRCData = [&](TCustomBadgeReader *s) { got = s == &r ? "badcrc" : "?"; };
            r.OnBadInsertBadge = [&](TCustomBadgeReader *s) { got = s == &r ? "badinsert" : "?"; };
            r.OnFailReadBadge = [&](TCustomBadgeReader *s) { got = s == &r ? "failread" : "?"; };
        }
        PostMessageW(r.Handle(), WMP_DEVERROR, c.command, c.code);
        tbtest::DispatchWaiting();
        EXPECT_EQ(got, c.expect) << c.command << "/" << c.code;
    }
}

int OpenDescriptors()
{
    int n = 0;
    if (DIR *d = ::opendir("/proc/self/fd")) {
        while (::readdir(d) != nullptr)
            ++n;
        ::closedir(d);
    }
    return n;
}

// A port given empty: activation raises the opening error but leaves the reader active in
// time-out; the first tick finds the USB adapter in the port map, opens it and reports restore.
TEST(Lsr7xReader, EmptyPortIsFoundOnTheFirstTick)
{
    SimProcess sim("LSR-73", "COM5");
    sim.UseAsPortMap();
    TCustomBadgeReader r(nullptr, kLsr73Family);
    std::vector<std::string> events;
    r.OnTimeout = [&](TCustomBadgeReader *) { events.push_back("timeout"); };
    r.OnRestore = [&](TCustomBadgeReader *) { events.push_back("restore"); };
    r.OnReadedBadge = [&](TCustomBadgeReader *, const std::string &t) { events.push_back("read " + t); };
    r.SetCheckCRCTes(false);
    r.SetCrypt(false);
    r.SetCOM("");
    EXPECT_THROW(r.SetActive(true), ECommError);
    EXPECT_TRUE(r.Active());
    EXPECT_EQ(r.Status(), sdTimeout);
    ASSERT_TRUE(PumpUntil([&] { return r.Status() == sdAttivo; }));
    EXPECT_EQ(r.ProtocolAs<TLsr7xProtocol>()->ComPort(), "COM5");
    EXPECT_EQ(r.COM(), ""); // the component keeps what it was given
    sim.Ok("swipe t2=9876");
    ASSERT_TRUE(PumpUntil([&] { return events.size() >= 3; }));
    EXPECT_EQ(events, (std::vector<std::string>{"timeout", "restore", "read 9876"}));
    r.SetActive(false);
    EXPECT_FALSE(r.Active());
    EXPECT_EQ(r.Status(), sdTimeout);
}

// A named port that is missing at activation is retried on every tick and read from once it
// appears.
TEST(Lsr7xReader, PortAppearingLaterIsOpenedByTheTimer)
{
    char dir[] = "/tmp/lsr7x-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    const std::string map = std::string(dir) + "/portmap";
    ::setenv("TOLVABADGE_PORTMAP", map.c_str(), 1);
    {
        TCustomBadgeReader r(nullptr, kLsr73Family);
        std::vector<std::string> events;
        r.OnTimeout = [&](TCustomBadgeReader *) { events.push_back("timeout"); };
        r.OnRestore = [&](TCustomBadgeReader *) { events.push_back("restore"); };
        r.OnReadedBadge = [&](TCustomBadgeReader *, const std::string &t) { events.push_back("read " + t); };
        r.SetCrypt(false);
        r.SetCheckCRCTes(false);
        r.SetCOM("COM6");
        EXPECT_THROW(r.SetActive(true), ECommError);
        const uint32_t from = GetTickCount();
        PumpUntil([&] { return GetTickCount() - from > 150; }); // a few ticks without the port
        EXPECT_EQ(events, std::vector<std::string>{"timeout"});
        SimProcess sim("LSR-73", "COM6", {}, map);
        ASSERT_TRUE(PumpUntil([&] { return r.Status() == sdAttivo; }));
        sim.Ok("swipe t2=6066");
        ASSERT_TRUE(PumpUntil([&] { return events.size() >= 3; }));
        EXPECT_EQ(events, (std::vector<std::string>{"timeout", "restore", "read 6066"}));
    }
    ::unlink(map.c_str());
    ::unlink((map + ".lock").c_str());
    ::rmdir(dir);
}

// While the finder yields nothing, nothing is opened and the reader stays in time-out.
TEST(Lsr7xReader, EmptyPortWithoutAdapterKeepsRetrying)
{
    char dir[] = "/tmp/lsr7x-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    const std::string map = std::string(dir) + "/portmap"; // absent: an empty map
    ::setenv("TOLVABADGE_PORTMAP", map.c_str(), 1);
    {
        TCustomBadgeReader r(nullptr, kLsr73Family);
        int timeouts = 0, restores = 0;
        r.OnTimeout = [&](TCustomBadgeReader *) { ++timeouts; };
        r.OnRestore = [&](TCustomBadgeReader *) { ++restores; };
        r.SetCOM("");
        EXPECT_THROW(r.SetActive(true), ECommError);
        const uint32_t ticksFrom = GetTickCount();
        PumpUntil([&] { return GetTickCount() - ticksFrom > 300; }); // several 55 ms ticks
        EXPECT_EQ(timeouts, 1);
        EXPECT_EQ(restores, 0);
        EXPECT_EQ(r.Status(), sdTimeout);
        EXPECT_EQ(r.ProtocolAs<TLsr7xProtocol>()->ComPort(), "");
    }
    ::rmdir(dir);
}

// ---------------------------------------------------------------------------------------------
// Through the exported interface, with the simulator on a pseudo-terminal

class Lsr7xExports : public tbtest::ExportsFixture {
protected:
    // A reader in callback mode, user value 77, its first tick's restore come.
    int32_t StartWith(SimProcess &sim, const char *model) { return Start(sim, model, 77); }
    std::string Swipe(SimProcess &sim, int32_t h, const std::string &command) { return SwipeAndWait(sim, h, command); }
};

TEST_F(Lsr7xExports, CallbackModeDeliversEveryTrackCode)
{
    SimProcess sim("LSR-73", "COM5");
    const int32_t h = StartWith(sim, "LSR-73");
    ASSERT_GT(h, 0);
    EXPECT_EQ(g_notes.front().handle, h);
    EXPECT_EQ(g_notes.front().param, uint32_t(h));
    EXPECT_EQ(g_notes.front().user, 77);
    const std::string expected[] = {
        "", "ALPHA 1", "12345", "678", "ALPHA 1\r12345", "12345\r678", "ALPHA 1\r678", "ALPHA 1\r12345\r678"};
    for (int32_t track = 1; track <= 7; ++track) {
        ASSERT_EQ(tbdll::SetTrack(h, track), 0);
        EXPECT_EQ(tbdll::GetWorkingTrack(h), track);
        EXPECT_EQ(Swipe(sim, h, "swipe \"t1=ALPHA 1\" t2=12345 t3=678"), expected[track]) << track;
    }
    // A reader that marks track 3 with ';' as well, framing with STX ... ETX and sending check
    // characters after each track.
    sim.Ok("set frame stx");
    sim.Ok("set t3 semicolon");
    sim.Ok("set lrc on");
    EXPECT_EQ(Swipe(sim, h, "swipe t1=ZED t2=4444 t3=55"), "ZED\r4444\r55");
    ASSERT_EQ(tbdll::SetTrack(h, 5), 0);
    EXPECT_EQ(Swipe(sim, h, "swipe t2=4444 t3=55"), "4444\r55");
    EXPECT_EQ(Notified(NOTIFY_ERROR), 0);
    EXPECT_EQ(Notified(NOTIFY_RESTORED), 1);
}

TEST_F(Lsr7xExports, WindowModePostsToTheHostWindow)
{
    SimProcess sim("PXD-800", "COM4");
    sim.UseAsPortMap();
    ASSERT_EQ(tbdll::Initialize(), 0);
    tbdll::SetCheckCrc(0);
    tbdll::SetTvCrypt(0);
    Recorder host;
    constexpr UINT kMsg = WM_USER + 99;
    const int32_t h = tbdll::Start("PXD-800", "COM4", host.hwnd, kMsg);
    ASSERT_GT(h, 0);
    ASSERT_TRUE(PumpUntil([&] { return host.Count(kMsg) == 1; }));
    EXPECT_EQ(host.got[0], std::make_tuple(kMsg, WPARAM(NOTIFY_RESTORED), LPARAM(h)));
    sim.Ok("swipe t2=31415");
    ASSERT_TRUE(PumpUntil([&] { return host.Count(kMsg) == 2; }));
    EXPECT_EQ(host.got[1], std::make_tuple(kMsg, WPARAM(NOTIFY_CARD_READ), LPARAM(h)));
    EXPECT_EQ(CardData(h), "31415");
}

// The frame rules on a real line: a frame delivered in pieces, noise and a non-swipe STX frame
// between swipes, an over-long frame.
TEST_F(Lsr7xExports, FramesInPiecesNoiseAndOverlongFramesOnTheLine)
{
    SimProcess sim("LSR-73", "COM5");
    const int32_t h = StartWith(sim, "LSR-73");
    ASSERT_GT(h, 0);
    EXPECT_EQ(Swipe(sim, h, "chunks 4 15 swipe t1=PIECES t2=2222"), "2222");
    sim.Ok("raw \"\\x02x\\x03\" 00ff0d0d");
    EXPECT_EQ(Swipe(sim, h, "swipe t2=3333"), "3333");
    EXPECT_EQ(Swipe(sim, h, "raw \";" + std::string(700, '7') + "?\\r\""), std::string(511, '7'));
    EXPECT_EQ(Swipe(sim, h, "swipe t2=4444"), "4444");
    EXPECT_EQ(Notified(NOTIFY_CARD_READ), 4);
    EXPECT_EQ(Notified(NOTIFY_ERROR), 0);
}

TEST_F(Lsr7xExports, TrackValuesOutsideTheModelAreRefused)
{
    SimProcess sim("LSR-73", "COM5");
    const int32_t h73 = StartWith(sim, "LSR-73");
    ASSERT_GT(h73, 0);
    EXPECT_EQ(tbdll::SetTrack(h73, 8), -1);
    EXPECT_EQ(LastError(h73), "Tack value invalid: use 1 to 7");
    EXPECT_EQ(tbdll::GetWorkingTrack(h73), 2);
    ASSERT_EQ(tbdll::Stop(h73), 0);

    g_notes.clear();
    const int32_t h71 = tbdll::StartCallBack("LSR-71", "COM5", HostCallback, 0);
    ASSERT_GT(h71, 0);
    ASSERT_TRUE(PumpUntil([] { return Notified(NOTIFY_RESTORED) == 1; }));
    EXPECT_EQ(tbdll::IsTrackSupported(h71, 2), -1);
    EXPECT_EQ(tbdll::IsTrackSupported(h71, 3), 0);
    EXPECT_EQ(tbdll::SetTrack(h71, 3), -1);
    EXPECT_EQ(LastError(h71), "Invalid track value: only track 2 is enabled");
    EXPECT_EQ(tbdll::GetWorkingTrack(h71), 2);
    EXPECT_EQ(tbdll::SetTrack(h71, 2), 0);
    EXPECT_EQ(Swipe(sim, h71, "swipe t2=7171"), "7171");
}

// A port that cannot be opened fails the start and leaves nothing running: no context, no
// descriptor, no notification later.
TEST_F(Lsr7xExports, MissingPortFailsTheStartAndLeavesNothing)
{
    SimProcess sim("LSR-73", "COM5");
    sim.UseAsPortMap();
    ASSERT_EQ(tbdll::Initialize(), 0);
    Recorder host;
    PumpFor(std::chrono::milliseconds(10)); // the thread's message queue exists before counting
    const int fds = OpenDescriptors();
    EXPECT_EQ(tbdll::StartCallBack("LSR-73", "COM9", HostCallback, 0), -2);
    EXPECT_EQ(tbdll::Start("LSR-73", "COM9", host.hwnd, WM_USER + 5), -2);
    EXPECT_EQ(tbdll::Start("LSR-73", "", host.hwnd, WM_USER + 5), -2);
    EXPECT_EQ(tbdll::Start("LSR-71", "/dev/null/none", host.hwnd, WM_USER + 5), -2);
    PumpFor(std::chrono::milliseconds(200));
    EXPECT_TRUE(g_notes.empty());
    EXPECT_EQ(host.Count(WM_USER + 5), 0);
    EXPECT_EQ(OpenDescriptors(), fds);
    for (int32_t h = 1; h <= 4; ++h)
        EXPECT_EQ(tbdll::GetWorkingTrack(h), -2);
    // The next start on the right port works.
    const int32_t h = tbdll::StartCallBack("LSR-73", "COM5", HostCallback, 0);
    EXPECT_EQ(h, 5);
    ASSERT_TRUE(PumpUntil([] { return Notified(NOTIFY_RESTORED) == 1; }));
}

// The simulator hangs up: one error report, no crash; the reader stays up and stops cleanly.
TEST_F(Lsr7xExports, HangupIsReportedOnce)
{
    SimProcess sim("LSR-73", "COM5");
    const int32_t h = StartWith(sim, "LSR-73");
    ASSERT_GT(h, 0);
    EXPECT_EQ(Swipe(sim, h, "swipe t2=1111"), "1111");
    sim.Ok("hangup");
    ASSERT_TRUE(PumpUntil([] { return Notified(NOTIFY_ERROR) == 1; }));
    EXPECT_NE(LastError(h).find("Read COM Failed"), std::string::npos) << LastError(h);
    PumpFor(std::chrono::milliseconds(300));
    EXPECT_EQ(Notified(NOTIFY_ERROR), 1);
    EXPECT_EQ(Notified(NOTIFY_TIMEOUT), 0);
    EXPECT_EQ(tbdll::Stop(h), 0);
}

TEST_F(Lsr7xExports, AnAdapterPulledAndPutBackIsTakenAgainAndReads)
{
    SimProcess sim("LSR-73", "COM5");
    const int32_t h = StartWith(sim, "LSR-73");
    ASSERT_GT(h, 0);
    for (int round = 1; round <= 2; ++round) {
        sim.Ok("hangup"); // the adapter is pulled: its line hangs up, its map entry goes
        ASSERT_TRUE(PumpUntil([&] { return Notified(NOTIFY_ERROR) == round; }));
        PumpFor(std::chrono::milliseconds(300)); // gone for a while: no storm of notifications
        EXPECT_EQ(Notified(NOTIFY_ERROR), round);
        sim.Ok("back"); // put back, on a new line under the same name
        ASSERT_TRUE(PumpUntil([&] { return Notified(NOTIFY_RESTORED) == round + 1; }));
        EXPECT_EQ(Swipe(sim, h, "swipe t2=" + std::to_string(round) + "222"), std::to_string(round) + "222");
    }
    EXPECT_EQ(Notified(NOTIFY_TIMEOUT), 0);
}

} // namespace
