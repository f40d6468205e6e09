// Receive path of the serial channel: time from a byte written on the far side of a
// pseudo-terminal to the protocol's ParseData on the main thread, beside the floor of a minimal
// poll()+read() loop on the same kind of pseudo-terminal; and the cost of an open idle port.
#include "drivers/protocol.h"
#include "tbplatform.h"
#include "transport/SerialChannel.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Pty {
    int master = -1;
    std::string slave;
    Pty()
    {
        master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) {
            std::perror("posix_openpt");
            std::exit(1);
        }
        char name[128];
        ::ptsname_r(master, name, sizeof name);
        slave = name;
    }
    ~Pty() { ::close(master); }
};

// The far side: a thread that writes one byte at a time once the receiver is back in its wait,
// stamping the moment of each write; the receiver answers through an event fd.
class FarSide {
public:
    FarSide(int master, int n) : master_(master), n_(n), ack_(::eventfd(0, EFD_CLOEXEC))
    {
        thread_ = std::thread([this] { Run(); });
    }
    ~FarSide()
    {
        thread_.join();
        ::close(ack_);
    }
    // Called by the receiver for each byte: the latency of the byte in microseconds.
    double Received()
    {
        const double us = std::chrono::duration<double, std::micro>(Clock::now() - sentAt_.load()).count();
        const uint64_t one = 1;
        (void)!::write(ack_, &one, sizeof one);
        return us;
    }

private:
    void Run()
    {
        for (int i = 0; i < n_; ++i) {
            ::usleep(300); // the receiver is blocked again before the next byte
            const char c = static_cast<char>(i);
            sentAt_.store(Clock::now());
            (void)!::write(master_, &c, 1);
            uint64_t v;
            (void)!::read(ack_, &v, sizeof v);
        }
    }
    int master_, n_, ack_;
    std::atomic<Clock::time_point> sentAt_{};
    std::thread thread_;
};

class TimingProtocol : public TProtocol {
public:
    TimingProtocol(TFisicVector *v, FarSide *far) : TProtocol(1, nullptr, v), far_(far) { FOwnVettore = true; }
    std::vector<double> us;
    void ParseData(const uint8_t *, int32_t count) override
    {
        for (int32_t i = 0; i < count; ++i)
            us.push_back(far_->Received());
    }
    void ResetState() override {}
    TStatiDispo StatoLettore() const override { return sdAttivo; }

private:
    FarSide *far_;
};

struct Figures {
    double median, p99;
};

Figures Summarise(std::vector<double> us)
{
    std::sort(us.begin(), us.end());
    return {us[us.size() / 2], us[std::min(us.size() - 1, us.size() * 99 / 100)]};
}

// The floor: a loop blocked in poll() on the raw slave, reading each byte as it comes.
std::vector<double> FloorSamples(int n)
{
    Pty pty;
    const int fd = ::open(pty.slave.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    termios t{};
    ::tcgetattr(fd, &t);
    ::cfmakeraw(&t);
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 0;
    ::tcsetattr(fd, TCSANOW, &t);
    std::vector<double> us;
    {
        FarSide far(pty.master, n);
        while (static_cast<int>(us.size()) < n) {
            pollfd p{fd, POLLIN, 0};
            ::poll(&p, 1, -1);
            char buf[64];
            const ssize_t got = ::read(fd, buf, sizeof buf);
            for (ssize_t i = 0; i < got; ++i)
                us.push_back(far.Received());
        }
    }
    ::close(fd);
    return us;
}

// The channel: the main thread blocked in its message wait, which the port itself wakes; the
// protocol parses each byte there.
std::vector<double> ChannelSamples(int n)
{
    Pty pty;
    auto *port = new TComm32(nullptr);
    port->SetDeviceName(pty.slave);
    std::vector<double> us;
    {
        FarSide far(pty.master, n);
        TimingProtocol protocol(port, &far);
        protocol.SetEnabled(true);
        MSG msg;
        while (static_cast<int>(protocol.us.size()) < n && GetMessageW(&msg, nullptr, 0, 0) > 0)
            DispatchMessageW(&msg);
        us = protocol.us;
    }
    return us;
}

long ThreadTicks(int tid)
{
    std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string line;
    std::getline(stat, line);
    std::istringstream fields(line.substr(line.rfind(')') + 2));
    std::string f;
    long ticks = 0;
    for (int i = 3; fields >> f && i <= 15; ++i)
        if (i >= 14)
            ticks += std::stol(f);
    return ticks;
}

double ProcessCpuMs()
{
    rusage r{};
    ::getrusage(RUSAGE_SELF, &r);
    return (r.ru_utime.tv_sec + r.ru_stime.tv_sec) * 1e3 + (r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e3;
}

void IdleCost(int seconds)
{
    Pty pty;
    TComm32 port(nullptr);
    port.SetDeviceName(pty.slave);
    port.Open();
    // The port is waited for by this thread's own message wait: no other thread runs for it.
    const int tid = static_cast<int>(::gettid());
    const long ticks0 = ThreadTicks(tid);
    const double cpu0 = ProcessCpuMs();
    const auto start = Clock::now();
    // The main thread sleeps in its message wait meanwhile, as a host's loop would.
    const int fd = MsgQueueFd();
    while (Clock::now() - start < std::chrono::seconds(seconds)) {
        pollfd p{fd, POLLIN, 0};
        ::poll(&p, 1, 200);
        MSG msg;
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE))
            DispatchMessageW(&msg);
    }
    const long ticks = ThreadTicks(tid) - ticks0;
    const double cpu = ProcessCpuMs() - cpu0;
    std::printf("idle open port, %d s: the waiting thread %ld clock ticks, whole process %.2f ms CPU\n", seconds, ticks,
                cpu);
}

} // namespace

int main(int argc, char **argv)
{
    const int n = argc > 1 ? std::atoi(argv[1]) : 2000;
    // Alternate the two so that both see the same machine.
    std::vector<double> floor, channel;
    for (int round = 0; round < 4; ++round) {
        auto f = FloorSamples(n / 4);
        auto c = ChannelSamples(n / 4);
        floor.insert(floor.end(), f.begin(), f.end());
        channel.insert(channel.end(), c.begin(), c.end());
    }
    const Figures f = Summarise(floor), c = Summarise(channel);
    std::printf("receive latency, %zu samples each (microseconds)\n", floor.size());
    std::printf("  floor   poll()+read() on a pty : median %8.1f   p99 %8.1f\n", f.median, f.p99);
    std::printf("  channel pty -> ParseData       : median %8.1f   p99 %8.1f\n", c.median, c.p99);
    std::printf("  ratio                          : median %8.2f   p99 %8.2f\n", c.median / f.median, c.p99 / f.p99);
    IdleCost(2);
    return 0;
}
