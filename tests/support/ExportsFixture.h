// Test fixture: a host of the exported interface in callback mode, driving a device family through
// tolvasim. The first Start initialises the library on the simulator's port map (checksum and
// digit substitution off); each starts a reader, waiting for the device's restore. SwipeAndWait
// has the simulator run a command and waits for the notification it brings.
#pragma once
#include "interface/ExportOperations.h"
#include "support/HostNotes.h"
#include "support/Pump.h"
#include "support/SimProcess.h"

#include <chrono>
#include <gtest/gtest.h>
#include <string>

namespace tbtest {

class ExportsFixture : public ::testing::Test {
protected:
    void SetUp() override { g_notes.clear(); }
    void TearDown() override { tbdll::Uninitialize(); }

    // Starts model on the simulator's port; with waitRestore, waits for the device's restore.
    int32_t Start(SimProcess &sim, const char *model, int32_t user = 0, bool waitRestore = true)
    {
        if (!initialised_) {
            initialised_ = true;
            sim.UseAsPortMap();
            EXPECT_EQ(tbdll::Initialize(), 0);
            tbdll::SetCheckCrc(0);
            tbdll::SetTvCrypt(0);
        }
        const int32_t h = tbdll::StartCallBack(model, sim.Port().c_str(), HostCallback, user);
        EXPECT_GT(h, 0) << model;
        if (waitRestore && h > 0)
            EXPECT_TRUE(PumpUntil([h] { return NotifiedTo(h, NOTIFY_RESTORED) >= 1; }, std::chrono::seconds(20)))
                << model;
        return h;
    }

    // Has the simulator run command and waits for reader h's next notification code; the card
    // data of h then.
    std::string SwipeAndWait(SimProcess &sim, int32_t h, const std::string &command, uint32_t code = NOTIFY_CARD_READ)
    {
        const int before = NotifiedTo(h, code);
        sim.Ok(command);
        EXPECT_TRUE(PumpUntil([&] { return NotifiedTo(h, code) > before; }, std::chrono::seconds(20))) << command;
        return CardData(h);
    }

private:
    bool initialised_ = false;
};

} // namespace tbtest
