// The LSW-71 encoder as tolvasim plays it, seen from the host's end of a real pseudo-terminal:
// escape settings, framed commands and the frames the device answers with.
#include <gtest/gtest.h>

#include "support/HostLine.h"
#include "support/SimProcess.h"
#include "support/SimTrace.h"

using tbtest::HostLine;
using tbtest::SimProcess;
using tbtest::WaitTrace;

namespace {

constexpr char STX = 0x02, ETX = 0x03;

// Both directions: STX, payload, ETX, then one byte that is the XOR of the payload bytes and
// the ETX (the STX is left out).
std::string Frame(const std::string &payload)
{
    // Seeding with ETX folds it into the XOR once: for the payload "\x10" the check is 0x10 ^ 0x03
    // = 0x13, the last byte of kDleFrame, and an empty payload would give 0x03.
    unsigned char check = ETX;
    for (unsigned char c : payload)
        check ^= c;
    // The char-plus-string operator builds the frame, so it is always the payload length plus
    // three bytes.
    return STX + payload + ETX + static_cast<char>(check);
}

// The payload of a frame the device sent, after checking its layout and check byte.
std::string PayloadOf(const std::string &frame)
{
    // A frame needs at least STX, ETX and the check byte; a shorter one fails the test and yields
    // an empty payload rather than indexing past the end.
    EXPECT_GE(frame.size(), 3u) << "too short for a frame";
    if (frame.size() < 3)
        return {};
    EXPECT_EQ(frame.front(), STX);
    EXPECT_EQ(frame[frame.size() - 2], ETX);
    // XOR from index 1 runs over payload, ETX and check byte; because the check byte is the XOR of
    // the others, a sound frame leaves zero. For "\x02i0\x03Z": 0x69 ^ 0x30 ^ 0x03 = 0x5A, and
    // 0x5A ^ 'Z' = 0.
    unsigned char x = 0;
    for (size_t i = 1; i < frame.size(); ++i)
        x ^= static_cast<unsigned char>(frame[i]);
    EXPECT_EQ(x, 0) << "the check byte is not the XOR of payload and ETX";
    // Length size minus three drops STX, ETX and the check byte, so a three-byte frame gives an
    // empty payload.
    return frame.substr(1, frame.size() - 3);
}

// Payloads 0x10 and 0x15 framed by the rule above: 0x10 ^ 0x03 = 0x13 and 0x15 ^ 0x03 = 0x16.
const std::string kDleFrame("\x02\x10\x03\x13", 4);
const std::string kNakFrame("\x02\x15\x03\x16", 4);

// rfind from position 0 can only match at the start, so this is a prefix test.
bool StartsWith(const std::string &s, const std::string &prefix) { return s.rfind(prefix, 0) == 0; }

// Each test starts its own LSW-71 simulator on COM6; sim is declared before host because members
// are built in declaration order, so Path() is ready when host opens it.
class TolvasimLsw71 : public ::testing::Test {
protected:
    SimProcess sim{"LSW-71", "COM6", {"--verbose"}};
    HostLine host{sim.Path()};

    // One frame from the device: STX up to ETX and the check byte.
    std::string ReadFrame() { return host.ReadThrough(ETX, 1, 1); }

    // A framed command the device answers only at a swipe; returns once it was taken in.
    void Arm(const std::string &payload, const std::string &trace)
    {
        host.Write(Frame(payload));
        // An armed command sends no answer, so the simulator's trace line is the only sign it was
        // taken in; a swipe sent before that could find nothing armed.
        WaitTrace(sim, trace);
    }

    std::string Status() { return sim.Ok("status"); }
};

// Needs no simulator: it pins Frame to hand-worked bytes, e.g. "i0": 0x69 ^ 0x30 ^ 0x03 = 0x5A,
// 'Z'.
TEST(TolvasimLsw71Frame, WorkedBytesAgreeWithTheFrameRule)
{
    // ";ABC?": 3B ^ 41 ^ 42 ^ 43 ^ 3F ^ 03 = 47 ("G").
    EXPECT_EQ(Frame(";ABC?"), std::string("\x02;ABC?\x03G"));
    EXPECT_EQ(Frame("\x10"), kDleFrame);
    EXPECT_EQ(Frame("i0"), std::string("\x02i0\x03Z"));
}

TEST_F(TolvasimLsw71, StartUpSettingsAreKeptAndTheQueryGetsTheDleFrame)
{
    // Three escape settings (ESC L, ESC 6, ESC y with a zero argument) go ahead of an i0 query;
    // the explicit length 7 keeps the zero byte a C string would end on.
    host.Write(std::string("\x1bL\x1b\x36\x1by\x00", 7) + Frame("i0"));
    EXPECT_EQ(ReadFrame(), kDleFrame);
    EXPECT_NE(Status().find("density=0 start=6 coercivity=low armed=none"), std::string::npos);

    // Each case pairs one escape setting with the text status should then contain; the trailing
    // space stops a longer value from matching.
    struct Case {
        std::string bytes;
        const char *shown;
    } cases[] = {
        {"\x1bH", "density=1 "},
        {"\x1b\x37", "start=7 "},
        {"\x1b\x38", "start=8 "},
        {"\x1b\x39", "start=9 "},
        {std::string("\x1bx\x00", 3), "coercivity=high "},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.shown);
        host.Write(c.bytes + Frame("i0")); // the answer shows the setting was taken in
        EXPECT_EQ(ReadFrame(), kDleFrame);
        EXPECT_NE(Status().find(c.shown), std::string::npos) << Status();
    }
    // Fourteen entries in the order sent: the three start-up escapes and i0, then an escape and i0
    // for each of the five cases, 4 + 10 = 14.
    EXPECT_EQ(sim.Command("log"), "ok log 14 <ESC-L> <ESC-6> <ESC-y-00> i0 <ESC-H> i0 <ESC-7> i0 <ESC-8> i0 <ESC-9> i0 "
                                  "<ESC-x-00> i0");
}

// The card loaded by the first case stays in hand, so later cases swipe it bare; the code digit
// picks which of its tracks come back, each wrapped in its own leading mark and '?', and tracks
// missing from the card come back empty.
TEST_F(TolvasimLsw71, AnArmedReadIsAnsweredOnceAtTheSwipeWithTheTracksOfItsCode)
{
    struct Case {
        const char *command;
        const char *card;
        std::string payload;
    } cases[] = {
        {"r2", "swipe t1=AB t2=1234 t3=CD", ";1234?"},
        {"r1", "swipe", "%AB?"},
        {"r3", "swipe", "+CD?"},
        {"r4", "swipe", "%AB?;1234?"},
        {"r5", "swipe", ";1234?+CD?"},
        {"r6", "swipe", "%AB?+CD?"},
        {"r7", "swipe", "%AB?;1234?+CD?"},
        {"r7", "swipe t2=99", "%?;99?+?"}, // tracks the card lacks come as empty blocks
        {"r2", "swipe blank", ";?"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.command) + " " + c.card);
        // c.command[1] is the code digit, so for r2 the expected trace reads "read armed, track
        // code 2".
        Arm(c.command, std::string("read armed, track code ") + c.command[1]);
        EXPECT_TRUE(StartsWith(sim.Ok(c.card), "ok swipe"));
        std::string frame = ReadFrame();
        // Comparing the raw frame and then the payload checks both the bytes and, through
        // PayloadOf, the layout and check byte.
        EXPECT_EQ(frame, Frame(c.payload));
        EXPECT_EQ(PayloadOf(frame), c.payload);
    }
    // Each answered read disarms: after the last case a further swipe is refused and no bytes
    // arrive.
    EXPECT_NE(sim.Command("swipe").find("not read: nothing armed"), std::string::npos) << "answered once";
    EXPECT_EQ(host.ReadFor(100), "");
}

// Three ways an armed read ends unanswered: the ESC 0 reset, an i0 query, and a restart of the
// simulated device.
TEST_F(TolvasimLsw71, ResetTheStartUpQueryAndARestartCancelAnArmedRead)
{
    Arm("r2", "read armed");
    // ESC '0' goes bare, with no frame and no answer, so only the trace shows it was taken.
    host.Write("\x1b\x30");
    WaitTrace(sim, "reset of the operation (the armed read is cancelled)");
    EXPECT_NE(sim.Command("swipe t2=1").find("not read"), std::string::npos);

    Arm("r2", "read armed");
    host.Write(Frame("i0"));
    EXPECT_EQ(ReadFrame(), kDleFrame);
    EXPECT_NE(sim.Command("swipe t2=1").find("not read"), std::string::npos);
    EXPECT_EQ(host.ReadFor(100), "");

    // The device restarting forgets the armed read.
    Arm("r2", "read armed");
    // reset goes to the simulator, not down the line, so the host sees no bytes.
    sim.Ok("reset");
    EXPECT_NE(Status().find("armed=none"), std::string::npos);
    EXPECT_NE(sim.Command("swipe t2=1").find("not read"), std::string::npos);
}

// A write waits for a swipe, writes to the card in hand and answers with the frame of what reads
// back; only track 2 is written here, so tracks 1 and 3 keep OLD and 333.
TEST_F(TolvasimLsw71, AWriteIsAnsweredAtTheSwipeWithWhatReadsBack)
{
    sim.Ok("swipe t1=OLD t2=111 t3=333"); // the card in hand; nothing is armed
    Arm(";ABC?", "write armed");
    EXPECT_NE(Status().find("armed=write"), std::string::npos);
    EXPECT_EQ(host.ReadFor(50), "") << "the write waits for the card";
    EXPECT_EQ(sim.Command("swipe"), "ok swipe t1=OLD t2=111 t3=333 written, read back t2=ABC");
    EXPECT_EQ(ReadFrame(), std::string("\x02;ABC?\x03G"));
    EXPECT_EQ(sim.Command("card"), "ok card t1=OLD t2=ABC t3=333");

    // Each case writes to a blank card and expects the same payload back, including a bare "+?".
    struct Case {
        std::string write, readBack;
    } cases[] = {
        {"%B12^X?;34?+56?", "%B12^X?;34?+56?"},
        {"%abc?", "%abc?"},
        {"+?", "+?"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.write);
        Arm(c.write, "write armed");
        sim.Ok("swipe blank");
        EXPECT_EQ(PayloadOf(ReadFrame()), c.readBack);
    }
    // The last case wrote "+?" to a blank card, so the card holds an empty track 3 and nothing
    // else.
    EXPECT_EQ(sim.Command("card"), "ok card t3=\"\"") << "each case swiped a blank card";
}

TEST_F(TolvasimLsw71, MisreadAndDelFaultsHitTheNextWriteOrRead)
{
    // A bare misread alters the last character read back, ';1230?' becoming ';1231?', and the card
    // keeps the altered value.
    sim.Ok("misread");
    Arm(";1230?", "write armed");
    sim.Ok("swipe blank");
    EXPECT_EQ(PayloadOf(ReadFrame()), ";1231?") << "the last character read back differs";
    EXPECT_EQ(sim.Command("card"), "ok card t2=1231") << "the card holds what reads back";

    // With arguments, misread names the tracks that read back: track 1 comes from the written %A?,
    // tracks 2 and 3 from the fault.
    EXPECT_EQ(sim.Command("misread t2=999 t3=7"), "ok armed misread:\"t2=999 t3=7\"");
    Arm("%A?;1?", "write armed");
    sim.Ok("swipe");
    EXPECT_EQ(PayloadOf(ReadFrame()), "%A?;999?+7?");

    // del next turns the answer at the next swipe into the two bytes STX, 0x7F, and the write is
    // not made.
    sim.Ok("del next");
    Arm(";5?", "write armed");
    EXPECT_NE(sim.Command("swipe").find("write failed: STX DEL"), std::string::npos);
    EXPECT_EQ(host.Read(2), "\x02\x7f");
    EXPECT_EQ(sim.Command("card"), "ok card t1=A t2=999 t3=7") << "a failed write leaves the card alone";

    sim.Ok("del next");
    Arm("r2", "read armed");
    sim.Ok("swipe");
    EXPECT_EQ(host.Read(2), "\x02\x7f");
    // Both del faults were spent, one each by the write and the read.
    EXPECT_NE(Status().find("armed=none faults=-"), std::string::npos);

    // Without next the two bytes go out at once, and nothing follows them.
    sim.Ok("del");
    EXPECT_EQ(host.Read(2), "\x02\x7f");
    EXPECT_EQ(host.ReadFor(50), "");
}

// Each fault armed with next, and badbcc, spoils one answer only, while nak, dle and frame send at
// once.
TEST_F(TolvasimLsw71, NakBadCheckAndDropFaults)
{
    sim.Ok("nak next");
    host.Write(Frame("r2"));
    EXPECT_EQ(ReadFrame(), kNakFrame);
    EXPECT_NE(Status().find("armed=none"), std::string::npos) << "a refused command is not carried out";

    // badbcc keeps the first three bytes of the DLE answer and changes only the check byte.
    sim.Ok("badbcc");
    host.Write(Frame("i0"));
    std::string bad = ReadFrame();
    ASSERT_EQ(bad.size(), 4u);
    EXPECT_EQ(bad.substr(0, 3), kDleFrame.substr(0, 3));
    EXPECT_NE(bad, kDleFrame);
    host.Write(Frame("i0"));
    EXPECT_EQ(ReadFrame(), kDleFrame) << "one answer only";

    // drop swallows the next frame: the trace shows it arrived, but the host gets no answer.
    sim.Ok("drop");
    host.Write(Frame("i0"));
    WaitTrace(sim, "fault drop");
    EXPECT_EQ(host.ReadFor(100), "");

    sim.Ok("nak");
    EXPECT_EQ(ReadFrame(), kNakFrame);
    sim.Ok("dle");
    EXPECT_EQ(ReadFrame(), kDleFrame);
    // "A\x03" gives STX, 'A', 0x03, ETX and check 0x41 ^ 0x03 ^ 0x03 = 0x41, five bytes; a payload
    // byte equal to ETX goes out unchanged.
    sim.Ok("frame \"A\\x03\"");
    EXPECT_EQ(host.Read(5), Frame("A\x03"));

    sim.Ok("misread");
    sim.Ok("nak next");
    EXPECT_EQ(sim.Command("faults"), "ok faults 2 misread nak");
    EXPECT_EQ(sim.Command("faults clear"), "ok faults cleared");
    EXPECT_NE(Status().find("faults=-"), std::string::npos);
}

// Each frame is refused with NAK: unaccepted read codes, an unknown query, unclosed or repeated
// tracks, text after a track, and i0 with a zero where the check byte 'Z' belongs.
TEST_F(TolvasimLsw71, FramesTheDeviceCannotUseGetTheNakFrame)
{
    const std::string refused[] = {
        Frame("r0"),     Frame("r8"),      Frame("r22"),
        Frame("i1"),     Frame("x"),       Frame("%AB"),
        Frame(";1?;2?"), Frame("%A?junk"), std::string("\x02i0\x03\x00", 5) /* wrong check byte */,
    };
    for (const std::string &f : refused) {
        SCOPED_TRACE(testing::PrintToString(f));
        host.Write(f);
        EXPECT_EQ(ReadFrame(), kNakFrame);
    }
    EXPECT_NE(Status().find("armed=none"), std::string::npos);

    // Stray bytes, a void escape and a frame restarted by a new STX lose nothing after them.
    host.Write("zz\x1bQ\x1by\x02r2" + Frame("i0"));
    EXPECT_EQ(ReadFrame(), kDleFrame);
    // A frame in pieces.
    host.Write("\x02i");
    EXPECT_EQ(host.ReadFor(50), "");
    host.Write("0\x03Z");
    EXPECT_EQ(ReadFrame(), kDleFrame);
    // The log also holds the refused frames, so only its tail is matched with find.
    std::string log = sim.Command("log");
    EXPECT_NE(log.find("<junk:z> <junk:z> <bad-escape:\"\\x1bQ\"> <bad-escape:\"\\x1by\\x02\"> <dropped:r2> i0"),
              std::string::npos)
        << log;
}

TEST_F(TolvasimLsw71, SilenceHangupAndChunks)
{
    // While silent, frames are still received and traced but nothing is answered, and a swipe is
    // dropped.
    sim.Ok("silent");
    host.Write(Frame("i0") + Frame("r2"));
    WaitTrace(sim, "rx frame r2");
    EXPECT_EQ(sim.Command("swipe t2=1"), "ok swipe t2=1 dropped: the device is silent");
    EXPECT_EQ(host.ReadFor(100), "");
    sim.Ok("back");
    host.Write(Frame("i0"));
    EXPECT_EQ(ReadFrame(), kDleFrame);

    Arm("r2", "read armed");
    // The 11-byte frame of ';123456?' goes out in three writes reported as 3,4,4, and the host
    // gets it whole.
    EXPECT_EQ(sim.Command("chunks 3 20 swipe t2=123456"), "ok swipe t2=123456 read t2=123456 in chunks 3,4,4");
    EXPECT_EQ(PayloadOf(ReadFrame()), ";123456?");

    Arm("r2", "read armed");
    sim.Ok("hangup");
    EXPECT_TRUE(host.WaitHangup());
    sim.Ok("back");
    // The old HostLine saw the hang-up; a new one on the same path reaches the device after back,
    // and the armed read is gone.
    HostLine again(sim.Path());
    EXPECT_NE(sim.Command("swipe").find("not read: nothing armed"), std::string::npos) << "the hang-up ended the read";
    again.Write(Frame("i0"));
    EXPECT_EQ(again.ReadThrough(ETX, 1, 1), kDleFrame);
}

} // namespace
