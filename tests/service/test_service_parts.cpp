// The reader service's parts without sockets: journal and resume, protocol parsing, masking and
// tokens, rights, settings.
#include "service/CardData.h"
#include "service/Config.h"
#include "service/Journal.h"
#include "service/Protocol.h"
#include "service/Rights.h"

#include <boost/property_tree/ini_parser.hpp>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

using namespace tb::service;

namespace {

// Seqs collects a replay's sequence numbers in the order the journal returned them.
std::vector<uint64_t> Seqs(const Replay &r)
{
    std::vector<uint64_t> s;
    for (const JournalEvent *e : r.events)
        s.push_back(e->seq);
    return s;
}

// mkdtemp rewrites the XXXXXX in place, so the pattern must be a writable buffer. The destructor
// removes the whole tree.
struct TempDir {
    TempDir()
    {
        std::string pattern = "/tmp/tbsvc-XXXXXX";
        path = ::mkdtemp(pattern.data());
    }
    ~TempDir() { std::system(("rm -rf '" + path + "'").c_str()); }
    std::string path;
};

} // namespace

TEST(Journal, ResumeGetsExactlyWhatWasMissedAndGapsWhenItCannot)
{
    // The journal holds 5 events under boot b00t. After 8 appends, seqs 4 to 8 remain: First 4,
    // Last 8.
    Journal j(5, "b00t");
    for (int i = 0; i < 8; ++i)
        j.Append("door1", "card", {{"masked", "1234"}}, "raw");
    EXPECT_EQ(j.Last(), 8u);
    EXPECT_EQ(j.First(), 4u);
    EXPECT_EQ(j.Size(), 5u);

    // With the same boot, Since returns the events after the given seq: after 6 gives 7 and 8,
    // with no gap.
    Replay same = j.Since("b00t", 6);
    EXPECT_FALSE(same.gap);
    EXPECT_EQ(Seqs(same), (std::vector<uint64_t>{7, 8}));
    EXPECT_TRUE(j.Since("", 8).events.empty());
    // An empty boot is not counted as a different boot: after 3 needs seq 4 onward, and 4 is still
    // held, so there is no gap.
    EXPECT_FALSE(j.Since("", 3).gap); // 4 is still held

    // After 1 needs seq 2 onward, but the journal starts at 4. The result is a journal gap
    // covering 2 to 3, followed by every held event.
    Replay old = j.Since("b00t", 1);
    EXPECT_TRUE(old.gap);
    EXPECT_STREQ(old.reason, "journal");
    EXPECT_EQ(old.from, 2u);
    EXPECT_EQ(old.to, 3u);
    EXPECT_EQ(Seqs(old), (std::vector<uint64_t>{4, 5, 6, 7, 8}));

    // A foreign boot loses everything this boot dropped. The gap runs from 1 to First minus 1,
    // which is 3 here, followed by the held events from 4.
    Replay other = j.Since("another", 100);
    EXPECT_TRUE(other.gap);
    EXPECT_STREQ(other.reason, "boot");
    EXPECT_EQ(other.from, 1u);
    EXPECT_EQ(other.to, 3u);
    EXPECT_EQ(Seqs(other).front(), 4u);

    // Without a boot argument the journal makes its own 32-character boot, and two journals get
    // different boots.
    Journal fresh(10);
    EXPECT_EQ(fresh.Boot().size(), 32u);
    EXPECT_NE(fresh.Boot(), Journal(10).Boot());
    fresh.Append("r", "restored");
    Replay boot = fresh.Since("b00t", 7);
    EXPECT_TRUE(boot.gap);
    // When the journal still holds every event of its boot, a foreign boot's gap has to = 0, and
    // the replay starts at seq 1.
    EXPECT_EQ(boot.to, 0u); // nothing of this boot is lost
    EXPECT_EQ(Seqs(boot), (std::vector<uint64_t>{1}));
}

// Subscribing and unsubscribing inside a callback take effect without breaking the Append in
// progress. An unsubscribed callback is not called for that event, and a newly added one first
// hears the next event.
TEST(Journal, SubscribersMayComeAndGoWhileBeingCalled)
{
    Journal j(100);
    std::vector<std::string> heard;
    int second = 0;
    int first = j.Subscribe([&](const JournalEvent &e) {
        heard.push_back("a" + std::to_string(e.seq));
        j.Unsubscribe(second); // drops the next one before it is called
        j.Subscribe([&](const JournalEvent &e2) { heard.push_back("c" + std::to_string(e2.seq)); });
    });
    second = j.Subscribe([&](const JournalEvent &e) { heard.push_back("b" + std::to_string(e.seq)); });
    j.Append("r", "timeout");
    j.Unsubscribe(first);
    j.Append("r", "restored");
    // Event 1 reaches only the first callback. Event 2 reaches only the one added during event 1,
    // because the first was unsubscribed and the second was dropped.
    EXPECT_EQ(heard, (std::vector<std::string>{"a1", "c2"}));
}

TEST(Journal, EventMessageCarriesTracksOnlyWhenAsked)
{
    Journal j(4, "b");
    const JournalEvent &e = j.Append("door1", "card", {{"masked", "******7890"}, {"token", "ab"}}, ";1234567890?");
    // The last argument decides whether the raw track text is included as tracks. Extra fields
    // such as masked appear at the top level.
    nlohmann::json plain = EventMessage("b", e, false);
    EXPECT_EQ(plain["type"], "event");
    EXPECT_EQ(plain["seq"], 1);
    EXPECT_EQ(plain["reader"], "door1");
    EXPECT_EQ(plain["kind"], "card");
    EXPECT_EQ(plain["masked"], "******7890");
    EXPECT_FALSE(plain.contains("tracks"));
    EXPECT_EQ(EventMessage("b", e, true)["tracks"], ";1234567890?");
    // ISO 8601 UTC with milliseconds.
    EXPECT_EQ(e.time.size(), 24u);
    EXPECT_EQ(e.time.back(), 'Z');
}

// MaskCardNumber takes the card number out of track 1 or track 2 text and keeps the first six and
// last four digits. 11 digits hide one. At 10, only the last four stay. Four or fewer are shown
// whole, and text without digits gives an empty string.
TEST(CardData, MaskKeepsFirstSixAndLastFour)
{
    const std::pair<const char *, const char *> cases[] = {
        {";4123456789012345=2512?", "412345******2345"},
        {"%B4123456789012345^DOE/J^2512?\r;4123456789012345=2512?", "412345******2345"},
        {"4123456789012345", "412345******2345"},
        {"12345678901", "123456*8901"},
        {"1234567890", "******7890"},
        {"%B1234^NAME?\r;1234?", "1234"},
        {"123", "123"},
        {"", ""},
        {"no digits", ""},
    };
    for (auto [data, masked] : cases)
        EXPECT_EQ(MaskCardNumber(data), masked) << data;
}

// LoadOrCreate creates the missing state directory and a 32-byte key file with mode 0600. Tokens
// are 64 lowercase hex characters that depend on both the key and the card text. A key readable by
// others, or a key of the wrong size, is refused with runtime_error.
TEST(CardData, KeyFileIsMadePrivateOnceAndTokensFollowTheKey)
{
    TempDir dir;
    std::string path = dir.path + "/state/key";
    std::string t1 = TokenKey::LoadOrCreate(path).Token(";4123456789012345?");
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_size, 32);
    EXPECT_EQ(t1.size(), 64u);
    EXPECT_EQ(t1.find_first_not_of("0123456789abcdef"), std::string::npos);
    TokenKey again = TokenKey::LoadOrCreate(path);
    EXPECT_EQ(again.Token(";4123456789012345?"), t1);
    EXPECT_NE(again.Token(";4123456789012346?"), t1);
    EXPECT_NE(TokenKey::LoadOrCreate(dir.path + "/other").Token(";4123456789012345?"), t1);

    ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
    EXPECT_THROW(TokenKey::LoadOrCreate(path), std::runtime_error);
    std::ofstream(dir.path + "/short") << "abc";
    ::chmod((dir.path + "/short").c_str(), 0600);
    EXPECT_THROW(TokenKey::LoadOrCreate(dir.path + "/short"), std::runtime_error);
}

TEST(Protocol, MessagesBecomeCommandsOrClearErrors)
{
    // An expected error of "" means the text must parse into a command. The id is what the command
    // or error must carry, and it is null where none can be recovered.
    struct Case {
        const char *text, *error; // error "" for a command
        nlohmann::json id;
    };
    // hello needs no id, while every other op needs a string or number id. Tracks 1 to 7 are
    // valid. Invalid UTF-8 makes the whole line bad_json. Errors after a readable id keep that id.
    const Case cases[] = {
        {R"({"op":"hello","v":1})", "", nullptr},
        {R"({"op":"hello","v":1,"boot":"abc","after":12})", "", nullptr},
        {R"({"op":"claim","id":"c1","reader":"door1"})", "", "c1"},
        {R"({"op":"write","id":3,"reader":"desk","data":";123?"})", "", 3},
        {R"({"op":"set_track","id":1,"reader":"d","track":7})", "", 1},
        {R"({"op":"eject","id":1,"reader":"d","side":"back"})", "", 1},
        {"", "bad_json", nullptr},
        {"{\"op\":\"list\",", "bad_json", nullptr},
        {"[1,2]", "bad_json", nullptr},
        {"\"op\"", "bad_json", nullptr},
        {"{\"op\":\"list\",\"id\":\"\xff\"}", "bad_json", nullptr},
        {R"({"id":5})", "unknown_op", 5},
        {R"({"op":7,"id":5})", "unknown_op", 5},
        {R"({"op":"format_disk","id":"x"})", "unknown_op", "x"},
        {R"({"op":"hello","v":2})", "bad_version", nullptr},
        {R"({"op":"hello","v":"1"})", "bad_field", nullptr},
        {R"({"op":"hello","v":1,"after":-1})", "bad_field", nullptr},
        {R"({"op":"hello","v":1,"after":1.5})", "bad_field", nullptr},
        {R"({"op":"hello","v":1,"boot":5})", "bad_field", nullptr},
        {R"({"op":"list"})", "bad_field", nullptr},
        {R"({"op":"list","id":[1]})", "bad_field", nullptr},
        {R"({"op":"claim","id":1})", "bad_field", 1},
        {R"({"op":"claim","id":1,"reader":null})", "bad_field", 1},
        {R"({"op":"write","id":1,"reader":"d","data":5})", "bad_field", 1},
        {R"({"op":"set_track","id":1,"reader":"d","track":8})", "bad_field", 1},
        {R"({"op":"set_track","id":1,"reader":"d","track":0})", "bad_field", 1},
        {R"({"op":"set_track","id":1,"reader":"d","track":"2"})", "bad_field", 1},
        {R"({"op":"set_track","id":1,"reader":"d","track":18446744073709551615})", "bad_field", 1},
        {R"({"op":"set_coercivity","id":1,"reader":"d","coercivity":1})", "bad_field", 1},
        {R"({"op":"eject","id":1,"reader":"d","side":"up"})", "bad_field", 1},
    };
    for (const Case &c : cases) {
        Parsed p = ParseMessage(c.text);
        if (*c.error == '\0') {
            EXPECT_TRUE(p.command.has_value()) << c.text << ": " << p.error.message;
            if (p.command) {
                EXPECT_EQ(p.command->id, c.id) << c.text;
            }
        } else {
            EXPECT_FALSE(p.command.has_value()) << c.text;
            EXPECT_EQ(p.error.code, c.error) << c.text;
            EXPECT_FALSE(p.error.message.empty()) << c.text;
            EXPECT_EQ(p.error.id, c.id) << c.text;
        }
    }
    Parsed hello = ParseMessage(R"({"op":"hello","v":1,"boot":"abc","after":12})");
    EXPECT_EQ(hello.command->boot, "abc");
    EXPECT_EQ(hello.command->after, 12u);
    // Invalid UTF-8 never breaks an answer.
    EXPECT_NO_THROW(Serialize(ErrorResult(nullptr, "x", std::string("\xff\xfe"))));
}

// Global [rights] apply to every reader, and [rights.desk] adds to them for desk only. Control or
// admin also grants read. uid 0 and the daemon's own uid get every right. Origins without a
// section get read.
TEST(Rights, UsersGroupsReadersAndOrigins)
{
    std::istringstream ini(R"(
[rights]
read = alice @staff
card_data = alice
[rights.desk]
control = bob @frontdesk
admin = carol
[origin.https://desk.example.org]
card_data = yes
control = yes
)");
    boost::property_tree::ptree tree;
    boost::property_tree::read_ini(ini, tree);
    RightsTable t(tree);
    auto peer = [](uid_t uid, const char *user, std::set<std::string> groups) {
        Peer p;
        p.uid = uid;
        p.user = user;
        p.groups = std::move(groups);
        return p;
    };
    const uid_t own = 999;
    using R = Right;
    EXPECT_EQ(t.ForPeer(peer(1000, "alice", {}), "door1", own), R::Read | R::CardData);
    EXPECT_EQ(t.ForPeer(peer(1001, "dave", {"staff"}), "door1", own), static_cast<Rights>(R::Read));
    // A user named only in the desk section has nothing on door1.
    EXPECT_EQ(t.ForPeer(peer(1002, "bob", {}), "door1", own), 0u);
    // Control on one reader includes seeing it.
    EXPECT_EQ(t.ForPeer(peer(1002, "bob", {}), "desk", own), R::Read | R::Control);
    EXPECT_EQ(t.ForPeer(peer(1003, "erin", {"frontdesk", "staff"}), "desk", own), R::Read | R::Control);
    EXPECT_EQ(t.ForPeer(peer(1004, "carol", {}), "desk", own), R::Read | R::Admin);
    EXPECT_EQ(t.ForPeer(peer(1005, "mallory", {"users"}), "desk", own), 0u);
    // A name without a user entry matches no user name.
    EXPECT_EQ(t.ForPeer(peer(1006, "", {}), "desk", own), 0u);
    EXPECT_EQ(t.ForPeer(peer(0, "root", {}), "desk", own), kAllRights);
    // The peer whose uid equals the daemon's own uid gets every right from the uid alone; no entry
    // names it.
    EXPECT_EQ(t.ForPeer(peer(own, "tolvabadge", {}), "desk", own), kAllRights);

    EXPECT_EQ(t.ForOrigin("https://desk.example.org"), R::Read | R::CardData | R::Control);
    EXPECT_EQ(t.ForOrigin("http://127.0.0.1:7373"), static_cast<Rights>(R::Read));
    // RightNames lists names in the rights' fixed order, with read before admin.
    EXPECT_EQ(RightNames(R::Read | R::Admin), (std::vector<std::string>{"read", "admin"}));
}

TEST(Config, ListenAddressesAreLoopbackOnly)
{
    // Only 127.x.x.x and bracketed ::1 with a port from 1 to 65535 are accepted. Hostnames,
    // wildcard addresses, unbracketed IPv6 and IPv4-mapped addresses throw ConfigError.
    EXPECT_EQ(ParseListenAddress("127.0.0.1:7373").Authority(), "127.0.0.1:7373");
    EXPECT_EQ(ParseListenAddress("[::1]:80").Authority(), "[::1]:80");
    EXPECT_EQ(ParseListenAddress("127.0.0.2:9").host, "127.0.0.2");
    for (const char *bad : {"0.0.0.0:7373", "192.168.1.5:7373", "[::]:7373", "localhost:7373", "127.0.0.1",
                            "127.0.0.1:0", "127.0.0.1:65536", "127.0.0.1:x", "::1:7373", "[::ffff:10.0.0.1]:1"})
        EXPECT_THROW(ParseListenAddress(bad), ConfigError) << bad;
}

TEST(Config, FileAndCommandLine)
{
    TempDir dir;
    std::string file = dir.path + "/tb.conf";
    std::ofstream(file) << "[service]\nsocket = " << dir.path << "/s.sock\nallow_origin = https://a.example\n"
                        << "journal = 50\n[reader.door1]\nmodel = LSR-73\nport = COM5\n[reader.desk]\nmodel = EN-20\n"
                        << "port = COM7\n";
    // A command-line reader replaces the file's reader of the same id in its position. New ids are
    // appended, and origins from the file come before those from the command line. The
    // --reader=value form is accepted too.
    Settings s = LoadSettings({"--config", file, "--reader", "door1=LSR-73:/dev/ttyS9", "--reader=hid=LSU-20:",
                               "--allow-origin", "http://localhost:8080", "--listen", "[::1]:7000",
                               "--key-file", dir.path + "/key"});
    ASSERT_EQ(s.readers.size(), 3u);
    EXPECT_EQ(s.readers[0], (ReaderConfig{"door1", "LSR-73", "/dev/ttyS9"})); // the command line wins
    EXPECT_EQ(s.readers[1], (ReaderConfig{"desk", "EN-20", "COM7"}));
    EXPECT_EQ(s.readers[2], (ReaderConfig{"hid", "LSU-20", ""}));
    EXPECT_EQ(s.socket, dir.path + "/s.sock");
    EXPECT_EQ(s.listenAddress.Authority(), "[::1]:7000");
    EXPECT_EQ(s.allowOrigins, (std::vector<std::string>{"https://a.example", "http://localhost:8080"}));
    EXPECT_EQ(s.journal, 50u);

    // Each argument set throws ConfigError, including a config file that does not exist.
    const std::vector<std::vector<std::string>> bad = {
        {"--reader", "door1"},
        {"--reader", "bad id=LSR-73:COM5"},
        {"--listen", "0.0.0.0:7373"},
        {"--journal", "0"},
        {"--allow-origin", "https://a.example/path"},
        {"--frobnicate"},
        {"--socket"},
        {"--config", dir.path + "/missing.conf"},
    };
    for (const auto &args : bad)
        EXPECT_THROW(LoadSettings(args), ConfigError) << args[0];
}
