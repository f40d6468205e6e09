// The LSU-20 as tolvasim plays it, seen from a plain socket host: the device's files, the status
// block byte by byte across the four answers, faults, silence, and unplugging (description first).
#include <gtest/gtest.h>

#include "support/SimProcess.h"
#include "support/VirtualHid.h"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

using tbtest::SimProcess;
using tbtest::TempDir;

namespace {

// A host connection to the simulated device.
class Host {
public:
    explicit Host(const std::string &socketPath)
    {
        fd_ = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socketPath.c_str());
        if (::connect(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0)
            throw std::runtime_error("cannot connect to " + socketPath);
    }
    ~Host() { ::close(fd_); }

    void Send(const std::string &report)
    {
        ASSERT_EQ(::send(fd_, report.data(), report.size(), 0), ssize_t(report.size()));
    }
    // The next input report; empty on time-out or at the end of the connection.
    std::string Receive(int timeoutMs = 10000)
    {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, timeoutMs) != 1)
            return {};
        char buf[256];
        const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
    }
    // The status block: four polls, four answers, checked for their sequence numbers.
    std::string Block()
    {
        std::string block;
        for (char part = 1; part <= 4; ++part) {
            Send(std::string("\x00"
                             "00",
                             3));
            const std::string r = Receive();
            EXPECT_EQ(r.size(), 9u);
            if (r.size() != 9 || r[0] != 0 || r[1] != part)
                return {};
            block += r.substr(2);
        }
        return block;
    }
    bool Ended(int timeoutMs = 10000)
    {
        pollfd p{fd_, POLLIN | POLLRDHUP, 0};
        if (::poll(&p, 1, timeoutMs) != 1)
            return false;
        char c;
        return ::recv(fd_, &c, 1, MSG_DONTWAIT) == 0;
    }

private:
    int fd_ = -1;
};

std::string Hex(const std::string &bytes)
{
    std::string out;
    char b[4];
    for (unsigned char c : bytes) {
        std::snprintf(b, sizeof b, "%02x", c);
        out += b;
    }
    return out;
}

bool Exists(const std::string &path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

class TolvasimLsu20 : public ::testing::Test {
protected:
    TempDir dir;
    SimProcess sim{"LSU-20", "rdr", {"--hid-dir", dir.Path(), "--hid-id", "4242"}};
};

TEST_F(TolvasimLsu20, TheDeviceFilesAndTheStatusBlockAcrossFourAnswers)
{
    EXPECT_EQ(sim.Path(), dir.Path() + "/rdr.sock");
    std::ifstream in(dir.Path() + "/rdr.hid");
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_EQ(text.str(), "product=Tolva LSU-10 USB Badge Reader\nid=4242\nvid=0x1209\npid=0x0001\n");

    Host host(sim.Path());
    const std::string none(28, '\0');
    EXPECT_EQ(Hex(host.Block()), Hex(none)) << "no card";
    sim.Ok("insert t2=123");
    // Presence 2, count 5, start sentinel 0b, 01 02 13 (3 carries its parity bit), end sentinel 1f,
    // check character 11^1^2^3^15 = 04.
    EXPECT_EQ(Hex(host.Block()), "02050b0102131f04" + std::string(40, '0'));
    sim.Ok("badparity 2");
    EXPECT_EQ(Hex(host.Block()).substr(0, 16), "02050b0112131f04");
    sim.Ok("remove");
    sim.Ok("insert t2=:D");
    EXPECT_EQ(Hex(host.Block()).substr(0, 14), "02040b1a0d1f13") << "':' and 'D' are 10 and 13; check 11^10^13^15 = 3";
    sim.Ok("badlrc");
    EXPECT_EQ(Hex(host.Block()).substr(0, 14), "02040b1a0d1f12");
    sim.Ok("insert blank");
    EXPECT_EQ(Hex(host.Block()).substr(0, 4), "0200");
    sim.Ok("partial");
    EXPECT_EQ(Hex(host.Block()).substr(0, 4), "0100");
    EXPECT_NE(sim.Command("insert t2=12345678901234567890ABCD").rfind("error", 0), std::string::npos);
    EXPECT_NE(sim.Command("insert t2=12F").rfind("error", 0), std::string::npos);
    EXPECT_NE(sim.Command("insert t1=1").rfind("error", 0), std::string::npos);

    // Anything but a poll is logged and not answered: the next answer is the next poll's.
    host.Send("\x05xy");
    EXPECT_EQ(host.Block().size(), 28u);
    EXPECT_NE(sim.Ok("log").find("\\x05xy"), std::string::npos);
}

TEST_F(TolvasimLsu20, SilenceAndUnpluggingDescriptionFirst)
{
    Host host(sim.Path());
    sim.Ok("silent");
    host.Send(std::string("\x00"
                          "00",
                          3));
    EXPECT_NE(sim.Ok("status").find("polls=1 next-part=1"), std::string::npos) << "received, not answered";
    sim.Ok("back");
    EXPECT_EQ(host.Block().size(), 28u);

    sim.Ok("hangup");
    EXPECT_FALSE(Exists(dir.Path() + "/rdr.hid"));
    EXPECT_FALSE(Exists(dir.Path() + "/rdr.sock"));
    EXPECT_TRUE(host.Ended());
    EXPECT_NE(sim.Ok("back").find(dir.Path() + "/rdr.sock"), std::string::npos);
    EXPECT_TRUE(Exists(dir.Path() + "/rdr.hid"));
    Host again(sim.Path());
    EXPECT_EQ(again.Block().size(), 28u);

    // A second simulator cannot take a name that is being played.
    EXPECT_THROW(SimProcess("LSU-20", "rdr", {"--hid-dir", dir.Path()}), std::runtime_error);
}

TEST_F(TolvasimLsu20, ResetStartsTheBlockAgainAndNoiseGoesOutInInputReports)
{
    Host host(sim.Path());
    const std::string poll("\x00"
                           "00",
                           3);
    host.Send(poll);
    EXPECT_EQ(host.Receive().substr(0, 2), std::string("\x00\x01", 2));
    host.Send(poll);
    EXPECT_EQ(host.Receive().substr(0, 2), std::string("\x00\x02", 2));
    sim.Ok("reset");
    EXPECT_EQ(host.Block().size(), 28u) << "parts 1 to 4 again";

    // The host is connected (it was answered): the noise reaches it.
    sim.Ok("noise 20 ff");
    EXPECT_EQ(Hex(host.Receive()), std::string(18, 'f'));
    EXPECT_EQ(Hex(host.Receive()), std::string(18, 'f'));
    EXPECT_EQ(Hex(host.Receive()), "ffff") << "the rest in a shorter report";
}

} // namespace

namespace {

// A HID directory that does not exist yet is made (mode 0700), control socket and device inside.
TEST(TolvasimLsu20Dir, AMissingHidDirectoryIsMade)
{
    TempDir parent;
    const std::string dir = parent.Path() + "/hid-not-yet";
    {
        SimProcess sim{"LSU-20", "rdr", {"--hid-dir", dir, "--hid-id", "77"}};
        struct stat st {};
        ASSERT_EQ(::stat(dir.c_str(), &st), 0);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_EQ(st.st_mode & 0777, 0700u);
        EXPECT_TRUE(Exists(dir + "/rdr.hid"));
        sim.Ok("status");
    }
    std::filesystem::remove_all(dir);
}

} // namespace
