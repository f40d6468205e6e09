// The process's watches through the exported interface: many serial readers share one change
// watch and one host thread's wait (the last of them still hears its port go), and a reader whose
// change watch cannot be had is not started (the start fails and says why).
#include "TolvaBadge.h"
#include "interface/ExportOperations.h"
#include "platform/DirWatch.h"
#include "support/HostNotes.h"
#include "support/Pump.h"
#include "support/SerialFixtures.h"
#include "support/VirtualHid.h"
#include "tbplatform.h"

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

using tbtest::g_notes;
using tbtest::HostCallback;
using tbtest::NotifiedTo;
using tbtest::PumpUntil;

namespace {

// Entries of a /proc/self directory; with linkPrefix, only the links whose target starts so.
int Entries(const char *dir, const char *linkPrefix = nullptr)
{
    int n = 0;
    if (DIR *d = ::opendir(dir)) {
        while (dirent *e = ::readdir(d)) {
            if (e->d_name[0] == '.')
                continue;
            char target[256] = {};
            const std::string path = std::string(dir) + "/" + e->d_name;
            if (linkPrefix == nullptr || (::readlink(path.c_str(), target, sizeof target - 1) > 0 &&
                                          std::strncmp(target, linkPrefix, std::strlen(linkPrefix)) == 0))
                ++n;
        }
        ::closedir(d);
    }
    return n;
}

std::string MapOf(const std::vector<std::unique_ptr<tbtest::PtyPair>> &ptys, size_t count)
{
    std::string map;
    for (size_t i = 0; i < count; ++i)
        map += "\\Device\\Serial" + std::to_string(i) + " COM" + std::to_string(i + 1) + " " + ptys[i]->SlavePath() +
               "\n";
    return map;
}

class Watches : public ::testing::Test {
protected:
    void SetUp() override { g_notes.clear(); }
    void TearDown() override { tbdll::Uninitialize(); }
};

// More readers than a user's inotify instances (128 by default) once allowed: one instance serves
// them all, the host thread's own wait serves their ports, and the last reader started still hears
// its port leave the map while the first still reads.
TEST_F(Watches, ManySerialReadersShareOneWatchAndTheLastHearsItsPortGo)
{
    constexpr size_t kReaders = 150;
    std::vector<std::unique_ptr<tbtest::PtyPair>> ptys;
    for (size_t i = 0; i < kReaders; ++i)
        ptys.push_back(std::make_unique<tbtest::PtyPair>());
    tbtest::PortMapFile map(MapOf(ptys, kReaders));
    ASSERT_EQ(tbdll::Initialize(), 0);
    tbdll::SetCheckCrc(0);
    tbdll::SetTvCrypt(0);
    const int threadsBefore = Entries("/proc/self/task");
    std::vector<int32_t> handles;
    for (size_t i = 0; i < kReaders; ++i) {
        const std::string port = "COM" + std::to_string(i + 1);
        handles.push_back(tbdll::StartCallBack("LSR-73", port.c_str(), HostCallback, 0));
        ASSERT_GT(handles.back(), 0) << port;
    }
    EXPECT_EQ(Entries("/proc/self/fd", "anon_inode:inotify"), 1);
    // No reader has a thread: the process's one loop thread reads the shared watch (a sanitizer
    // may start one of its own besides).
    EXPECT_LE(Entries("/proc/self/task"), threadsBefore + 2);

    // The last reader's port leaves the map: it tells its host, and only it.
    const std::string tmp = map.Path() + ".new";
    std::ofstream(tmp) << MapOf(ptys, kReaders - 1);
    ASSERT_EQ(::rename(tmp.c_str(), map.Path().c_str()), 0);
    const int32_t last = handles.back();
    ASSERT_TRUE(PumpUntil([&] { return NotifiedTo(last, NOTIFY_ERROR) + NotifiedTo(last, NOTIFY_TIMEOUT) > 0; }));
    tbtest::PumpFor(std::chrono::milliseconds(200));
    for (size_t i = 0; i + 1 < kReaders; ++i)
        EXPECT_EQ(NotifiedTo(handles[i], NOTIFY_ERROR) + NotifiedTo(handles[i], NOTIFY_TIMEOUT), 0) << i;

    // The first reader still reads.
    ptys.front()->WriteAll("%B4000^FIRST/READER?;4000=1?\r");
    ASSERT_TRUE(PumpUntil([&] { return NotifiedTo(handles.front(), NOTIFY_CARD_READ) == 1; }));
    EXPECT_EQ(tbtest::CardData(handles.front()), "4000=1");
}

// Others flood the map's directory with files while readers run: the loop thread drops what is not
// the map, so the readers' windows are sent nothing for it, and the readers still read and still
// hear their map change.
TEST_F(Watches, AFloodedMapDirectoryCostsTheReadersNothing)
{
    constexpr size_t kReaders = 20;
    constexpr int kFiles = 6000;
    std::vector<std::unique_ptr<tbtest::PtyPair>> ptys;
    for (size_t i = 0; i < kReaders; ++i)
        ptys.push_back(std::make_unique<tbtest::PtyPair>());
    tbtest::TempDir dir("tbflood");
    const std::string map = dir.Path() + "/portmap";
    std::ofstream(map) << MapOf(ptys, kReaders);
    ::setenv("TOLVABADGE_PORTMAP", map.c_str(), 1);
    ASSERT_EQ(tbdll::Initialize(), 0);
    tbdll::SetCheckCrc(0);
    tbdll::SetTvCrypt(0);
    std::vector<int32_t> handles;
    for (size_t i = 0; i < kReaders; ++i) {
        const std::string port = "COM" + std::to_string(i + 1);
        handles.push_back(tbdll::StartCallBack("LSR-73", port.c_str(), HostCallback, 0));
        ASSERT_GT(handles.back(), 0) << port;
    }
    tbtest::PumpFor(std::chrono::milliseconds(100));

    // The host keeps dispatching while the files come and go.
    const uint64_t before = tb::TDirWatch::Posted();
    std::atomic<bool> done{false};
    std::thread flood([&] {
        for (int i = 0; i < kFiles; ++i) {
            const std::string f = dir.Path() + "/junk" + std::to_string(i);
            std::ofstream(f) << i;
            if (i % 2 == 0)
                ::unlink(f.c_str());
        }
        done = true;
    });
    const bool flooded = PumpUntil([&] { return done.load(); }, std::chrono::seconds(40));
    flood.join();
    ASSERT_TRUE(flooded);
    tbtest::PumpFor(std::chrono::milliseconds(200));
    // An overflow of the kernel's queue on a loaded machine tells each reader once to look again.
    EXPECT_LE(tb::TDirWatch::Posted() - before, 2 * kReaders);
    for (size_t i = 0; i < kReaders; ++i)
        EXPECT_EQ(NotifiedTo(handles[i], NOTIFY_ERROR) + NotifiedTo(handles[i], NOTIFY_TIMEOUT), 0) << i;

    ptys.front()->WriteAll("%B4000^FIRST/READER?;4000=1?\r");
    ASSERT_TRUE(PumpUntil([&] { return NotifiedTo(handles.front(), NOTIFY_CARD_READ) == 1; }));
    EXPECT_EQ(tbtest::CardData(handles.front()), "4000=1");
    // The map itself still counts: the last port leaves it.
    std::ofstream(map + ".new") << MapOf(ptys, kReaders - 1);
    ASSERT_EQ(::rename((map + ".new").c_str(), map.c_str()), 0);
    ASSERT_TRUE(PumpUntil(
        [&] { return NotifiedTo(handles.back(), NOTIFY_ERROR) + NotifiedTo(handles.back(), NOTIFY_TIMEOUT) > 0; }));
    tbdll::Uninitialize();
    ::unsetenv("TOLVABADGE_PORTMAP");
}

// Run in a child process whose inotify_init fails (see NoChangeWatchFailsTheStartWithTheReason).
TEST_F(Watches, ChildWithoutInotify)
{
    if (std::getenv("TB_TEST_NO_INOTIFY") == nullptr)
        GTEST_SKIP() << "run by NoChangeWatchFailsTheStartWithTheReason";
    tbtest::PtyPair pty;
    tbtest::PortMapFile map("\\Device\\Serial0 COM3 " + pty.SlavePath() + "\n");
    tbtest::TempDir hid;
    ::setenv("TOLVABADGE_HIDSIM", hid.Path().c_str(), 1);
    ASSERT_EQ(tbdll::Initialize(), 0);
    // Each refused start keeps the system's error number with its reason.
    const auto systemError = [] {
        char text[512];
        int32_t size = sizeof text, error = -1;
        EXPECT_EQ(GetLastStartError(text, &size, &error), 0);
        return error;
    };
    EXPECT_EQ(tbdll::StartCallBack("LSR-73", "COM3", HostCallback, 0), -2);
    EXPECT_EQ(systemError(), EMFILE);
    EXPECT_EQ(tbdll::StartCallBack("LSU-20", "", HostCallback, 0), -2);
    EXPECT_EQ(systemError(), EMFILE);
    // A port opened by its path is not in the map: it needs no watch.
    EXPECT_GT(tbdll::StartCallBack("LSR-73", pty.SlavePath().c_str(), HostCallback, 0), 0);
}

TEST_F(Watches, NoChangeWatchFailsTheStartWithTheReason)
{
    char self[4096] = {};
    ASSERT_GT(::readlink("/proc/self/exe", self, sizeof self - 1), 0);
    // An AddressSanitizer build's runtime must come first among the preloaded libraries.
    std::string preload = TB_NO_INOTIFY_SHIM;
    std::ifstream maps("/proc/self/maps");
    for (std::string line; std::getline(maps, line);)
        if (const auto at = line.find('/'); at != std::string::npos && line.find("/libasan.so") != std::string::npos) {
            preload = line.substr(at) + ":" + preload;
            break;
        }
    const std::string command = "TB_TEST_NO_INOTIFY=1 LD_PRELOAD='" + preload + "' '" + self +
                                "' --gtest_filter=Watches.ChildWithoutInotify 2>&1";
    FILE *child = ::popen(command.c_str(), "r");
    ASSERT_NE(child, nullptr);
    std::string out;
    std::array<char, 4096> buf{};
    while (size_t n = std::fread(buf.data(), 1, buf.size(), child))
        out.append(buf.data(), n);
    const int status = ::pclose(child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
    // Each refused start tells the user why, one line each.
    EXPECT_NE(out.find("TolvaDll: COM3: No change watch of"), std::string::npos) << out;
    EXPECT_NE(out.find("no inotify instance (Too many open files)"), std::string::npos) << out;
    EXPECT_NE(out.find("TolvaDll: No change watch of " ), std::string::npos) << out;
    EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;
}

} // namespace
