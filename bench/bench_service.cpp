// The reader service's latency: one LSR-73 swipe written on a pseudo-terminal to the moment a
// client holds its event, through tolvabadged to a Unix socket client and to a WebSocket client,
// beside the same swipe to a host callback in this process (the library alone), in the same run.
//
//   bench_service [SAMPLES] [TOLVABADGED]      (default 200 samples, the daemon built beside it)
#include "TolvaBadge.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <vector>

// The parent's environment is copied into the daemon's, minus the two variables filtered out
// below.
extern char **environ;

namespace {

namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = boost::asio::ip::tcp;

// Appends the errno text to the message, then ends the whole process with status 1.
[[noreturn]] void Die(const std::string &what)
{
    std::fprintf(stderr, "bench_service: %s (%s)\n", what.c_str(), std::strerror(errno));
    std::exit(1);
}

// Steady-clock nanoseconds. Only differences are used, so the clock's epoch does not matter.
int64_t NowNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The id goes into both parts of the text, so each swipe's data differs from the one before. The
// text ends in a carriage return.
std::string SwipeOf(int id) { return "%B" + std::to_string(id) + "^BENCH/CARD?;" + std::to_string(id) + "=4912?\r"; }

struct Pty {
    int master = -1, slave = -1;
    std::string path;
    Pty()
    {
        char name[128];
        termios raw{};
        cfmakeraw(&raw);
        // Raw termios given to openpty keeps the bytes from being echoed or translated. `path` is
        // the slave's name, handed to the library or the daemon as the port.
        if (::openpty(&master, &slave, name, &raw, nullptr) != 0)
            Die("openpty");
        path = name;
    }
    ~Pty()
    {
        ::close(master);
        ::close(slave);
    }
    void Write(const std::string &s) const
    {
        // A short write ends the process, so each swipe leaves in a single write().
        if (::write(master, s.data(), s.size()) != static_cast<ssize_t>(s.size()))
            Die("write to the pty");
    }
};

struct Stats {
    double median, p99;
};

// Sorts its own copy. An empty set gives zeros. The min() keeps the p99 index in range; with 200
// samples the median is index 100 and p99 is index 198.
Stats Summarise(std::vector<double> us)
{
    std::sort(us.begin(), us.end());
    if (us.empty())
        return {0, 0};
    return {us[us.size() / 2], us[std::min(us.size() - 1, us.size() * 99 / 100)]};
}

// --- the library alone: a callback host in this thread ------------------------------------------

int g_reads = 0;
void TBAPI OnNotify(int32_t, uint32_t code, uint32_t, int32_t)
{
    if (code == NOTIFY_CARD_READ)
        ++g_reads;
}

// Sleeps in poll() on the message-queue fd for at most 100 ms, then drains every queued message so
// callbacks run on this thread. `done` is tested before each wait, and passing the deadline ends
// the process.
void Pump(int fd, int64_t deadline, const std::function<bool()> &done)
{
    MSG msg;
    while (!done()) {
        if (NowNs() > deadline)
            Die("no callback in time");
        pollfd p{fd, POLLIN, 0};
        ::poll(&p, 1, 100);
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE))
            DispatchMessageW(&msg);
    }
}

std::vector<double> DirectHost(int samples)
{
    Pty pty;
    TBInitialize();
    int32_t h = TBStartCallBack("LSR-73", pty.path.c_str(), OnNotify, 0);
    if (h <= 0)
        Die("TBStartCallBack");
    int fd = MsgQueueFd();
    // The first swipe wakes the reader up; it is not counted.
    pty.Write(SwipeOf(0));
    // g_reads starts at 0 here, so the wake-up swipe brings it to 1.
    Pump(fd, NowNs() + 10'000'000'000LL, [] { return g_reads >= 1; });
    std::vector<double> us;
    for (int i = 1; i <= samples; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2)); // pacing, one swipe in flight
        int64_t t0 = NowNs();
        pty.Write(SwipeOf(i));
        // Swipe i is done once g_reads reaches i+1, because swipe 0 was counted once. The stamp is
        // taken after Pump returns, so the dispatch is included.
        Pump(fd, t0 + 10'000'000'000LL, [i] { return g_reads >= i + 1; });
        us.push_back((NowNs() - t0) / 1000.0);
    }
    TBStop(h);
    TBUninitialize();
    return us;
}

// --- through the daemon -----------------------------------------------------------------------

uint16_t FreePort()
{
    // Binding port 0 on loopback lets the kernel choose a port. It is read back, the socket is
    // closed, and the daemon is told to listen there.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) != 0)
        Die("no free port");
    ::close(fd);
    return ntohs(a.sin_port);
}

// Each client counts the card events it has read and stamps their arrival.
struct Arrivals {
    std::mutex m;
    std::condition_variable cv;
    // socketAt and wsAt are kept in arrival order. The wake-up card is at index 0, so swipe i's
    // stamp is at index i.
    int socketCards = 0, wsCards = 0;
    std::vector<int64_t> socketAt, wsAt;
    void Socket(int64_t t)
    {
        std::lock_guard<std::mutex> l(m);
        ++socketCards;
        socketAt.push_back(t);
        cv.notify_all();
    }
    void Ws(int64_t t)
    {
        std::lock_guard<std::mutex> l(m);
        ++wsCards;
        wsAt.push_back(t);
        cv.notify_all();
    }
    void WaitFor(int n)
    {
        std::unique_lock<std::mutex> l(m);
        // Waits until both clients have at least n cards, for up to 10 s in total; otherwise the
        // process ends.
        if (!cv.wait_for(l, std::chrono::seconds(10), [&] { return socketCards >= n && wsCards >= n; }))
            Die("an event did not arrive");
    }
};

} // namespace

int main(int argc, char **argv)
{
    int samples = argc > 1 ? std::atoi(argv[1]) : 200;
    std::string daemonPath = argc > 2 ? argv[2] : std::string(TB_TOLVABADGED_PATH);
    // Fewer than 10 samples is raised to 10.
    if (samples < 10)
        samples = 10;
    // A write to a socket the daemon has closed then returns an error instead of killing the
    // bench.
    std::signal(SIGPIPE, SIG_IGN);

    char dirTemplate[] = "/tmp/bench-service-XXXXXX";
    if (!::mkdtemp(dirTemplate))
        Die("mkdtemp");
    std::string dir = dirTemplate;
    Pty pty;
    uint16_t port = FreePort();
    std::string sock = dir + "/s.sock", notify = dir + "/notify", listen = "127.0.0.1:" + std::to_string(port);
    // The datagram socket's path goes to the daemon as NOTIFY_SOCKET. Startup waits below for the
    // first datagram arriving there.
    int nfd = ::socket(AF_UNIX, SOCK_DGRAM, 0);
    sockaddr_un na{};
    na.sun_family = AF_UNIX;
    std::strncpy(na.sun_path, notify.c_str(), sizeof na.sun_path - 1);
    if (::bind(nfd, reinterpret_cast<sockaddr *>(&na), sizeof na) != 0)
        Die("bind the notify socket");
    std::string reader = "door1=LSR-73:" + pty.path, key = dir + "/key", conf = "/dev/null";
    std::vector<std::string> args = {daemonPath, "--config", conf,         "--socket", sock,  "--listen",
                                     listen,     "--key-file", key,        "--reader", reader};
    std::vector<char *> av;
    for (auto &a : args)
        av.push_back(a.data());
    av.push_back(nullptr);
    std::vector<std::string> envs;
    // 14 and 17 are the lengths of the two prefixes. Any inherited NOTIFY_SOCKET is dropped, so
    // the bench's own is the only one the daemon sees.
    for (char **e = environ; *e; ++e)
        if (std::strncmp(*e, "NOTIFY_SOCKET=", 14) != 0 && std::strncmp(*e, "TOLVABADGE_DEBUG=", 17) != 0)
            envs.emplace_back(*e);
    envs.push_back("NOTIFY_SOCKET=" + notify);
    std::vector<char *> ev;
    for (auto &e : envs)
        ev.push_back(e.data());
    ev.push_back(nullptr);
    pid_t pid = 0;
    // posix_spawn does not search PATH, so daemonPath has to be a path to the file.
    if (::posix_spawn(&pid, av[0], nullptr, nullptr, av.data(), ev.data()) != 0)
        Die("start " + daemonPath);
    char note[256];
    pollfd np{nfd, POLLIN, 0};
    // Any first datagram within 30 s counts as ready; its content is not looked at.
    if (::poll(&np, 1, 30000) <= 0 || ::recv(nfd, note, sizeof note, 0) <= 0)
        Die("the daemon did not get ready");

    Arrivals arrivals;
    // The Unix socket client.
    int sfd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::strncpy(sa.sun_path, sock.c_str(), sizeof sa.sun_path - 1);
    if (::connect(sfd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0)
        Die("connect to the socket");
    const std::string hello = "{\"op\":\"hello\",\"v\":1}";
    // On the Unix socket the hello is a newline-ended line. The WebSocket sends the same text as
    // one message without the newline.
    if (::write(sfd, (hello + "\n").data(), hello.size() + 1) < 0)
        Die("write hello");
    std::atomic<bool> stop{false};
    // Splits the stream at newlines. The stamp is taken once per recv(), so lines arriving in the
    // same chunk share it. Only lines holding "kind":"card" are counted.
    std::thread socketClient([&] {
        std::string buf;
        char chunk[65536];
        while (!stop) {
            ssize_t n = ::recv(sfd, chunk, sizeof chunk, 0);
            if (n <= 0)
                return;
            int64_t t = NowNs();
            buf.append(chunk, static_cast<size_t>(n));
            size_t nl;
            while ((nl = buf.find('\n')) != std::string::npos) {
                if (buf.substr(0, nl).find("\"kind\":\"card\"") != std::string::npos)
                    arrivals.Socket(t);
                buf.erase(0, nl + 1);
            }
        }
    });
    // The WebSocket client, as a page of the daemon's own origin.
    boost::asio::io_context io;
    websocket::stream<tcp::socket> ws(io);
    ws.next_layer().connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port));
    ws.set_option(websocket::stream_base::decorator(
        [&](websocket::request_type &req) { req.set(boost::beast::http::field::origin, "http://" + listen); }));
    ws.handshake(listen, "/ws");
    ws.text(true);
    ws.write(boost::asio::buffer(hello));
    std::thread wsClient([&] {
        beast::flat_buffer b;
        beast::error_code ec;
        while (!stop) {
            ws.read(b, ec);
            if (ec)
                return;
            int64_t t = NowNs();
            // Each read() returns one whole message. The buffer is emptied afterwards, so the next
            // search sees only the next message.
            if (beast::buffers_to_string(b.data()).find("\"kind\":\"card\"") != std::string::npos)
                arrivals.Ws(t);
            b.consume(b.size());
        }
    });

    // The first swipe wakes the reader up; it is not counted.
    pty.Write(SwipeOf(0));
    arrivals.WaitFor(1);
    std::vector<double> socketUs, wsUs;
    for (int i = 1; i <= samples; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        int64_t t0 = NowNs();
        pty.Write(SwipeOf(i));
        arrivals.WaitFor(i + 1);
        // The client threads append under this same mutex, so it is held while their stamps are
        // read.
        std::lock_guard<std::mutex> l(arrivals.m);
        socketUs.push_back((arrivals.socketAt[static_cast<size_t>(i)] - t0) / 1000.0);
        wsUs.push_back((arrivals.wsAt[static_cast<size_t>(i)] - t0) / 1000.0);
    }
    // `stop` alone does not wake a blocked read. Ending the daemon and shutting down sfd make
    // recv() return 0 and the WebSocket read fail, which lets both threads exit before the joins.
    stop = true;
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
    ::shutdown(sfd, SHUT_RDWR);
    socketClient.join();
    wsClient.join();
    ::close(sfd);
    ::close(nfd);
    ::unlink(sock.c_str());
    ::unlink(notify.c_str());
    ::unlink(key.c_str());
    ::rmdir(dir.c_str());

    // Runs after the daemon has exited, on a pty of its own, so the two do not compete.
    std::vector<double> directUs = DirectHost(samples);
    // Both client medians are printed as multiples of the direct median.
    Stats d = Summarise(directUs), s = Summarise(socketUs), w = Summarise(wsUs);
    std::printf("swipe on the pty to the client holding its event, %d swipes 2 ms apart:\n", samples);
    std::printf("  direct callback host:   median %7.1f us, p99 %7.1f us\n", d.median, d.p99);
    std::printf("  Unix socket client:     median %7.1f us, p99 %7.1f us  (%.2fx the direct median)\n", s.median,
                s.p99, s.median / d.median);
    std::printf("  WebSocket client:       median %7.1f us, p99 %7.1f us  (%.2fx the direct median)\n", w.median,
                w.p99, w.median / d.median);
    return 0;
}
