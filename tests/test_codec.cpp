// Card checksum and digit substitution.
#include "framework/DigitSubstitution.h"
#include "framework/TesseraChecksum.h"
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <gtest/gtest.h>
#include <random>
#include <spawn.h>
#include <sstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace {

TEST(Checksum, Values)
{
    struct Case {
        std::string data;
        int32_t expected;
    } cases[] = {
        {"", 1},
        {"abc", 39},
        {"1234", 3},
        // 255 x 'a': 24735 wraps to 159 in 8 bits, +1 = 160.
        {std::string(255, 'a'), 60},
        // 255 x 0xFF: 65025 wraps to 1, +1 = 2 (without the wrap it would be 26).
        {std::string(255, '\xff'), 2},
        // The sum wraps to 255 and the +1 wraps again to 0.
        {std::string(1, '\xff'), 0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(TesseraChecksum(c.data), c.expected) << "length " << c.data.size();
}

TEST(Checksum, Check)
{
    struct Case {
        const char *data;
        bool expected;
    } cases[] = {
        {"01", true},                                           // empty body, checksum 1
        {"abc39", true},   {"123403", true}, {"123404", false}, // wrong pair
        {"1234ab", false},                                      // letters where the pair belongs
        {"12343", false},                                       // the body's checksum 3 must be written 03
        {"", false},       {"1", false},                        // too short to hold a pair
        {"+1", false},                                          // a sign is not a checksum digit
        {" 1", false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(CheckTesseraChecksum(c.data), c.expected) << '"' << c.data << '"';
}

TEST(Substitution, RowsFollowTheKey)
{
    // Row d holds key[(27d + p - 1) mod 10] at position p, also past the 27th position.
    const std::string key = CardKey();
    std::string expectedRow0, expectedRow1;
    for (int i = 0; i < 40; ++i) {
        expectedRow0 += key[i % 10];
        expectedRow1 += key[(27 + i) % 10];
    }
    EXPECT_EQ(DecodeTessera(std::string(40, '0')), expectedRow0);
    EXPECT_EQ(DecodeTessera(std::string(40, '1')), expectedRow1);
    // At each position the rows hold every digit once: one digit repeated encodes to ten
    // different digits over ten positions.
    const std::string enc = EncodeTessera("5555555555");
    EXPECT_EQ(enc.size(), 10u);
    std::string sorted = enc;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(sorted, "0123456789");
}

TEST(Substitution, NonDigits)
{
    EXPECT_EQ(EncodeTessera(""), "");
    EXPECT_EQ(DecodeTessera(""), "");
    // A separator is dropped: the digits around it keep their own positions.
    const std::string withSep = EncodeTessera("12=34");
    ASSERT_EQ(withSep.size(), 4u);
    EXPECT_EQ(withSep.substr(0, 2), EncodeTessera("12"));
    EXPECT_EQ(EncodeTessera("AB;?"), "");
    EXPECT_EQ(DecodeTessera("AB=;"), "FFFF");
    const std::string dec = DecodeTessera("1=2");
    ASSERT_EQ(dec.size(), 3u);
    EXPECT_EQ(dec[1], 'F');
    EXPECT_EQ(dec[2], DecodeTessera("002")[2]);
}

TEST(Substitution, RoundTripEveryLength)
{
    std::mt19937 rng(20240611);
    std::uniform_int_distribution<int> digit(0, 9);
    for (size_t length = 0; length <= 40; ++length) {
        for (int round = 0; round < 20; ++round) {
            std::string plain;
            for (size_t i = 0; i < length; ++i)
                plain += static_cast<char>('0' + digit(rng));
            const std::string enc = EncodeTessera(plain);
            EXPECT_EQ(enc.size(), plain.size());
            EXPECT_EQ(DecodeTessera(enc), plain) << "length " << length;
        }
    }
}

TEST(Substitution, FirstUseFromSeveralThreads)
{
    // The rows are built on first use; concurrent first users must all see the same rows.
    std::vector<std::string> results(4);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < results.size(); ++i)
        threads.emplace_back([&results, i] {
            BuildCryptRows();
            results[i] = DecodeTessera(EncodeTessera("0123456789012345678901234567"));
        });
    for (auto &t : threads)
        t.join();
    for (const auto &r : results)
        EXPECT_EQ(r, "0123456789012345678901234567");
}

TEST(CardKey, Validation)
{
    std::string error;
    EXPECT_TRUE(ValidCardKey(DefaultCardKey, error)) << error;
    EXPECT_TRUE(ValidCardKey("0123456789", error));
    for (const char *bad : {"", "012345678", "01234567890", "012345678a", "0123456788", "01234 6789"}) {
        EXPECT_FALSE(ValidCardKey(bad, error)) << bad;
        EXPECT_FALSE(error.empty()) << bad;
    }
}

// Runs this test program in child mode (see main) with TOLVABADGE_CARD_KEY set to value, or
// unset when value is null. Returns its standard output and error.
struct ChildResult {
    std::string out, err;
    int status = -1;
};

std::string ReadFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

ChildResult RunChild(const char *value)
{
    std::vector<std::string> env;
    for (char **e = environ; *e; ++e)
        if (std::strncmp(*e, "TOLVABADGE_CARD_KEY=", 20) != 0)
            env.emplace_back(*e);
    if (value)
        env.push_back(std::string("TOLVABADGE_CARD_KEY=") + value);
    std::vector<char *> envp;
    for (auto &e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);

    char outPath[] = "/tmp/tb_codec_outXXXXXX";
    char errPath[] = "/tmp/tb_codec_errXXXXXX";
    const int outFd = mkstemp(outPath);
    const int errFd = mkstemp(errPath);
    ChildResult result;
    if (outFd < 0 || errFd < 0)
        return result;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, outFd, 1);
    posix_spawn_file_actions_adddup2(&actions, errFd, 2);
    char self[] = "/proc/self/exe";
    char mode[] = "--codec-child";
    char *argv[] = {self, mode, nullptr};
    pid_t pid = -1;
    if (posix_spawn(&pid, self, &actions, nullptr, argv, envp.data()) == 0)
        waitpid(pid, &result.status, 0);
    posix_spawn_file_actions_destroy(&actions);
    close(outFd);
    close(errFd);
    result.out = ReadFile(outPath);
    result.err = ReadFile(errPath);
    unlink(outPath);
    unlink(errPath);
    return result;
}

size_t Count(const std::string &text, const std::string &what)
{
    size_t n = 0;
    for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1))
        ++n;
    return n;
}

TEST(CardKey, EnvironmentSetting)
{
    // Unset or empty: the built-in key, silently.
    for (const char *value : {static_cast<const char *>(nullptr), ""}) {
        const ChildResult r = RunChild(value);
        ASSERT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0) << r.err;
        EXPECT_EQ(r.out, std::string("key=") + DefaultCardKey + "\n");
        EXPECT_EQ(r.err, "");
    }
    // A valid key is used: row 0 is the key itself.
    {
        const ChildResult r = RunChild("9876543210");
        ASSERT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0) << r.err;
        EXPECT_EQ(r.out, "key=9876543210\n");
        EXPECT_EQ(r.err, "");
    }
    // An invalid key is refused with one message, however often the rows are used.
    {
        const ChildResult r = RunChild("1123456789");
        ASSERT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0) << r.err;
        EXPECT_EQ(r.out, std::string("key=") + DefaultCardKey + "\n");
        EXPECT_EQ(Count(r.err, "TOLVABADGE_CARD_KEY"), 1u) << r.err;
        EXPECT_NE(r.err.find("1123456789"), std::string::npos) << r.err;
    }
}

} // namespace

// Child mode for the key setting tests: builds the rows several times, uses them, and prints the
// key that row 0 shows.
int main(int argc, char **argv)
{
    if (argc == 2 && std::strcmp(argv[1], "--codec-child") == 0) {
        BuildCryptRows();
        BuildCryptRows();
        EncodeTessera("1234");
        std::printf("key=%s\n", DecodeTessera("0000000000").c_str());
        return 0;
    }
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
