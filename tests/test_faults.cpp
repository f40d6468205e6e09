// Faults on the line, injected through tolvasim, for each device family: a hang-up in the middle
// of a frame, a flood of random bytes (random input reports for the USB HID reader), one byte
// every 100 ms (one report), storms of NUL and 0xFF bytes, a device that resets in the middle of
// an exchange. After each the library has not hung, does not spin, has not grown, and the next
// good card arrives exactly once.
#include "TolvaBadge.h"
#include "interface/ExportOperations.h"
#include "support/FamilyRows.h"
#include "support/HostNotes.h"
#include "support/Pump.h"
#include "support/SimulatedDevice.h"

#include <cctype>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

using namespace std::chrono_literals;

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr long kFloodBytes = 4l << 20; // the sanitizers make every byte many times dearer
constexpr long kHidFloodBytes = 256l << 10;
#else
constexpr long kFloodBytes = 50l << 20;
// Every input report wakes the device's read thread and the protocol, and the reader polls
// again after most: 1 MiB are some 116 000 reports.
constexpr long kHidFloodBytes = 1l << 20;
#endif

// The notifications of the reader under test (there is one at a time), with code and card.
size_t Count(uint32_t code, const std::string &card = {})
{
    return static_cast<size_t>(card.empty() ? tbtest::Notified(code) : tbtest::NotifiedCard(card));
}

double CpuSeconds()
{
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer's allocator interface (its header does not ship with every compiler).
extern "C" void __sanitizer_purge_allocator(void);
#endif

long ResidentKb()
{
#if defined(__SANITIZE_ADDRESS__)
    // Freed blocks wait in the sanitizer's quarantine and count as resident: drain it first, so
    // that what is measured is what the process still holds.
    __sanitizer_purge_allocator();
#endif
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stol(line.substr(6));
    return -1;
}

// The LSU-20's status block with a card of track-2 digits inserted, as its four input reports in
// hex for tolvasim's raw command (report id 0, part number, seven bytes of the block).
std::string UsbCardReports(const std::string &digits)
{
    auto character = [](int v) { return v | (__builtin_popcount(static_cast<unsigned>(v)) % 2 == 0 ? 0x10 : 0); };
    std::vector<int> block(28, 0);
    block[0] = 2;
    block[1] = static_cast<int>(digits.size()) + 2;
    block[2] = character(11);
    int lrc = 11;
    size_t at = 3;
    for (char c : digits) {
        block[at++] = character(c - '0');
        lrc ^= c - '0';
    }
    block[at++] = character(15);
    block[at] = character(lrc ^ 15);
    std::string hex;
    char b[4];
    for (int part = 0; part < 4; ++part) {
        hex += " 00 0" + std::to_string(part + 1);
        for (int i = 0; i < 7; ++i) {
            std::snprintf(b, sizeof b, " %02x", block[static_cast<size_t>(part * 7 + i)]);
            hex += b;
        }
    }
    return hex;
}

// How the test knows the device is ready for the next card.
enum class Ready {
    Quiet,     // a reader that only sends: the line has been quiet for a while
    SlotEmpty, // the reader knows its slot empty again
    ReadArmed, // the device has a read armed (the simulator says so)
};

struct Family {
    const char *model;
    const char *present; // the command that presents a card, before its number
    const char *takeOut; // the command that takes a read card out again, or null
    size_t digits;       // a card number is padded with zeros to this many digits
    int32_t track;       // the working track (the proximity reader's hexadecimal form is track 1)
    Ready ready;
    uint32_t goneNote;     // the notification of a line that goes away
    const char *halfFrame; // the first bytes of a card's frame
    // A device that resets in the middle of an exchange, as simulator commands.
    std::vector<const char *> reset;
    bool hid;
};

void PrintTo(const Family &family, std::ostream *os) { *os << family.model; }

const Family kFamilies[] = {
    {.model = "LSR-73",
     .present = "swipe t2=",
     .takeOut = nullptr,
     .digits = 0,
     .track = 2,
     .ready = Ready::Quiet,
     .goneNote = NOTIFY_ERROR,
     .halfFrame = "raw \";2222\"",
     .reset = {"raw \";88\"", "hangup", "back"}, // a reader that only sends: its line goes, mid-swipe
     .hid = false},
    {.model = "EN-20",
     .present = "insert t2=",
     .takeOut = "remove",
     .digits = 0,
     .track = 2,
     .ready = Ready::SlotEmpty,
     .goneNote = NOTIFY_ERROR,
     .halfFrame = "raw 06 02 \"P6x01123\"",
     .reset = {}, // its own case: the device answers "power down"
     .hid = false},
    {.model = "LSW-71",
     .present = "swipe t2=",
     .takeOut = nullptr,
     .digits = 0,
     .track = 2,
     .ready = Ready::ReadArmed,
     .goneNote = NOTIFY_ERROR,
     .halfFrame = "raw 02 \";2222\"",
     .reset = {"raw 02 \";88\"", "reset", "dle"}, // cut off, restarted, says so with its status frame
     .hid = false},
    {.model = "DKW-46",
     .present = "swipe t2=",
     .takeOut = nullptr,
     .digits = 0,
     .track = 2,
     .ready = Ready::ReadArmed,
     .goneNote = NOTIFY_ERROR,
     .halfFrame = "raw 1b \"s\" 1b 01 1b 02 \";2222\"",
     .reset = {"raw 1b \"s\" 1b 01 1b 02 \";88\"", "reset"}, // cut off, restarted without a word
     .hid = false},
    {.model = "PRX-30",
     .present = "present ",
     .takeOut = nullptr,
     .digits = 10,
     .track = 1,
     .ready = Ready::Quiet,
     .goneNote = NOTIFY_TIMEOUT,
     .halfFrame = "raw 02 08 01 00 00",
     .reset = {"raw 02 08 01 00", "hangup", "back"},
     .hid = false},
    {.model = "LSU-20",
     .present = "insert t2=",
     .takeOut = "remove",
     .digits = 0,
     .track = 2,
     .ready = Ready::SlotEmpty,
     .goneNote = NOTIFY_TIMEOUT,
     .halfFrame = nullptr, // its own case: the first of the four reports of a block
     .reset = {},          // its own case: two parts of a block, then part 1 again
     .hid = true},
};

class Faults : public ::testing::TestWithParam<Family> {
protected:
    void SetUp() override
    {
        tbtest::g_notes.clear();
        const Family &f = GetParam();
        sim = std::make_unique<tbtest::SimulatedDevice>(f.model, f.hid, "faults", 40);
        ASSERT_EQ(tbdll::Initialize(), 0);
        tbdll::SetCheckCrc(0);
        tbdll::SetTvCrypt(0);
        h = tbdll::StartCallBack(f.model, f.hid ? "" : "COM9", tbtest::HostCallback, 0);
        ASSERT_GT(h, 0);
        ASSERT_EQ(tbdll::SetTrack(h, f.track), 0);
        ASSERT_TRUE(tbtest::PumpUntil([] { return Count(NOTIFY_RESTORED) >= 1; }, 20s));
    }
    void TearDown() override
    {
        tbdll::Uninitialize();
        sim.reset();
    }

    // The card number a family's device carries for base, as the reader reports it.
    std::string Card(const std::string &base) const
    {
        const size_t digits = GetParam().digits;
        return base.size() < digits ? std::string(digits - base.size(), '0') + base : base;
    }

    // The device is quiet for a while (a reader drops a frame left open this long) and ready for
    // the next card.
    void Settle()
    {
        tbtest::PumpFor(600ms);
        switch (GetParam().ready) {
        case Ready::Quiet: break;
        case Ready::SlotEmpty:
            ASSERT_TRUE(tbtest::PumpUntil([&] { return tbdll::GetCardStatus(h) == TB_CARD_ABSENT; }, 30s));
            break;
        case Ready::ReadArmed:
            ASSERT_TRUE(
                tbtest::PumpUntil([&] { return sim->Ok("status").find("armed=read") != std::string::npos; }, 30s));
            break;
        }
    }

    // A good card: presented, and taken out again once read. It must arrive exactly once.
    void GoodCardArrivesOnce(const std::string &base)
    {
        const std::string card = Card(base);
        ASSERT_NO_FATAL_FAILURE(Settle());
        const size_t before = Count(NOTIFY_CARD_READ, card);
        sim->Ok(GetParam().present + card);
        ASSERT_TRUE(tbtest::PumpUntil([&] { return Count(NOTIFY_CARD_READ, card) > before; }, 30s)) << card;
        tbtest::PumpFor(300ms);
        EXPECT_EQ(Count(NOTIFY_CARD_READ, card), before + 1) << card;
        if (GetParam().takeOut != nullptr)
            sim->Ok(GetParam().takeOut);
    }

    // Pumping with nothing to do costs little: a thread spinning would take the whole second.
    void DoesNotSpin()
    {
        const double before = CpuSeconds();
        tbtest::PumpFor(1000ms);
        EXPECT_LT(CpuSeconds() - before, 0.3);
    }

    // Runs a command that sends more than the line holds, dispatching meanwhile: the bytes reach
    // the library only while this thread, the reader's, runs its message loop.
    void OkWhilePumping(const std::string &command)
    {
        sim->Write(command + "\n");
        std::string reply;
        ASSERT_TRUE(tbtest::PumpUntil([&] { return sim->TryReadReply(reply); }, 120s)) << command;
        ASSERT_EQ(reply.rfind("ok", 0), 0u) << command << ": " << reply;
    }

    // The line comes back: the device answers again.
    void Back()
    {
        const size_t restores = Count(NOTIFY_RESTORED);
        sim->Ok("back");
        ASSERT_TRUE(tbtest::PumpUntil([&] { return Count(NOTIFY_RESTORED) > restores; }, 20s));
    }

    std::unique_ptr<tbtest::SimulatedDevice> sim;
    int32_t h = 0;
};

TEST_P(Faults, HangUpInTheMiddleOfAFrame)
{
    const Family &f = GetParam();
    GoodCardArrivesOnce("1111");
    // Half a frame: a card's first bytes, or the first bytes of a reply; the first part of a
    // block for the HID reader.
    ASSERT_NO_FATAL_FAILURE(Settle());
    sim->Ok(f.hid ? "raw" + UsbCardReports("2222").substr(0, 27) : std::string(f.halfFrame));
    sim->Ok("hangup");
    ASSERT_TRUE(tbtest::PumpUntil([&] { return Count(f.goneNote) >= 1; }, 20s));
    tbtest::PumpFor(300ms);
    EXPECT_EQ(Count(f.goneNote), 1u) << "one report for the line that went away";
    DoesNotSpin();
    ASSERT_NO_FATAL_FAILURE(Back());
    GoodCardArrivesOnce("3333");
    EXPECT_EQ(Count(NOTIFY_CARD_READ), 2u) << "nothing of the broken frame came through";
}

TEST_P(Faults, AFloodOfRandomBytes)
{
    GoodCardArrivesOnce("1111");
    const long rssBefore = ResidentKb();
    const long bytes = GetParam().hid ? kHidFloodBytes : kFloodBytes;
    ASSERT_NO_FATAL_FAILURE(OkWhilePumping("noise " + std::to_string(bytes)));
    tbtest::PumpFor(200ms);
    // The bytes went through and were dropped: the process kept none of them.
    EXPECT_LT(ResidentKb() - rssBefore, 16 * 1024) << "kB grown over a flood of " << bytes << " bytes";
    DoesNotSpin();
    GoodCardArrivesOnce("4444");
}

TEST_P(Faults, StormsOfNulAndFfBytes)
{
    for (const char *fill : {"00", "ff", "00", "ff"})
        ASSERT_NO_FATAL_FAILURE(OkWhilePumping("noise 100000 " + std::string(fill)));
    const size_t reads = Count(NOTIFY_CARD_READ);
    DoesNotSpin();
    EXPECT_EQ(Count(NOTIFY_CARD_READ), reads) << "no card made of a storm";
    GoodCardArrivesOnce("5555");
}

TEST_P(Faults, OneBytePer100Ms)
{
    const Family &f = GetParam();
    ASSERT_NO_FATAL_FAILURE(Settle());
    if (std::string(f.model) == "EN-20") {
        // The encoder answers the library's commands; its replies come from the simulator whole.
        // Slow bytes of the line reach it as one byte per 100 ms of noise between exchanges.
        ASSERT_NO_FATAL_FAILURE(OkWhilePumping("chunks 8 100 raw 00 ff 15 06 10 05 02 03"));
        GoodCardArrivesOnce("6666");
        return;
    }
    const std::string card = Card("66666666");
    if (f.hid) {
        // The reader's four reports of a card, one every 100 ms, while the device answers no poll.
        // A report out of sequence goes first: the part of the device's last block that the
        // library may hold is dropped with it, and the slow block starts afresh.
        sim->Ok("silent");
        sim->Ok("raw 00 00");
        ASSERT_NO_FATAL_FAILURE(OkWhilePumping("chunks 9,9,9,9 100 raw" + UsbCardReports(card)));
        sim->Ok("back");
    } else {
        // The card's frame, every byte on its own.
        ASSERT_NO_FATAL_FAILURE(OkWhilePumping("chunks 1000 100 " + std::string(f.present) + card));
    }
    ASSERT_TRUE(tbtest::PumpUntil([&] { return Count(NOTIFY_CARD_READ, card) == 1; }, 20s));
    tbtest::PumpFor(300ms);
    EXPECT_EQ(Count(NOTIFY_CARD_READ), 1u);
    GoodCardArrivesOnce("7777");
}

TEST_P(Faults, ADeviceThatResetsInTheMiddleOfAnExchange)
{
    const Family &f = GetParam();
    ASSERT_NO_FATAL_FAILURE(Settle());
    if (std::string(f.model) == "EN-20") {
        sim->Ok("log clear");
        // The read of the next card is answered "power down": the device lost its settings.
        sim->Ok("refuse 30 C6");
        sim->Ok("insert t2=9999");
        ASSERT_TRUE(tbtest::PumpUntil([] { return Count(NOTIFY_READ_FAILED) + Count(NOTIFY_ERROR) >= 1; }, 20s));
        EXPECT_EQ(Count(NOTIFY_CARD_READ), 0u);
        // The library gives the card back and initialises the device again.
        ASSERT_TRUE(tbtest::PumpUntil([&] { return sim->Ok("log").find("C0032402000000") != std::string::npos; }, 20s));
        sim->Ok("remove");
    } else if (f.hid) {
        // Two parts of a block, then the reader starts its block again at part 1.
        sim->Ok("silent");
        const std::string reports = UsbCardReports("8888");
        sim->Ok("raw" + reports.substr(0, 27));
        sim->Ok("raw" + reports.substr(27, 27));
        sim->Ok("reset");
        sim->Ok("back");
    } else {
        for (const char *command : f.reset) {
            if (std::string(command) == "back")
                ASSERT_NO_FATAL_FAILURE(Back());
            else
                sim->Ok(command);
        }
    }
    GoodCardArrivesOnce("9998");
    EXPECT_EQ(Count(NOTIFY_CARD_READ), 1u);
}

TEST(Faults, EveryRegisteredFamilyHasARow)
{
    std::vector<std::string> models;
    for (const Family &f : kFamilies)
        models.emplace_back(f.model);
    EXPECT_EQ(tbtest::FamiliesWithoutRow(models), std::vector<std::string>());
}

// Named after the model: Lsr73, En20, ...
INSTANTIATE_TEST_SUITE_P(Families, Faults, ::testing::ValuesIn(kFamilies), [](const auto &info) {
    std::string name;
    for (const char *c = info.param.model; *c != '\0'; ++c)
        if (*c != '-')
            name += name.empty() ? *c : static_cast<char>(std::tolower(static_cast<unsigned char>(*c)));
    return name;
});

} // namespace
