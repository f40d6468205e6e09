// The simulator core: one device on one line (a pseudo-terminal with its port map entry, or a
// USB HID device in the HID device directory), and the command input (arguments, script files,
// standard input, connections to the control socket) run in order on a poll() loop that also
// serves the line, timers and termination signals.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "Control.h"
#include "Device.h"
#include "Line.h"
#include "PortMap.h"

namespace tolvasim {

struct Options {
    std::string model;
    std::string port;
    std::string mapFile;
    std::string deviceName;
    std::vector<std::string> commands; // run first, in order (from -c and -f)
    std::vector<std::string> settings; // "set" commands run before the ready line
    bool readStdin = true;
    bool stay = false;
    int traceLevel = 1; // 0 quiet, 1 events, 2 every exchange
    uint32_t seed = 0;
    std::string hidDir;      // the HID device directory, for USB HID models
    uint32_t hidId = 1;      // their device instance id (nonzero)
    std::string controlPath; // the control socket
};

class Simulator : private DeviceHost {
public:
    explicit Simulator(Options options);
    ~Simulator();
    // Runs until "quit", the end of input (unless options.stay) or a termination signal. Returns
    // the exit status.
    int Run();

private:
    using Clock = std::chrono::steady_clock;

    // DeviceHost
    void Send(std::string_view bytes) override;
    void Trace(int level, const std::string &text) override;

    void Reply(bool ok, const std::string &text);
    void Info(const std::string &text);

    void RunCommands();
    void Execute(const std::string &command);
    bool CoreCommand(const std::vector<Token> &args);
    void StartSend(const std::string &bytes, std::vector<size_t> sizes, int delayMs, const std::string &replyText);
    void SendNextChunk();
    void FinishSendIfDone();
    void Hangup();
    void Back();
    void Help();

    void ReadInput();
    // Queues the whole lines of buffer as commands of sink. A line longer than kMaxLine is not
    // kept: it is answered with an error in its turn, and what comes of it up to its end is
    // dropped (skipping says a line is being dropped).
    void TakeLines(std::string &buffer, bool &skipping, int sink);
    void AcceptClient();
    void ServeClient(int id, short revents);
    void FlushClient(int id);
    void CloseFinishedClients();
    void AddTimer(Clock::time_point when, std::function<void()> fn);
    void BeginQuit();

    Options opt_;
    std::unique_ptr<Line> line_;
    PortMapEntry entry_;
    std::unique_ptr<Device> device_;

    struct Pending {
        std::string command;
        int sink;             // where its replies go: 0 standard output, else a control connection
        bool tooLong = false; // a line over kMaxLine: answered with an error
    };
    struct Client {
        int fd = -1;
        std::string in, out;
        bool ended = false;    // it sends no more commands
        bool skipping = false; // dropping a line that is too long, up to its end
    };
    // Writes one reply line where the running command came from.
    void Emit(const std::string &line);

    std::unique_ptr<ControlServer> control_;
    std::map<int, Client> clients_;
    int nextClient_ = 1;
    int sink_ = 0; // the sink of the command running (or last run)

    std::deque<Pending> pending_; // commands waiting to run
    std::string inputBuf_;
    bool inputSkipping_ = false;
    bool inputOpen_ = false;
    // Connections are not taken while the process has no descriptor left for them, until a
    // connection closes or kAcceptRetry has passed (the listener would otherwise be ready for ever).
    bool acceptPaused_ = false;
    Clock::time_point acceptRetry_{};
    bool blocked_ = false; // a command is still running (wait, chunked send)
    bool quitting_ = false;
    Clock::time_point quitDeadline_{};
    Clock::time_point lastSend_{};
    std::multimap<Clock::time_point, std::function<void()>> timers_;

    struct Sending {
        std::string bytes;
        std::vector<size_t> sizes;
        size_t next = 0; // index of the next chunk
        size_t offset = 0;
        int delayMs = 0;
        std::string replyText;
    };
    std::unique_ptr<Sending> sending_;
    std::mt19937 noise_; // the bytes of "flood"
};

} // namespace tolvasim
