// The DKW-46 encoder as tolvasim plays it, seen from the host's end of a real pseudo-terminal:
// STX-led letter commands in, ESC-led answers out.
#include <gtest/gtest.h>

#include "support/HostLine.h"
#include "support/SimProcess.h"
#include "support/SimTrace.h"

using tbtest::HostLine;
using tbtest::SimProcess;
using tbtest::WaitTrace;

namespace {

// The three two-byte answers the tests compare against: kAnswerE is what an "e" command gets back,
// and kError is also what "reply 9" produces.
const std::string kOk("\x1b\x30", 2), kError("\x1b\x39", 2), kAnswerE("\x1by", 2);

// A write command: STX "w" ESC "s", per track ESC and the track number as a byte, then the data
// unchanged, and "?" FS to end it.
std::string WriteCommand(const std::vector<std::pair<int, std::string>> &fields)
{
    // The track number goes in as a raw byte, not a digit; {{2, "1234"}} gives STX "w" ESC "s" ESC
    // 0x02 "1234?" FS, as the first write test checks.
    std::string out = "\x02w\x1bs";
    for (const auto &[track, data] : fields)
        out += std::string{'\x1b', static_cast<char>(track)} + data;
    return out + "?\x1c";
}

// The tracks of a card-data answer, read field by field, and its status character; checks the
// layout ESC "s" {ESC n data} "?" FS ESC status on the way.
struct DataAnswer {
    std::string track[3];
    char status = 0;
};
// On the answer ESC "s" ESC 1 ESC 2 ";1234?" ESC 3 "?" FS ESC "0" this yields an empty track 1,
// ";1234?" in track 2, an empty track 3 and status '0'.
DataAnswer ParseDataAnswer(const std::string &a)
{
    DataAnswer out;
    EXPECT_EQ(a.substr(0, 2), "\x1bs");
    // Six bytes is the shortest layout with no fields: ESC "s" at the front and "?" FS ESC status
    // at the back.
    EXPECT_GE(a.size(), 6u);
    if (a.size() < 6)
        return out;
    EXPECT_EQ(a.substr(a.size() - 4, 3), "?\x1c\x1b");
    out.status = a.back();
    // Only the bytes between the leading ESC "s" and the last four are fields, so the size minus
    // six is their length.
    std::string fields = a.substr(2, a.size() - 6);
    for (size_t pos = 0; pos < fields.size();) {
        EXPECT_EQ(fields[pos], '\x1b') << "a field starts with ESC";
        int t = fields[pos + 1];
        EXPECT_TRUE(t >= 1 && t <= 3);
        // A field's data runs to the next ESC or to the end, so the data itself is taken to hold
        // no ESC.
        size_t next = fields.find('\x1b', pos + 2);
        if (next == std::string::npos)
            next = fields.size();
        // A track number outside 1 to 3 is reported by the check above but not stored.
        if (t >= 1 && t <= 3)
            out.track[t - 1] = fields.substr(pos + 2, next - pos - 2);
        pos = next;
    }
    return out;
}

// Each test starts its own DKW-46 simulator; sim is declared before host, so it exists when host
// opens sim.Path().
class TolvasimDkw46 : public ::testing::Test {
protected:
    SimProcess sim{"DKW-46", "COM8", {"--verbose"}};
    HostLine host{sim.Path()};

    // A card-data answer: up to the FS, then ESC and the status character.
    std::string ReadDataAnswer() { return host.ReadThrough('\x1c', 0, 2); }

    // Waiting for the trace makes sure the simulator has taken the command before the test swipes,
    // since a swipe with nothing armed is not read.
    void Arm(const std::string &command, const std::string &trace)
    {
        host.Write(command);
        WaitTrace(sim, trace);
    }
};

TEST_F(TolvasimDkw46, StartUpCommandsGetTheirAnswers)
{
    host.Write("\x02\x61"); // reset: no answer
    WaitTrace(sim, "rx a");
    EXPECT_EQ(host.ReadFor(50), "");
    host.Write("\x02\x65");
    EXPECT_EQ(host.Read(2), kAnswerE);
    host.Write("\x02y");
    EXPECT_EQ(host.Read(2), kOk);
    EXPECT_NE(sim.Ok("status").find("coercivity=low armed=none"), std::string::npos);
    host.Write("\x02x");
    EXPECT_EQ(host.Read(2), kOk);
    EXPECT_NE(sim.Ok("status").find("coercivity=high"), std::string::npos);
    // The reset stays silent, so the four bytes are the answers to "e" and "y" only.
    host.Write("\x02\x61\x02\x65\x02y"); // the three together, as the host's initialisation sends them
    EXPECT_EQ(host.Read(4), kAnswerE + kOk);
    // The log counts every command received, the unanswered resets included, in order.
    EXPECT_EQ(sim.Command("log"), "ok log 7 a e y x a e y");
}

TEST_F(TolvasimDkw46, AnArmedReadIsAnsweredAtTheSwipeWithEveryTrackField)
{
    Arm("\x02r", "read armed");
    EXPECT_EQ(host.ReadFor(50), "") << "the read command gets no answer of its own";
    sim.Ok("swipe t2=1234");
    // Tracks absent from the swipe still come as empty fields; track 2 gets its ";" and "?" around
    // the data.
    EXPECT_EQ(ReadDataAnswer(), "\x1bs\x1b\x01\x1b\x02;1234?\x1b\x03?\x1c\x1b\x30");

    Arm("\x02r", "read armed");
    sim.Ok("swipe t1=B12^X t2=34 t3=56");
    DataAnswer a = ParseDataAnswer(ReadDataAnswer());
    EXPECT_EQ(a.track[0], "%B12^X?");
    EXPECT_EQ(a.track[1], ";34?");
    EXPECT_EQ(a.track[2], "+56?");
    EXPECT_EQ(a.status, '0');

    EXPECT_NE(sim.Command("swipe").find("not read: nothing armed"), std::string::npos) << "answered once";
    // Changing track 3's start character turns the "+" seen above into ";", so "7" comes back as
    // ";7?".
    sim.Ok("set t3 \";\"");
    sim.Ok("set readack on");
    host.Write("\x02r");
    EXPECT_EQ(host.Read(2), kOk) << "with readack the read is acknowledged at once";
    sim.Ok("swipe t3=7");
    EXPECT_EQ(ReadDataAnswer(), "\x1bs\x1b\x01\x1b\x02\x1b\x03;7??\x1c\x1b\x30");

    Arm("\x02r", "read armed");
    // With readack still on, this takes the immediate ESC "0" so that only the cancelled read's
    // silence remains to check.
    host.Read(2);
    host.Write("\x02\x61");
    WaitTrace(sim, "reset (the armed read is cancelled)");
    EXPECT_NE(sim.Command("swipe").find("not read"), std::string::npos);
    EXPECT_EQ(host.ReadFor(50), "");
}

TEST_F(TolvasimDkw46, AWriteIsAnsweredAtTheSwipeAndLandsOnTheCard)
{
    const std::string write = WriteCommand({{2, "1234"}});
    EXPECT_EQ(write, std::string("\x02w\x1bs\x1b\x02"
                                 "1234?\x1c"));
    sim.Ok("swipe t1=OLD t2=999");
    Arm(write, "write armed: t2=1234");
    EXPECT_EQ(host.ReadFor(50), "") << "the write waits for the card";
    // The swipe reports the card as it was and what was written onto it.
    EXPECT_EQ(sim.Command("swipe"), "ok swipe t1=OLD t2=999 written t2=1234: ESC 0");
    EXPECT_EQ(host.Read(2), kOk);
    // Track 1 is kept; only the written track is replaced.
    EXPECT_EQ(sim.Command("card"), "ok card t1=OLD t2=1234");

    Arm(WriteCommand({{2, "55"}, {3, "66"}}), "write armed: t2=55 t3=66");
    sim.Ok("swipe");
    EXPECT_EQ(host.Read(2), kOk);
    Arm("\x02r", "read armed");
    sim.Ok("swipe");
    DataAnswer a = ParseDataAnswer(ReadDataAnswer());
    EXPECT_EQ(a.track[0], "%OLD?");
    EXPECT_EQ(a.track[1], ";55?");
    EXPECT_EQ(a.track[2], "+66?");
}

TEST_F(TolvasimDkw46, FaultsAndCommandsTheDeviceRefuses)
{
    sim.Ok("badread");
    Arm("\x02r", "read armed");
    // A swipe with tracks replaces the card, which is why the card later shows t2=12 alone.
    sim.Ok("swipe t2=12");
    DataAnswer a = ParseDataAnswer(ReadDataAnswer());
    EXPECT_EQ(a.status, '1');
    EXPECT_EQ(a.track[1], ";12?") << "what was read still comes";
    // An argument sets the status character that the next fault answer carries.
    EXPECT_EQ(sim.Command("badread E"), "ok armed badread:E");
    Arm("\x02r", "read armed");
    sim.Ok("swipe");
    EXPECT_EQ(ParseDataAnswer(ReadDataAnswer()).status, 'E');

    sim.Ok("writefail");
    Arm(WriteCommand({{2, "99"}}), "write armed");
    EXPECT_NE(sim.Command("swipe").find("write failed"), std::string::npos);
    EXPECT_EQ(host.Read(2), kError);
    EXPECT_EQ(sim.Command("card"), "ok card t2=12") << "the card is unchanged";

    sim.Ok("drop");
    host.Write("\x02\x65");
    WaitTrace(sim, "fault drop");
    EXPECT_EQ(host.ReadFor(100), "");
    // A drop named for a letter lets other commands through and swallows only that one's answer.
    EXPECT_EQ(sim.Command("drop y"), "ok armed drop:y");
    host.Write("\x02\x65");
    EXPECT_EQ(host.Read(2), kAnswerE) << "a drop for y lets e through";
    host.Write("\x02y");
    WaitTrace(sim, "fault drop: y ignored");
    EXPECT_EQ(host.ReadFor(100), "");

    const std::string refused[] = {
        "\x02Q",
        "\x02w\x1bs?\x1c", // no field
        "\x02w\x1bs\x1b\x04"
        "1?\x1c", // no track 4
        "\x02w\x1bs\x1b\x02"
        "1\x1b\x02"
        "2?\x1c", // a track twice
        "\x02w\x1bs\x1b\x02"
        "1\x1c", // no "?" before the FS
        "\x02wX\x1c",
    };
    // Every malformed or unknown command is refused at once with ESC "9" and arms nothing.
    for (const std::string &r : refused) {
        SCOPED_TRACE(testing::PrintToString(r));
        host.Write(r);
        EXPECT_EQ(host.Read(2), kError);
    }
    // The drop armed above was used up by the "y", so no fault is left.
    std::string status = sim.Ok("status");
    EXPECT_NE(status.find("armed=none "), std::string::npos) << status;
    EXPECT_NE(status.find("faults=-"), std::string::npos) << status;
}

TEST_F(TolvasimDkw46, UnaskedAnswersAndTheRevisionReport)
{
    sim.Ok("revision");
    EXPECT_EQ(host.Read(9), "\x1bRSIM1.00");
    sim.Ok("revision V2.3.4A");
    EXPECT_EQ(host.Read(9), "\x1bRV2.3.4A");
    // A version of the wrong length is refused; rfind at position 0 tests that the reply starts
    // with "error ".
    EXPECT_TRUE(sim.Command("revision V2").rfind("error ", 0) == 0) << "the report is always nine bytes";
    sim.Ok("reply Q");
    EXPECT_EQ(host.Read(2), "\x1bQ");
    sim.Ok("reply 9");
    EXPECT_EQ(host.Read(2), kError);
}

TEST_F(TolvasimDkw46, SilenceHangupAndStrayBytes)
{
    // The stray bytes are logged one by one as junk and get no answer.
    host.Write("zz");
    sim.Ok("silent");
    host.Write("\x02\x65\x02r");
    WaitTrace(sim, "rx r");
    // While silent the device still takes commands, so the read is armed, but the swipe's answer
    // is dropped.
    EXPECT_EQ(sim.Command("swipe t2=1"), "ok swipe t2=1 dropped: the device is silent");
    EXPECT_EQ(host.ReadFor(100), "");
    sim.Ok("back");
    host.Write("\x02\x65");
    EXPECT_EQ(host.Read(2), kAnswerE);
    EXPECT_EQ(sim.Command("log"), "ok log 5 <junk:z> <junk:z> e r e");

    Arm("\x02r", "read armed");
    sim.Ok("hangup");
    EXPECT_TRUE(host.WaitHangup());
    sim.Ok("back");
    // A fresh line is needed after the hang-up.
    HostLine again(sim.Path());
    EXPECT_NE(sim.Command("swipe").find("not read: nothing armed"), std::string::npos) << "the hang-up ended the read";
    again.Write("\x02\x65");
    EXPECT_EQ(again.Read(2), kAnswerE);
}

} // namespace
