// The PRX-30 proximity reader as tolvasim plays it: the frames a host reads from a real
// pseudo-terminal when a card comes into the field, checked and decoded here byte by byte.
#include <fstream>
#include <gtest/gtest.h>

#include "support/HostLine.h"
#include "support/SimProcess.h"
#include "support/SimTrace.h"

using tbtest::HostLine;
using tbtest::SimProcess;
using tbtest::WaitTrace;

namespace {

constexpr size_t kFrameSize = 10; // STX, eight payload bytes, ETX

// What a host makes of a frame: the layout checks and the card number in its three forms.
struct Decoded {
    bool layout = false; // STX, eight payload bytes, ETX
    bool check = false;  // payload byte 7 is the XOR of bytes 0 to 6
    int type = -1;       // payload byte 1
    std::string hex, siteNumber, decimal;
};

// Reads the frame by position, never searching for ETX, so id bytes equal to STX or ETX decode
// like any others; payload byte 0 is not checked.
Decoded Decode(const std::string &frame)
{
    Decoded d;
    d.layout = frame.size() == kFrameSize && frame.front() == '\x02' && frame.back() == '\x03';
    if (!d.layout)
        return d;
    // p[0] is the byte after STX, and p[7] is the check byte.
    const auto *p = reinterpret_cast<const unsigned char *>(frame.data() + 1);
    unsigned char x = 0;
    for (int i = 0; i < 7; ++i)
        x ^= p[i];
    d.check = x == p[7];
    d.type = p[1];
    char buf[32];
    unsigned long long value = 0;
    // Bytes 2 to 6 read big-endian give the hex text and the decimal value: 01 02 03 04 05 is
    // 0x0102030405 = 4328719365.
    for (int i = 2; i <= 6; ++i) {
        std::snprintf(buf, sizeof buf, "%02X", p[i]);
        d.hex += buf;
        value = value * 256 + p[i];
    }
    // The same id split as the site byte p[2] and a number from bytes 3 to 6 read little-endian:
    // 02 03 04 05 gives 2 + 3·256 + 4·65536 + 5·16777216 = 84148994.
    unsigned long number = p[3] + 256ul * p[4] + 65536ul * p[5] + 16777216ul * p[6];
    // Site padded to three digits and number to ten, so 1 and 84148994 print as 0010084148994; the
    // widest values, 255 and 4294967295, still give exactly 13 characters.
    std::snprintf(buf, sizeof buf, "%03u%010lu", p[2], number);
    d.siteNumber = buf;
    d.decimal = std::to_string(value);
    return d;
}

class TolvasimPrx30 : public ::testing::Test {
protected:
    SimProcess sim{"PRX-30", "COM3", {"--verbose"}};
    HostLine host{sim.Path()};
};

// Hex and site/number forms of one card give one frame; the check is the XOR of payload bytes 0 to
// 6, e.g. 08^01^01^02^03^04^05 = 08, and 08^01 with five FF bytes gives F6.
TEST_F(TolvasimPrx30, APresentedCardArrivesAsOneCheckedFrame)
{
    struct Case {
        const char *command;
        std::string frame;
        const char *hex, *siteNumber, *decimal;
    } cases[] = {
        {"present 0102030405", std::string("\x02\x08\x01\x01\x02\x03\x04\x05\x08\x03", 10), "0102030405",
         "0010084148994", "4328719365"},
        {"present 1/84148994", std::string("\x02\x08\x01\x01\x02\x03\x04\x05\x08\x03", 10), "0102030405",
         "0010084148994", "4328719365"},
        {"present 255/4294967295", std::string("\x02\x08\x01\xff\xff\xff\xff\xff\xf6\x03", 10), "FFFFFFFFFF",
         "2554294967295", "1099511627775"},
        {"present 0x0000000000", std::string("\x02\x08\x01\x00\x00\x00\x00\x00\x09\x03", 10), "0000000000",
         "0000000000000", "0"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.command);
        std::string reply = sim.Ok(c.command);
        // Reading exactly ten bytes takes one frame; the empty ReadFor after the loop shows
        // nothing extra followed.
        std::string frame = host.Read(kFrameSize);
        EXPECT_EQ(frame, c.frame);
        Decoded d = Decode(frame);
        EXPECT_TRUE(d.layout && d.check);
        EXPECT_EQ(d.type, 1);
        EXPECT_EQ(d.hex, c.hex);
        EXPECT_EQ(d.siteNumber, c.siteNumber);
        EXPECT_EQ(d.decimal, c.decimal);
        EXPECT_NE(reply.find(std::string("hex=") + c.hex), std::string::npos) << reply;
        EXPECT_NE(reply.find(std::string("decimal=") + c.decimal), std::string::npos) << reply;
    }
    EXPECT_EQ(host.ReadFor(50), "");
}

TEST_F(TolvasimPrx30, EtxAndStxBytesInsideThePayloadDoNotShortenTheFrame)
{
    // 08 ^ 01 ^ 03 ^ 02 ^ 03 ^ 00 ^ 00 = 0B; with 08 as the last id byte the check byte is 03.
    sim.Ok("present 0302030008");
    // A read by count keeps the embedded 03 and 02 inside the payload, where a read up to the
    // first ETX would stop after four bytes.
    std::string frame = host.Read(kFrameSize);
    EXPECT_EQ(frame, std::string("\x02\x08\x01\x03\x02\x03\x00\x08\x03\x03", 10));
    Decoded d = Decode(frame);
    EXPECT_TRUE(d.layout && d.check);
    EXPECT_EQ(d.hex, "0302030008");
}

TEST_F(TolvasimPrx30, FaultyFramesKeepTheirLayoutButFailTheirCheck)
{
    // badcheck keeps layout and id, so only the check byte is wrong.
    sim.Ok("badcheck 0102030405");
    Decoded bad = Decode(host.Read(kFrameSize));
    EXPECT_TRUE(bad.layout);
    EXPECT_FALSE(bad.check);
    EXPECT_EQ(bad.hex, "0102030405");

    // type= sets payload byte 1, and the check byte is worked out with it.
    sim.Ok("present 0102030405 type=3");
    Decoded type3 = Decode(host.Read(kFrameSize));
    EXPECT_TRUE(type3.layout && type3.check) << "the check byte covers the type";
    EXPECT_EQ(type3.type, 3);

    // truncated sends STX and five payload bytes, then ETX: 1 + 5 + 1 = 7 bytes; a cut of 0 leaves
    // just STX and ETX.
    EXPECT_NE(sim.Ok("truncated 0102030405").find("cut after 5 bytes (7 bytes)"), std::string::npos);
    EXPECT_EQ(host.Read(7), std::string("\x02\x08\x01\x01\x02\x03\x03", 7));
    sim.Ok("truncated 0102030405 0");
    EXPECT_EQ(host.Read(2), "\x02\x03");
    EXPECT_EQ(host.ReadFor(50), "");
}

TEST_F(TolvasimPrx30, RandomCardsBadIdsSilenceAndTheLog)
{
    // The reply must show the same hex, site, number and decimal that Decode finds in the frame,
    // so the simulator and this decoder agree on all three forms.
    std::string reply = sim.Ok("present random");
    Decoded d = Decode(host.Read(kFrameSize));
    EXPECT_TRUE(d.layout && d.check);
    EXPECT_NE(reply.find("hex=" + d.hex + " site=" + d.siteNumber.substr(0, 3) + " number=" + d.siteNumber.substr(3) +
                         " decimal=" + d.decimal),
              std::string::npos)
        << reply;
    EXPECT_NE(sim.Ok("status").find("last=" + d.hex), std::string::npos);

    // Wrong id lengths, values past 255 or 32 bits, a type past one byte, an unknown option, a cut
    // of 8 and a missing id are each answered with an error reply.
    for (const char *bad :
         {"present", "present 01020304", "present 010203040506", "present 256/1", "present 1/4294967296", "present x/1",
          "present 0102030405 type=256", "present 0102030405 kind=1", "truncated 0102030405 8", "badcheck"})
        EXPECT_TRUE(sim.Command(bad).rfind("error ", 0) == 0) << bad;

    sim.Ok("silent");
    EXPECT_NE(sim.Ok("present 0102030405").find("dropped: the reader is silent"), std::string::npos);
    EXPECT_EQ(host.ReadFor(100), "");
    sim.Ok("back");

    // Bytes from the host are only logged: a stray STX does not keep the next frame from arriving
    // whole, even in chunks.
    host.Write("hi\x02");
    WaitTrace(sim, "received 3 bytes");
    sim.Ok("chunks 2 10 present 0102030405");
    EXPECT_TRUE(Decode(host.Read(kFrameSize)).check);
    EXPECT_EQ(sim.Command("log"), "ok log 3 bytes \"hi\\x02\"");
}

TEST_F(TolvasimPrx30, AFloodSendsWholeFramesBackToBack)
{
    // The id steps by one per frame as one 40-bit number, so 0000FFFFFE is followed by 0000FFFFFF
    // and 0001000000, ten bytes each, 30 in all.
    std::string reply = sim.Ok("flood 3 0000FFFFFE");
    EXPECT_NE(reply.find("flood 3 frames first=0000FFFFFE last=0001000000 (30 bytes)"), std::string::npos) << reply;
    const char *ids[] = {"0000FFFFFE", "0000FFFFFF", "0001000000"};
    for (const char *id : ids) {
        Decoded d = Decode(host.Read(kFrameSize));
        EXPECT_TRUE(d.layout && d.check);
        EXPECT_EQ(d.hex, id);
    }
    // From FFFFFFFFFF the next id wraps to 0000000000.
    EXPECT_NE(sim.Ok("flood 2 FFFFFFFFFF").find("last=0000000000"), std::string::npos) << "the number wraps";
    // Drains the two wrapped frames so the next reads start on a frame boundary.
    host.Read(2 * kFrameSize);
    // same repeats one id; 1/2 is site 1, number 2.
    sim.Ok("flood 4 1/2 same");
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(Decode(host.Read(kFrameSize)).siteNumber, "0010000000002");
    sim.Ok("flood 50 random");
    for (int i = 0; i < 50; ++i)
        EXPECT_TRUE(Decode(host.Read(kFrameSize)).check) << i;
    // A missing or out-of-range count, a missing or short id, an unknown last word and a
    // non-numeric count are each refused.
    for (const char *bad : {"flood", "flood 0 random", "flood 100001 random", "flood 3", "flood 3 0102 same",
                            "flood 3 0102030405 again", "flood x 0102030405"})
        EXPECT_TRUE(sim.Command(bad).rfind("error ", 0) == 0) << bad;
    EXPECT_EQ(host.ReadFor(50), "");
}

// Each map line is read as three fields; a line counts only when both port name and path match, so
// another port on the same path does not.
bool MapHasPort(const SimProcess &sim, const std::string &port)
{
    std::ifstream in(sim.MapFile());
    std::string device, name, path;
    while (in >> device >> name >> path)
        if (name == port && path == sim.Path())
            return true;
    return false;
}

// unmap and map change only the map file: the line stays up and still sends frames, while hangup
// drops the entry and map is refused until back restores both.
TEST_F(TolvasimPrx30, TheMapEntryGoesAndComesBackWhileTheLineStaysUp)
{
    ASSERT_TRUE(MapHasPort(sim, "COM3"));
    EXPECT_EQ(sim.Ok("unmap"), "ok unmap COM3");
    EXPECT_FALSE(MapHasPort(sim, "COM3"));
    EXPECT_NE(sim.Ok("status").find("line=up mapped=no"), std::string::npos);
    EXPECT_EQ(sim.Command("unmap"), "error unmap: the port is not in the map");
    sim.Ok("present 0102030405"); // the line still works
    EXPECT_TRUE(Decode(host.Read(kFrameSize)).check);
    EXPECT_EQ(sim.Ok("map"), "ok map COM3 " + sim.Path());
    EXPECT_TRUE(MapHasPort(sim, "COM3"));
    EXPECT_NE(sim.Ok("status").find("line=up mapped=yes"), std::string::npos);
    sim.Ok("hangup");
    EXPECT_FALSE(MapHasPort(sim, "COM3"));
    EXPECT_EQ(sim.Command("map"), "error map: the line is hung up (use back)");
    sim.Ok("back");
    EXPECT_TRUE(MapHasPort(sim, "COM3"));
}

} // namespace
