// The LSU-20 USB HID reader's card report: the bench plays the reader as a virtual HID device (a
// listening AF_UNIX SOCK_SEQPACKET socket and its description in the TOLVABADGE_HIDSIM
// directory). The library polls it on every 200 ms tick: four poll requests, each answered at once
// with one report of the 28-byte status block, the next request sent on the arrival of each report
// but the last. The bench's blocks take turns: a card inserted with its number on track 2, then
// no card, so that every card is a new insertion (a card status callback, then the card read): a
// card every 400 ms. Measured: the last report of a card's block to the host callback of its read.
//
// The floor plays the library's side of the same exchange on a socket pair of the same kind: at
// the same pace a thread sends the four requests, each time blocked in poll() until the report
// comes, and takes the time of the last report of a card's block.
#include "swipe/FamilyPaths.h"
#include "swipe/HostCallback.h"

#include <cstdio>
#include <functional>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

namespace swipebench {

namespace {

constexpr int kTickMs = 200;
constexpr size_t kBlockSize = 28, kPartSize = 7, kParts = 4;
constexpr uint8_t kInserted = 2, kStartSentinel = 11, kEndSentinel = 15;
const std::string kPollRequest("\x00"
                               "00",
                               3);

// A track character: value in bits 0-3, odd parity over five bits in bit 4.
char Character(uint8_t v)
{
    const int ones = (v & 1) + (v >> 1 & 1) + (v >> 2 & 1) + (v >> 3 & 1);
    return static_cast<char>(v | (ones % 2 == 0 ? 0x10 : 0x00));
}

// The status block of a card inserted whose track 2 holds the digits of id: presence, count,
// start sentinel, the digits, end sentinel and check character.
std::string CardBlockOf(long id)
{
    const std::string digits = std::to_string(id);
    std::string block(kBlockSize, '\0');
    block[0] = kInserted;
    block[1] = static_cast<char>(digits.size() + 2);
    block[2] = Character(kStartSentinel);
    size_t at = 3;
    uint8_t check = kStartSentinel ^ kEndSentinel;
    for (char d : digits) {
        block[at++] = Character(static_cast<uint8_t>(d - '0'));
        check ^= static_cast<uint8_t>(d - '0');
    }
    block[at++] = Character(kEndSentinel);
    block[at] = Character(check);
    return block;
}

// The reader's side: every poll request answered with the next part of the block, a card's block
// and an empty one in turn.
class Lsu20Device {
public:
    // lastReport(id) runs right before the last report of card id's block is sent.
    Lsu20Device(int samples, std::function<void(long)> lastReport)
        : samples_(samples), lastReport_(std::move(lastReport))
    {
    }

    // Answers the request waiting on fd; false when the connection has ended.
    bool Answer(int fd)
    {
        char request[64];
        if (recv(fd, request, sizeof request, MSG_DONTWAIT) <= 0)
            return false;
        if (part_ == 0) {
            card_ = !card_ && next_ < samples_;
            block_ = card_ ? CardBlockOf(next_) : std::string(kBlockSize, '\0');
        }
        std::string report = {0, static_cast<char>(part_ + 1)};
        report += block_.substr(part_ * kPartSize, kPartSize);
        if (++part_ == kParts) {
            part_ = 0;
            if (card_)
                lastReport_(next_++);
        }
        if (send(fd, report.data(), report.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(report.size()))
            return false;
        return true;
    }

private:
    const int samples_;
    const std::function<void(long)> lastReport_;
    size_t part_ = 0;
    bool card_ = false;
    std::string block_;
    int next_ = 0;
};

// A virtual HID device of this program: its socket, then its description written by rename;
// unplugged description first.
class VirtualHidDevice {
public:
    VirtualHidDevice(const std::string &dir, const std::string &name, uint32_t id)
        : socketPath_(dir + "/" + name + ".sock"), descriptionPath_(dir + "/" + name + ".hid")
    {
        listen_ = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socketPath_.c_str());
        unlink(addr.sun_path);
        if (listen_ < 0 || bind(listen_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
            listen(listen_, 4) != 0)
            Die("virtual HID device socket");
        const std::string temporary = dir + "/." + name + ".hid.tmp";
        std::FILE *f = std::fopen(temporary.c_str(), "w");
        if (f == nullptr)
            Die("virtual HID device description");
        std::fprintf(f, "product=Tolva LSU-10 USB Badge Reader\nid=%u\nvid=0x1d6b\npid=0x0104\n", id);
        std::fclose(f);
        if (rename(temporary.c_str(), descriptionPath_.c_str()) != 0)
            Die("virtual HID device description");
    }
    VirtualHidDevice(const VirtualHidDevice &) = delete;
    VirtualHidDevice &operator=(const VirtualHidDevice &) = delete;
    ~VirtualHidDevice()
    {
        unlink(descriptionPath_.c_str());
        close(listen_);
        unlink(socketPath_.c_str());
    }

    // Serves the library's connections with device until stop is raised.
    void Serve(Lsu20Device &device, const StopSignal &stop)
    {
        int connection = -1;
        for (;;) {
            pollfd p[3] = {{stop.Fd(), POLLIN, 0}, {listen_, POLLIN, 0}, {connection, POLLIN, 0}};
            if (poll(p, 3, -1) <= 0)
                continue;
            if (p[0].revents != 0)
                break;
            if ((p[1].revents & POLLIN) != 0) {
                const int accepted = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
                if (accepted >= 0) {
                    if (connection >= 0)
                        close(connection);
                    connection = accepted;
                    continue;
                }
            }
            if (p[2].revents != 0 && !device.Answer(connection)) {
                close(connection);
                connection = -1;
            }
        }
        if (connection >= 0)
            close(connection);
    }

private:
    const std::string socketPath_, descriptionPath_;
    int listen_ = -1;
};

void SocketFloor(int samples)
{
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0)
        Die("socketpair");
    std::atomic<int64_t> sent{0};
    Lsu20Device reader(samples, [&](long) { sent.store(NowNs()); });
    StopSignal stop;
    std::thread device([&] {
        for (;;) {
            pollfd p[2] = {{stop.Fd(), POLLIN, 0}, {pair[1], POLLIN, 0}};
            if (poll(p, 2, -1) <= 0)
                continue;
            if (p[0].revents != 0 || !reader.Answer(pair[1]))
                return;
        }
    });
    std::vector<double> us;
    us.reserve(static_cast<size_t>(samples));
    int64_t next = NowNs();
    for (int block = 0; static_cast<int>(us.size()) < samples; ++block) {
        next += GapNs(kTickMs, block);
        SleepUntil(next);
        bool card = false;
        for (size_t part = 1; part <= kParts; ++part) {
            if (send(pair[0], kPollRequest.data(), kPollRequest.size(), MSG_NOSIGNAL) < 0)
                Die("socket floor send");
            pollfd p{pair[0], POLLIN, 0};
            char report[64];
            if (poll(&p, 1, -1) != 1 || recv(pair[0], report, sizeof report, 0) < 3)
                Die("socket floor receive");
            const int64_t now = NowNs();
            if (part == 1)
                card = report[2] == kInserted;
            else if (part == kParts && card)
                us.push_back((now - sent.load()) / 1000.0);
        }
    }
    stop.Raise();
    device.join();
    close(pair[0]);
    close(pair[1]);
    PrintLatency("socket floor, poll()+recv(), " + std::to_string(2 * kTickMs) + " ms apart:", us);
}

} // namespace

void Lsu20ReportToHost(int samples)
{
    SocketFloor(samples);
    CardSchedule cards(samples);
    // An id of this process's own, so that no other process's reservation of the reader is met.
    VirtualHidDevice hid(g_hidDir, "lsu20", static_cast<uint32_t>(getpid()) * 64 + 9);
    Lsu20Device reader(samples, [&](long id) { cards.MarkSent(id); });
    StopSignal stop;
    std::thread device([&] { hid.Serve(reader, stop); });
    g_host.handles = {StartReader("LSU-20", "")};
    PumpUntil([&] { return g_host.reads >= samples; }, NowNs() + samples * 1'000'000'000LL + 10'000'000'000LL);
    TBStop(g_host.handles[0]);
    stop.Raise();
    device.join();
    PrintHostLatency("card report to host callback (LSU-20):", samples);
}

} // namespace swipebench
