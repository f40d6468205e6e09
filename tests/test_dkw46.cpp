// The DKW-46 encoder: the wire format and the reply assembly as tables (the clock passed in); the
// protocol's exchanges on a real pseudo-terminal with the test playing the device and setting the
// clock; the reader component's own rules; and whole exchanges through the library's interface
// against tolvasim.
#include "drivers/dkw46/Dkw46Family.h"
#include "framework/CustomBadgeReader.h"
#include "drivers/dkw46/KW406Codec.h"
#include "drivers/dkw46/KW406ReplyReader.h"
#include "drivers/dkw46/Dkw46Protocol.h"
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

#include <functional>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

// How a reply shows in a failed expectation.
void PrintTo(const TKW406Reply &r, std::ostream *os)
{
    *os << "{kind " << r.kind << ", " << r.bytes.size() << " bytes}";
}

using namespace std::chrono_literals;
using tbtest::Hex;
using tbtest::OwnerWindow;
using tbtest::Posted;
using tbtest::PumpUntil;
using tbtest::SimProcess;

using tbtest::CardData;
using tbtest::g_notes;
using tbtest::HostCallback;
using tbtest::LastError;
using tbtest::Note;
using tbtest::Notified;
using tbtest::NotifiedTo;

namespace {

const std::string kEsc(1, '\x1b'), kFs(1, '\x1c');

// A track field of a write block or a card-data reply: ESC, the track number byte, the text.
std::string F(int track, const std::string &text) { return kEsc + static_cast<char>(track) + text; }

// A card-data reply as the device sends it: ESC "s", a field per track (the track as read, with
// its sentinels), "?", FS, ESC and the status.
std::string CardReply(const std::string &t1, const std::string &t2, const std::string &t3, char status = '0')
{
    return kEsc + "s" + F(1, t1) + F(2, t2) + F(3, t3) + "?" + kFs + kEsc + status;
}

// ---------------------------------------------------------------------------------------------
// The wire format

TEST(Dkw46Codec, WriteCommandForEachTrackCode)
{
    struct Case {
        std::string data;
        int32_t track;
        std::string fields;
    };
    const Case cases[] = {
        {"ABC", 1, F(1, "ABC")},
        {"1234", 2, F(2, "1234")},
        {"567", 3, F(3, "567")},
        {"AB\r12", 4, F(1, "AB") + F(2, "12")},
        {"12\r34", 5, F(2, "12") + F(3, "34")},
        {"AB\r34", 6, F(1, "AB") + F(3, "34")},
        {"AB\r12\r34", 7, F(1, "AB") + F(2, "12") + F(3, "34")},
        {"\r", 4, F(1, "") + F(2, "")},   // two empty parts
        {"A\r", 5, F(2, "A") + F(3, "")}, // the text after the last separator counts
        {"", 2, F(2, "")},                // a single track may be empty
    };
    for (const Case &c : cases)
        EXPECT_EQ(Hex(KW406WriteCommand(c.data, c.track)), Hex("w" + kEsc + "s" + c.fields + "?" + kFs))
            << c.track << " " << c.data;
}

TEST(Dkw46Codec, WriteCommandRefusals)
{
    const std::pair<std::string, int32_t> wrongCount[] = {
        {"", 4}, {"AB", 4}, {"A\rB\rC", 4}, {"12", 5}, {"AB\r12", 7}, {"", 7}, {"A\rB\rC\rD", 7}, {"AB", 6},
    };
    for (const auto &[data, track] : wrongCount) {
        try {
            KW406WriteCommand(data, track);
            ADD_FAILURE() << data << " on " << track << " accepted";
        } catch (const tb::Exception &e) {
            EXPECT_STREQ(e.what(), "Invalid tracks count");
        }
    }
    for (int32_t track : {0, 8, -1})
        EXPECT_THROW(KW406WriteCommand("1", track), tb::Exception);
    for (const std::string &data : {"12" + F(3, "4"), "12" + kFs}) {
        try {
            KW406WriteCommand(data, 2);
            ADD_FAILURE() << Hex(data) << " accepted";
        } catch (const tb::Exception &e) {
            EXPECT_STREQ(e.what(), "Invalid card data: ESC or FS in the data");
        }
    }
    // What no track holds: control characters (an STX would open a command on the line, a CR on
    // one track is no separator), DEL, bytes above 127; and more than any card's track holds.
    const std::string unwritable = "Invalid card data: a control character, DEL or a byte above 127";
    const struct {
        std::string data;
        int32_t track;
        std::string error; // empty: accepted
    } cases[] = {
        {"1\x02"
         "2",
         2, unwritable},
        {"12\r34", 2, unwritable},
        {"AB\x7f", 1, unwritable},
        {"1\x80", 3, unwritable},
        {"\xff", 2, unwritable},
        {"AB\r1\x02", 4, unwritable},
        {"AB\r12 ~", 4, ""},
        {std::string(79, 'A'), 1, ""},
        {std::string(80, 'A'), 1, "Card data too long: track 1 holds at most 79 characters"},
        {std::string(107, '1'), 2, ""},
        {std::string(108, '1'), 3, "Card data too long: track 3 holds at most 107 characters"},
        {"AB\r" + std::string(108, '1'), 4, "Card data too long: track 2 holds at most 107 characters"},
        {std::string(4 << 20, '1'), 2, "Card data too long: track 2 holds at most 107 characters"},
    };
    for (const auto &c : cases) {
        std::string error;
        try {
            KW406WriteCommand(c.data, c.track);
        } catch (const tb::Exception &e) {
            error = e.what();
        }
        EXPECT_EQ(error, c.error) << Hex(c.data.substr(0, 20)) << " (" << c.data.size() << " bytes) on " << c.track;
    }
}

TEST(Dkw46Codec, CardDataForEachTrackCodeAndStatus)
{
    const std::string full = CardReply("%B12^X?", ";3456?", "+78?").substr(1); // from its "s"
    const std::string only2 = CardReply("", ";1234?", "").substr(1);
    struct Case {
        std::string reply;
        int32_t track;
        std::string tessera;
        bool good;
    };
    const Case cases[] = {
        {full, 1, "B12^X", true},
        {full, 2, "3456", true},
        {full, 3, "78", true},
        {full, 4, "B12^X\r3456", true},
        {full, 5, "3456\r78", true},
        {full, 6, "B12^X\r78", true},
        {full, 7, "B12^X\r3456\r78", true},
        {full, 8, "", true},
        {full, 0, "", true},
        {only2, 2, "1234", true},
        {only2, 7, "\r1234\r", true}, // empty tracks keep their separators
        {only2, 3, "", true},
        {CardReply("", ";1234?", "", '1').substr(1), 2, "1234", false}, // what was read, bad status
        {CardReply("", ";1234?", "", 'E').substr(1), 2, "1234", false},
        {"s" + F(2, ";1234??") + kFs + "X", 2, "", false}, // no FS ESC pair
        {"R1234567", 2, "", false},
        // Track 3 marked with ";" by the reader; a track field running to the end of the block.
        {CardReply("", "", ";9?").substr(1), 3, "9", true},
        {"s" + F(2, ";55??") + kFs + kEsc + "0", 2, "55", true},
        {"s" + F(1, "%AB??") + kFs + kEsc + "0", 4, "AB\r", true},
    };
    for (const Case &c : cases) {
        std::string tessera = "old";
        EXPECT_EQ(ParseKW406CardData(c.reply, c.track, tessera), c.good) << Hex(c.reply) << " track " << c.track;
        EXPECT_EQ(tessera, c.tessera) << Hex(c.reply) << " track " << c.track;
    }
}

TEST(Dkw46Codec, ReplyLimitsAndCommandCodes)
{
    EXPECT_EQ(KW406ReplyLimitMs('0', 5), 800u);
    EXPECT_EQ(KW406ReplyLimitMs(0, 5), 800u);
    EXPECT_EQ(KW406ReplyLimitMs('6', 5), 2000000u);
    EXPECT_EQ(KW406ReplyLimitMs('7', 0), 2000000u);
    EXPECT_EQ(KW406ReplyLimitMs('7', -3), 2000000u);
    EXPECT_EQ(KW406ReplyLimitMs('7', 5), 5000u);
    EXPECT_EQ(KW406ReplyLimitMs('7', 0x7FFFFFFF), 0xFFFFFFFFu); // no overflow
    EXPECT_EQ(KW406CommandCode('r'), '6');
    EXPECT_EQ(KW406CommandCode('w'), '7');
    for (char c : {'a', 'e', 'y', 'x'})
        EXPECT_EQ(KW406CommandCode(c), '0');
    EXPECT_EQ(ElapsedMs(5, 0xFFFFFFFBu), 10u);
}

// ---------------------------------------------------------------------------------------------
// Reply assembly

struct Chunk {
    uint32_t at; // ms
    std::string bytes;
};

using R = TKW406Reply;

std::vector<R> FeedAll(TKW406ReplyReader &rx, const std::vector<Chunk> &chunks)
{
    std::vector<R> out;
    for (const Chunk &c : chunks) {
        auto got = rx.Feed(reinterpret_cast<const uint8_t *>(c.bytes.data()), c.bytes.size(), c.at);
        out.insert(out.end(), got.begin(), got.end());
    }
    return out;
}

TEST(Dkw46Replies, RepliesFromChunksAndQuietGaps)
{
    const std::string card = CardReply("", ";12?", "");
    const std::string cardBody = card.substr(1);
    const uint32_t gap = TKW406ReplyReader::kQuietGapMs;
    const uint32_t nearWrap = 0xFFFFFF00u;
    struct Case {
        const char *name;
        std::vector<Chunk> chunks;
        std::vector<R> replies;
        bool receiving; // a reply left open at the end
    };
    const Case cases[] = {
        {"status replies",
         {{0, kEsc + "0" + kEsc + "9" + kEsc + "y"}},
         {{R::StatusOk, "0"}, {R::StatusError, "9"}, {R::AnswerE, "y"}},
         false},
        {"bytes before the ESC are ignored",
         {{0, std::string("zz\x00\xff\x30y", 6) + kEsc + "0"}},
         {{R::StatusOk, "0"}},
         false},
        {"unexpected second byte",
         {{0, kEsc + "Q" + kEsc + "\x02"}},
         {{R::Unexpected, "Q"}, {R::Unexpected, "\x02"}},
         false},
        {"revision report",
         {{0, kEsc + "RV2.3.4A" + kEsc + "0"}},
         {{R::Revision, "RV2.3.4A"}, {R::StatusOk, "0"}},
         false},
        {"card data", {{0, card}}, {{R::CardData, cardBody}}, false},
        {"card data ESC after FS is kept",
         {{0, kEsc + "s" + kFs + kEsc + kEsc + "1"}},
         {{R::CardData, "s" + kFs + kEsc + kEsc + "1"}},
         false},
        {"card data in pieces within the gap",
         {{0, card.substr(0, 4)}, {gap - 1, card.substr(4, 3)}, {2 * gap - 2, card.substr(7)}},
         {{R::CardData, cardBody}},
         false},
        {"a fragment is not glued to the reply after a gap",
         {{0, card.substr(0, 6)}, {gap, card}},
         {{R::Broken, card.substr(0, 6)}, {R::CardData, cardBody}},
         false},
        {"the rest of a reply after a gap starts afresh",
         {{0, kEsc}, {gap, "0" + kEsc + "y"}},
         {{R::Broken, kEsc}, {R::AnswerE, "y"}},
         false},
        {"pieces across the clock's wrap",
         {{nearWrap, card.substr(0, 5)}, {nearWrap + gap - 1, card.substr(5)}},
         {{R::CardData, cardBody}},
         false},
        {"gap across the clock's wrap",
         {{nearWrap, card.substr(0, 5)}, {nearWrap + gap, card}},
         {{R::Broken, card.substr(0, 5)}, {R::CardData, cardBody}},
         false},
        {"fragment left open", {{0, card.substr(0, 9)}}, {}, true},
        {"empty chunk changes nothing", {{0, kEsc}, {gap * 3, ""}, {gap * 3, "0"}}, {{R::Broken, kEsc}}, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TKW406ReplyReader rx;
        EXPECT_EQ(FeedAll(rx, c.chunks), c.replies);
        EXPECT_EQ(rx.Receiving(), c.receiving);
    }
}

TEST(Dkw46Replies, AFragmentExpiresOnTheTimerAfterTheQuietGap)
{
    TKW406ReplyReader rx;
    const std::string fragment = kEsc + "s" + F(2, ";1");
    const uint32_t t0 = 0xFFFFFE00u; // the gap runs across the wrap
    FeedAll(rx, {{t0, fragment}});
    EXPECT_FALSE(rx.Expire(t0 + TKW406ReplyReader::kQuietGapMs - 1));
    const auto dropped = rx.Expire(t0 + TKW406ReplyReader::kQuietGapMs);
    ASSERT_TRUE(dropped);
    EXPECT_EQ(*dropped, (R{R::Broken, fragment}));
    EXPECT_TRUE(dropped->IsCardData());
    EXPECT_FALSE(rx.Receiving());
    EXPECT_FALSE(rx.Expire(t0 + 10 * TKW406ReplyReader::kQuietGapMs));
    EXPECT_EQ(FeedAll(rx, {{t0 + 5000, kEsc + "0"}}), (std::vector<R>{{R::StatusOk, "0"}}));
}

TEST(Dkw46Replies, OverlongReplyIsDroppedAndItsRestSkippedUntilTheLineIsQuiet)
{
    TKW406ReplyReader rx;
    const std::string head = kEsc + "s" + F(2, ";");
    const std::string body(TKW406ReplyReader::kBufferSize - head.size(), '1'); // fills indexes up to 512
    auto got = FeedAll(rx, {{0, head + body}});
    EXPECT_TRUE(got.empty());
    EXPECT_TRUE(rx.Receiving());
    // The byte that would go beyond index 512 drops the reply; the rest of it (ESC-led fields and
    // status included) is not taken for new replies.
    got = FeedAll(rx, {{10, "1" + F(3, "+5?") + "?" + kFs + kEsc + "0"}, {20, kEsc + "0"}});
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].kind, R::Broken);
    EXPECT_EQ(got[0].bytes, head + body);
    // After a quiet gap the next reply is read.
    const std::string card = CardReply("", ";77?", "");
    EXPECT_EQ(FeedAll(rx, {{20 + TKW406ReplyReader::kQuietGapMs, card}}),
              (std::vector<R>{{R::CardData, card.substr(1)}}));
}

// ---------------------------------------------------------------------------------------------
// The protocol on a pseudo-terminal: the test plays the device and sets the clock

Posted Restore() { return {WMP_RESTORE, 0, 0}; }
Posted Timeout() { return {WMP_TIMEOUT, 0, 0}; }
Posted Read() { return {WMP_BADGEREAD, 1, BADGEREAD_OK}; }
Posted Done() { return {WMP_CMDDONE, CMD_WRITE, 0}; }
Posted DevError(WPARAM command, LPARAM code) { return {WMP_DEVERROR, command, code}; }

// The host's commands: STX and a letter.
const std::string kStx(1, '\x02');
const std::string kReset = kStx + "a", kAskE = kStx + "e", kLow = kStx + "y", kHigh = kStx + "x", kRead = kStx + "r";
const std::string kOk = kEsc + "0", kStatusError = kEsc + "9", kAnswerE = kEsc + "y";

class Dkw46Protocol : public ::testing::Test {
protected:
    void SetUp() override
    {
        proto = std::make_unique<TDkw46Protocol>(
            1, owner.hwnd, std::make_unique<TSerialPort>(owner.hwnd, TLineErrorRule::Always, TAdapterSearch::Prolific),
            [this] { return now; });
        proto->SetComPort(" COM7 ");
        EXPECT_EQ(proto->ComPort(), "COM7");
        proto->SetEnabled(true);
        ASSERT_TRUE(proto->Enabled());
        ASSERT_TRUE(proto->Port().Open());
    }

    // One timer tick ms after the previous one.
    void Tick(uint32_t ms = 200)
    {
        now += ms;
        proto->TimerProc();
    }
    void Feed(const std::string &bytes) { tbtest::Feed(*proto, bytes); }
    void ExpectSent(const std::string &bytes) { tbtest::ExpectSent(pty, bytes); }
    void ExpectNothingSent() { tbtest::ExpectNothingSent(pty); }

    // The start-up exchange on the ticks, up to the first armed read: "a", the 200 ms pause, "e"
    // answered, 300 ms later the coercivity command answered, 300 ms later "r".
    void BringUp(const std::string &coercivity = kLow)
    {
        Tick(0);
        ExpectSent(kReset);
        Tick(100);
        ExpectNothingSent(); // the reset's pause
        Tick(100);
        ExpectSent(kAskE);
        EXPECT_EQ(proto->PendingOperation(), '0');
        Feed(kAnswerE);
        EXPECT_EQ(proto->StatoLettore(), sdAttivo);
        Tick();
        Tick();
        ExpectSent(coercivity);
        Feed(kOk);
        Tick();
        Tick();
        ExpectSent(kRead);
        EXPECT_EQ(proto->PendingOperation(), '6');
        ASSERT_EQ(owner.Take(), std::vector<Posted>{Restore()});
    }

    // Reset, then the answered "e" and coercivity commands, as a write or a reset read goes.
    void Reinitialise()
    {
        ExpectSent(kReset);
        Tick();
        ExpectSent(kAskE);
        Feed(kAnswerE);
        Tick();
        Tick();
        ExpectSent(kLow);
        Feed(kOk);
        Tick();
        Tick();
    }

    // Near the wrap of the millisecond clock: every exchange below runs across it.
    uint32_t now = 0xFFFFFC00u;
    tbtest::PtyPair pty;
    tbtest::PortMapFile map{"\\Device\\Silabser0 COM7 " + pty.SlavePath() + "\n"};
    OwnerWindow owner;
    std::unique_ptr<TDkw46Protocol> proto;
};

TEST_F(Dkw46Protocol, StartsUpAndArmsARead)
{
    BringUp();
    // Armed, the read waits for its card: nothing more is sent.
    Tick();
    Tick();
    ExpectNothingSent();
    // ESC "0" answering the read does not end it; its card-data reply does, and the next tick
    // arms the next read.
    Feed(kOk);
    EXPECT_EQ(proto->PendingOperation(), '6');
    Feed(CardReply("", ";1234?", ""));
    EXPECT_EQ(proto->LastTessera(), "1234");
    EXPECT_EQ(proto->PendingOperation(), 0);
    EXPECT_EQ(owner.Take(), std::vector<Posted>{Read()});
    Tick();
    ExpectSent(kRead);
}

TEST_F(Dkw46Protocol, HighCoercivityIsSentAsX)
{
    proto->SetCoercitivity(hico); // enabled: resets at once
    ExpectSent(kReset);
    Tick();
    ExpectSent(kAskE);
    Feed(kAnswerE);
    Tick();
    Tick();
    ExpectSent(kHigh);
    Feed(kOk);
    Tick();
    Tick();
    ExpectSent(kRead);
    EXPECT_EQ(owner.Take(), std::vector<Posted>{Restore()});
}

TEST_F(Dkw46Protocol, CardDataForEachTrackCodeAndABadStatus)
{
    BringUp();
    const std::string expected[] = {"", "B12", "3456", "78", "B12\r3456", "3456\r78", "B12\r78", "B12\r3456\r78"};
    for (int32_t track = 1; track <= 7; ++track) {
        proto->SetTrack(track); // a read is pending: the device is reset and the read armed again
        Reinitialise();
        ExpectSent(kRead);
        owner.Take();
        Feed(CardReply("%B12?", ";3456?", "+78?"));
        EXPECT_EQ(proto->LastTessera(), expected[track]) << track;
        EXPECT_EQ(owner.Take(), std::vector<Posted>{Read()});
        Tick();
        Tick(); // 300 ms after the last read command
        ExpectSent(kRead);
    }
    // A bad status: the card data, then the read error.
    Feed(CardReply("%B12?", ";3456?", "+78?", '1'));
    EXPECT_EQ(proto->LastTessera(), "B12\r3456\r78");
    EXPECT_EQ(owner.Take(), (std::vector<Posted>{Read(), DevError('6', 6)}));
}

TEST_F(Dkw46Protocol, WritesForEachTrackCode)
{
    BringUp();
    const std::pair<std::string, int32_t> writes[] = {
        {"ABC", 1}, {"1234", 2}, {"567", 3}, {"AB\r12", 4}, {"12\r34", 5}, {"AB\r34", 6}, {"AB\r12\r34", 7},
    };
    for (const auto &[data, track] : writes) {
        SCOPED_TRACE(track);
        proto->WriteTessera(data, track); // the armed read is cancelled by a reset
        Reinitialise();
        ExpectSent(kStx + KW406WriteCommand(data, track));
        EXPECT_EQ(proto->PendingOperation(), '7');
        Feed(kOk);
        EXPECT_EQ(owner.Take(), std::vector<Posted>{Done()});
        EXPECT_EQ(proto->PendingOperation(), 0);
        Tick();
        Tick();
        ExpectSent(kRead);
    }
    // Status error refuses the write; the wrong number of parts sends nothing and keeps the read.
    proto->WriteTessera("99", 2);
    Reinitialise();
    ExpectSent(kStx + KW406WriteCommand("99", 2));
    Feed(kStatusError);
    EXPECT_EQ(owner.Take(), std::vector<Posted>{DevError('7', 16)});
    Tick();
    Tick();
    ExpectSent(kRead);
    EXPECT_THROW(proto->WriteTessera("AB", 7), tb::Exception);
    EXPECT_EQ(proto->PendingOperation(), '6');
    Tick();
    ExpectNothingSent();
}

// A read asked for (the stop of a write) at any moment before the write has gone out cancels it:
// the start-up after the reset goes on, a read is armed, nothing is written and no write is
// reported done.
TEST_F(Dkw46Protocol, AReadBeforeTheWriteHasGoneOutCancelsIt)
{
    BringUp();
    // The steps of the reset that comes before a write; the stop comes after `at` of them.
    const std::vector<std::function<void()>> steps = {
        [&] { Tick(); }, [&] { Feed(kAnswerE); }, [&] { Tick(); }, [&] { Tick(); }, [&] { Feed(kOk); },
    };
    for (size_t at = 0; at <= steps.size(); ++at) {
        SCOPED_TRACE(at);
        proto->WriteTessera("1234", 2);
        for (size_t i = 0; i < at; ++i)
            steps[i]();
        const std::string before = pty.ReadUpTo(64, 50); // the reset's commands so far
        EXPECT_EQ(before.find(kStx + "w"), std::string::npos) << Hex(before);
        proto->ReadTessera(2);
        // Run the device's side until the read is armed, answering what it is asked.
        std::string sent;
        for (int tick = 0; tick < 40 && sent.find(kRead) == std::string::npos; ++tick) {
            Tick();
            const std::string got = pty.ReadUpTo(64, 50);
            sent += got;
            if (got.find(kAskE) != std::string::npos)
                Feed(kAnswerE);
            if (got.find(kLow) != std::string::npos)
                Feed(kOk);
        }
        EXPECT_NE(sent.find(kRead), std::string::npos) << Hex(sent);
        EXPECT_EQ(sent.find(kStx + "w"), std::string::npos) << Hex(sent);
        EXPECT_EQ(proto->PendingOperation(), '6');
        Feed(kOk); // an answer to the read's arming: no write was done
        for (const Posted &p : owner.Take())
            EXPECT_NE(p, Done());
        Tick();
        Tick();
        ExpectNothingSent();
    }
}

// What each missing reply does: an initialisation command unanswered for more than 800 ms loses
// the device (WMP_TIMEOUT, port reopened, start-up again 300 ms after); a read waits 2 000 000 ms
// and a write its time-out, then a read is armed again without a message.
TEST_F(Dkw46Protocol, InitialisationCommandsUnansweredWithin800Ms)
{
    for (const std::string &silent : {kAskE, kLow}) {
        SCOPED_TRACE(Hex(silent));
        Tick(0);
        ExpectSent(kReset);
        Tick();
        ExpectSent(kAskE);
        if (silent != kAskE) {
            Feed(kAnswerE);
            Tick();
            Tick();
            ExpectSent(kLow);
        }
        Tick(800); // exactly 800 ms: not yet
        EXPECT_EQ(proto->StatoLettore(), silent == kAskE ? sdStart : sdAttivo);
        Tick(1);
        EXPECT_EQ(proto->StatoLettore(), sdTimeout);
        EXPECT_EQ(proto->PendingOperation(), 0);
        Tick(); // the port is closed and reopened
        EXPECT_EQ(proto->StatoLettore(), sdStart);
        EXPECT_TRUE(proto->Port().Open());
        Tick(99); // 299 ms after the time-out
        ExpectNothingSent();
        std::vector<Posted> want{Timeout()};
        if (silent != kAskE)
            want.insert(want.begin(), Restore());
        EXPECT_EQ(owner.Take(), want);
        now += 2; // the next tick (Tick(0) above) starts again
    }
}

TEST_F(Dkw46Protocol, ReadAndWriteUnansweredAreArmedAgainWithoutAMessage)
{
    BringUp();
    Tick(2000000); // 2 000 000 ms after "r": not yet
    ExpectNothingSent();
    Tick(1);
    Reinitialise();
    ExpectSent(kRead);

    proto->SetTimeoutWrite(1);
    proto->WriteTessera("12", 2);
    Reinitialise();
    ExpectSent(kStx + KW406WriteCommand("12", 2));
    Tick(800);
    Tick(200); // 1000 ms: not yet
    Tick(1);
    Reinitialise();
    ExpectSent(kRead);
    EXPECT_EQ(owner.Take(), std::vector<Posted>{});
}

TEST_F(Dkw46Protocol, UnexpectedRepliesAndLineErrors)
{
    BringUp();
    Feed(kEsc + "Q");
    EXPECT_EQ(owner.Take(), std::vector<Posted>{DevError('6', 6)});
    Tick();
    Tick();
    ExpectSent(kRead);       // armed again
    Feed(kEsc + "RSIM1.00"); // a revision report changes nothing
    EXPECT_EQ(proto->PendingOperation(), '6');
    Feed(CardReply("", ";5?", ""));
    EXPECT_EQ(owner.Take(), std::vector<Posted>{Read()});
    Feed(kEsc + "Q"); // nothing pending
    EXPECT_EQ(owner.Take(), std::vector<Posted>{DevError('0', 0)});
    Feed(kStatusError);
    EXPECT_EQ(owner.Take(), std::vector<Posted>{DevError(0, 16)});
    // A line error, whatever the state.
    TSerialPort &port = proto->Port();
    port.TriggerLineError(8, 0);
    EXPECT_EQ(owner.Take(), std::vector<Posted>{DevError('0', 0)});
}

// A card-data reply cut off by silence: the fragment is never delivered as a card, the read
// fails and is armed again, and the next card is read whole, whether the timer or the next reply
// finds the gap first.
TEST_F(Dkw46Protocol, ReplyCutOffBySilence)
{
    BringUp();
    Feed(kEsc + "s" + F(1, "") + F(2, ";99"));
    Tick(TKW406ReplyReader::kQuietGapMs - 1);
    EXPECT_EQ(owner.Take(), std::vector<Posted>{});
    Tick(1);
    EXPECT_EQ(owner.Take(), std::vector<Posted>{DevError('6', 6)});
    Tick();
    ExpectSent(kRead);
    Feed(CardReply("", ";1234?", ""));
    EXPECT_EQ(proto->LastTessera(), "1234");
    EXPECT_EQ(owner.Take(), std::vector<Posted>{Read()});

    Tick();
    Tick();
    ExpectSent(kRead);
    Feed(kEsc + "s" + F(2, ";88"));
    now += TKW406ReplyReader::kQuietGapMs; // no tick in between
    Feed(CardReply("", ";5678?", ""));
    EXPECT_EQ(proto->LastTessera(), "5678");
    EXPECT_EQ(owner.Take(), (std::vector<Posted>{DevError('6', 6), Read()}));

    // Anything else cut off is dropped quietly: the exchange goes on.
    Tick();
    ExpectSent(kRead);
    Feed(kEsc);
    Tick(TKW406ReplyReader::kQuietGapMs);
    EXPECT_EQ(owner.Take(), std::vector<Posted>{});
    EXPECT_EQ(proto->PendingOperation(), '6');
    Feed(CardReply("", ";42?", ""));
    EXPECT_EQ(proto->LastTessera(), "42");
}

// A port that closes by itself (a hang-up) is found on the next tick and reopened on the one
// after; the device is then initialised afresh and its read armed again.
TEST_F(Dkw46Protocol, LostPortIsReopenedAndTheDeviceInitialisedAgain)
{
    BringUp();
    proto->Port().SetOpen(false);
    Tick();
    EXPECT_EQ(proto->StatoLettore(), sdTimeout);
    Tick();
    EXPECT_TRUE(proto->Port().Open());
    EXPECT_EQ(proto->StatoLettore(), sdStart);
    EXPECT_EQ(proto->PendingOperation(), 0);
    Tick();
    ExpectSent(kReset);
    Tick();
    ExpectSent(kAskE);
    Feed(kAnswerE);
    EXPECT_EQ(owner.Take(), std::vector<Posted>{Restore()});
    Tick();
    Tick();
    ExpectSent(kLow);
    Feed(kOk);
    Tick();
    Tick();
    ExpectSent(kRead);
}

TEST_F(Dkw46Protocol, DisablingResetsTheDeviceThenClosesThePort)
{
    BringUp();
    proto->SetEnabled(false);
    ExpectSent(kReset);
    EXPECT_FALSE(proto->Port().Open());
    Tick();
    EXPECT_EQ(Hex(pty.ReadUpTo(1, 150)), "");
}

// Two protocols, two ports: each receives its own device's bytes; freeing one leaves the other
// working.
TEST(Dkw46TwoPorts, EachProtocolHasItsOwnPort)
{
    tbtest::PtyPair a, b;
    tbtest::PortMapFile map("\\Device\\Silabser0 COM3 " + a.SlavePath() + "\n\\Device\\Silabser1 COM4 " +
                            b.SlavePath() + "\n");
    OwnerWindow ownerA, ownerB;
    auto pa = std::make_unique<TDkw46Protocol>(
        1, ownerA.hwnd, std::make_unique<TSerialPort>(ownerA.hwnd, TLineErrorRule::Always, TAdapterSearch::Prolific));
    auto pb = std::make_unique<TDkw46Protocol>(
        1, ownerB.hwnd, std::make_unique<TSerialPort>(ownerB.hwnd, TLineErrorRule::Always, TAdapterSearch::Prolific));
    pa->SetComPort("COM3");
    pb->SetComPort("COM4");
    pa->SetEnabled(true);
    pb->SetEnabled(true);
    a.WriteAll(kAnswerE);
    b.WriteAll(kEsc + "Q");
    ASSERT_TRUE(PumpUntil([&] { return !ownerA.got.empty() && !ownerB.got.empty(); }));
    EXPECT_EQ(ownerA.Take(), std::vector<Posted>{Restore()});
    EXPECT_EQ(ownerB.Take(), std::vector<Posted>{DevError('0', 0)});
    pa.reset();
    b.WriteAll(kAnswerE);
    ASSERT_TRUE(PumpUntil([&] { return !ownerB.got.empty(); }));
    EXPECT_EQ(ownerB.Take(), std::vector<Posted>{Restore()});
    EXPECT_TRUE(pb->Port().Open());
}

// ---------------------------------------------------------------------------------------------
// The reader component

// The defaults and class answers are in test_families. Density and start distance are kept,
// though the device has neither.
TEST(Dkw46Reader, DensityAndStartDistanceAreKept)
{
    TCustomBadgeReader r(nullptr, kDkw46Family);
    r.SetBpi(3);
    EXPECT_EQ(r.Bpi(), 3);
    r.SetStartmm(12.25);
    EXPECT_EQ(r.Startmm(), 12.25);
}

// Only the first time-out of a series reaches OnTimeout: until a restore, a change of port, or
// a change of Active.
TEST(Dkw46Reader, ASeriesOfTimeOutsIsReportedOnce)
{
    TCustomBadgeReader r(nullptr, kDkw46Family);
    std::vector<std::string> events;
    r.OnTimeout = [&](TCustomBadgeReader *) { events.push_back("timeout"); };
    r.OnRestore = [&](TCustomBadgeReader *) { events.push_back("restore"); };
    auto post = [&](UINT m) {
        PostMessageW(r.Handle(), m, 0, 0);
        tbtest::DispatchWaiting();
    };
    post(WMP_TIMEOUT);
    post(WMP_TIMEOUT);
    post(WMP_RESTORE);
    post(WMP_TIMEOUT);
    post(WMP_TIMEOUT);
    r.SetCOM("COM9");
    post(WMP_TIMEOUT);
    r.SetActive(false);
    post(WMP_TIMEOUT);
    EXPECT_EQ(events, (std::vector<std::string>{"timeout", "restore", "timeout", "timeout", "timeout"}));
}

// No port number: activation raises but leaves the reader active in time-out; the first tick
// finds the Prolific adapter in the port map, opens it and initialises the device.
TEST(Dkw46Reader, PortWithoutNumberFindsTheProlificAdapter)
{
    SimProcess sim("DKW-46", "COM12", {"--device-name", "\\Device\\ProlificSerial0"});
    sim.UseAsPortMap();
    TCustomBadgeReader r(nullptr, kDkw46Family);
    std::vector<std::string> events;
    r.OnTimeout = [&](TCustomBadgeReader *) { events.push_back("timeout"); };
    r.OnRestore = [&](TCustomBadgeReader *) { events.push_back("restore"); };
    r.OnReadedBadge = [&](TCustomBadgeReader *, const std::string &t) { events.push_back("read " + t); };
    r.SetCOM("");
    EXPECT_THROW(r.SetActive(true), ECommError);
    EXPECT_TRUE(r.Active());
    EXPECT_EQ(r.Status(), sdTimeout);
    ASSERT_TRUE(PumpUntil([&] { return r.Status() == sdAttivo; }, 20s));
    EXPECT_EQ(r.ProtocolAs<TDkw46Protocol>()->ComPort(), "COM12");
    ASSERT_TRUE(PumpUntil([&] { return sim.Ok("status").find("armed=read") != std::string::npos; }, 20s));
    sim.Ok("swipe t2=4646");
    ASSERT_TRUE(PumpUntil([&] { return events.size() >= 3; }, 20s));
    EXPECT_EQ(events, (std::vector<std::string>{"timeout", "restore", "read 4646"}));
}

// A hang-up: the port reports it and closes; the reader finds the port lost, reopens it once the
// device is back (on a new line behind the same port name), initialises it and reads the next
// card.
TEST(Dkw46Reader, HangupAndBack)
{
    SimProcess sim("DKW-46", "COM8");
    sim.UseAsPortMap();
    TCustomBadgeReader r(nullptr, kDkw46Family);
    std::vector<std::string> events;
    r.OnRestore = [&](TCustomBadgeReader *) { events.push_back("restore"); };
    r.OnTimeout = [&](TCustomBadgeReader *) { events.push_back("timeout"); };
    r.OnReadedBadge = [&](TCustomBadgeReader *, const std::string &t) { events.push_back("read " + t); };
    int errors = 0;
    r.OnError = [&](TCustomBadgeReader *, uint8_t, uint8_t, const std::string &) { ++errors; };
    r.SetCOM("COM8");
    r.SetActive(true);
    auto armed = [&] { return sim.Ok("status").find("armed=read") != std::string::npos; };
    ASSERT_TRUE(PumpUntil(armed, 20s));
    sim.Ok("swipe t2=1111");
    ASSERT_TRUE(PumpUntil([&] { return events.size() == 2; }, 20s));

    sim.Ok("hangup");
    ASSERT_TRUE(PumpUntil([&] { return errors >= 1; }, 20s));
    // The port component closes itself on a hang-up; where it has not yet, close it the same way.
    TSerialPort &port = r.ProtocolAs<TDkw46Protocol>()->Port();
    if (port.Open())
        port.SetOpen(false);
    ASSERT_TRUE(PumpUntil([&] { return r.Status() == sdTimeout; }, 20s));
    sim.Ok("back");
    ASSERT_TRUE(PumpUntil([&] { return r.Status() == sdAttivo; }, 20s));
    ASSERT_TRUE(PumpUntil(armed, 20s));
    sim.Ok("swipe t2=2222");
    ASSERT_TRUE(PumpUntil([&] { return events.size() == 4; }, 20s));
    EXPECT_EQ(events, (std::vector<std::string>{"restore", "read 1111", "restore", "read 2222"}));
    const std::string log = sim.Ok("log");
    EXPECT_NE(log.find(" r a e y r"), std::string::npos) << log;
}

// ---------------------------------------------------------------------------------------------
// Through the exported interface, with tolvasim on a pseudo-terminal

// A command of the host as tolvasim's log shows it.
std::string Logged(const std::string &bytes)
{
    std::string out = "\"";
    char b[8];
    for (unsigned char c : bytes) {
        if (c == '\r') {
            out += "\\r";
        } else if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c >= 0x7f) {
            std::snprintf(b, sizeof b, "\\x%02x", c);
            out += b;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

class Dkw46Exports : public tbtest::ExportsFixture {
protected:
    // Started without waiting: each test waits for what it needs.
    int32_t Start(SimProcess &s) { return ExportsFixture::Start(s, "DKW-46", 0, false); }
    // The device has a read armed (the host's start-up or re-arming is over).
    bool WaitArmed(SimProcess &s, const char *what = "armed=read")
    {
        return PumpUntil([&] { return s.Ok("status").find(what) != std::string::npos; }, 20s);
    }
    // Swipes and waits for the card read notification it causes.
    std::string Swipe(SimProcess &s, int32_t handle, const std::string &tracks)
    {
        EXPECT_TRUE(WaitArmed(s));
        return SwipeAndWait(s, handle, "swipe " + tracks);
    }
    // The commands the device received since the last clear ("a e y r").
    std::string Log(SimProcess &s)
    {
        const std::string line = s.Ok("log");
        const size_t words = line.find(' ', 7); // after "ok log N"
        return words == std::string::npos ? std::string() : line.substr(words + 1);
    }

    SimProcess sim{"DKW-46", "COM8"};
    int32_t h = 0;
};

// Each track code: the start-up sends "a e y r" and nothing else; a card-data reply gives the
// tracks the working track selects, joined by carriage return, once.
class Dkw46Reads : public Dkw46Exports, public ::testing::WithParamInterface<int32_t> {};

TEST_P(Dkw46Reads, StartUpThenCardsOfTheWorkingTrack)
{
    const int32_t track = GetParam();
    h = Start(sim);
    ASSERT_EQ(tbdll::SetTrack(h, track), 0); // before the first command: nothing to reset
    ASSERT_TRUE(PumpUntil([] { return Notified(NOTIFY_RESTORED) == 1; }, 20s));
    ASSERT_TRUE(WaitArmed(sim));
    EXPECT_EQ(Log(sim), "a e y r");
    EXPECT_EQ(tbdll::GetCurrentOperation(h), 54);
    const std::string expected[] = {
        "", "ALPHA", "12345", "678", "ALPHA\r12345", "12345\r678", "ALPHA\r678", "ALPHA\r12345\r678"};
    EXPECT_EQ(Swipe(sim, h, "t1=ALPHA t2=12345 t3=678"), expected[track]);
    const std::string onlyTrack2[] = {"", "", "4", "", "\r4", "4\r", "\r", "\r4\r"};
    EXPECT_EQ(Swipe(sim, h, "t2=4"), onlyTrack2[track]);
    ASSERT_TRUE(WaitArmed(sim));
    EXPECT_EQ(Log(sim), "a e y r r r");
    EXPECT_EQ(Notified(NOTIFY_CARD_READ), 2);
    EXPECT_EQ(g_notes.size(), 3u) << "restore and two reads, nothing else";
}

INSTANTIATE_TEST_SUITE_P(Dkw46, Dkw46Reads, ::testing::Range(1, 8),
                         [](const auto &info) { return "Track" + std::to_string(info.param); });

TEST_F(Dkw46Exports, BadReadStatusGivesTheDataThenTheFailedRead)
{
    h = Start(sim);
    EXPECT_EQ(tbdll::IsWriter(h), -1);
    EXPECT_EQ(tbdll::SetTrack(h, 8), -1);
    EXPECT_EQ(LastError(h), "Tack value invalid: use 1 to 7");
    sim.Ok("badread");
    EXPECT_EQ(Swipe(sim, h, "t2=999"), "999");
    ASSERT_TRUE(PumpUntil([] { return Notified(NOTIFY_READ_FAILED) == 1; }, 20s));
    ASSERT_GE(g_notes.size(), 2u);
    EXPECT_EQ(g_notes[g_notes.size() - 2].code, uint32_t(NOTIFY_CARD_READ));
    EXPECT_EQ(g_notes.back().code, uint32_t(NOTIFY_READ_FAILED));
    EXPECT_EQ(Swipe(sim, h, "t2=1000"), "1000");
}

// Writes of each track code: the device is reset, initialised, and gets the exact block; status
// OK gives the written notification, and the read armed again reads back what was written.
class Dkw46Writes : public Dkw46Exports, public ::testing::WithParamInterface<std::pair<int32_t, std::string>> {};

TEST_P(Dkw46Writes, SendTheExactBlockAndReportTheStatus)
{
    const auto &[track, data] = GetParam();
    h = Start(sim);
    ASSERT_EQ(tbdll::SetTrack(h, track), 0);
    ASSERT_TRUE(WaitArmed(sim));
    sim.Ok("log clear");
    ASSERT_EQ(tbdll::WriteCard(h, data.c_str()), 0);
    ASSERT_TRUE(WaitArmed(sim, "armed=write"));
    EXPECT_EQ(Log(sim), "a e y " + Logged(KW406WriteCommand(data, track)));
    EXPECT_EQ(tbdll::GetCurrentOperation(h), 55);
    sim.Ok("swipe t1=OLD t2=000 t3=000");
    ASSERT_TRUE(PumpUntil([] { return Notified(NOTIFY_WRITTEN) == 1; }, 20s));
    EXPECT_EQ(Swipe(sim, h, ""), data);
    EXPECT_EQ(Notified(NOTIFY_ERROR), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Dkw46, Dkw46Writes,
    ::testing::Values(std::pair<int32_t, std::string>{1, "ABC"}, std::pair<int32_t, std::string>{2, "1234"},
                      std::pair<int32_t, std::string>{3, "567"}, std::pair<int32_t, std::string>{4, "AB\r12"},
                      std::pair<int32_t, std::string>{5, "12\r34"}, std::pair<int32_t, std::string>{6, "AB\r34"},
                      std::pair<int32_t, std::string>{7, "AB\r12\r34"}),
    [](const auto &info) { return "Track" + std::to_string(info.param.first); });

TEST_F(Dkw46Exports, WriteRefusedWrongPartsAndTimeOut)
{
    h = Start(sim);
    ASSERT_EQ(tbdll::SetTrack(h, 5), 0);
    ASSERT_TRUE(WaitArmed(sim));
    // Status error: "Card Moved".
    sim.Ok("writefail");
    ASSERT_EQ(tbdll::WriteCard(h, "12\r34"), 0);
    ASSERT_TRUE(WaitArmed(sim, "armed=write"));
    sim.Ok("swipe t2=1");
    ASSERT_TRUE(PumpUntil([] { return Notified(NOTIFY_ERROR) == 1; }, 20s));
    EXPECT_EQ(LastError(h), "Card Moved");
    ASSERT_TRUE(WaitArmed(sim));

    // The wrong number of parts: refused, nothing sent, the read stays armed.
    sim.Ok("log clear");
    EXPECT_EQ(tbdll::WriteCard(h, "12"), -1);
    EXPECT_EQ(LastError(h), "Invalid tracks count");
    EXPECT_EQ(tbdll::GetCurrentOperation(h), 54);

    // No answer within the write time-out: no message, a read is armed again.
    ASSERT_EQ(tbdll::SetWriteTimeout(h, 1), 0);
    ASSERT_EQ(tbdll::WriteCard(h, "56\r78"), 0);
    ASSERT_TRUE(WaitArmed(sim, "armed=write"));
    ASSERT_TRUE(PumpUntil([&] { return tbdll::GetCurrentOperation(h) == 54; }, 20s));
    ASSERT_TRUE(WaitArmed(sim));
    EXPECT_EQ(Log(sim), "a e y " + Logged(KW406WriteCommand("56\r78", 5)) + " a e y r");
    EXPECT_EQ(Swipe(sim, h, "t2=55 t3=66"), "55\r66");
    EXPECT_EQ(Notified(NOTIFY_WRITTEN), 0);
    EXPECT_EQ(Notified(NOTIFY_ERROR), 1);
}

// A host that stops a write right after asking for it: nothing is written, no write is reported,
// a read is armed again. Data no card can take is refused at once with its text, nothing sent.
TEST_F(Dkw46Exports, AStoppedWriteIsNotWrittenAndUnwritableDataIsRefused)
{
    h = Start(sim);
    ASSERT_TRUE(WaitArmed(sim));
    sim.Ok("log clear");
    ASSERT_EQ(tbdll::WriteCard(h, "1234"), 0);
    ASSERT_EQ(tbdll::StopWriteOperation(h), 0);
    ASSERT_TRUE(WaitArmed(sim));
    EXPECT_EQ(Log(sim), "a e y r");
    EXPECT_EQ(Swipe(sim, h, "t2=5678"), "5678");
    EXPECT_EQ(Notified(NOTIFY_WRITTEN), 0);

    ASSERT_TRUE(WaitArmed(sim));
    sim.Ok("log clear");
    EXPECT_EQ(tbdll::WriteCard(h, std::string(64 << 20, '1').c_str()), -1);
    EXPECT_EQ(LastError(h), "Card data too long: track 2 holds at most 107 characters");
    EXPECT_EQ(tbdll::WriteCard(h, "12\x02"
                                  "34"),
              -1);
    EXPECT_EQ(LastError(h), "Invalid card data: a control character, DEL or a byte above 127");
    EXPECT_EQ(tbdll::GetCurrentOperation(h), 54);
    tbtest::PumpFor(300ms);
    EXPECT_EQ(Log(sim), "");
    EXPECT_EQ(Swipe(sim, h, "t2=9"), "9");
    EXPECT_EQ(Notified(NOTIFY_ERROR), 0);
}

// A silent device: the unanswered "e" is reported once however often it is retried; the
// coercivity command unanswered once: one more time-out, then the device is restored.
TEST_F(Dkw46Exports, InitialisationRepliesMissing)
{
    sim.Ok("silent");
    h = Start(sim);
    ASSERT_TRUE(PumpUntil([] { return Notified(NOTIFY_TIMEOUT) == 1; }, 20s));
    // Retried: the device gets "a e" again.
    ASSERT_TRUE(PumpUntil([&] { return Log(sim).rfind("a e a e", 0) == 0; }, 20s));
    EXPECT_EQ(Notified(NOTIFY_TIMEOUT), 1);
    EXPECT_EQ(Notified(NOTIFY_RESTORED), 0);
    sim.Ok("drop y");
    sim.Ok("back");
    ASSERT_TRUE(PumpUntil([] { return Notified(NOTIFY_TIMEOUT) == 2; }, 20s));
    ASSERT_TRUE(PumpUntil([] { return Notified(NOTIFY_RESTORED) == 2; }, 20s));
    ASSERT_TRUE(WaitArmed(sim));
    std::vector<uint32_t> codes;
    for (const Note &n : g_notes)
        codes.push_back(n.code);
    EXPECT_EQ(codes, (std::vector<uint32_t>{NOTIFY_TIMEOUT, NOTIFY_RESTORED, NOTIFY_TIMEOUT, NOTIFY_RESTORED}));
    const std::string log = Log(sim), tail = "a e y a e y r";
    EXPECT_EQ(log.substr(log.size() - std::min(log.size(), tail.size())), tail) << log;
    EXPECT_EQ(Swipe(sim, h, "t2=8080"), "8080");
}

// Nothing on the line keeps the next good card from being read: stray bytes, an unexpected reply,
// a card-data reply cut off by silence (its fragment never delivered); and each broken reply
// costs one more read command, nothing else.
TEST_F(Dkw46Exports, StrayBytesUnexpectedRepliesAndCutOffReplies)
{
    h = Start(sim);
    auto logWithReads = [](size_t n) {
        std::string log = "a e y";
        for (size_t i = 0; i < n; ++i)
            log += " r";
        return log;
    };
    auto waitReads = [&](size_t n) {
        return PumpUntil([&] { return Log(sim) == logWithReads(n); }, 20s) && WaitArmed(sim);
    };
    ASSERT_TRUE(waitReads(1));
    sim.Ok("raw \"zz\" 00ff0d0a \"?\" 1c");
    EXPECT_EQ(Swipe(sim, h, "t2=1001"), "1001");
    ASSERT_TRUE(waitReads(2));

    sim.Ok("reply Q");
    ASSERT_TRUE(PumpUntil([] { return Notified(NOTIFY_READ_FAILED) == 1; }, 20s));
    ASSERT_TRUE(waitReads(3));
    EXPECT_EQ(Swipe(sim, h, "t2=1002"), "1002");
    ASSERT_TRUE(waitReads(4));

    sim.Ok("raw 1b731b011b02 \"\\x3b12\"");
    ASSERT_TRUE(PumpUntil([] { return Notified(NOTIFY_READ_FAILED) == 2; }, 20s));
    ASSERT_TRUE(waitReads(5));
    EXPECT_EQ(Swipe(sim, h, "t2=1003"), "1003");
    ASSERT_TRUE(waitReads(6));

    EXPECT_EQ(Notified(NOTIFY_CARD_READ), 3);
    EXPECT_EQ(Notified(NOTIFY_ERROR), 0);
}

// Two encoders on two ports, side by side: each reads its own cards; stopping one leaves the
// other reading.
TEST_F(Dkw46Exports, TwoReadersSideBySide)
{
    SimProcess other("DKW-46", "COM9", {}, sim.MapFile());
    h = Start(sim);
    const int32_t h2 = Start(other);
    ASSERT_TRUE(WaitArmed(sim));
    ASSERT_TRUE(WaitArmed(other));
    EXPECT_EQ(Swipe(sim, h, "t2=111"), "111");
    EXPECT_EQ(Swipe(other, h2, "t2=222"), "222");
    EXPECT_EQ(CardData(h), "111");
    ASSERT_EQ(tbdll::Stop(h), 0);
    EXPECT_EQ(Swipe(other, h2, "t2=333"), "333");
    EXPECT_EQ(NotifiedTo(h, NOTIFY_CARD_READ), 1);
    EXPECT_EQ(NotifiedTo(h2, NOTIFY_CARD_READ), 2);
    EXPECT_EQ(Notified(NOTIFY_ERROR), 0);
}

} // namespace
