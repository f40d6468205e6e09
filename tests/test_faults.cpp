// Faults on the line, injected through tolvasim, for each serial device family: a hang-up in the
// middle of a frame, a flood of random bytes, one byte every 100 ms, storms of NUL and 0xFF bytes,
// a device that resets in the middle of an exchange. After each the library has not hung, does
// not spin, has not grown, and the next good card arrives exactly once.
#include "TolvaBadge.h"
#include "interface/UTbadgeDll.h"
#include "support/Pump.h"
#include "support/SimProcess.h"

#include <chrono>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <sys/resource.h>
#include <vector>

using namespace std::chrono_literals;
using tbtest::SimProcess;

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr long kFloodBytes = 4l << 20; // the sanitizers make every byte many times dearer
#else
constexpr long kFloodBytes = 50l << 20;
#endif

struct Note {
    uint32_t code;
    std::string card; // the card data of a NOTIFY_CARD_READ
};
std::vector<Note> g_notes;

void TBAPI Collect(int32_t handle, uint32_t code, uint32_t, int32_t)
{
    std::string card;
    if (code == NOTIFY_CARD_READ) {
        char buf[4096];
        int32_t size = sizeof buf;
        if (tbdll::GetLastCardData(handle, buf, &size) == 0)
            card = buf;
    }
    g_notes.push_back({code, card});
}

size_t Count(uint32_t code, const std::string &card = {})
{
    size_t n = 0;
    for (const Note &x : g_notes)
        n += x.code == code && (card.empty() || x.card == card) ? 1 : 0;
    return n;
}

double CpuSeconds()
{
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

long ResidentKb()
{
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stol(line.substr(6));
    return -1;
}

struct Family {
    const char *model;
    bool encoder;
};

void PrintTo(const Family &family, std::ostream *os) { *os << family.model; }

class Faults : public ::testing::TestWithParam<Family> {
protected:
    void SetUp() override
    {
        g_notes.clear();
        sim = std::make_unique<SimProcess>(GetParam().model, "COM9");
        sim->UseAsPortMap();
        ASSERT_EQ(tbdll::Initialize(), 0);
        h = tbdll::StartCallBack(GetParam().model, "COM9", Collect, 0);
        ASSERT_GT(h, 0);
        ASSERT_TRUE(tbtest::PumpUntil([] { return Count(NOTIFY_RESTORED) >= 1; }, 20s));
    }
    void TearDown() override
    {
        tbdll::Uninitialize();
        sim.reset();
    }

    // The device is quiet for a while (a reader drops a frame left open this long) and the
    // library has settled: the encoder knows its slot empty again.
    void Settle()
    {
        tbtest::PumpFor(600ms);
        if (GetParam().encoder) {
            ASSERT_TRUE(tbtest::PumpUntil([&] { return tbdll::GetCardStatus(h) == TB_CARD_ABSENT; }, 30s));
        }
    }

    // A good card: swiped, or inserted and taken out again once read. It must arrive exactly once.
    void GoodCardArrivesOnce(const std::string &card)
    {
        ASSERT_NO_FATAL_FAILURE(Settle());
        const size_t before = Count(NOTIFY_CARD_READ, card);
        sim->Ok((GetParam().encoder ? "insert t2=" : "swipe t2=") + card);
        ASSERT_TRUE(tbtest::PumpUntil([&] { return Count(NOTIFY_CARD_READ, card) > before; }, 30s)) << card;
        tbtest::PumpFor(300ms);
        EXPECT_EQ(Count(NOTIFY_CARD_READ, card), before + 1) << card;
        if (GetParam().encoder)
            sim->Ok("remove");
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

    std::unique_ptr<SimProcess> sim;
    int32_t h = 0;
};

TEST_P(Faults, HangUpInTheMiddleOfAFrame)
{
    GoodCardArrivesOnce("1111");
    // Half a frame: a swipe's first bytes, or the first bytes of a reply.
    sim->Ok(GetParam().encoder ? "raw 06 02 \"P6x01123\"" : "raw \";2222\"");
    sim->Ok("hangup");
    ASSERT_TRUE(tbtest::PumpUntil([] { return Count(NOTIFY_ERROR) >= 1; }, 20s));
    tbtest::PumpFor(300ms);
    EXPECT_EQ(Count(NOTIFY_ERROR), 1u) << "one report for the port that went away";
    DoesNotSpin();
    const size_t restores = Count(NOTIFY_RESTORED);
    sim->Ok("back");
    ASSERT_TRUE(tbtest::PumpUntil([&] { return Count(NOTIFY_RESTORED) > restores; }, 20s));
    GoodCardArrivesOnce("3333");
    EXPECT_EQ(Count(NOTIFY_CARD_READ), 2u) << "nothing of the broken frame came through";
}

TEST_P(Faults, AFloodOfRandomBytes)
{
    GoodCardArrivesOnce("1111");
    const long rssBefore = ResidentKb();
    ASSERT_NO_FATAL_FAILURE(OkWhilePumping("noise " + std::to_string(kFloodBytes)));
    tbtest::PumpFor(200ms);
    // The bytes went through and were dropped: the process kept none of them.
    EXPECT_LT(ResidentKb() - rssBefore, 16 * 1024) << "kB grown over a flood of " << kFloodBytes << " bytes";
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
    if (GetParam().encoder) {
        // The encoder answers the library's commands; its replies come from the simulator whole.
        // Slow bytes of the line reach it as one byte per 100 ms of noise between exchanges.
        ASSERT_NO_FATAL_FAILURE(OkWhilePumping("chunks 8 100 raw 00 ff 15 06 10 05 02 03"));
        GoodCardArrivesOnce("6666");
        return;
    }
    ASSERT_NO_FATAL_FAILURE(Settle());
    // ";66666666?\r": every byte on its own.
    ASSERT_NO_FATAL_FAILURE(OkWhilePumping("chunks 11 100 swipe t2=66666666"));
    ASSERT_TRUE(tbtest::PumpUntil([] { return Count(NOTIFY_CARD_READ, "66666666") == 1; }, 20s));
    tbtest::PumpFor(300ms);
    EXPECT_EQ(Count(NOTIFY_CARD_READ), 1u);
    GoodCardArrivesOnce("7777");
}

TEST_P(Faults, ADeviceThatResetsInTheMiddleOfAnExchange)
{
    if (!GetParam().encoder) {
        // A reader that only sends: its reset is its line going and coming back, mid-swipe.
        sim->Ok("raw \";88\"");
        sim->Ok("hangup");
        sim->Ok("back");
        GoodCardArrivesOnce("8888");
        EXPECT_EQ(Count(NOTIFY_CARD_READ), 1u);
        return;
    }
    ASSERT_NO_FATAL_FAILURE(Settle());
    sim->Ok("log clear");
    // The read of the next card is answered "power down": the device lost its settings.
    sim->Ok("refuse 30 C6");
    sim->Ok("insert t2=9999");
    ASSERT_TRUE(tbtest::PumpUntil([] { return Count(NOTIFY_READ_FAILED) + Count(NOTIFY_ERROR) >= 1; }, 20s));
    EXPECT_EQ(Count(NOTIFY_CARD_READ), 0u);
    // The library gives the card back and initialises the device again.
    ASSERT_TRUE(tbtest::PumpUntil([&] { return sim->Ok("log").find("C0032402000000") != std::string::npos; }, 20s));
    sim->Ok("remove");
    GoodCardArrivesOnce("9998");
    EXPECT_EQ(Count(NOTIFY_CARD_READ), 1u);
}

INSTANTIATE_TEST_SUITE_P(Serial, Faults, ::testing::Values(Family{"LSR-73", false}, Family{"EN-20", true}),
                         [](const auto &info) { return std::string(info.param.encoder ? "En20" : "Lsr73"); });

} // namespace
