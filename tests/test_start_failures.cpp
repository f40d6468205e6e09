// Why a reader did not start: the text and the system's error number the platform library keeps
// for the starting thread (GetLastStartError), for every serial family, an unknown model and a
// library not initialised, without any answer of the exports changing.
#include "interface/ExportOperations.h"
#include "support/HostNotes.h"
#include "tbplatform.h"

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <pty.h>
#include <string>
#include <thread>
#include <unistd.h>

namespace {

struct Reason {
    int32_t result;
    std::string text;
    int32_t systemError;
};

Reason LastStartError(int32_t capacity = 512)
{
    std::string buffer(static_cast<size_t>(capacity), '\0');
    int32_t size = capacity, systemError = -1;
    const int32_t result = GetLastStartError(buffer.data(), &size, &systemError);
    return {result, result == 0 ? std::string(buffer.c_str()) : std::string(), systemError};
}

class StartFailures : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // An empty map: no COM name opens. Set before any of the library's threads run.
        char dir[] = "/tmp/tbstart-XXXXXX";
        ASSERT_NE(::mkdtemp(dir), nullptr);
        s_map = std::string(dir) + "/portmap";
        std::ofstream(s_map) << "# no ports\n";
        ::setenv("TOLVABADGE_PORTMAP", s_map.c_str(), 1);
    }
    static void TearDownTestSuite()
    {
        ::unlink(s_map.c_str());
        ::rmdir(s_map.substr(0, s_map.rfind('/')).c_str());
    }
    void SetUp() override { ASSERT_EQ(tbdll::Initialize(), 0); }
    void TearDown() override { tbdll::Uninitialize(); }

    static int32_t Start(const char *model, const char *port)
    {
        return tbdll::StartCallBack(model, port, tbtest::HostCallback, 0);
    }

    static inline std::string s_map;
};

TEST_F(StartFailures, EachFailedStartKeepsItsReasonForTheStartingThread)
{
    struct Case {
        const char *model, *port;
        int32_t code;
        int32_t systemError;
        const char *text; // contained in the reason
    } cases[] = {
        {"NO-SUCH-MODEL", "COM5", -3, 0, "Invalid Model"},
        {"LSR-73", "COM77", -2, ENOENT, "error COM77 Comm port busy or not available: COM77 is not in the port map "},
        {"PXD-900", "/dev/no-such-tty", -2, ENOENT,
         "error /dev/no-such-tty Comm port busy or not available: No such file or directory"},
        {"LSR-71", "/dev/null", -2, ENOTTY, "Inappropriate ioctl for device"},
        {"EN-20", "COM77", -2, ENOENT, "COM77 Comm port busy or not available"},
        // The LSW-71 shows a port it cannot name in a message box while it configures its protocol,
        // and then has no port to open.
        {"LSW-71", "/dev/no-such-tty", -2, 0, "Comm port busy or not available: no port number"},
        {"LSW-71", "COM77", -2, ENOENT, "COM77 Comm port busy or not available"},
        {"DKW-46", "COM77", -2, ENOENT, "COM77 Comm port busy or not available"},
        {"PRX-30", "COM77", -2, ENOENT, "COM77 Comm port busy or not available"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.model) + " on " + c.port);
        EXPECT_EQ(Start(c.model, c.port), c.code);
        const Reason r = LastStartError();
        EXPECT_EQ(r.result, 0);
        EXPECT_NE(r.text.find(c.text), std::string::npos) << r.text;
        EXPECT_EQ(r.systemError, c.systemError);
    }
    // The failed starts' numbers still name no context: the existing answers stay as they were.
    char text[64];
    int32_t size = sizeof text;
    EXPECT_EQ(tbdll::GetLastError(1, text, &size), -2);
}

TEST_F(StartFailures, ASuccessfulStartClearsTheReasonAndThreadsKeepTheirOwn)
{
    int master = -1, slave = -1;
    ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    const std::string path = ::ttyname(slave);

    EXPECT_EQ(Start("LSR-73", "COM77"), -2);
    std::thread other([] {
        EXPECT_EQ(LastStartError().text, "") << "another thread has no reason of its own";
        EXPECT_EQ(Start("NO-SUCH-MODEL", "COM5"), -3);
        EXPECT_EQ(LastStartError().text, "Invalid Model");
    });
    other.join();
    const Reason mine = LastStartError();
    EXPECT_NE(mine.text.find("COM77"), std::string::npos) << mine.text;
    EXPECT_EQ(mine.systemError, ENOENT);

    // The buffer protocol of the text exports: too small leaves the buffer alone and names the size.
    char small[4] = "xyz";
    int32_t size = sizeof small, error = -1;
    EXPECT_EQ(GetLastStartError(small, &size, &error), -3);
    EXPECT_EQ(size, static_cast<int32_t>(mine.text.size() + 1));
    EXPECT_STREQ(small, "xyz");
    EXPECT_EQ(GetLastStartError(nullptr, nullptr, nullptr), -1);

    const int32_t handle = Start("LSR-73", path.c_str());
    EXPECT_GT(handle, 0);
    const Reason cleared = LastStartError();
    EXPECT_EQ(cleared.result, 0);
    EXPECT_EQ(cleared.text, "");
    EXPECT_EQ(cleared.systemError, 0);
    EXPECT_EQ(tbdll::Stop(handle), 0);

    tbdll::Uninitialize();
    EXPECT_EQ(Start("LSR-73", path.c_str()), -5);
    EXPECT_NE(LastStartError().text.find("not initialised"), std::string::npos);
    ::close(slave);
    ::close(master);
}

} // namespace
