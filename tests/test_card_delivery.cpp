// Every card reaches the host once, in order, with its own data, for each device family through
// the exported interface: cards whose frames arrive in one chunk, and cards read while the host's
// thread is busy (it sleeps, then pumps), in callback and in window-message mode, the host
// fetching the card data while it handles the notification.
#include "TolvaBadge.h"
#include "interface/ExportOperations.h"
#include "platform/Windows.h"
#include "support/FamilyRows.h"
#include "support/Pump.h"
#include "support/SimulatedDevice.h"

#include <chrono>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace {

// Simulator commands run while the host's thread does not pump; together: on one command line,
// so that what they send reaches the line back to back.
struct Batch {
    std::vector<std::string> commands;
    size_t cards; // how many cards the host gets from them
    bool together = false;
    // The host then waits for the card status to read "no card" (a card taken out).
    bool waitAbsent = false;
};

struct Row {
    const char *name;
    const char *model;
    bool hid;
    int32_t track;
    bool waitArmed; // the device must have a read armed before the cards come
    std::vector<Batch> batches;
    std::vector<std::string> cards;
};

void PrintTo(const Row &row, std::ostream *os) { *os << row.name; }

// A card-data reply of the DKW-46 with track 2 only.
std::string Dkw46Reply(const std::string &t2)
{
    return "1b 73 1b 01 1b 02 \";" + t2 + "?\" 1b 03 \"?\" 1c 1b 30";
}

const Row kRows[] = {
    {"Lsr73StxFramesInOneChunk",
     "LSR-73",
     false,
     2,
     false,
     {{{"raw 02 \";1111?\" 03 02 \";2222?\" 03"}, 2}},
     {"1111", "2222"}},
    {"Lsr73CrFramesInOneChunk", "LSR-73", false, 2, false, {{{"raw \";5555?\\r;6666?\\r;7777?\\r\""}, 3}},
     {"5555", "6666", "7777"}},
    {"Lsr73SwipesWhileBusy",
     "LSR-73",
     false,
     2,
     false,
     {{{"swipe t2=5555", "swipe t2=6666", "swipe t2=7777"}, 3}},
     {"5555", "6666", "7777"}},
    {"Prx30FloodInOneBurst", "PRX-30", false, 1, false, {{{"flood 3 0102030405"}, 3}},
     {"0102030405", "0102030406", "0102030407"}},
    {"Prx30CardsWhileBusy",
     "PRX-30",
     false,
     1,
     false,
     {{{"present 0000000011", "present 0000000012", "present 0000000013"}, 3}},
     {"0000000011", "0000000012", "0000000013"}},
    {"Lsw71FramesInOneChunk", "LSW-71", false, 2, true, {{{"frame \";1111?\"", "frame \";2222?\""}, 2, true}},
     {"1111", "2222"}},
    {"Lsw71FramesWhileBusy",
     "LSW-71",
     false,
     2,
     true,
     {{{"frame \";3333?\"", "frame \";4444?\"", "frame \";5555?\""}, 3}},
     {"3333", "4444", "5555"}},
    {"Dkw46RepliesInOneChunk",
     "DKW-46",
     false,
     2,
     true,
     {{{"raw " + Dkw46Reply("1111") + " " + Dkw46Reply("2222")}, 2}},
     {"1111", "2222"}},
    {"Dkw46RepliesWhileBusy",
     "DKW-46",
     false,
     2,
     true,
     {{{"raw " + Dkw46Reply("3333"), "raw " + Dkw46Reply("4444"), "raw " + Dkw46Reply("5555")}, 3}},
     {"3333", "4444", "5555"}},
    // The encoder and the USB reader read one card per insertion, on their own requests.
    {"En20CardsInTurn",
     "EN-20",
     false,
     2,
     false,
     {{{"insert t2=1111"}, 1}, {{"remove"}, 0, false, true}, {{"insert t2=2222"}, 1}},
     {"1111", "2222"}},
    {"Lsu20CardsInTurn",
     "LSU-20",
     true,
     2,
     false,
     {{{"insert t2=1111"}, 1}, {{"remove"}, 0, false, true}, {{"insert t2=2222"}, 1}},
     {"1111", "2222"}},
};

// The host: the card data of each notification 7, fetched while handling it.
std::vector<std::string> g_cards;

void HandleNotification(int32_t handle, uint32_t code)
{
    if (code != NOTIFY_CARD_READ)
        return;
    char buf[256];
    int32_t size = sizeof buf;
    g_cards.push_back(tbdll::GetLastCardData(handle, buf, &size) == 0 ? buf : "<none>");
}

int g_restores = 0;

void TBAPI HostCallback(int32_t handle, uint32_t code, uint32_t, int32_t)
{
    g_restores += code == NOTIFY_RESTORED;
    HandleNotification(handle, code);
}

constexpr UINT kHostMsg = WM_USER + 321;

class CardDelivery : public ::testing::TestWithParam<std::tuple<Row, bool>> {
protected:
    void SetUp() override
    {
        g_cards.clear();
        g_restores = 0;
        const Row &row = std::get<0>(GetParam());
        sim = std::make_unique<tbtest::SimulatedDevice>(row.model, row.hid, "delivery", 50);
        host = tb::AllocateWindow([](HWND, UINT m, WPARAM w, LPARAM l) {
            if (m == kHostMsg)
                HostCallback(static_cast<int32_t>(l), static_cast<uint32_t>(w), 0, 0);
            return LRESULT(0);
        });
        ASSERT_EQ(tbdll::Initialize(), 0);
        tbdll::SetCheckCrc(0);
        tbdll::SetTvCrypt(0);
        const char *port = row.hid ? "" : "COM9";
        h = std::get<1>(GetParam()) ? tbdll::StartCallBack(row.model, port, HostCallback, 0)
                                    : tbdll::Start(row.model, port, host, kHostMsg);
        ASSERT_GT(h, 0);
        ASSERT_EQ(tbdll::SetTrack(h, row.track), 0);
        ASSERT_TRUE(tbtest::PumpUntil([] { return g_restores >= 1; }, 20s));
        if (row.waitArmed) {
            ASSERT_TRUE(
                tbtest::PumpUntil([&] { return sim->Ok("status").find("armed=read") != std::string::npos; }, 20s));
        }
    }
    void TearDown() override
    {
        tbdll::Uninitialize();
        tb::DeallocateWindow(host);
        sim.reset();
    }

    // The host's thread is busy while the batch runs: it sleeps between the commands and after
    // them, then pumps.
    void RunBusy(const Batch &batch)
    {
        if (batch.together) {
            std::string line;
            for (const auto &c : batch.commands)
                line += (line.empty() ? "" : "; ") + c;
            sim->Write(line + "\n");
            for (const auto &c : batch.commands) {
                const std::string reply = sim->ReadReply(10000);
                ASSERT_EQ(reply.rfind("ok", 0), 0u) << c << ": " << reply;
            }
        } else {
            for (const auto &c : batch.commands) {
                sim->Ok(c);
                std::this_thread::sleep_for(100ms);
            }
        }
        std::this_thread::sleep_for(300ms);
    }

    std::unique_ptr<tbtest::SimulatedDevice> sim;
    HWND host = nullptr;
    int32_t h = 0;
};

TEST_P(CardDelivery, EachCardOnceInOrderWithItsOwnData)
{
    const Row &row = std::get<0>(GetParam());
    size_t expected = 0;
    for (const Batch &batch : row.batches) {
        ASSERT_NO_FATAL_FAILURE(RunBusy(batch));
        if (batch.waitAbsent) {
            ASSERT_TRUE(tbtest::PumpUntil([&] { return tbdll::GetCardStatus(h) == TB_CARD_ABSENT; }, 20s));
            continue;
        }
        expected += batch.cards;
        ASSERT_TRUE(tbtest::PumpUntil([&] { return g_cards.size() >= expected; }, 20s))
            << "cards so far: " << ::testing::PrintToString(g_cards);
    }
    tbtest::PumpFor(300ms); // nothing more comes
    EXPECT_EQ(g_cards, row.cards);
}

TEST(CardDeliveryRows, EveryRegisteredFamilyHasARow)
{
    std::vector<std::string> models;
    for (const Row &row : kRows)
        models.emplace_back(row.model);
    EXPECT_EQ(tbtest::FamiliesWithoutRow(models), std::vector<std::string>());
}

INSTANTIATE_TEST_SUITE_P(Families, CardDelivery, ::testing::Combine(::testing::ValuesIn(kRows), ::testing::Bool()),
                         [](const auto &info) {
                             return std::string(std::get<0>(info.param).name) +
                                    (std::get<1>(info.param) ? "Callback" : "Window");
                         });

} // namespace
