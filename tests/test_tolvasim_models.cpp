// What every simulated model offers, checked for the encoder and proximity models: the core
// commands of the simulator, the model's help, and a clean end.
#include <gtest/gtest.h>

#include <fstream>

#include "support/HostLine.h"
#include "support/SimProcess.h"

using tbtest::HostLine;
using tbtest::SimProcess;

namespace {

bool StartsWith(const std::string &s, const std::string &prefix) { return s.rfind(prefix, 0) == 0; }

// Counts lines that are neither empty nor '#' comments; an unreadable file counts 0, so a removed
// map reads the same as an empty one.
size_t MapEntries(const std::string &file)
{
    std::ifstream in(file);
    size_t n = 0;
    for (std::string line; std::getline(in, line);)
        n += !line.empty() && line[0] != '#';
    return n;
}

struct Model {
    const char *name;
    std::vector<const char *> commands; // listed by help
};
// Each model with the commands its help must list; the core commands of the first test are not
// listed here.
const Model kModels[] = {
    {"LSW-71", {"swipe", "random", "card", "misread", "del", "nak", "dle", "badbcc", "drop", "faults", "frame", "log"}},
    {"DKW-46",
     {"swipe", "random", "card", "badread", "writefail", "drop", "faults", "reply", "revision", "set", "log"}},
    {"PRX-30", {"present", "badcheck", "truncated", "log"}},
};

TEST(TolvasimModels, CoreCommandsWorkForEveryNewModel)
{
    for (const Model &m : kModels) {
        SCOPED_TRACE(m.name);
        SimProcess sim(m.name, "COM11");
        // While the simulator runs its port has one map entry; hangup removes it, back restores
        // it, and quit with a zero exit leaves none.
        EXPECT_EQ(MapEntries(sim.MapFile()), 1u);
        {
            HostLine host(sim.Path());
            EXPECT_TRUE(StartsWith(sim.Command("status"), std::string("ok status model=") + m.name + " port=COM11"));
            // raw mixes a hex byte, a quoted string with escapes and a 0x number: 1 + 8 + 2 = 11
            // bytes.
            sim.Ok("raw 02 \"garbage\\x7f\" 0x0304");
            EXPECT_EQ(host.Read(11), "\x02garbage\x7f\x03\x04");
            sim.Ok("chunks 2,1 5 raw 414243");
            EXPECT_EQ(host.Read(3), "ABC");
            EXPECT_EQ(sim.Command("wait 10"), "ok wait 10");
            EXPECT_EQ(sim.Command("silent"), "ok silent");
            EXPECT_NE(sim.Command("status").find("silent=yes"), std::string::npos);
            EXPECT_EQ(sim.Command("back"), "ok back");
            EXPECT_EQ(sim.Command("hangup"), "ok hangup");
            EXPECT_TRUE(host.WaitHangup());
            EXPECT_EQ(MapEntries(sim.MapFile()), 0u);
        }
        EXPECT_TRUE(StartsWith(sim.Command("back"), "ok back COM11 /dev/"));
        EXPECT_EQ(MapEntries(sim.MapFile()), 1u);
        EXPECT_TRUE(StartsWith(sim.Command("bogus"), "error unknown command"));
        EXPECT_EQ(sim.Command("quit"), "ok quit");
        EXPECT_EQ(sim.Stop(), 0);
        EXPECT_EQ(MapEntries(sim.MapFile()), 0u);
    }
}

TEST(TolvasimModels, HelpListsEachModelsCommands)
{
    for (const Model &m : kModels) {
        SCOPED_TRACE(m.name);
        SimProcess sim(m.name, "COM11");
        sim.Write("help\n");
        std::string text;
        // Lines are collected until the closing "ok help" line, each read with ReadLine(5000).
        for (std::string l; (l = sim.ReadLine(5000)) != "ok help";)
            text += l + "\n";
        EXPECT_NE(text.find(std::string("# ") + m.name + " commands:"), std::string::npos) << text;
        // Each command must appear indented under the model's heading.
        for (const char *c : m.commands)
            EXPECT_NE(text.find(std::string("#   ") + c), std::string::npos) << c;
    }
}

} // namespace
