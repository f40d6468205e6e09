// tolvabadged as a process serving tolvasim devices (an LSR-73 swipe reader, an EN-20 encoder, an
// LSU-20 virtual HID reader): events to several clients, resume, claims, restarts, rights, bad
// input, reloads, and the WebSocket's Host and Origin checks.
#include "ServiceTestSupport.h"
#include "support/SimProcess.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <gtest/gtest.h>

#include <fstream>
#include <grp.h>
#include <pwd.h>
#include <set>
#include <thread>
#include <unistd.h>
#include <sys/stat.h>

using namespace tbsvc;

namespace {

std::string Card(int n)
{
    char buf[32];
    std::snprintf(buf, sizeof buf, "41234567%08d", n);
    return buf;
}

std::string Masked(int n)
{
    std::string c = Card(n);
    return c.substr(0, 6) + "******" + c.substr(12);
}

// Two serial simulators sharing a port map, a virtual HID reader, and the daemon over them.
class ServiceTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ::chmod(dir_.Path().c_str(), 0755); // an unprivileged test client reaches the socket
        ::mkdir((dir_ / "hid").c_str(), 0755);
        lsr_ = std::make_unique<tbtest::SimProcess>("LSR-73", "COM5", std::vector<std::string>{}, dir_ / "portmap");
        en20_ = std::make_unique<tbtest::SimProcess>("EN-20", "COM7", std::vector<std::string>{}, dir_ / "portmap");
        hid_ = std::make_unique<tbtest::SimProcess>(
            "LSU-20", "reader1",
            std::vector<std::string>{"--hid-dir", dir_ / "hid", "--hid-id", std::to_string(::getpid() * 16 + 1)});
        port_ = FreePort();
    }

    void TearDown() override
    {
        if (HasFailure() && daemon_)
            std::fprintf(stderr, "--- the daemon's log:\n%s\n", daemon_->Log().c_str());
    }

    // The configuration file: rights, origins, and the queue bound.
    virtual std::string ConfigText() const { return "[service]\nqueue = " + queue_ + "\n"; }

    std::vector<std::string> Args() const
    {
        return {"--config", dir_ / "tolvabadged.conf", "--socket", Socket(), "--listen",
                "127.0.0.1:" + std::to_string(port_), "--key-file", dir_ / "key", "--allow-origin",
                "https://desk.example.org", "--reader", "door1=LSR-73:COM5", "--reader", "desk=EN-20:COM7",
                "--reader", "hid=LSU-20:", "--reader", "ghost=LSR-73:COM99"};
    }

    void StartDaemon()
    {
        std::ofstream(dir_ / "tolvabadged.conf") << ConfigText();
        daemon_ = std::make_unique<Daemon>(dir_.Path(), Args(),
                                           std::map<std::string, std::string>{{"TOLVABADGE_PORTMAP", dir_ / "portmap"},
                                                                              {"TOLVABADGE_HIDSIM", dir_ / "hid"},
                                                                              {"TOLVABADGE_DEBUG", "1"}});
    }

    std::string Socket() const { return dir_ / "s.sock"; }
    std::unique_ptr<Conn> Connect() { return std::make_unique<Conn>(Socket()); }
    void Swipe(int n) { lsr_->Ok("swipe t2=" + Card(n)); }

    ScratchDir dir_;
    std::unique_ptr<tbtest::SimProcess> lsr_, en20_, hid_;
    std::unique_ptr<Daemon> daemon_;
    uint16_t port_ = 0;
    std::string queue_ = "64";
};

} // namespace

// Sixteen cards are swiped while one client floods the daemon with pings and never reads. The two
// reading clients must each get all sixteen plus later ones, and the flooding client must be
// disconnected.
TEST_F(ServiceTest, EveryClientGetsEveryCardWhileOneThatNeverReadsIsDropped)
{
    // Set before StartDaemon because ConfigText reads it when the file is written. Sixteen is far
    // below the number of answers the flood produces.
    queue_ = "16";
    StartDaemon();
    // All three clients say hello before any swipe, so each is subscribed before the first card
    // event.
    auto a = Connect(), b = Connect(), stuck = Connect();
    json welcome = a->Hello();
    b->Hello();
    stuck->Hello();
    EXPECT_EQ(welcome["v"], 1);
    // The boot id is a 32-character string. The resume and restart tests pass it back to ask for a
    // replay.
    EXPECT_EQ(welcome["boot"].get<std::string>().size(), 32u);
    std::map<std::string, json> readers;
    for (const json &r : welcome["readers"])
        readers[r["id"]] = r;
    // There are four readers because Args lists four, including ghost, which cannot start.
    ASSERT_EQ(readers.size(), 4u);
    EXPECT_TRUE(readers["door1"]["running"]);
    EXPECT_TRUE(readers["desk"]["writer"]);
    // A reader that cannot start is reported with the library's reason; the others serve.
    EXPECT_FALSE(readers["ghost"]["running"]);
    EXPECT_FALSE(readers["ghost"]["error"].get<std::string>().empty());
    // The test process runs as root or as the daemon's own user, and both get every right. The
    // rights test in the parts file shows uid 0 and the daemon's uid mapping to all rights.
    EXPECT_EQ(readers["door1"]["rights"], json({"read", "card_data", "control", "admin"})); // root or own user

    // The stuck client asks for far more than its queue holds and reads nothing.
    std::string flood;
    // Each ping draws one answer. With a queue bound of 16 and a client that never reads, the
    // answers overflow its queue long before the 20000th ping.
    for (int i = 0; i < 20000; ++i)
        flood += "{\"op\":\"ping\",\"id\":" + std::to_string(i) + "}\n";
    // The write runs on its own thread because a socket write blocks once the peer stops reading
    // and the buffers fill. std::jthread joins in its destructor, so an early failure cannot leave
    // it running.
    std::jthread writer([&] { stuck->Write(flood); }); // joined however the test ends

    const int cards = 20;
    for (int i = 1; i <= cards; ++i)
        Swipe(i);
    // Each reading client is checked in turn, so the stuck client must not delay delivery to
    // either one.
    for (Conn *c : {a.get(), b.get()}) {
        uint64_t lastSeq = 0;
        for (int i = 1; i <= cards; ++i) {
            json e = c->Event("card", "door1");
            EXPECT_EQ(e["masked"], Masked(i));
            EXPECT_EQ(e["tracks"], Card(i)); // root has the card-data right
            // The token is 64 characters, the hex length shown by the key-file test in the parts
            // file.
            EXPECT_EQ(e["token"].get<std::string>().size(), 64u);
            // Sequence numbers rise strictly within one client's stream, across all twenty cards.
            EXPECT_GT(e["seq"].get<uint64_t>(), lastSeq);
            lastSeq = e["seq"];
        }
    }
    // The flooding client was hung up on while its answers were still unread.
    EXPECT_TRUE(stuck->HungUpUnread());
    // The join comes before further checks so that Write has returned, whether it failed or
    // finished.
    writer.join();
    // The others go on.
    EXPECT_TRUE(a->Call({{"op", "ping"}})["ok"]);
    // A card after the drop still reaches the remaining clients, so dropping one client did not
    // stall the journal or its subscribers.
    Swipe(99);
    EXPECT_EQ(b->Event("card", "door1")["masked"], Masked(99));

    // The HID reader's cards come the same way.
    hid_->Ok("insert t2=" + Card(7));
    EXPECT_EQ(a->Event("card", "hid")["masked"], Masked(7));

    // No card data in the log, even with TOLVABADGE_DEBUG=1.
    std::string log = daemon_->Log();
    EXPECT_EQ(log.find(Card(1)), std::string::npos) << log;
    // This checks the hidden middle digits together with the last four, not only the full number.
    // A log that printed the number in pieces would still fail this check.
    EXPECT_EQ(log.find(Card(7).substr(6)), std::string::npos);
    // The log is not empty and does record ghost's failed start. This keeps the two absence checks
    // above from passing on an empty log.
    EXPECT_NE(log.find("ghost"), std::string::npos); // the failed start's line
}

// A client that drops and resumes with its boot and last sequence number receives every missed
// event exactly once and in order, with no gap.
TEST_F(ServiceTest, ResumeAfterADroppedConnectionGetsEveryEventOnce)
{
    StartDaemon();
    // The watcher stays connected only to confirm that cards 3 to 12 have been journaled before
    // the resume.
    auto watcher = Connect();
    watcher->Hello();
    auto c = Connect();
    json welcome = c->Hello();
    std::string boot = welcome["boot"];
    Swipe(1);
    Swipe(2);
    uint64_t last = 0;
    last = c->Event("card")["seq"];
    // After two reads, last holds the second card's sequence number.
    last = c->Event("card")["seq"];
    c->Close(); // dropped in the middle of a burst
    for (int i = 3; i <= 12; ++i)
        Swipe(i);
    // Waiting on the watcher orders the resume after all ten swipes are in the journal. Without
    // it, some cards could arrive live rather than replayed, and the test would not exercise the
    // replay.
    for (int i = 3; i <= 12; ++i)
        watcher->Event("card"); // all of them are journaled by now

    auto back = Connect();
    // A hello with the same boot and an after value asks the daemon to replay everything after
    // last.
    json again = back->Hello({{"boot", boot}, {"after", last}});
    EXPECT_EQ(again["boot"], boot);
    // This swipe lands after the resume, so the replayed events and the live one must join with no
    // duplicate and no hole.
    Swipe(13);
    std::vector<std::string> masked;
    std::set<uint64_t> seqs;
    uint64_t prev = last;
    // Eleven cards (3 to 13) are expected. Reader-status messages are skipped, but every event of
    // any kind must continue the sequence by exactly one.
    while (masked.size() < 11) {
        json m = back->Until([](const json &x) { return x["type"] != "reader"; });
        ASSERT_NE(m["type"], "gap") << m;
        ASSERT_EQ(m["type"], "event") << m;
        EXPECT_EQ(m["seq"].get<uint64_t>(), prev + 1) << "every event, in order, once";
        prev = m["seq"];
        if (m["kind"] == "card")
            masked.push_back(m["masked"]);
    }
    // The cards are indexed from 0: card 3 is masked[0] and card 13 is masked[10].
    for (int i = 3; i <= 13; ++i)
        EXPECT_EQ(masked[static_cast<size_t>(i - 3)], Masked(i));
}

// A claim on a reader lets only its holder control or release it, and the claim ends when the
// holding client disconnects.
TEST_F(ServiceTest, ClaimsAreExclusiveAndEndWithTheirClient)
{
    StartDaemon();
    auto owner = Connect(), other = Connect();
    owner->Hello();
    other->Hello();
    ASSERT_TRUE(owner->Call({{"op", "claim"}, {"reader", "desk"}})["ok"]);
    // A non-holder gets error claimed for control commands, for a second claim and for a release.
    json refused = other->Call({{"op", "set_track"}, {"reader", "desk"}, {"track", 2}});
    EXPECT_EQ(refused["error"], "claimed");
    EXPECT_EQ(other->Call({{"op", "claim"}, {"reader", "desk"}})["error"], "claimed");
    EXPECT_EQ(other->Call({{"op", "release"}, {"reader", "desk"}})["error"], "claimed");
    // The holder's commands reach the library, its refusals come with the library's text.
    EXPECT_TRUE(owner->Call({{"op", "set_track"}, {"reader", "desk"}, {"track", 2}})["ok"]);
    // The 200-digit write is refused by the device library. The daemon reports error library and
    // passes on the library's message, which is expected to say "too long".
    json tooLong = owner->Call({{"op", "write"}, {"reader", "desk"}, {"data", std::string(200, '1')}});
    EXPECT_EQ(tooLong["error"], "library");
    EXPECT_NE(tooLong["message"].get<std::string>().find("too long"), std::string::npos) << tooLong;

    // Resetting the connection closes it without a release op, so the daemon must end the claim on
    // its own.
    owner.reset(); // the client dies without releasing
    // The test waits for the status broadcast showing desk unclaimed. Claiming right away could
    // race with the daemon's cleanup of the closed connection.
    other->Until([](const json &m) { return m["type"] == "reader" && m["reader"]["id"] == "desk" && !m["reader"]["claimed"]; });
    EXPECT_TRUE(other->Call({{"op", "claim"}, {"reader", "desk"}})["ok"]);
    EXPECT_TRUE(other->Call({{"op", "release"}, {"reader", "desk"}})["ok"]);
    // A second release is refused with not_claimed, which differs from claimed (held by someone
    // else).
    EXPECT_EQ(other->Call({{"op", "release"}, {"reader", "desk"}})["error"], "not_claimed");
}

// After SIGKILL and a restart, a client resuming with the old boot gets the new boot and a gap
// with reason boot, and only new-boot events follow.
TEST_F(ServiceTest, KillAndRestartGivesANewBootAndAGap)
{
    StartDaemon();
    auto c = Connect();
    std::string boot = c->Hello()["boot"];
    Swipe(1);
    uint64_t last = c->Event("card")["seq"];
    c.reset();
    // SIGKILL runs none of the daemon's cleanup, so its socket file stays on disk. Kill returns
    // the signal that ended the process.
    EXPECT_EQ(daemon_->Kill(SIGKILL), SIGKILL);

    daemon_->Start(); // the stale socket file is replaced
    auto d = Connect();
    // The old boot and sequence number refer to a journal that died with the process, so a replay
    // is impossible and the daemon must report a gap.
    json welcome = d->Hello({{"boot", boot}, {"after", last}});
    std::string newBoot = welcome["boot"];
    EXPECT_NE(newBoot, boot);
    json gap = d->Until([](const json &m) { return m["type"] == "gap"; });
    EXPECT_EQ(gap["reason"], "boot");
    EXPECT_EQ(gap["boot"], newBoot);
    Swipe(2);
    json card = d->Event("card");
    EXPECT_EQ(card["boot"], newBoot);
    EXPECT_EQ(card["masked"], Masked(2));
    // Everything this client gets now is of the new boot.
    while (auto m = d->Next(0ms)) {
        if ((*m)["type"] == "event") {
            EXPECT_EQ((*m)["boot"], newBoot);
        }
    }
}

// Malformed, unknown or out-of-range requests each get ok false, a specific code and a message. An
// over-long line also closes the connection. Another client must see none of this.
TEST_F(ServiceTest, BadInputGetsAClearErrorAndHarmsNobodyElse)
{
    StartDaemon();
    auto bystander = Connect();
    bystander->Hello();
    auto c = Connect();
    // Before hello.
    c->Send({{"op", "list"}, {"id", 1}});
    EXPECT_EQ(c->Until([](const json &m) { return m["type"] == "result"; })["error"], "hello_first");
    c->Hello();
    // The connection stays open across all cases, so each later line still gets its own result.
    // The repeated hello is accepted by ParseMessage on its own, yet is refused by the daemon once
    // the client has said hello. The ghost case has valid fields but names a reader that is not
    // running.
    const std::pair<std::string, std::string> cases[] = {
        {"not json", "bad_json"},
        {"{\"op\":\"list\"", "bad_json"},
        {"[]", "bad_json"},
        {"{\"op\":\"reboot\",\"id\":1}", "unknown_op"},
        {"{\"op\":\"claim\",\"id\":1,\"reader\":7}", "bad_field"},
        {"{\"op\":\"claim\",\"id\":1,\"reader\":\"nope\"}", "no_such_reader"},
        {"{\"op\":\"set_track\",\"id\":1,\"reader\":\"desk\",\"track\":9}", "bad_field"},
        {"{\"op\":\"eject\",\"id\":1,\"reader\":\"desk\",\"side\":true}", "bad_field"},
        {"{\"op\":\"hello\",\"v\":1}", "bad_field"},
        {"{\"op\":\"eject\",\"id\":1,\"reader\":\"ghost\",\"side\":\"front\"}", "not_running"},
    };
    for (const auto &[line, code] : cases) {
        ASSERT_TRUE(c->Write(line + "\n"));
        json r = c->Until([](const json &m) { return m["type"] == "result"; });
        EXPECT_EQ(r["ok"], false) << line;
        EXPECT_EQ(r["error"], code) << line;
        EXPECT_FALSE(r["message"].get<std::string>().empty()) << line;
    }
    // A line over the limit: an error, then the end of the connection.
    c->Write(std::string(70000, 'x'));
    json tooLong = c->Until([](const json &m) { return m["type"] == "result"; });
    EXPECT_EQ(tooLong["error"], "line_too_long");
    EXPECT_TRUE(c->ClosedByPeer());

    // The bystander's feed and pings are unaffected by the other client's errors and
    // disconnection.
    Swipe(5);
    EXPECT_EQ(bystander->Event("card")["masked"], Masked(5));
    EXPECT_TRUE(bystander->Call({{"op", "ping"}})["ok"]);
}

// A SIGHUP reload that adds a reader from the file keeps the command-line readers, and leaves the
// unchanged door1 running without a stop.
TEST_F(ServiceTest, ReloadKeepsUnchangedReadersRunning)
{
    StartDaemon();
    auto c = Connect();
    c->Hello();
    Swipe(1);
    c->Event("card", "door1");
    // The file gains a reader; the command line's readers stay as they are.
    {
        std::ofstream f(dir_ / "tolvabadged.conf");
        // The new reader extra points at COM98, where no simulator runs. It must be listed after
        // the reload, whether or not it starts.
        f << ConfigText() << "[reader.extra]\nmodel = LSR-73\nport = COM98\n";
    }
    daemon_->Signal(SIGHUP);
    // The daemon reports READY=1 again once the reload has finished, so the list call below sees
    // the new reader set.
    ASSERT_TRUE(daemon_->WaitNotify("READY=1"));
    json list = c->Call({{"op", "list"}});
    std::set<std::string> ids;
    for (const json &r : list["readers"])
        ids.insert(r["id"]);
    // The command line's readers stay (the file adds to them): extra is new.
    EXPECT_TRUE(ids.count("extra"));
    EXPECT_TRUE(ids.count("door1"));
    Swipe(2);
    json card = c->Event("card", "door1");
    EXPECT_EQ(card["masked"], Masked(2));
    // door1 was never stopped.
    json l2 = c->Call({{"op", "list"}});
    for (const json &r : l2["readers"]) {
        if (r["id"] == "door1") {
            EXPECT_TRUE(r["running"]);
        }
    }
    // The absence of a stop line for door1 shows it was never stopped during the reload.
    EXPECT_EQ(daemon_->Log().find("reader door1 stopped"), std::string::npos);

    daemon_->Signal(SIGTERM);
    // SIGTERM must end the daemon with exit status 0.
    EXPECT_EQ(daemon_->Wait(), 0);
}

// Rights of a user who is neither root nor the daemon's user.
class ServiceRightsTest : public ServiceTest {
protected:
    // The [service] group is nobody's primary group, and [rights] read names nobody alone. The
    // base class writes this text into the same file through StartDaemon.
    std::string ConfigText() const override
    {
        return "[service]\nqueue = " + queue_ + "\ngroup = " + group_ + "\n[rights]\nread = " + user_ + "\n";
    }
    void SetUp() override
    {
        // The skips come before ServiceTest::SetUp, so a skipped test starts no simulators.
        // TearDown then finds no daemon and prints nothing.
        if (::geteuid() != 0)
            GTEST_SKIP() << "needs root to run a client as another user";
        passwd *pw = ::getpwnam("nobody");
        if (!pw)
            GTEST_SKIP() << "no user nobody";
        uid_ = pw->pw_uid;
        gid_ = pw->pw_gid;
        user_ = pw->pw_name;
        group *gr = ::getgrgid(gid_);
        // If nobody's gid has no group entry, the config's group line is left empty.
        group_ = gr ? gr->gr_name : "";
        ServiceTest::SetUp();
    }

    // Runs fn as nobody in a child process; fn reports through the pipe it gets ("ready\n" once
    // it is connected, then what it saw). Returns the pipe's reading end and the child.
    std::pair<int, pid_t> AsNobody(const std::function<std::string(int)> &fn)
    {
        // AsNobody forks. The child drops supplementary groups, then the gid, then the uid, in
        // that order because after setuid the process no longer has the privilege to change
        // groups. _exit skips the exit handlers and stdio buffers copied from the parent. The
        // parent closes the write end so ReadLine sees end of file if the child exits early.
        int p[2];
        if (::pipe(p) != 0)
            return {-1, -1};
        pid_t pid = ::fork();
        if (pid == 0) {
            ::close(p[0]);
            std::string out;
            if (::setgroups(0, nullptr) != 0 || ::setgid(gid_) != 0 || ::setuid(uid_) != 0)
                out = "cannot become nobody\n";
            else {
                try {
                    out = fn(p[1]);
                } catch (const std::exception &e) {
                    out = std::string("error: ") + e.what() + "\n";
                }
            }
            (void)!::write(p[1], out.data(), out.size());
            ::_exit(0);
        }
        ::close(p[1]);
        return {p[0], pid};
    }

    // ReadLine reads one byte at a time up to a newline, end of file or error, and returns the
    // line without the newline. A child that wrote nothing yields an empty string.
    static std::string ReadLine(int fd)
    {
        std::string line;
        char c;
        while (::read(fd, &c, 1) == 1 && c != '\n')
            line += c;
        return line;
    }

    uid_t uid_ = 0;
    gid_t gid_ = 0;
    std::string user_, group_;
};

// A client running as nobody, with only read, sees masked cards without tracks and is refused
// control. Once read is removed, it sees no readers at all.
TEST_F(ServiceRightsTest, AClientWithoutRightsGetsNoCardDataAndNoControl)
{
    StartDaemon();
    struct stat st {};
    ASSERT_EQ(::stat(Socket().c_str(), &st), 0);
    // The socket must be mode 0660, with no access for others.
    EXPECT_EQ(st.st_mode & 0777, 0660u);

    auto root = Connect();
    root->Hello();
    // The child writes "ready" only after its hello, so the parent's Swipe(3) happens after the
    // child is subscribed to events.
    auto [fd, pid] = AsNobody([&](int report) {
        Conn c(Socket());
        json welcome = c.Hello();
        std::string out = "readers=" + std::to_string(welcome["readers"].size());
        // Only the first listed reader's rights are reported. With the global read entry, every
        // reader carries the same single right.
        out += " rights=" + welcome["readers"][0]["rights"].dump();
        (void)!::write(report, "ready\n", 6);
        json card = c.Event("card");
        out += " masked=" + card.value("masked", std::string());
        out += std::string(" tracks=") + (card.contains("tracks") ? "yes" : "no");
        out += " claim=" + c.Call({{"op", "claim"}, {"reader", "desk"}}).value("error", std::string());
        out += " eject=" + c.Call({{"op", "eject"}, {"reader", "desk"}, {"side", "front"}}).value("error", std::string());
        out += " stop=" + c.Call({{"op", "stop"}, {"reader", "door1"}}).value("error", std::string());
        return out + "\n";
    });
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ReadLine(fd), "ready");
    Swipe(3);
    std::string seen = ReadLine(fd);
    ::close(fd);
    ::waitpid(pid, nullptr, 0);
    // Nobody sees all four readers with read only, gets the masked number without tracks, and is
    // refused claim, eject and stop with forbidden.
    EXPECT_EQ(seen, "readers=4 rights=[\"read\"] masked=" + Masked(3) +
                        " tracks=no claim=forbidden eject=forbidden stop=forbidden");
    // Root, beside it, has the card data.
    EXPECT_EQ(root->Event("card")["tracks"], Card(3));
    // Without read, nothing at all: the reader is not even listed.
    std::ofstream(dir_ / "tolvabadged.conf") << "[service]\nqueue = " << queue_ << "\ngroup = " << group_ << "\n";
    daemon_->Signal(SIGHUP);
    ASSERT_TRUE(daemon_->WaitNotify("READY=1"));
    auto [fd2, pid2] = AsNobody([&](int) {
        Conn c(Socket());
        json welcome = c.Hello();
        return "readers=" + std::to_string(welcome["readers"].size()) + " list=" +
               std::to_string(c.Call({{"op", "list"}})["readers"].size()) + " claim=" +
               c.Call({{"op", "claim"}, {"reader", "desk"}}).value("error", std::string()) + "\n";
    });
    std::string none = ReadLine(fd2);
    ::close(fd2);
    ::waitpid(pid2, nullptr, 0);
    // Without read, the readers are hidden from both welcome and list, and a claim is answered
    // forbidden.
    EXPECT_EQ(none, "readers=0 list=0 claim=forbidden");
}

namespace {

namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = boost::asio::ip::tcp;

// Tries a WebSocket upgrade with these headers; the HTTP status of the answer (101 when upgraded),
// and the stream for more.
struct WsTry {
    // The status is 0 until the first request's answer is read; it is 101 when upgraded. ws stays
    // empty unless the status is 101.
    int status = 0;
    std::unique_ptr<websocket::stream<tcp::socket>> ws;
};

// The first connection sends a raw upgrade request so that a refusal's status can be read; Beast's
// handshake reports only an error on a non-101 answer. That connection is then dropped. On 101, a
// second connection performs a real Beast handshake with the same Host and Origin, and that stream
// is returned.
WsTry TryWebSocket(boost::asio::io_context &io, uint16_t port, const std::string &host, const std::string &origin)
{
    WsTry t;
    const tcp::endpoint ep(boost::asio::ip::make_address("127.0.0.1"), port);
    // The answer to the upgrade request itself, as a browser would send it.
    {
        tcp::socket s(io);
        s.connect(ep);
        http::request<http::empty_body> req{http::verb::get, "/ws", 11};
        req.set(http::field::host, host);
        req.set(http::field::upgrade, "websocket");
        req.set(http::field::connection, "Upgrade");
        req.set(http::field::sec_websocket_key, "dGhlIHNhbXBsZSBub25jZQ==");
        req.set(http::field::sec_websocket_version, "13");
        if (!origin.empty())
            req.set(http::field::origin, origin);
        http::write(s, req);
        beast::flat_buffer b;
        http::response_parser<http::empty_body> res;
        // skip(true) tells the parser there is no body to read, so read_header returns once the
        // status and headers arrive.
        res.skip(true);
        http::read_header(s, b, res);
        t.status = static_cast<int>(res.get().result_int());
    }
    if (t.status != 101)
        return t;
    t.ws = std::make_unique<websocket::stream<tcp::socket>>(io);
    t.ws->next_layer().connect(ep);
    // The decorator adds Origin only when one was given, matching the raw request, so both
    // connections present the same headers.
    t.ws->set_option(websocket::stream_base::decorator([origin](websocket::request_type &req) {
        if (!origin.empty())
            req.set(http::field::origin, origin);
    }));
    t.ws->handshake(host, "/ws");
    return t;
}

// ReadFrame reads one whole WebSocket message and parses it as JSON. It throws if the read fails
// or the text is not JSON.
json ReadFrame(websocket::stream<tcp::socket> &ws)
{
    beast::flat_buffer b;
    ws.read(b);
    return json::parse(beast::buffers_to_string(b.data()));
}

} // namespace

TEST_F(ServiceTest, WebSocketChecksHostAndOriginAndMasksCards)
{
    StartDaemon();
    boost::asio::io_context io;
    // self is the daemon's own listen authority, the only Host accepted for the WebSocket and the
    // page.
    const std::string self = "127.0.0.1:" + std::to_string(port_);
    struct Case {
        std::string host, origin;
        int status;
    };
    // A different name for the same machine is refused, as is any foreign Host. An Origin that
    // merely starts with the allowed one is also refused, so matching is exact. A missing Origin
    // is refused too. Only self as Host, combined with either the daemon's own origin or the
    // configured one, is upgraded.
    const Case cases[] = {
        {"localhost:" + std::to_string(port_), "http://" + self, 403}, // another name (DNS rebinding)
        {"evil.example:" + std::to_string(port_), "https://desk.example.org", 403},
        {self, "https://evil.example", 403},
        {self, "https://desk.example.org.evil.example", 403},
        {self, "", 403}, // no Origin: local programs use the socket
        {self, "http://" + self, 101},
        {self, "https://desk.example.org", 101},
    };
    for (const Case &c : cases)
        EXPECT_EQ(TryWebSocket(io, port_, c.host, c.origin).status, c.status) << c.host << " " << c.origin;

    WsTry page = TryWebSocket(io, port_, self, "https://desk.example.org");
    ASSERT_EQ(page.status, 101);
    page.ws->text(true);
    page.ws->write(boost::asio::buffer(std::string(R"({"op":"hello","v":1})")));
    json welcome = ReadFrame(*page.ws);
    EXPECT_EQ(welcome["type"], "welcome");
    // A WebSocket client is identified by its Origin, not by a user.
    EXPECT_EQ(welcome["client"], "origin https://desk.example.org");
    Swipe(4);
    json card;
    // The loop skips reader-status and other messages until the card event arrives.
    do
        card = ReadFrame(*page.ws);
    while (card["type"] != "event" || card["kind"] != "card");
    EXPECT_EQ(card["masked"], Masked(4));
    // This config gives origins no card_data right, so the page gets only the masked number.
    EXPECT_FALSE(card.contains("tracks"));
    // A frame over the limit ends the connection.
    beast::error_code ec;
    // A 70000-byte frame is over the frame limit. The read loop ends on the first error, which is
    // the daemon closing the stream.
    page.ws->write(boost::asio::buffer(std::string(70000, ' ')), ec);
    beast::flat_buffer b;
    while (!ec)
        page.ws->read(b, ec); // ends when the daemon closes

    // The page: served with its headers, and refused under another Host.
    tcp::socket s(io);
    s.connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port_));
    http::request<http::empty_body> req{http::verb::get, "/", 11};
    req.set(http::field::host, self);
    http::write(s, req);
    beast::flat_buffer hb;
    http::response<http::string_body> res;
    http::read(s, hb, res);
    // Whether the page exists can vary, so both ok and not_found are accepted. The security and
    // cache headers are required either way.
    EXPECT_TRUE(res.result() == http::status::ok || res.result() == http::status::not_found);
    EXPECT_EQ(res["Content-Security-Policy"], "default-src 'self'; frame-ancestors 'none'");
    EXPECT_EQ(res[http::field::cache_control], "no-store");
    // The same connection is reused for a second request with a foreign Host, which must be
    // answered 403.
    req.set(http::field::host, "attacker.example:" + std::to_string(port_));
    http::write(s, req);
    http::response<http::string_body> refused;
    http::read(s, hb, refused);
    EXPECT_EQ(refused.result(), http::status::forbidden);
}

// Each off-loopback address makes the daemon exit with status 2 and name loopback in its stderr,
// before it serves anything.
TEST(ServiceStart, RefusesAddressesOffLoopback)
{
    ScratchDir dir;
    for (const char *addr : {"0.0.0.0:7373", "192.0.2.1:7373", "[::]:7373"}) {
        pid_t pid = 0;
        std::string listen = addr, sock = dir / "s.sock", key = dir / "key", conf = dir / "none.conf";
        // The empty config file leaves --listen as the only source of the address.
        std::ofstream(conf) << "";
        const char *argv[] = {TB_TOLVABADGED_PATH, "--config", conf.c_str(), "--listen", listen.c_str(),
                              "--socket", sock.c_str(), "--key-file", key.c_str(), nullptr};
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        // The child's file descriptor 2 is opened on the err file, so the daemon's stderr can be
        // read back after it exits.
        posix_spawn_file_actions_addopen(&fa, 2, (dir / "err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ASSERT_EQ(::posix_spawn(&pid, argv[0], &fa, nullptr, const_cast<char **>(argv), environ), 0);
        posix_spawn_file_actions_destroy(&fa);
        int status = 0;
        ::waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << addr;
        std::ifstream err(dir / "err");
        std::string text((std::istreambuf_iterator<char>(err)), std::istreambuf_iterator<char>());
        EXPECT_NE(text.find("loopback"), std::string::npos) << text;
    }
}
