// The LSU-20 USB HID reader: the decoding of status blocks and the exchange's tick and report
// sequences as tables of cases, then the protocol against tolvasim's LSU-20 mode through the
// virtual HID layer, with a real message loop receiving the reader messages.
#include "drivers/lsu20/ProtoUSBBadge.h"
#include "drivers/lsu20/USBBadgeExchange.h"
#include "platform/BadgeDefs.h"
#include "platform/Windows.h"
#include "support/HostNotes.h"
#include "support/OwnerWindow.h"
#include "support/Pump.h"
#include "support/SimProcess.h"
#include "support/TableLockHolder.h"
#include "support/VirtualHid.h"
#include "transport/Channel.h"

#include <atomic>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>

namespace {

using Post = TUSBBadgeExchange::Post;
using Posts = std::vector<Post>;
using tbtest::PumpUntil;

uint8_t WithParity(uint8_t v) { return static_cast<uint8_t>(v | USBBadgeParity(v)); }

// A status block as the reader sends it: presence, count (default: the characters, the end
// sentinel and the check character), start sentinel, characters, end sentinel, check character;
// optionally one character with a wrong parity bit (1-based) or a wrong check character.
std::vector<uint8_t> Block(uint8_t presence, const std::vector<uint8_t> &values, int count = -1, int badParityAt = 0,
                           bool badCheck = false)
{
    // Zero-filled, so any byte the block does not write reads as 0x00. Feed slices the block into
    // four reports of 7 bytes each, and the characters fill bytes 3 to 27.
    std::vector<uint8_t> b(TUSBBadgeExchange::kBlockSize, 0);
    b[0] = presence;
    // The default count leaves out the start sentinel. For {1, 2, 3} it is 3 + 2 = 5: three
    // characters, the end sentinel and the check character.
    b[1] = static_cast<uint8_t>(count >= 0 ? count : static_cast<int>(values.size()) + 2);
    b[2] = WithParity(11);
    size_t pos = 3;
    // The check character is the XOR of the plain 4-bit values from the start sentinel through the
    // end sentinel, with no parity bits. For {1, 2, 3} that is 11 ^ 1 ^ 2 ^ 3 ^ 15 = 4, sent as
    // WithParity(4) = 0x04.
    uint8_t lrc = 11;
    for (uint8_t v : values) {
        b[pos++] = WithParity(v);
        lrc ^= v;
    }
    lrc ^= 15;
    // With 25 characters the values already reach the end of the block. The end sentinel and the
    // check character are then dropped, but the check value is still computed.
    if (pos < b.size())
        b[pos++] = WithParity(15);
    if (pos < b.size())
        b[pos] = static_cast<uint8_t>(WithParity(lrc) ^ (badCheck ? 0x01 : 0x00));
    // badParityAt counts the characters after the start sentinel. Position 1 is byte 3, and the
    // XOR toggles only that byte's parity bit.
    if (badParityAt > 0)
        b[2 + badParityAt] ^= 0x10;
    return b;
}

TEST(USBBadgeDecoding, CharactersParityAndCheckCharacter)
{
    // Every byte starts as the character 1 with its parity bit. The header is then overwritten, so
    // there is no end sentinel anywhere in the block.
    std::vector<uint8_t> ones(TUSBBadgeExchange::kBlockSize, WithParity(1)); // bytes 3 to 27: 25 characters
    ones[0] = 2;
    ones[1] = 25;
    ones[2] = WithParity(11);
    // In the cases below, decoding stops at the first character with a bad parity and keeps the
    // text before it. A count that ends at the end sentinel skips the check character, so the
    // flipped check byte is never read. A count that stops before the sentinel accepts what it
    // covered, for example "12".
    struct Case {
        const char *what;
        std::vector<uint8_t> block;
        TUSBTrackOutcome outcome;
        std::string text;
    } cases[] = {
        {"123 with its check character", Block(2, {1, 2, 3}), TUSBTrackOutcome::Accepted, "123"},
        {"a wrong check character", Block(2, {1, 2, 3}, -1, 0, true), TUSBTrackOutcome::CheckFailure, "123"},
        {"a wrong parity bit on the second character", Block(2, {1, 2, 3}, -1, 2), TUSBTrackOutcome::ParityFailure,
         "1"},
        {"a wrong parity bit on the first character", Block(2, {1, 2, 3}, -1, 1), TUSBTrackOutcome::ParityFailure, ""},
        {"the end sentinel counted last: no check character read", Block(2, {1, 2, 3}, 4, 0, true),
         TUSBTrackOutcome::Accepted, "123"},
        {"no end sentinel within the count", Block(2, {1, 2, 3}, 2), TUSBTrackOutcome::Accepted, "12"},
        {"the end sentinel first, its check character right", Block(2, {}, 2), TUSBTrackOutcome::Accepted, ""},
        {"values 10 to 14", Block(2, {10, 11, 12, 13, 14}), TUSBTrackOutcome::Accepted, ":;<=>"},
        {"25 characters up to the end of the block, count 25", ones, TUSBTrackOutcome::Accepted, std::string(25, '1')},
    };
    for (const auto &c : cases) {
        // The count passed in is the block's own byte 1, as the reader would report it.
        const TUSBTrackDecode d = DecodeUSBBadgeTrack(c.block.data(), c.block[1]);
        EXPECT_EQ(d.Outcome, c.outcome) << c.what;
        EXPECT_EQ(d.Text, c.text) << c.what;
    }
    // A count above 26 is 26: the 26th character lies past the block and reads as 0x00, whose
    // parity bit is wrong.
    for (int count : {26, 40, 255}) {
        const TUSBTrackDecode d = DecodeUSBBadgeTrack(ones.data(), count);
        EXPECT_EQ(d.Outcome, TUSBTrackOutcome::ParityFailure) << count;
        // The 25 good characters are still returned as text, even though the outcome is a failure.
        EXPECT_EQ(d.Text, std::string(25, '1')) << count;
    }
    // Decoding renders values 10 to 14 as the characters ':' to '>' (the character '0' plus the
    // value). HexDigitsText turns those into 'A' to 'E' and leaves digits alone.
    EXPECT_EQ(HexDigitsText(":;<=>0189"), "ABCDE0189");
    for (uint8_t v = 0; v < 16; ++v) {
        const bool even = v == 0 || v == 3 || v == 5 || v == 6 || v == 9 || v == 10 || v == 12 || v == 15;
        EXPECT_EQ(USBBadgeParity(v), even ? 0x10 : 0x00) << int(v);
    }
    // Only the two low bits of the presence byte decide the status, so 0xFE acts as 2 and 0x81 as
    // 1. Status 1 is no card, 2 a card, and 3 a partly inserted card, matching the steps of the
    // exchange test.
    const std::pair<uint8_t, uint8_t> presence[] = {{0, 1}, {1, 3}, {2, 2}, {3, 0}, {0xFE, 2}, {0x81, 3}};
    for (auto [byte, status] : presence)
        EXPECT_EQ(USBBadgeCardStatus(byte), status) << int(byte);
}

// Feeds a block as the four reports the reader sends; returns what they asked for.
TUSBBadgeExchange::Actions Feed(TUSBBadgeExchange &ex, const std::vector<uint8_t> &block, bool inTimer = false)
{
    // One Actions object collects what all four reports ask for. Report number p carries block
    // bytes (p - 1) * 7 to p * 7 - 1, so part 3 holds bytes 14 to 20.
    TUSBBadgeExchange::Actions actions;
    for (uint8_t part = 1; part <= 4; ++part) {
        std::vector<uint8_t> report = {part};
        report.insert(report.end(), block.begin() + (part - 1) * 7, block.begin() + part * 7);
        ex.Report(report.data(), report.size(), inTimer, actions);
    }
    return actions;
}

TEST(USBBadgeExchange, EachDistinctResultOfAnInsertionIsPostedOnce)
{
    // The lParam of a WMP_BADGESTATUS post is the card status derived from the presence byte.
    const Post S1{WMP_BADGESTATUS, 0, 1}, S2{WMP_BADGESTATUS, 0, 2}, S3{WMP_BADGESTATUS, 0, 3};
    const Post Failed{WMP_BADGEREAD, 0, BADGEREAD_FAILED};
    auto Read = [](const std::string &card) { return Post{WMP_BADGEREAD, 0, BADGEREAD_OK, card}; };
    const Post BadInsert{WMP_BADINSERT, 0, 0};
    // Each step holds the posts expected from one whole block and the LastTessera after it. A
    // status is posted only when it changes, and a read only for a text that differs from the last
    // one. A failure is posted only while nothing has been decoded in the insertion. A card with
    // count 0 gives WMP_BADINSERT. A failed block still stores its decoded prefix, which is why a
    // later good read of the same text posts nothing.
    struct Step {
        const char *what;
        std::vector<uint8_t> block;
        Posts posts;
        std::string last;
    } steps[] = {
        {"a card inserted", Block(2, {1, 2, 3}), {S2, Read("123")}, "123"},
        {"the same block again", Block(2, {1, 2, 3}), {}, "123"},
        {"a parity failure after a read", Block(2, {1, 2, 3}, -1, 2), {}, "123"},
        {"another text in the same insertion; 13 reads D", Block(2, {1, 13, 3}), {Read("1D3")}, "1D3"},
        {"the card taken out", Block(0, {}), {S1}, ""},
        {"a card without characters", Block(2, {}, 0), {S2, BadInsert}, ""},
        {"partly inserted", Block(1, {}), {S3}, ""},
        {"a parity failure first, nothing decoded", Block(2, {4, 5}, -1, 1), {S2, Failed}, ""},
        {"the same failure again", Block(2, {4, 5}, -1, 1), {}, ""},
        {"a read after the failure", Block(2, {4, 5}), {Read("45")}, "45"},
        {"a check failure of the same text", Block(2, {4, 5}, -1, 0, true), {}, "45"},
        {"out", Block(0, {}), {S1}, ""},
        {"a check failure first", Block(2, {7, 8}, -1, 0, true), {S2, Failed}, "78"},
        {"presence bits 3 change nothing", Block(3, {9}), {}, "78"},
        // The text compares equal to the failure's: the reader repeats one read per insertion.
        {"the same text without the failure", Block(2, {7, 8}), {}, "78"},
        {"another text", Block(2, {7, 9}), {Read("79")}, "79"},
    };
    TUSBBadgeExchange ex;
    for (const auto &s : steps) {
        // The Actions this tick asks for are thrown away. The temporary lives until the end of the
        // statement, which is long enough for Tick to fill it.
        ex.Tick(*std::make_unique<TUSBBadgeExchange::Actions>()); // a request is outstanding
        const auto actions = Feed(ex, s.block);
        // Posts are compared in order, so the status change must come before the read it
        // accompanies.
        EXPECT_EQ(actions.Posts, s.posts) << s.what;
        EXPECT_EQ(ex.LastTessera(), s.last) << s.what;
        EXPECT_EQ(ex.StatoCom(), scNoData) << s.what << ": a complete block ends the exchange";
    }
    // The last step leaves a card present, with presence byte 2.
    EXPECT_EQ(ex.StatoTessera(), 2);
}

TEST(USBBadgeExchange, ReportsOutOfSequenceDropThePartialBlock)
{
    TUSBBadgeExchange ex;
    const auto block = Block(2, {1, 2, 3});
    // Sends block part s as a report, with `size` of that part's seven bytes after the part
    // number.
    auto part = [&](uint8_t s, size_t size = 7) {
        std::vector<uint8_t> r = {s};
        r.insert(r.end(), block.begin() + (s - 1) * 7, block.begin() + (s - 1) * 7 + size);
        TUSBBadgeExchange::Actions a;
        ex.Report(r.data(), r.size(), false, a);
        return a;
    };
    // Part 1 sent outside the timer procedure asks at once for part 2.
    EXPECT_EQ(part(1).Polls, 1) << "each part but the last asks for the next at once";
    part(2);
    // Part 4 arrives right after part 2, so part 3 is missing. The partial block is dropped,
    // nothing is posted and no request is sent.
    const auto dropped = part(4);
    EXPECT_TRUE(dropped.Posts.empty());
    EXPECT_EQ(dropped.Polls, 0);
    EXPECT_EQ(ex.PartialBlockSize(), 0u);
    part(1);
    // After a short part 2, parts 3 and 4 no longer complete a block, and the fourth posts
    // nothing.
    part(2, 5); // a short part: the next one no longer fits
    part(3);
    EXPECT_TRUE(part(4).Posts.empty());
    part(1);
    part(2);
    part(3);
    // A clean sequence 1 to 4 then yields the status change to 2 and the read of "123".
    EXPECT_EQ(part(4).Posts.size(), 2u);
    // While the timer procedure runs, the data path sends no request of its own.
    TUSBBadgeExchange::Actions inTimer;
    const uint8_t one[8] = {1, 0, 0, 0, 0, 0, 0, 0};
    ex.Report(one, sizeof one, true, inTimer);
    EXPECT_EQ(inTimer.Polls, 0);
}

TEST(USBBadgeExchange, WithoutAnswerRequestsAreRepeatedAndTheTimeOutPostedOnce)
{
    TUSBBadgeExchange ex;
    // The exchange starts active, so unanswered requests lead to a time-out.
    ex.SetStato(sdAttivo);
    std::vector<int> pollTicks, timeoutTicks;
    for (int tick = 1; tick <= 18; ++tick) {
        TUSBBadgeExchange::Actions a;
        ex.Tick(a);
        if (a.Polls > 0)
            pollTicks.push_back(tick);
        for (const auto &p : a.Posts)
            if (p.Msg == WMP_TIMEOUT)
                timeoutTicks.push_back(tick);
    }
    // A request goes out every second tick. After four requests without an answer, tick 9 posts
    // the time-out instead of a request, and polling resumes at tick 10 with the same rhythm.
    EXPECT_EQ(pollTicks, (std::vector<int>{1, 3, 5, 7, 10, 12, 14, 16}));
    EXPECT_EQ(timeoutTicks, (std::vector<int>{9})) << "a second time-out posts nothing: the state is sdTimeout";
    EXPECT_EQ(ex.Stato(), sdTimeout);
    // Data does not leave sdTimeout; only a new enable sequence does.
    Feed(ex, Block(0, {}));
    EXPECT_EQ(ex.Stato(), sdTimeout);
}

// -------------------------------------------------------------------------------------------
// The protocol against tolvasim's LSU-20.

std::string UniqueTableName()
{
    // The process id plus a counter make each fixture's shared table name unique, so parallel test
    // processes and successive tests never share a table. The name starts with '/', as the later
    // shm_open needs.
    static std::atomic<int> n{0};
    return "/TolvaUSBBadgeReader.test." + std::to_string(::getpid()) + ".lsu." + std::to_string(++n);
}

// A reader window: records the reader messages (and the texts of the error reports) and runs the
// protocol's timer procedure.
struct ReaderWindow {
    // The period of the timer that drives TimerProc.
    static constexpr UINT kTickMs = 100;
    // Holds each reader message in arrival order, with its lParam as RecordRead reduces it, or 0
    // for an error report.
    std::vector<std::pair<UINT, LPARAM>> posts; // a read with its result
    std::vector<std::string> cards;            // the card data of the good reads
    std::vector<std::string> errors;           // the texts of the error reports
    int ticks = 0;
    std::unique_ptr<TProtoUSBBadge> proto;
    HWND hwnd = nullptr;

    explicit ReaderWindow(const std::string &table)
    {
        // The window procedure captures this, so everything it records lands in this object's
        // vectors.
        hwnd = tb::AllocateWindow([this](HWND, UINT m, WPARAM, LPARAM l) {
            if (m == WM_TIMER) {
                ++ticks;
                // The protocol is created after the window and reset before it is freed, and this
                // check skips any tick outside that span.
                if (proto)
                    proto->TimerProc();
            } else if (m == WMP_PROTERROR) {
                // The lParam of WMP_PROTERROR is a heap TStdMessage. The unique_ptr takes
                // ownership and deletes it once its text is copied.
                errors.push_back(std::unique_ptr<TStdMessage>(reinterpret_cast<TStdMessage *>(l))->dataStr);
                posts.emplace_back(m, 0);
            } else if (m >= WM_USER) {
                // Any other user message is recorded, and RecordRead adds the card text of a good
                // read to cards.
                posts.emplace_back(m, tbtest::RecordRead(m, l, cards));
            }
            return LRESULT(0);
        });
        proto = std::make_unique<TProtoUSBBadge>(hwnd, table);
        // Timer id 1 is the one the destructor kills.
        SetTimer(hwnd, 1, kTickMs, nullptr);
    }
    ~ReaderWindow()
    {
        // The timer stops before the protocol goes, so no tick reaches a protocol being destroyed.
        // The protocol goes before the window it posts to.
        KillTimer(hwnd, 1);
        proto.reset();
        tb::DeallocateWindow(hwnd, tbtest::FreeCarried);
    }
    // An l of -1 matches a message whatever its lParam.
    size_t Count(UINT m, LPARAM l = -1) const
    {
        return static_cast<size_t>(std::count_if(
            posts.begin(), posts.end(), [&](const auto &p) { return p.first == m && (l == -1 || p.second == l); }));
    }
    // Pumps messages until at least count matching posts have been recorded, and returns what
    // PumpUntil returns.
    bool WaitFor(UINT m, LPARAM l = -1, size_t count = 1)
    {
        return PumpUntil([&] { return Count(m, l) >= count; });
    }
};

class Lsu20Reader : public ::testing::Test {
protected:
    void SetUp() override
    {
        ::setenv("TOLVABADGE_HIDSIM", dir.Path().c_str(), 1);
        // A device id derived from the process id, so simulators of concurrent test processes do
        // not collide.
        id = static_cast<uint32_t>(::getpid()) * 64 + 7;
        sim = std::make_unique<tbtest::SimProcess>(
            "LSU-20", "lsu", std::vector<std::string>{"--hid-dir", dir.Path(), "--hid-id", std::to_string(id)});
    }
    void TearDown() override
    {
        // The simulator stops before the shared table is unlinked.
        sim.reset();
        TSharedDeviceTable::Unlink(table);
        ::unsetenv("TOLVABADGE_HIDSIM");
    }

    // Polls the simulated reader has received so far.
    long Polls()
    {
        // Reads the number after "polls=" in the status reply, or gives -1 if the reply has none.
        const std::string s = sim->Ok("status");
        const auto at = s.find("polls=");
        return at == std::string::npos ? -1 : std::stol(s.substr(at + 6));
    }
    // Pumps until the reader has served n more whole blocks to the protocol (the first poll after
    // them is only sent once the protocol has taken the last part).
    bool WaitBlocks(int n)
    {
        const long from = Polls();
        // For n = 2 this waits for from + 9 polls: four parts per block, plus the first poll after
        // them.
        return PumpUntil([&] { return Polls() >= from + 4 * n + 1; });
    }
    // Runs two commands with nothing served in between.
    void Together(const std::string &a, const std::string &b)
    {
        // Both commands go on one line separated by "; ", so the simulator serves no block between
        // them. Each reply must then start with "ok" within 10 seconds.
        sim->Write(a + "; " + b + "\n");
        for (const auto &c : {a, b}) {
            const std::string reply = sim->ReadReply(10000);
            ASSERT_EQ(reply.rfind("ok", 0), 0u) << c << ": " << reply;
        }
    }
    // How often the reader's id is in the shared table.
    long ReservedCount()
    {
        TSharedDeviceTable t(table);
        // A table that cannot be opened counts as holding no reservation.
        const auto slots = t.Open() ? t.Slots() : std::vector<uint32_t>{};
        return std::count(slots.begin(), slots.end(), id);
    }

    // The virtual HID devices live in this directory, which SetUp points the protocol to through
    // TOLVABADGE_HIDSIM.
    tbtest::TempDir dir;
    std::string table = UniqueTableName();
    uint32_t id = 0;
    std::unique_ptr<tbtest::SimProcess> sim;
};

TEST_F(Lsu20Reader, TakesTheReaderAndReportsEachCardOnce)
{
    ReaderWindow r(table);
    r.proto->SetEnabled(true);
    ASSERT_TRUE(r.WaitFor(WMP_RESTORE));
    EXPECT_EQ(r.proto->StatoLettore(), sdAttivo);
    EXPECT_EQ(r.proto->HeldDeviceID(), id);
    // The device id must appear exactly once in the shared table.
    EXPECT_EQ(ReservedCount(), 1) << "reserved in the shared table";

    // The first whole block reports no card, as status 1.
    ASSERT_TRUE(r.WaitFor(WMP_BADGESTATUS, 1)) << "the first block: no card";
    sim->Ok("insert t2=123");
    ASSERT_TRUE(r.WaitFor(WMP_BADGEREAD, BADGEREAD_OK));
    const auto status2 = std::find(r.posts.begin(), r.posts.end(), std::make_pair(WMP_BADGESTATUS, LPARAM(2)));
    const auto read = std::find(r.posts.begin(), r.posts.end(), std::make_pair(WMP_BADGEREAD, BADGEREAD_OK));
    // Comparing the iterators checks their order within posts.
    EXPECT_LT(status2, read) << "the status change comes first";
    EXPECT_EQ(r.proto->LastTessera(), "123");
    EXPECT_EQ(r.proto->StatoTessera(), 2);

    // The reader keeps sending the same block: nothing more is posted.
    ASSERT_TRUE(WaitBlocks(2));
    // Handles messages already queued, so a late duplicate read would be counted.
    tbtest::DispatchWaiting();
    EXPECT_EQ(r.Count(WMP_BADGEREAD), 1u);

    // Out and in again, another card: reported; hexadecimal characters as letters.
    sim->Ok("remove");
    // The second status 1 is the one after the removal. The first came at start-up.
    ASSERT_TRUE(r.WaitFor(WMP_BADGESTATUS, 1, 2));
    EXPECT_EQ(r.proto->LastTessera(), "");
    // A and D are the values 10 and 13, reported as letters.
    sim->Ok("insert t2=12A4D");
    ASSERT_TRUE(r.WaitFor(WMP_BADGEREAD, BADGEREAD_OK, 2));
    EXPECT_EQ(r.proto->LastTessera(), "12A4D");

    // Disabled: the device and its reservation are given back, the controller goes.
    r.proto->SetEnabled(false);
    EXPECT_FALSE(r.proto->HoldsDevice());
    EXPECT_EQ(ReservedCount(), 0);
    EXPECT_EQ(ExistingHidController(), nullptr);
}

TEST_F(Lsu20Reader, FailedReadsAndBadInsertions)
{
    ReaderWindow r(table);
    r.proto->SetEnabled(true);
    ASSERT_TRUE(r.WaitFor(WMP_BADGESTATUS, 1));

    // The second character has a bad parity, so the failed read keeps only "4".
    Together("insert t2=4455", "badparity 2");
    ASSERT_TRUE(r.WaitFor(WMP_BADGEREAD, BADGEREAD_FAILED));
    EXPECT_EQ(r.proto->LastTessera(), "4");
    ASSERT_TRUE(WaitBlocks(2));
    tbtest::DispatchWaiting();
    EXPECT_EQ(r.Count(WMP_BADGEREAD), 1u) << "one failure per insertion";

    sim->Ok("remove");
    ASSERT_TRUE(r.WaitFor(WMP_BADGESTATUS, 1, 2));
    // A bad check character keeps the whole text, so LastTessera is "987".
    Together("insert t2=987", "badlrc");
    ASSERT_TRUE(r.WaitFor(WMP_BADGEREAD, BADGEREAD_FAILED, 2));
    EXPECT_EQ(r.proto->LastTessera(), "987");

    sim->Ok("remove");
    ASSERT_TRUE(r.WaitFor(WMP_BADGESTATUS, 1, 3));
    sim->Ok("insert blank");
    // A blank card gives the status change and then WMP_BADINSERT, with no read.
    ASSERT_TRUE(r.WaitFor(WMP_BADINSERT));
    EXPECT_EQ(r.posts.back(), std::make_pair(WMP_BADINSERT, LPARAM(0)));
    EXPECT_EQ(r.posts[r.posts.size() - 2], std::make_pair(WMP_BADGESTATUS, LPARAM(2)));

    sim->Ok("partial");
    ASSERT_TRUE(r.WaitFor(WMP_BADGESTATUS, 3));
    EXPECT_EQ(r.proto->StatoTessera(), 3);
    // Only the two failures count as reads; the blank and the partial insertion add none.
    EXPECT_EQ(r.Count(WMP_BADGEREAD), 2u);
}

TEST_F(Lsu20Reader, AnUnpluggedReaderTimesOutAndIsTakenBackWhenPluggedIn)
{
    ReaderWindow r(table);
    r.proto->SetEnabled(true);
    ASSERT_TRUE(r.WaitFor(WMP_RESTORE));
    sim->Ok("hangup");
    // An unplugged reader both times out and gives up the device.
    ASSERT_TRUE(PumpUntil([&] { return r.Count(WMP_TIMEOUT) == 1 && !r.proto->HoldsDevice(); }));
    EXPECT_EQ(r.proto->StatoLettore(), sdTimeout);
    EXPECT_FALSE(r.proto->HoldsDevice());
    EXPECT_EQ(ReservedCount(), 0) << "its reservation is released";
    // Losing the device does not disable the protocol, which is why plugging the reader back in
    // restores it.
    EXPECT_TRUE(r.proto->Enabled());

    sim->Ok("back");
    // The -1 accepts a WMP_RESTORE with any lParam, and 2 waits for the second restore.
    ASSERT_TRUE(r.WaitFor(WMP_RESTORE, -1, 2));
    EXPECT_EQ(r.proto->StatoLettore(), sdAttivo);
    sim->Ok("insert t2=55");
    ASSERT_TRUE(r.WaitFor(WMP_BADGEREAD, BADGEREAD_OK));
    EXPECT_EQ(r.proto->LastTessera(), "55");
}

TEST_F(Lsu20Reader, ASilentReaderTimesOutOnceAndItsDataIsReadWhenItAnswersAgain)
{
    ReaderWindow r(table);
    r.proto->SetEnabled(true);
    ASSERT_TRUE(r.WaitFor(WMP_BADGESTATUS, 1));
    // The reader stays plugged in but stops answering.
    sim->Ok("silent");
    ASSERT_TRUE(r.WaitFor(WMP_TIMEOUT));
    EXPECT_EQ(r.proto->StatoLettore(), sdTimeout);
    sim->Ok("back");
    sim->Ok("insert t2=31");
    ASSERT_TRUE(r.WaitFor(WMP_BADGEREAD, BADGEREAD_OK));
    EXPECT_EQ(r.proto->LastTessera(), "31");
    // Data read after the time-out does not change the reader state.
    EXPECT_EQ(r.proto->StatoLettore(), sdTimeout) << "only a new enable sequence leaves sdTimeout";
    EXPECT_EQ(r.Count(WMP_TIMEOUT), 1u);
}

TEST_F(Lsu20Reader, OfTwoReaderObjectsTheFirstTakesTheDevice)
{
    ReaderWindow first(table), second(table);
    first.proto->SetEnabled(true);
    ASSERT_TRUE(first.WaitFor(WMP_RESTORE));
    second.proto->SetEnabled(true);
    // The first window's reservation keeps the second from the device, and the second times out
    // instead.
    ASSERT_TRUE(second.WaitFor(WMP_TIMEOUT));
    EXPECT_FALSE(second.proto->HoldsDevice());

    first.proto->SetEnabled(false);
    second.proto->SetEnabled(false);
    // The second is disabled first, because only a new enable sequence leaves sdTimeout.
    second.proto->SetEnabled(true);
    ASSERT_TRUE(second.WaitFor(WMP_RESTORE));
    EXPECT_EQ(second.proto->HeldDeviceID(), id);
}

TEST_F(Lsu20Reader, AReaderReservedByAnotherProcessIsLeftAloneUntilThatProcessDies)
{
    // The other process reserves the reader's id and holds it; it is forked before this process
    // starts any thread.
    int up[2], down[2];
    // up carries the child's one-byte answer to the parent. down stays open until the parent
    // closes it or kills the child.
    ASSERT_EQ(::pipe(up), 0);
    ASSERT_EQ(::pipe(down), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        // The child closes every inherited descriptor except its two pipe ends, including the
        // write end of down, so its read loop can only end on end-of-file or on being killed.
        for (int fd = 3; fd < 1024; ++fd)
            if (fd != up[1] && fd != down[0])
                ::close(fd);
        TSharedDeviceTable t(table);
        // 'R' means the child reserved the reader's id in the table; 'F' means opening or
        // reserving failed.
        const char r = t.Open() && t.Reserve(id) ? 'R' : 'F';
        (void)!::write(up[1], &r, 1);
        char c;
        // Blocks, holding the reservation for as long as the child lives.
        while (::read(down[0], &c, 1) > 0) {
        }
        ::_exit(0);
    }
    ::close(up[1]);
    ::close(down[0]);
    char reply = 0;
    ASSERT_EQ(::read(up[0], &reply, 1), 1);
    // The parent goes on only once the reservation is in place.
    ASSERT_EQ(reply, 'R');

    ReaderWindow r(table);
    r.proto->SetEnabled(true);
    ASSERT_TRUE(r.WaitFor(WMP_TIMEOUT));
    EXPECT_FALSE(r.proto->HoldsDevice());

    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    ::close(up[0]);
    ::close(down[1]);
    r.proto->SetEnabled(false);
    // After the child's death a new enable sequence tries again and now takes the device.
    r.proto->SetEnabled(true);
    ASSERT_TRUE(r.WaitFor(WMP_RESTORE));
    EXPECT_EQ(r.proto->HeldDeviceID(), id);
}

TEST_F(Lsu20Reader, AThousandDevicesThatDoNotAcceptAndHostileEntriesDoNotKeepTheReaderFromItsDevice)
{
    // Each jammed device holds a descriptor of this process: room for a thousand beside the rest.
    int count = 1000;
    rlimit lim{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &lim), 0);
    // When the soft limit is below 1500 it is raised, capped at the hard limit, and the device
    // count shrinks to leave 400 descriptors free. A hard limit of 1024 gives 624 devices.
    if (lim.rlim_cur < 1500) {
        lim.rlim_cur = std::min<rlim_t>(1500, lim.rlim_max);
        (void)::setrlimit(RLIMIT_NOFILE, &lim);
        (void)::getrlimit(RLIMIT_NOFILE, &lim);
        count = std::min(count, static_cast<int>(lim.rlim_cur) - 400);
    }
    // Adds the hostile device descriptions to the same device directory.
    tbtest::MakeHostileDescriptions(dir.Path());
    // Named to come before the simulated reader in the listing, so each is tried first.
    std::vector<std::unique_ptr<tbtest::NonAcceptingDevice>> jammed;
    for (int i = 0; i < count; ++i) {
        char name[16];
        // The names "a0000" to "a0999" sort ahead of the simulated reader's device.
        std::snprintf(name, sizeof name, "a%04d", i);
        // Each jammed device has the reader's product name and its own id from 0xF0000000 up.
        jammed.push_back(std::make_unique<tbtest::NonAcceptingDevice>(dir.Path(), name, TProtoUSBBadge::kProductName,
                                                                      0xF0000000u + static_cast<uint32_t>(i)));
    }
    ReaderWindow r(table);
    r.proto->SetEnabled(true);
    ASSERT_TRUE(r.WaitFor(WMP_RESTORE)) << count << " devices that do not accept";
    EXPECT_EQ(r.proto->HeldDeviceID(), id);
    EXPECT_EQ(r.Count(WMP_PROTERROR), 0u) << "a reader was taken: nothing to complain about";
    EXPECT_EQ(ReservedCount(), 1);
    TSharedDeviceTable t(table);
    ASSERT_TRUE(t.Open());
    const auto slots = t.Slots();
    // Nineteen empty slots next to the single reservation show that none of the refused devices
    // left its id behind.
    EXPECT_EQ(std::count(slots.begin(), slots.end(), 0u), 19) << "no reservation left behind by the refused ones";
    sim->Ok("insert t2=4711");
    ASSERT_TRUE(r.WaitFor(WMP_BADGEREAD, BADGEREAD_OK));
    EXPECT_EQ(r.proto->LastTessera(), "4711");
}

TEST_F(Lsu20Reader, AReaderThatCannotBeTakenSaysWhyBeforeItsTimeOutAndIsTakenOnceMended)
{
    // Opening creates the table, so shm_open can find it and change its mode.
    ASSERT_TRUE(TSharedDeviceTable(table).Open());
    const int tableFd = ::shm_open(table.c_str(), O_RDWR, 0);
    ASSERT_GE(tableFd, 0);
    std::unique_ptr<tbtest::TableLockHolder> holder;
    tbtest::TempDir jamDir;
    tbtest::NonAcceptingDevice jammed(jamDir.Path(), "jammed", TProtoUSBBadge::kProductName, 0xF1000000u);
    // Switches the device directory the protocol searches.
    auto useDir = [](const std::string &d) { ::setenv("TOLVABADGE_HIDSIM", d.c_str(), 1); };
    // Each case spoils one thing the protocol checks, undoes it, and names a text the error report
    // must contain.
    struct Case {
        const char *what;
        std::function<void()> spoil, mend;
        const char *reason;
    } cases[] = {
        {"a table others may read", [&] { ::fchmod(tableFd, 0644); }, [&] { ::fchmod(tableFd, 0600); }, "refused"},
        {"a table another process keeps locked", [&] { holder = std::make_unique<tbtest::TableLockHolder>(table); },
         [&] { holder.reset(); }, "locked by another process"},
        {"a device directory others may write", [&] { ::chmod(dir.Path().c_str(), 0777); },
         [&] { ::chmod(dir.Path().c_str(), 0700); }, "not writable by others"},
        {"only a device that does not accept", [&] { useDir(jamDir.Path()); }, [&] { useDir(dir.Path()); },
         "does not accept"},
    };
    // The failing window lives in an inner scope, so it is gone before the mend. A fresh window
    // then takes the device without any error.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        c.spoil();
        {
            ReaderWindow r(table);
            r.proto->SetEnabled(true);
            ASSERT_TRUE(r.WaitFor(WMP_TIMEOUT));
            ASSERT_EQ(r.errors.size(), 1u);
            EXPECT_NE(r.errors[0].find(c.reason), std::string::npos) << r.errors[0];
            // The error report is the first post, so it arrives before the time-out.
            EXPECT_EQ(r.posts.front().first, UINT(WMP_PROTERROR)) << "the reason comes before the time-out";
        }
        c.mend();
        ReaderWindow r(table);
        r.proto->SetEnabled(true);
        ASSERT_TRUE(r.WaitFor(WMP_RESTORE));
        EXPECT_TRUE(r.errors.empty());
    }
    ::close(tableFd);
}

TEST_F(Lsu20Reader, MonitorModeTakesWithoutReservingNeverPollsAndReadsWhatComes)
{
    ReaderWindow r(table);
    // Monitor mode is set before the enable, since the enable follows it.
    r.proto->SetIsMonitor(true);
    r.proto->SetEnabled(true);
    ASSERT_TRUE(r.WaitFor(WMP_RESTORE));
    EXPECT_EQ(ReservedCount(), 0);
    // Five ticks of about 100 ms each give the protocol time to poll if it were going to.
    ASSERT_TRUE(PumpUntil([&] { return r.ticks >= 5; }));
    EXPECT_EQ(Polls(), 0);

    // Answers to another owner's requests: the four parts of a block with card 42.
    const auto block = Block(2, {4, 2});
    for (int part = 0; part < 4; ++part) {
        // Each command carries the part number and that part's seven block bytes in hex, as a
        // report would.
        std::string cmd = "raw 00 0" + std::to_string(part + 1);
        for (int i = 0; i < 7; ++i) {
            char hex[4];
            // Each byte is written as a space and two hex digits. Those three characters and the
            // terminator fill hex.
            std::snprintf(hex, sizeof hex, " %02x", block[part * 7 + i]);
            cmd += hex;
        }
        sim->Ok(cmd);
    }
    ASSERT_TRUE(r.WaitFor(WMP_BADGEREAD, BADGEREAD_OK));
    EXPECT_EQ(r.proto->LastTessera(), "42");
    // Even after reading the card, monitor mode has sent no request.
    EXPECT_EQ(Polls(), 0);
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Through the exported interface: the model "LSU-20" with the simulated reader

namespace {

using tbtest::Notified;

class Lsu20Exports : public Lsu20Reader {
protected:
    void SetUp() override
    {
        Lsu20Reader::SetUp();
        // Clears the notifications HostCallback recorded for an earlier test.
        tbtest::g_notes.clear();
        ASSERT_EQ(tbdll::Initialize(), 0);
        // With both switched off, the card data the host sees is the plain text the simulator
        // inserted.
        tbdll::SetCheckCrc(0);
        tbdll::SetTvCrypt(0);
    }
    void TearDown() override
    {
        // The library shuts down before the simulator and the table go.
        tbdll::Uninitialize();
        Lsu20Reader::TearDown();
    }
};

TEST_F(Lsu20Exports, AStartedReaderReportsCardsStatusAndItsAbsence)
{
    // The model name is given in lowercase and still starts the reader.
    const int32_t h = tbdll::StartCallBack("lsu-20", "", tbtest::HostCallback, 5);
    ASSERT_GT(h, 0);
    ASSERT_TRUE(PumpUntil([] { return Notified(NOTIFY_RESTORED) == 1; }));
    EXPECT_EQ(tbdll::IsWriter(h), 0);
    // In these queries -1 answers yes and 0 no: track 2 is supported and track 1 is not. SetTrack
    // and WriteCard return -1 on failure.
    EXPECT_EQ(tbdll::IsTrackSupported(h, 2), -1);
    EXPECT_EQ(tbdll::IsTrackSupported(h, 1), 0);
    EXPECT_EQ(tbdll::SetTrack(h, 1), -1);
    EXPECT_EQ(tbtest::LastError(h), "Invalid track value: only track 2 is enabled");
    EXPECT_EQ(tbdll::GetWorkingTrack(h), 2);
    EXPECT_EQ(tbdll::WriteCard(h, "1234"), -1); // it cannot write

    sim->Ok("insert t2=4711");
    ASSERT_TRUE(PumpUntil([] { return Notified(NOTIFY_CARD_READ) == 1; }));
    // Exactly one status notification with status 2 came with the card.
    EXPECT_EQ(Notified(NOTIFY_CARD_STATUS, 2), 1);
    EXPECT_EQ(tbtest::CardData(h), "4711");
    EXPECT_EQ(tbdll::GetCardStatus(h), 2);
    sim->Ok("remove");
    ASSERT_TRUE(PumpUntil([] { return Notified(NOTIFY_CARD_STATUS, 1) >= 1; }));

    sim->Ok("hangup"); // unplugged
    ASSERT_TRUE(PumpUntil([] { return Notified(NOTIFY_TIMEOUT) == 1; }));
    sim->Ok("back");
    ASSERT_TRUE(PumpUntil([] { return Notified(NOTIFY_RESTORED) == 2; }));
    sim->Ok("insert t2=815");
    ASSERT_TRUE(PumpUntil([] { return Notified(NOTIFY_CARD_READ) == 2; }));
    EXPECT_EQ(tbtest::CardData(h), "815");
    EXPECT_EQ(tbdll::Stop(h), 0);
}

TEST_F(Lsu20Exports, ARefusedDeviceDirectoryIsAnErrorWithItsTextBeforeTheTimeOut)
{
    // A device directory writable by others is refused.
    ASSERT_EQ(::chmod(dir.Path().c_str(), 0777), 0);
    const int32_t h = tbdll::StartCallBack("LSU-20", "", tbtest::HostCallback, 5);
    ASSERT_GT(h, 0);
    ASSERT_TRUE(PumpUntil([] { return Notified(NOTIFY_TIMEOUT) == 1; }));
    ASSERT_EQ(Notified(NOTIFY_ERROR), 1);
    // The first note recorded is the error, before the time-out.
    EXPECT_EQ(tbtest::g_notes.front().code, uint32_t(NOTIFY_ERROR));
    EXPECT_NE(tbtest::LastError(h).find(dir.Path() + ": refused"), std::string::npos) << tbtest::LastError(h);
    // The directory's mode is restored before Stop.
    ASSERT_EQ(::chmod(dir.Path().c_str(), 0700), 0);
    EXPECT_EQ(tbdll::Stop(h), 0);
}

} // namespace

namespace {

// A table lock that another process holds for a moment costs the reader its device while it lasts
// (the release of the device it loses waits for the lock in vain), not once the lock is free: the
// device is taken again when it returns.
TEST_F(Lsu20Exports, ATableLockedForAMomentCostsTheDeviceOnlyWhileItLasts)
{
    // The exported interface uses the default table, not the fixture's, so the lock must be taken
    // on that one.
    const std::string table = TSharedDeviceTable::DefaultName();
    // Opening creates the table, so the lock holder has something to lock.
    ASSERT_TRUE(TSharedDeviceTable(table).Open());
    const int32_t h = tbdll::StartCallBack("LSU-20", "", tbtest::HostCallback, 1);
    ASSERT_GT(h, 0);
    ASSERT_TRUE(PumpUntil([] { return Notified(NOTIFY_RESTORED) == 1; }));
    {
        // The lock is held while the reader is unplugged and times out, and it is released at the
        // end of this scope.
        tbtest::TableLockHolder holder(table);
        sim->Ok("hangup");
        ASSERT_TRUE(PumpUntil([] { return Notified(NOTIFY_TIMEOUT) == 1; }));
    }
    sim->Ok("back");
    ASSERT_TRUE(PumpUntil([] { return Notified(NOTIFY_RESTORED) == 2; }));
    // The brief lock raised no error, and the device was taken again once the reader returned.
    EXPECT_EQ(Notified(NOTIFY_ERROR), 0);
    sim->Ok("insert t2=4711");
    ASSERT_TRUE(PumpUntil([] { return Notified(NOTIFY_CARD_READ) == 1; }));
    EXPECT_EQ(tbtest::CardData(h), "4711");
    sim->Ok("remove");
    EXPECT_EQ(tbdll::Stop(h), 0);
}

} // namespace
