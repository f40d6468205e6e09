// A host that forks while its readers run: in the child the inherited readers are dead (their
// handles unknown, nothing read from their ports, nothing removed from the kernel objects parent and
// child share), a reader the child starts gets a loop and change watch of its own, and the parent
// reads on, also once its port has left and come back. A child that execs inherits no descriptor of
// the library.
#include "interface/ExportOperations.h"
#include "support/ExportsFixture.h"

#include <cstring>
#include <dirent.h>
#include <fstream>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

using tbtest::CardData;
using tbtest::g_notes;
using tbtest::NotifiedTo;
using tbtest::PumpFor;
using tbtest::PumpUntil;
using tbtest::SimProcess;

namespace {

#if defined(__SANITIZE_THREAD__)
constexpr bool kThreadSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr bool kThreadSanitizer = true;
#else
constexpr bool kThreadSanitizer = false;
#endif
#else
constexpr bool kThreadSanitizer = false;
#endif

// Watches of this process's inotify instances (their "inotify wd:" lines in /proc/self/fdinfo).
int InotifyWatches()
{
    int watches = 0;
    DIR *d = ::opendir("/proc/self/fd");
    if (d == nullptr)
        return -1;
    while (dirent *e = ::readdir(d)) {
        char target[64] = {};
        const std::string link = std::string("/proc/self/fd/") + e->d_name;
        if (::readlink(link.c_str(), target, sizeof target - 1) <= 0 || std::strstr(target, "inotify") == nullptr)
            continue;
        std::ifstream info(std::string("/proc/self/fdinfo/") + e->d_name);
        for (std::string line; std::getline(info, line);)
            watches += line.rfind("inotify wd:", 0) == 0 ? 1 : 0;
    }
    ::closedir(d);
    return watches;
}

// What the forked child saw, sent to the parent through a pipe.
struct ChildReport {
    int32_t cardsOfParent = -1;              // card reads of the parent's reader the child was told of
    int32_t status = 0, track = 0, stop = 0; // exports on the parent's reader
    int32_t ownStart = 0;                    // a reader of its own (0: not tried)
    int32_t ownCards = 0;
    char ownCard[16] = {};
};

class Fork : public tbtest::ExportsFixture {};

TEST_F(Fork, TheChildLeavesTheParentsReadersAloneAndRunsItsOwn)
{
    SimProcess sim("LSR-73", "COM5");
    SimProcess other("LSR-73", "COM6", {}, sim.MapFile());
    const int32_t h = Start(sim, "LSR-73");
    ASSERT_GT(h, 0);
    EXPECT_EQ(SwipeAndWait(sim, h, "swipe t2=1000"), "1000");
    const int watches = InotifyWatches();
    ASSERT_EQ(watches, 1) << "the port map's directory";

    // A card waits on the parent's port while the child runs its message loop.
    sim.Ok("swipe t2=1111");
    int report[2];
    ASSERT_EQ(::pipe(report), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(report[0]);
        ChildReport r;
        PumpFor(std::chrono::milliseconds(500));
        r.cardsOfParent = NotifiedTo(h, NOTIFY_CARD_READ) - 1;
        r.status = tbdll::GetCardStatus(h);
        r.track = tbdll::GetWorkingTrack(h);
        r.stop = tbdll::Stop(h);
        if (!kThreadSanitizer) { // it stops a child that starts threads after a fork
            r.ownStart = tbdll::StartCallBack("LSR-73", "COM6", tbtest::HostCallback, 0);
            if (r.ownStart > 0 &&
                PumpUntil([&] { return NotifiedTo(r.ownStart, NOTIFY_RESTORED) >= 1; }, std::chrono::seconds(20))) {
                other.Ok("swipe t2=2222");
                PumpUntil([&] { return NotifiedTo(r.ownStart, NOTIFY_CARD_READ) >= 1; }, std::chrono::seconds(20));
                r.ownCards = NotifiedTo(r.ownStart, NOTIFY_CARD_READ);
                std::strncpy(r.ownCard, CardData(r.ownStart).c_str(), sizeof r.ownCard - 1);
            }
        }
        tbdll::Uninitialize(); // stops the child's reader; the parent's are not the child's to stop
        (void)!::write(report[1], &r, sizeof r);
        ::_exit(0);
    }
    ::close(report[1]);
    ChildReport r;
    pollfd p{report[0], POLLIN, 0};
    const bool reported =
        ::poll(&p, 1, 30000) == 1 && ::read(report[0], &r, sizeof r) == static_cast<ssize_t>(sizeof r);
    ::close(report[0]);
    if (!reported)
        ::kill(child, SIGKILL); // stuck in the parent's objects
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(reported && WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(r.cardsOfParent, 0) << "the child read from the parent's port";
    EXPECT_EQ(r.status, -2);
    EXPECT_EQ(r.track, -2);
    EXPECT_EQ(r.stop, -2);
    if (!kThreadSanitizer) {
        EXPECT_GT(r.ownStart, 0);
        EXPECT_EQ(r.ownCards, 1);
        EXPECT_STREQ(r.ownCard, "2222");
    }

    // The parent's card is the parent's, and its watch is whole: its port leaves and comes back.
    ASSERT_TRUE(PumpUntil([&] { return NotifiedTo(h, NOTIFY_CARD_READ) == 2; }));
    EXPECT_EQ(CardData(h), "1111");
    EXPECT_EQ(InotifyWatches(), watches);
    sim.Ok("hangup");
    ASSERT_TRUE(PumpUntil([&] { return NotifiedTo(h, NOTIFY_ERROR) == 1; }));
    sim.Ok("back");
    ASSERT_TRUE(PumpUntil([&] { return NotifiedTo(h, NOTIFY_RESTORED) == 2; }, std::chrono::seconds(20)));
    EXPECT_EQ(SwipeAndWait(sim, h, "swipe t2=3333"), "3333");
    EXPECT_EQ(tbdll::Stop(h), 0);
}

// A child that execs keeps none of the library's descriptors: no port, epoll set, eventfd, timerfd
// or inotify instance.
TEST_F(Fork, AChildThatExecsInheritsNoDescriptorOfTheLibrary)
{
    SimProcess sim("LSR-73", "COM5");
    const int32_t h = Start(sim, "LSR-73");
    ASSERT_GT(h, 0);
    EXPECT_EQ(SwipeAndWait(sim, h, "swipe t2=1000"), "1000");
    const std::string port = sim.Path();
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::dup2(out[1], 1);
        ::execl("/bin/sh", "sh", "-c", "ls -l /proc/$$/fd", static_cast<char *>(nullptr));
        ::_exit(127);
    }
    ::close(out[1]);
    std::string listing;
    char buf[4096];
    for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;)
        listing.append(buf, static_cast<size_t>(n));
    ::close(out[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << listing;
    for (const std::string &kind : {port, std::string("inotify"), std::string("eventpoll"), std::string("eventfd"),
                                    std::string("timerfd"), std::string("TolvaUSB")})
        EXPECT_EQ(listing.find(kind), std::string::npos) << kind << " in\n" << listing;
    EXPECT_EQ(tbdll::Stop(h), 0);
}

} // namespace
