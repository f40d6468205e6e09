// PRX-30 proximity reader: the number forms and the frame receiver fed byte streams, the reader
// component and the removal notices of its data module, and cards from the simulator on a
// pseudo-terminal through the exported interface, with the adapter pulled and put back.
#include "drivers/prx30/Prx30Family.h"
#include "framework/CustomBadgeReader.h"
#include "drivers/prx30/Prx30Protocol.h"
#include "interface/ExportOperations.h"
#include "platform/BadgeDefs.h"
#include "platform/Windows.h"
#include "support/DeviceSide.h"
#include "support/ExportsFixture.h"
#include "support/HostNotes.h"
#include "support/OwnerWindow.h"
#include "support/Pump.h"
#include "support/SerialFixtures.h"
#include "support/SimProcess.h"

#include <dirent.h>
#include <functional>
#include <gtest/gtest.h>
#include <malloc.h>
#include <poll.h>
#include <random>
#include <string>
#include <sys/resource.h>
#include <tuple>
#include <vector>

using tbtest::Feed;
using tbtest::PumpFor;
using tbtest::PumpUntil;
using tbtest::SimProcess;

using tbtest::CardData;
using tbtest::g_notes;
using tbtest::HostCallback;
using tbtest::Notified;

namespace {

// ---------------------------------------------------------------------------------------------
// Number forms

struct FormCase {
    const char *id; // payload bytes 2 to 6 in hexadecimal
    const char *hex, *siteNumber, *decimal;
};

// Every field at its edges: the site at 0, 9, 10, 99, 100, 255; the number at 0, 1, 999999999,
// 1000000000, 2^31, 2^32 - 1, each byte of it in its place (byte 3 least significant); the
// decimal value at 0, 1, 2^32 and 2^40 - 1, with its top bit alone; letters in the hexadecimal.
const FormCase kForms[] = {
    {"0000000000", "0000000000", "0000000000000", "0"},
    {"0102030405", "0102030405", "0010084148994", "4328719365"},
    {"FFFFFFFFFF", "FFFFFFFFFF", "2554294967295", "1099511627775"},
    {"09FFC99A3B", "09FFC99A3B", "0090999999999", "42946107963"},
    {"0A00CA9A3B", "0A00CA9A3B", "0101000000000", "42962950715"},
    {"6301000000", "6301000000", "0990000000001", "425218539520"},
    {"6400000080", "6400000080", "1002147483648", "429496729728"},
    {"0001000000", "0001000000", "0000000000001", "16777216"},
    {"0000000001", "0000000001", "0000016777216", "1"},
    {"0000000080", "0000000080", "0002147483648", "128"},
    {"00FFFFFFFF", "00FFFFFFFF", "0004294967295", "4294967295"},
    {"0100000000", "0100000000", "0010000000000", "4294967296"},
    {"8000000000", "8000000000", "1280000000000", "549755813888"},
    {"abcdef1234", "ABCDEF1234", "1710873656269", "737894404660"},
};

std::string Bytes(const std::string &hex)
{
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return out;
}

// What the host should get for a track code, from the three forms.
std::string Expected(const FormCase &c, int32_t track)
{
    const std::string h = c.hex, s = c.siteNumber, d = c.decimal, cr = "\r";
    switch (track) {
    case 1: return h;
    case 2: return s;
    case 3: return d;
    case 4: return h + cr + s;
    case 5: return s + cr + d;
    case 6: return h + cr + d;
    case 7: return h + cr + s + cr + d;
    }
    return "?";
}

TEST(Prx30Forms, EveryFieldBoundaryAndEveryTrackCode)
{
    for (const FormCase &c : kForms) {
        SCOPED_TRACE(c.id);
        const std::string id = Bytes(c.id);
        const TRDX530Forms f = RDX530Forms(reinterpret_cast<const uint8_t *>(id.data()));
        EXPECT_EQ(f.Hex, c.hex);
        EXPECT_EQ(f.SiteNumber, c.siteNumber);
        EXPECT_EQ(f.Decimal, c.decimal);
        for (int32_t track = 1; track <= 7; ++track) {
            std::string out;
            EXPECT_TRUE(SelectRDX530Forms(f, track, out));
            EXPECT_EQ(out, Expected(c, track)) << track;
        }
        for (int32_t track : {0, 8, -1}) {
            std::string out = "kept";
            EXPECT_FALSE(SelectRDX530Forms(f, track, out));
            EXPECT_EQ(out, "kept");
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Frames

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
    // R a read (fID, 2), E a bad frame (54, 24), in the order posted; restores left out.
    std::string Events()
    {
        tbtest::DispatchWaiting();
        std::string s;
        for (const auto &[m, w, l] : got) {
            if (m == WMP_BADGEREAD)
                s += w == 1 && l == BADGEREAD_OK ? "R" : "r?";
            else if (m == WMP_DEVERROR)
                s += w == CMD_READ && l == 24 ? "E" : "e?";
            else if (m != WMP_RESTORE)
                s += "?";
        }
        return s;
    }
    int Count(UINT m)
    {
        tbtest::DispatchWaiting();
        int n = 0;
        for (const auto &g : got)
            n += std::get<0>(g) == m;
        return n;
    }
};

const std::string kSTX(1, '\x02'), kETX(1, '\x03');

// The payload the reader sends for a card (eight bytes).
std::string Payload(const std::string &idHex, int type = 1, bool badCheck = false)
{
    std::string p = std::string(1, '\x08') + static_cast<char>(type) + Bytes(idHex);
    char x = 0;
    for (char c : p)
        x ^= c;
    return p + static_cast<char>(badCheck ? ~x : x);
}

std::string Frame(const std::string &idHex, int type = 1, bool badCheck = false)
{
    return kSTX + Payload(idHex, type, badCheck) + kETX;
}

// The reader's port: every line error reported, a Prolific adapter looked for first.
std::unique_ptr<TSerialPort> MakePort(HWND owner)
{
    return std::make_unique<TSerialPort>(owner, TLineErrorRule::Always, TAdapterSearch::ProlificThenSilab);
}

void Feed(TPrx30Protocol &p, const std::string &chunk)
{
    p.ReceiveBytes(reinterpret_cast<const uint8_t *>(chunk.data()), static_cast<int32_t>(chunk.size()));
}

struct FrameCase {
    const char *name;
    std::vector<std::string> chunks;
    std::string events;  // R read, E bad frame, in order
    std::string tessera; // hexadecimal form after the last chunk (track 1)
};

std::vector<std::string> OneBytePerChunk(const std::string &s)
{
    std::vector<std::string> out;
    for (char c : s)
        out.emplace_back(1, c);
    return out;
}

const FrameCase kFrames[] = {
    {"good frame", {Frame("0102030405")}, "R", "0102030405"},
    {"one byte at a time", OneBytePerChunk(Frame("0102030405")), "R", "0102030405"},
    // 08 01 03 02 03 00 08 with check byte 03: ETX and STX bytes among the first eight.
    {"ETX and STX inside the payload", {Frame("0302030008")}, "R", "0302030008"},
    {"card type 2", {Frame("1122334455", 2)}, "R", "1122334455"},
    {"bytes after the eighth ignored", {kSTX + Payload("1122334455") + "\xab\x02\xcd" + kETX}, "R", "1122334455"},
    {"wrong check byte", {Frame("0102030405", 1, true)}, "E", ""},
    {"card type 3 with a right check byte", {Frame("0102030405", 3)}, "E", ""},
    {"card type 0", {Frame("0102030405", 0)}, "E", ""},
    {"wrong check byte, then a good frame", {Frame("0102030405", 1, true), Frame("1122334455")}, "ER", "1122334455"},
    {"noise before a frame", {std::string("\xff\x00\x03\x03zz", 6) + Frame("1122334455")}, "R", "1122334455"},
    {"noise with an STX before a frame", {"\x02\x55\x66" + Frame("1122334455")}, "ER", "1122334455"},
    {"a byte too many inside, then a good frame",
     {kSTX + Payload("0102030405").insert(4, "\x77") + kETX + Frame("1122334455")},
     "ER",
     "1122334455"},
    {"a byte missing inside, then a good frame",
     {kSTX + Payload("0102030405").erase(4, 1) + kETX + Frame("1122334455")},
     "ER",
     "1122334455"},
    {"cut off after five bytes, then a good frame",
     {kSTX + Payload("0102030405").substr(0, 5) + Frame("1122334455")},
     "ER",
     "1122334455"},
    {"cut off, the good frame in the next chunk",
     {kSTX + Payload("0102030405").substr(0, 5), Frame("1122334455")},
     "ER",
     "1122334455"},
    {"cut off with its ETX, then a good frame",
     {kSTX + Payload("0102030405").substr(0, 3) + kETX + Frame("1122334455")},
     "ER",
     "1122334455"},
    {"cut off, then a frame with an early ETX", {"\x02\x08\x01\xaa" + Frame("0302030008")}, "ER", "0302030008"},
    // 08 01 31 02 08 01 11 has the XOR 22: the broken frame and the first bytes of the next one
    // pass the checks together; the next frame is still the one read.
    {"cut off so that the two pass the checks together",
     {"\x02\x08\x01\x31" + Frame("1122334455")},
     "ER",
     "1122334455"},
    {"cut off twice, then a good frame",
     {"\x02\x08" + std::string("\x02\x08\x01", 3) + Frame("1122334455")},
     "ER",
     "1122334455"},
    {"bad frame full of STX bytes, then a good frame",
     {Frame("0202020202", 1, true), Frame("1122334455")},
     "ER",
     "1122334455"},
    {"two bad frames, each reported", {Frame("0202020202", 1, true) + Frame("0102030405", 1, true)}, "EE", ""},
    {"two frames at once", {Frame("0102030405") + Frame("1122334455")}, "RR", "1122334455"},
    // A type-2 card of ten payload bytes whose bytes after its type byte (an STX) pass the checks
    // too: read from its own STX, once.
    {"a type-2 frame that holds a frame after its type byte",
     {std::string("\x02\x01\x02\xb1\x01\xb2\x03\x03\x01\x02\x01\x03", 12)},
     "R",
     "B101B20303"},
    {"frame over 512 bytes dropped silently, then a good frame",
     {kSTX + std::string(600, 'A') + Frame("1122334455")},
     "R",
     "1122334455"},
    {"a frame beginning at the end of an over-long one",
     {kSTX + std::string(505, 'A') + Frame("1122334455")},
     "R",
     "1122334455"},
    {"only a cut-off frame", {kSTX + Payload("0102030405").substr(0, 5)}, "", ""},
};

void PrintTo(const FrameCase &c, std::ostream *os) { *os << c.name; }

class FrameExamples : public ::testing::TestWithParam<FrameCase> {};

TEST_P(FrameExamples, GiveTheCardAndMessages)
{
    const FrameCase &c = GetParam();
    Recorder rec;
    TPrx30Protocol p(1, rec.hwnd, MakePort(rec.hwnd));
    p.SetTrack(1);
    for (const auto &chunk : c.chunks)
        Feed(p, chunk);
    EXPECT_EQ(rec.Events(), c.events);
    EXPECT_EQ(p.LastTessera(), c.tessera);
    EXPECT_EQ(rec.Count(WMP_RESTORE), c.events.empty() ? 0 : 1);
    EXPECT_EQ(p.StatoLettore(), c.events.empty() ? sdStart : sdAttivo);
}

INSTANTIATE_TEST_SUITE_P(Prx30, FrameExamples, ::testing::ValuesIn(kFrames), [](const auto &info) {
    std::string n;
    for (const char *s = info.param.name; *s; ++s)
        n += std::isalnum(static_cast<unsigned char>(*s)) ? *s : '_';
    return n;
});

TEST(Prx30Frames, TrackCodeOutsideOneToSevenKeepsThePreviousCard)
{
    Recorder rec;
    TPrx30Protocol p(1, rec.hwnd, MakePort(rec.hwnd));
    EXPECT_EQ(p.Track(), 3);
    Feed(p, Frame("0102030405"));
    EXPECT_EQ(p.LastTessera(), "4328719365");
    p.SetTrack(4);
    Feed(p, Frame("0102030405"));
    EXPECT_EQ(p.LastTessera(), "0102030405\r0010084148994");
    for (int32_t track : {0, 8}) {
        p.SetTrack(track);
        Feed(p, Frame("FFFFFFFFFF"));
        EXPECT_EQ(p.LastTessera(), "0102030405\r0010084148994");
    }
    EXPECT_EQ(rec.Events(), "RRRR");
}

// Frames arriving together each reach the reader with their own card.
TEST(Prx30Frames, EachReadTakesItsOwnCard)
{
    Recorder rec;
    TPrx30Protocol p(1, rec.hwnd, MakePort(rec.hwnd));
    p.SetTrack(1);
    Feed(p, Frame("0000000001") + Frame("0000000002") + Frame("0102030405", 1, true) + Frame("0000000003"));
    EXPECT_EQ(rec.Events(), "RRER");
    EXPECT_EQ(rec.cards, (std::vector<std::string>{"0000000001", "0000000002", "0000000003"}));
    EXPECT_EQ(p.LastTessera(), "0000000003");
}

// Random byte streams, rich in STX and ETX, then a good frame: nothing is read outside a buffer
// (checked by the sanitizer builds) and the frame is read exactly once.
TEST(Prx30Frames, AnyByteStreamThenAGoodFrameReadsOnce)
{
    Recorder rec;
    TPrx30Protocol p(1, rec.hwnd, MakePort(rec.hwnd));
    p.SetTrack(1);
    std::mt19937 rng(20261216);
    for (int round = 0; round < 400; ++round) {
        const int chunks = 1 + static_cast<int>(rng() % 5);
        for (int c = 0; c < chunks; ++c) {
            std::string chunk(rng() % 900, '\0');
            for (char &b : chunk)
                b = rng() % 3 ? "\x02\x03\x08\x01"[rng() % 4] : static_cast<char>(rng());
            Feed(p, chunk);
        }
        tbtest::DispatchWaiting();
        rec.got.clear();
        // A card whose frame holds no STX or ETX but its own.
        std::string id;
        std::string frame;
        do {
            char hex[11];
            std::snprintf(hex, sizeof hex, "%010llX", static_cast<unsigned long long>(rng()) * 257 % 0xFFFFFFFFFFull);
            id = hex;
            frame = Frame(id);
        } while (frame.substr(1, 8).find_first_of(std::string("\x02\x03", 2)) != std::string::npos);
        Feed(p, frame);
        const std::string events = rec.Events();
        ASSERT_EQ(events.substr(events.size() - 1), "R") << "round " << round;
        ASSERT_EQ(std::count(events.begin(), events.end(), 'R'), 1) << "round " << round;
        ASSERT_EQ(p.LastTessera(), id) << "round " << round;
        ASSERT_EQ(rec.cards.back(), id) << "round " << round;
        rec.got.clear();
        rec.cards.clear();
    }
}

// ---------------------------------------------------------------------------------------------
// Reader component and its data module

// A bad frame reaches the bad-data event; a line error the error event (the defaults and class
// answers are in test_families).
TEST(Prx30Reader, DeviceErrorsBecomeTheirEvents)
{
    TCustomBadgeReader r(nullptr, kPrx30Family);
    std::vector<std::string> events;
    r.OnBadCRCData = [&](TCustomBadgeReader *) { events.push_back("badcrc"); };
    r.OnError = [&](TCustomBadgeReader *, uint8_t cmd, uint8_t code, const std::string &m) {
        events.push_back("error " + std::to_string(cmd) + " " + std::to_string(code) + " " + m);
    };
    PostMessageW(r.Handle(), WMP_DEVERROR, 54, 24);
    PostMessageW(r.Handle(), WMP_DEVERROR, 48, 0);
    tbtest::DispatchWaiting();
    EXPECT_EQ(events, (std::vector<std::string>{"badcrc", "error 48 0 Communication error"}));
}

struct ReaderEvents {
    std::vector<std::string> list;
    void Attach(TCustomBadgeReader &r)
    {
        r.OnTimeout = [this](TCustomBadgeReader *) { list.push_back("timeout"); };
        r.OnRestore = [this](TCustomBadgeReader *) { list.push_back("restore"); };
        r.OnReadedBadge = [this](TCustomBadgeReader *, const std::string &t) { list.push_back("read " + t); };
        r.OnError = [this](TCustomBadgeReader *, uint8_t, uint8_t, const std::string &m) {
            list.push_back("error " + m);
        };
    }
};

// Removals from the system: only the protocol's own port counts (here its entry leaving the port
// map); then the timer searches and takes the adapter of the port map again.
TEST(Prx30Reader, RemovalOfTheOpenPortOnly)
{
    tbtest::PtyPair pty, other;
    const std::string own = "\\Device\\Silabser0 COM5 " + pty.SlavePath() + "\n";
    tbtest::PortMapFile map(own + "\\Device\\Serial5 COM6 " + other.SlavePath() +
                            "\n\\Device\\Serial6 COM55 /dev/null\n");
    const auto rewriteMap = [&](const std::string &text) {
        std::ofstream(map.Path(), std::ios::binary | std::ios::trunc) << text;
    };
    TCustomBadgeReader r(nullptr, kPrx30Family);
    ReaderEvents ev;
    ev.Attach(r);
    r.SetCOM("COM5");
    r.SetTrack(1);
    r.SetActive(true);
    ASSERT_TRUE(PumpUntil([&] { return ev.list.size() == 1; }));

    rewriteMap(own); // other ports leave
    PumpFor(std::chrono::milliseconds(300));
    EXPECT_EQ(ev.list, std::vector<std::string>{"restore"});
    EXPECT_TRUE(r.ProtocolAs<TPrx30Protocol>()->Port().Open());

    rewriteMap("");
    ASSERT_TRUE(PumpUntil([&] { return ev.list.size() == 2; }));
    EXPECT_EQ(ev.list.back(), "timeout");
    rewriteMap(own);
    ASSERT_TRUE(PumpUntil([&] { return ev.list.size() == 3; }));
    EXPECT_EQ(ev.list, (std::vector<std::string>{"restore", "timeout", "restore"}));
    EXPECT_EQ(r.ProtocolAs<TPrx30Protocol>()->ComPort(), "COM5"); // found again through the port map
    pty.WriteAll(Frame("0102030405"));
    ASSERT_TRUE(PumpUntil([&] { return ev.list.size() == 4; }));
    EXPECT_EQ(ev.list.back(), "read 0102030405");

    // Not enabled: nothing to remove.
    r.SetActive(false);
    TPrx30Protocol idle(1, r.Handle(), MakePort(r.Handle()));
    idle.SetComPort("COM5");
    rewriteMap("");
    PumpFor(std::chrono::milliseconds(300));
    EXPECT_EQ(idle.ComPort(), "COM5");
    EXPECT_EQ(ev.list.size(), 4u);
}

// The adapter pulled out: its line hangs up, but its map entry stays behind for a moment, so the
// search takes the port again and fails to open it; the entry then goes. One time-out.
TEST(Prx30Reader, OnePullOneTimeoutWhenTheMapEntryLingers)
{
    auto pty = std::make_unique<tbtest::PtyPair>();
    tbtest::PortMapFile map("\\Device\\Silabser0 COM5 " + pty->SlavePath() + "\n");
    TCustomBadgeReader r(nullptr, kPrx30Family);
    ReaderEvents ev;
    ev.Attach(r);
    r.SetCOM("COM5");
    r.SetActive(true);
    ASSERT_TRUE(PumpUntil([&] { return ev.list.size() == 1; }));

    pty.reset(); // the line hangs up
    ASSERT_TRUE(PumpUntil([&] { return ev.list.size() == 2; }));
    EXPECT_EQ(ev.list.back(), "timeout");
    ASSERT_TRUE(PumpUntil([&] { return r.ProtocolAs<TPrx30Protocol>()->ComPort() == "COM5"; })); // the entry left behind
    std::ofstream(map.Path(), std::ios::binary | std::ios::trunc) << "";
    PumpFor(std::chrono::milliseconds(500));
    EXPECT_EQ(ev.list, (std::vector<std::string>{"restore", "timeout"}));
}

// A line error of the port is a device error of the initialise command.
TEST(Prx30Reader, LineErrorIsReported)
{
    Recorder rec;
    TPrx30Protocol p(1, rec.hwnd, MakePort(rec.hwnd));
    p.Port().TriggerLineError(CE_FRAME, 0); // whatever the device state
    EXPECT_EQ(rec.Count(WMP_DEVERROR), 1);
    EXPECT_EQ(rec.got.back(), std::make_tuple(WMP_DEVERROR, WPARAM(48), LPARAM(0)));
}

// Has the simulator send a burst larger than the line holds: the reader must take it in while the
// simulator is still sending, so the reply is read once done() holds.
void Flood(SimProcess &sim, const std::string &command, const std::function<bool()> &done)
{
    sim.Write(command + "\n");
    EXPECT_TRUE(PumpUntil(done)) << command;
    EXPECT_EQ(sim.ReadReply(10000).rfind("ok flood", 0), 0u) << command;
}

// Cards sent in one burst each reach the reader event with their own number.
TEST(Prx30Reader, AFloodOfCardsReadsEachCardInOrder)
{
    SimProcess sim("PRX-30", "COM5");
    sim.UseAsPortMap();
    TCustomBadgeReader r(nullptr, kPrx30Family);
    ReaderEvents ev;
    ev.Attach(r);
    r.SetCOM("COM5");
    r.SetTrack(1);
    r.SetActive(true);
    ASSERT_TRUE(PumpUntil([&] { return ev.list.size() == 1; }));
    Flood(sim, "flood 300 00000000FE", [&] { return ev.list.size() == 301; });
    for (int i = 0; i < 300; ++i) {
        char hex[16];
        std::snprintf(hex, sizeof hex, "%010X", 0xFE + i);
        ASSERT_EQ(ev.list[1 + i], std::string("read ") + hex) << i;
    }
    PumpFor(std::chrono::milliseconds(100));
    EXPECT_EQ(ev.list.size(), 301u);
}

// ---------------------------------------------------------------------------------------------
// Through the exported interface, with the simulator on a pseudo-terminal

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

double CpuSeconds()
{
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

size_t HeapInUse()
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    return 0; // the sanitizers keep their own heap; they check leaks themselves
#else
    return mallinfo2().uordblks;
#endif
}

// What the host's thread does while nothing happens for a while: the messages it dispatches,
// waking only when there is one.
struct Quiet {
    int messages = 0;
    double cpu = 0;
    int fdsBefore = 0, fdsAfter = 0;
    size_t heapBefore = 0, heapAfter = 0;
};

Quiet PumpQuietly(std::chrono::milliseconds span)
{
    Quiet q;
    q.fdsBefore = OpenDescriptors();
    q.heapBefore = HeapInUse();
    const double cpu0 = CpuSeconds();
    const auto deadline = std::chrono::steady_clock::now() + span;
    for (;;) {
        MSG msg;
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
            ++q.messages;
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0)
            break;
        pollfd p{MsgQueueFd(), POLLIN, 0};
        ::poll(&p, 1, static_cast<int>(left));
    }
    q.cpu = CpuSeconds() - cpu0;
    q.fdsAfter = OpenDescriptors();
    q.heapAfter = HeapInUse();
    return q;
}

class Prx30Exports : public tbtest::ExportsFixture {
protected:
    // A reader in callback mode on track 1, its first tick's restore come.
    int32_t StartWith(SimProcess &sim)
    {
        const int32_t h = Start(sim, "PRX-30");
        EXPECT_EQ(tbdll::SetTrack(h, 1), 0);
        return h;
    }
    std::string Present(SimProcess &sim, int32_t h, const std::string &command)
    {
        return SwipeAndWait(sim, h, command);
    }
};

TEST_F(Prx30Exports, EveryTrackCodeGivesItsText)
{
    SimProcess sim("PRX-30", "COM5");
    const int32_t h = StartWith(sim);
    ASSERT_GT(h, 0);
    EXPECT_EQ(tbdll::IsWriter(h), 0);
    for (int32_t track = 1; track <= 7; ++track) {
        ASSERT_EQ(tbdll::SetTrack(h, track), 0);
        for (const FormCase &c : kForms)
            EXPECT_EQ(Present(sim, h, std::string("present ") + c.id), Expected(c, track)) << track << " " << c.id;
    }
    EXPECT_EQ(tbdll::SetTrack(h, 8), -1);
    EXPECT_EQ(tbdll::GetWorkingTrack(h), 7);
    EXPECT_EQ(Notified(NOTIFY_CARD_READ), 7 * static_cast<int>(std::size(kForms)));
    EXPECT_EQ(Notified(NOTIFY_ERROR) + Notified(NOTIFY_BAD_CRC) + Notified(NOTIFY_TIMEOUT), 0);
    EXPECT_EQ(tbdll::WriteCard(h, "123"), -1);
}

// Each bad frame is one bad-data notification; the good frame after it is read exactly once.
TEST_F(Prx30Exports, BadFramesAreDroppedAndTheNextGoodOneArrivesOnce)
{
    SimProcess sim("PRX-30", "COM5");
    const int32_t h = StartWith(sim);
    ASSERT_GT(h, 0);
    const std::string before[] = {
        "badcheck 0102030405",
        "present 0102030405 type=3",
        "truncated 0102030405 5",
        "truncated 0102030405 2",
        "raw 02 08 01 31",                   // broken off so that it passes the checks with the next frame
        "raw 02 08 01 AABBCCDD 77 EE 4A 03", // a byte too many
        "raw ff 00 03 03 41 02 55",          // noise, with an STX in it
    };
    int bad = 0;
    for (const std::string &command : before) {
        sim.Ok(command);
        EXPECT_EQ(Present(sim, h, "present 1122334455"), "1122334455") << command;
        EXPECT_EQ(Notified(NOTIFY_BAD_CRC), ++bad) << command;
    }
    sim.Ok("raw ff 00 03 41"); // noise without an STX is no frame
    EXPECT_EQ(Present(sim, h, "present 0302030008"), "0302030008");
    PumpFor(std::chrono::milliseconds(100));
    EXPECT_EQ(Notified(NOTIFY_CARD_READ), static_cast<int>(std::size(before)) + 1);
    EXPECT_EQ(Notified(NOTIFY_BAD_CRC), bad);
    EXPECT_EQ(Notified(NOTIFY_ERROR), 0);
}

// A burst of cards is a notification for each; a card held in the field repeats.
TEST_F(Prx30Exports, AFloodIsOneNotificationPerFrame)
{
    SimProcess sim("PRX-30", "COM5");
    const int32_t h = StartWith(sim);
    ASSERT_GT(h, 0);
    Flood(sim, "flood 2000 random", [] { return Notified(NOTIFY_CARD_READ) == 2000; });
    Flood(sim, "flood 3 0102030405 same", [] { return Notified(NOTIFY_CARD_READ) == 2003; });
    EXPECT_EQ(CardData(h), "0102030405");
    Flood(sim, "flood 500 0000000001", [] { return Notified(NOTIFY_CARD_READ) == 2503; });
    EXPECT_EQ(CardData(h), "00000001F4");
    PumpFor(std::chrono::milliseconds(100));
    EXPECT_EQ(Notified(NOTIFY_CARD_READ), 2503);
    EXPECT_EQ(Notified(NOTIFY_BAD_CRC) + Notified(NOTIFY_ERROR), 0);
}

// The adapter pulled out (its line hangs up, its map entry goes) and put back under the same
// name: one time-out, nothing while it is away, one restore, and cards read again.
TEST_F(Prx30Exports, AnAdapterPulledAndPutBackReadsAgain)
{
    SimProcess sim("PRX-30", "COM5");
    const int32_t h = StartWith(sim);
    ASSERT_GT(h, 0);
    EXPECT_EQ(Present(sim, h, "present 0102030405"), "0102030405");
    for (int round = 1; round <= 2; ++round) {
        SCOPED_TRACE(round);
        sim.Ok("hangup");
        ASSERT_TRUE(PumpUntil([&] { return Notified(NOTIFY_TIMEOUT) == round; }));
        // Away for a second: the timer searches on its ticks, and nothing else runs.
        const Quiet q = PumpQuietly(std::chrono::milliseconds(1000));
        EXPECT_LT(q.messages, 100) << "about 18 timer ticks expected";
        EXPECT_LT(q.cpu, 0.5);
        EXPECT_LE(q.fdsAfter, q.fdsBefore);
        EXPECT_LT(q.heapAfter, q.heapBefore + 64 * 1024);
        EXPECT_EQ(Notified(NOTIFY_TIMEOUT), round);
        EXPECT_EQ(Notified(NOTIFY_RESTORED), round);
        sim.Ok("back");
        ASSERT_TRUE(PumpUntil([&] { return Notified(NOTIFY_RESTORED) == round + 1; }));
        EXPECT_EQ(Present(sim, h, "present 000000000" + std::to_string(round)), "000000000" + std::to_string(round));
    }
    PumpFor(std::chrono::milliseconds(200));
    EXPECT_EQ(Notified(NOTIFY_TIMEOUT), 2);
    EXPECT_EQ(Notified(NOTIFY_RESTORED), 3);
    EXPECT_EQ(Notified(NOTIFY_ERROR), 0);
}

// The map entry alone leaving (the line stays up) is a removal too; it coming back an arrival.
TEST_F(Prx30Exports, TheMapEntryTakenAwayAndPutBack)
{
    SimProcess sim("PRX-30", "COM5");
    const int32_t h = StartWith(sim);
    ASSERT_GT(h, 0);
    sim.Ok("unmap");
    ASSERT_TRUE(PumpUntil([] { return Notified(NOTIFY_TIMEOUT) == 1; }));
    PumpFor(std::chrono::milliseconds(200));
    EXPECT_EQ(Notified(NOTIFY_TIMEOUT), 1);
    EXPECT_EQ(Notified(NOTIFY_RESTORED), 1);
    sim.Ok("map");
    ASSERT_TRUE(PumpUntil([] { return Notified(NOTIFY_RESTORED) == 2; }));
    EXPECT_EQ(Present(sim, h, "present 1122334455"), "1122334455");
    EXPECT_EQ(Notified(NOTIFY_TIMEOUT), 1);
    EXPECT_EQ(Notified(NOTIFY_ERROR), 0);
}

// Another port leaving the map, or hanging up, changes nothing for this reader.
TEST_F(Prx30Exports, AnotherPortsRemovalChangesNothing)
{
    SimProcess sim("PRX-30", "COM5");
    SimProcess other("PRX-30", "COM7", {"--device-name", "\\Device\\VCP0"}, sim.MapFile());
    const int32_t h = StartWith(sim);
    ASSERT_GT(h, 0);
    other.Ok("unmap");
    other.Ok("map");
    other.Ok("hangup");
    other.Ok("back");
    PumpFor(std::chrono::milliseconds(300));
    EXPECT_EQ(Present(sim, h, "present 0102030405"), "0102030405");
    EXPECT_EQ(Notified(NOTIFY_TIMEOUT) + Notified(NOTIFY_ERROR), 0);
    EXPECT_EQ(Notified(NOTIFY_RESTORED), 1);
}

} // namespace
