// The shared table of reserved USB readers with real processes: reservation rules, refusal of a
// table with another owner or wider permissions, reservations racing from several processes, and
// slots of a holder killed with SIGKILL taken over.
#include "drivers/lsu20/SharedDeviceTable.h"
#include "support/TableLockHolder.h"

#include <algorithm>
#include <atomic>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <memory>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// A table name of this test alone, removed at the end.
class TableTest : public ::testing::Test {
protected:
    TableTest()
    {
        static std::atomic<int> counter{0};
        name = "/TolvaUSBBadgeReader.test." + std::to_string(::getpid()) + "." + std::to_string(++counter);
    }
    ~TableTest() override { TSharedDeviceTable::Unlink(name); }

    std::unique_ptr<TSharedDeviceTable> OpenTable()
    {
        auto t = std::make_unique<TSharedDeviceTable>(name);
        EXPECT_TRUE(t->Open()) << t->Error();
        return t;
    }

    std::string name;
};

// A child process that runs a step, reports one byte, then holds until told to end or killed.
class Holder {
public:
    // step runs in the child on its own table object and answers the byte to report.
    template <class Step>
    Holder(const std::string &table, Step step, int goFd = -1)
    {
        int up[2], down[2];
        if (::pipe(up) != 0 || ::pipe(down) != 0)
            throw std::runtime_error("pipe");
        pid_ = ::fork();
        if (pid_ == 0) {
            // Only this child's own pipe ends stay open: the parent's and the siblings' would keep
            // the pipes from ever reaching their end.
            for (int fd = 3; fd < 1024; ++fd)
                if (fd != up[1] && fd != down[0] && fd != goFd)
                    ::close(fd);
            if (goFd >= 0) { // wait for the start signal: the other end closing
                char c;
                while (::read(goFd, &c, 1) > 0) {
                }
            }
            TSharedDeviceTable t(table);
            char result = t.Open() ? step(t) : 'E';
            (void)!::write(up[1], &result, 1);
            char c;
            while (::read(down[0], &c, 1) > 0) { // hold until the parent closes its end
            }
            ::_exit(0);
        }
        ::close(up[1]);
        ::close(down[0]);
        from_ = up[0];
        to_ = down[1];
    }
    ~Holder()
    {
        End();
        if (from_ >= 0)
            ::close(from_);
    }

    // The child's byte; 0 when none came within 10 s.
    char Result()
    {
        pollfd p{from_, POLLIN, 0};
        char c = 0;
        if (::poll(&p, 1, 10000) == 1 && ::read(from_, &c, 1) != 1)
            c = 0;
        return c;
    }
    void Kill()
    {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
    }
    void End()
    {
        if (to_ >= 0)
            ::close(to_);
        to_ = -1;
        if (pid_ > 0)
            ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
    int from_ = -1, to_ = -1;
};

int CountOf(const std::vector<uint32_t> &slots, uint32_t id)
{
    return static_cast<int>(std::count(slots.begin(), slots.end(), id));
}

TEST_F(TableTest, ReservationRules)
{
    auto one = OpenTable();
    auto two = OpenTable();
    EXPECT_EQ(one->Slots(), std::vector<uint32_t>(20, 0)) << "a new table is 20 free slots";
    struct stat st {};
    const int fd = ::shm_open(name.c_str(), O_RDONLY, 0);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::fstat(fd, &st), 0);
    ::close(fd);
    EXPECT_EQ(st.st_size, 80);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    EXPECT_TRUE(one->Reserve(0x1234));
    EXPECT_FALSE(one->Reserve(0x1234)) << "reserving an id already present fails, also for its holder";
    EXPECT_FALSE(two->Reserve(0x1234));
    EXPECT_FALSE(one->Reserve(0)) << "a free slot holds 0: id 0 counts as reserved";
    EXPECT_EQ(one->Slots()[0], 0x1234u);

    // Releasing: an id not there changes nothing; a living holder's id is never taken by another.
    EXPECT_TRUE(two->Release(0x5678));
    EXPECT_TRUE(two->Release(0x1234));
    EXPECT_EQ(CountOf(one->Slots(), 0x1234), 1);
    EXPECT_TRUE(one->Release(0x1234));
    EXPECT_EQ(one->Slots(), std::vector<uint32_t>(20, 0));
    EXPECT_TRUE(two->Reserve(0x1234)) << "released, it is free for anyone";

    // With every slot held a reservation succeeds without being recorded.
    for (uint32_t id = 1; id <= 19; ++id)
        ASSERT_TRUE(one->Reserve(id));
    EXPECT_TRUE(one->Reserve(500));
    EXPECT_EQ(CountOf(one->Slots(), 500), 0);

    // A table object that goes releases what it holds.
    two.reset();
    EXPECT_EQ(CountOf(one->Slots(), 0x1234), 0);

    // The slots are little-endian 32-bit numbers.
    ASSERT_TRUE(one->Reserve(0x0A0B0C0D));
    const int raw = ::shm_open(name.c_str(), O_RDONLY, 0);
    uint8_t bytes[80];
    ASSERT_EQ(::pread(raw, bytes, sizeof bytes, 0), 80);
    ::close(raw);
    const auto slots = one->Slots();
    const auto at = std::find(slots.begin(), slots.end(), 0x0A0B0C0Du) - slots.begin();
    EXPECT_EQ(bytes[4 * at], 0x0D);
    EXPECT_EQ(bytes[4 * at + 3], 0x0A);
}

TEST_F(TableTest, ATableWithWiderPermissionsOrAnotherOwnerIsRefused)
{
    {
        auto t = OpenTable();
    }
    const int fd = ::shm_open(name.c_str(), O_RDWR, 0);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::fchmod(fd, 0644), 0);
    TSharedDeviceTable wide(name);
    EXPECT_FALSE(wide.Open());
    EXPECT_NE(wide.Error().find("refused"), std::string::npos) << wide.Error();
    EXPECT_FALSE(wide.Reserve(5)) << "without a table every reservation fails";
    EXPECT_FALSE(wide.Release(5));

    ASSERT_EQ(::fchmod(fd, 0600), 0);
    if (::geteuid() == 0) {
        ASSERT_EQ(::fchown(fd, 65534, 65534), 0);
        TSharedDeviceTable foreign(name);
        EXPECT_FALSE(foreign.Open());
        EXPECT_NE(foreign.Error().find("owner 65534"), std::string::npos) << foreign.Error();
    }
    ::close(fd);
}

TEST_F(TableTest, ALockHeldByAnotherProcessIsWaitedForASecondThenFailsWithAReason)
{
    auto t = OpenTable();
    ASSERT_TRUE(t->Reserve(7));
    {
        tbtest::TableLockHolder holder(name);
        EXPECT_FALSE(t->Reserve(8));
        EXPECT_NE(t->Error().find("locked by another process"), std::string::npos) << t->Error();
        EXPECT_FALSE(t->Release(7));
        EXPECT_TRUE(TSharedDeviceTable(name).Open()) << "a table of its full size opens without its lock";
    }
    // The release that found no lock left 7 in its slot, no longer marked as held: another
    // table object takes it over, as a dead holder's.
    EXPECT_EQ(CountOf(t->Slots(), 7), 1);
    auto other = OpenTable();
    EXPECT_TRUE(other->Reserve(7)) << other->Error();
    EXPECT_TRUE(t->Reserve(8)) << "the lock let go, reservations work again";
    EXPECT_EQ(t->Error(), "");
    EXPECT_FALSE(t->Reserve(7)) << "held by the other object";
    EXPECT_EQ(CountOf(t->Slots(), 7), 1);
    EXPECT_EQ(CountOf(t->Slots(), 8), 1);
}

TEST_F(TableTest, ReservationsRacingFromManyProcessesLoseNothing)
{
    constexpr int kChildren = 8;
    constexpr uint32_t kContested = 999;
    int go[2];
    ASSERT_EQ(::pipe(go), 0);
    std::vector<std::unique_ptr<Holder>> children;
    for (int i = 0; i < kChildren; ++i) {
        const uint32_t a = 100 + 2 * i, b = 101 + 2 * i;
        children.push_back(std::make_unique<Holder>(
            name,
            [=](TSharedDeviceTable &t) {
                const bool first = t.Reserve(a), contested = t.Reserve(kContested);
                // Churn beside the others: each round's own id must be recorded exactly once.
                for (int round = 0; round < 200; ++round) {
                    if (!t.Reserve(b))
                        return 'F';
                    const auto slots = t.Slots();
                    if (std::count(slots.begin(), slots.end(), b) != 1 || !t.Release(b))
                        return 'F';
                }
                const bool second = t.Reserve(b);
                return static_cast<char>(!first || !second ? 'F' : contested ? 'W' : 'L');
            },
            go[0]));
    }
    ::close(go[0]);
    ::close(go[1]); // every child starts now
    int winners = 0;
    for (auto &c : children) {
        const char r = c->Result();
        ASSERT_TRUE(r == 'W' || r == 'L') << "child answered '" << r << "'";
        winners += r == 'W';
    }
    EXPECT_EQ(winners, 1) << "one process alone gets a contested device";
    auto t = OpenTable();
    const auto slots = t->Slots();
    for (int i = 0; i < kChildren; ++i) {
        EXPECT_EQ(CountOf(slots, 100 + 2 * i), 1);
        EXPECT_EQ(CountOf(slots, 101 + 2 * i), 1);
    }
    EXPECT_EQ(CountOf(slots, kContested), 1);
}

TEST_F(TableTest, TheSlotsOfAHolderKilledWithSigkillAreTakenOver)
{
    Holder child(name, [](TSharedDeviceTable &t) { return t.Reserve(77) && t.Reserve(78) ? 'R' : 'F'; });
    ASSERT_EQ(child.Result(), 'R');
    auto mine = OpenTable();
    EXPECT_FALSE(mine->Reserve(77)) << "a living holder keeps its device";
    EXPECT_TRUE(mine->Release(78));
    EXPECT_EQ(CountOf(mine->Slots(), 78), 1) << "and another's release does not take it";
    // Fill the table so that only the holder's slots stand between a new id and a full table.
    for (uint32_t id = 1; id <= 18; ++id)
        ASSERT_TRUE(mine->Reserve(id));
    EXPECT_TRUE(mine->Reserve(500));
    EXPECT_EQ(CountOf(mine->Slots(), 500), 0) << "full: not recorded";

    child.Kill();
    // The dead holder's slot of the same id is taken over, and its other slot counts as free.
    EXPECT_TRUE(mine->Reserve(77));
    EXPECT_TRUE(mine->Reserve(501));
    const auto slots = mine->Slots();
    EXPECT_EQ(CountOf(slots, 77), 1);
    EXPECT_EQ(CountOf(slots, 501), 1);
    EXPECT_EQ(CountOf(slots, 78), 0);

    // The new holder holds them for real: a second process cannot take them.
    Holder other(name, [](TSharedDeviceTable &t) { return t.Reserve(77) ? 'R' : 'N'; });
    EXPECT_EQ(other.Result(), 'N');
}

} // namespace
