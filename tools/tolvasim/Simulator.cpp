/*
 * Runs the simulator in one poll loop that serves signals, standard input, the device's line, the
 * control listener, its connections and a set of timers. Commands from --command, standard input
 * and control connections go into pending_ together with the sink that receives their reply.
 * RunCommands runs them in order and stops while blocked_ is set by a wait or a send in progress,
 * so each reply comes only after that command's effect. Emit writes replies to standard output for
 * sink 0 and to the sink's connection otherwise. Sends go through StartSend and SendNextChunk, in
 * chunks spaced by timers, and FinishSendIfDone replies once the line holds nothing more. When
 * quitting, the loop waits up to kDrainLimit for the host to read what was sent, then closes
 * connections, the line and the map entry.
 */
#include "Simulator.h"
#include "HidLine.h"
#include "Pty.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <poll.h>
#include <stdexcept>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tolvasim {

namespace {

// What a control connection may leave unread before it is dropped.
constexpr size_t kClientBacklog = 1 << 20;
// The longest command line taken, from standard input or a control connection.
constexpr size_t kMaxLine = 64 * 1024;
// With no descriptor left for a connection, when accepting is tried again at the latest.
constexpr auto kAcceptRetry = std::chrono::milliseconds(1000);

// Standard input is a terminal whose foreground is another job: reading it would stop the
// simulator (SIGTTIN), and what is typed there is not meant for it.
bool BackgroundOnTerminal()
{
    // With no terminal on standard input the simulator is never a background job.
    if (!::isatty(STDIN_FILENO))
        return false;
    const pid_t foreground = ::tcgetpgrp(STDIN_FILENO);
    // A failing tcgetpgrp (-1) counts as foreground.
    return foreground != -1 && foreground != ::getpgrp();
}

// How long the end of a run waits for the host to read what the device sent last.
constexpr auto kDrainLimit = std::chrono::milliseconds(1000);
// Also the longest poll timeout while quitting, so the drain condition is checked every 20 ms.
constexpr auto kDrainCheck = std::chrono::milliseconds(20);

const HelpEntry kCoreHelp[] = {
    {"help", "this list"},
    {"status", "model, port, line and device state"},
    {"raw HEX|\"TEXT\" ...", "send bytes: hex pairs (02 4103 0x0d) and quoted text with C escapes (\"\\x02;123?\\r\")"},
    {"chunks N|S1,S2,.. MS COMMAND",
     "send what COMMAND sends in N equal parts, or in parts of S1, S2, .. bytes (the rest last), MS ms apart"},
    {"noise N [HEX]",
     "send N bytes (up to 256 MiB): random ones (from --seed), or the byte HEX over and over (noise 100000 00); "
     "a HID device sends them in input reports of its report size"},
    {"silent", "the device stops answering and sending (it still receives; raw bytes still go out)"},
    {"reset", "the device restarts: half-received commands and armed operations are forgotten, the line stays up"},
    {"hangup", "close the line (the host sees a hang-up) and remove the port map entry"},
    {"back", "end silent or hangup; after a hangup the line gets a new path, written to the map"},
    {"unmap", "remove the port map entry, the line stays up (the port left the system's map)"},
    {"map", "write the port map entry for the line again"},
    {"wait MS", "pause the commands for MS milliseconds (the device keeps serving)"},
    {"quit", "end the simulator (also at the end of input, unless --stay)"},
};

} // namespace

Simulator::Simulator(Options options)
    : opt_(std::move(options)), entry_(opt_.mapFile, opt_.deviceName, opt_.port), noise_(opt_.seed)
{
}

Simulator::~Simulator() = default;

// Every reply is one line starting "ok " or "error ".
void Simulator::Reply(bool ok, const std::string &text) { Emit((ok ? "ok " : "error ") + text); }

void Simulator::Emit(const std::string &line)
{
    // Sink 0 is standard output; any other value is a control connection id.
    if (sink_ == 0) {
        std::fputs((line + "\n").c_str(), stdout);
        std::fflush(stdout);
        return;
    }
    const auto it = clients_.find(sink_);
    if (it == clients_.end())
        return; // the connection went
    // Flushed right away; FlushClient may close the connection when it reads nothing.
    it->second.out += line + "\n";
    FlushClient(sink_);
}

// Information lines go to standard output only, prefixed "# ", never to a control connection.
void Simulator::Info(const std::string &text)
{
    std::string line = "# " + text + "\n";
    std::fputs(line.c_str(), stdout);
    std::fflush(stdout);
}

void Simulator::Trace(int level, const std::string &text)
{
    if (level <= opt_.traceLevel)
        Info(text);
}

// Dropped while hung up; lastSend_ lets the quit drain wait until the host's queue can be trusted.
void Simulator::Send(std::string_view bytes)
{
    if (!line_->IsOpen())
        return;
    line_->Write(bytes);
    lastSend_ = Clock::now();
}

// The loop in Run runs due timers earliest first, each after removing it.
void Simulator::AddTimer(Clock::time_point when, std::function<void()> fn) { timers_.emplace(when, std::move(fn)); }

int Simulator::Run()
{
    const ModelInfo *model = FindModel(opt_.model);
    if (!model)
        throw std::invalid_argument("unknown model '" + opt_.model + "'");
    // The HID directory holds the control socket as well: made (mode 0700, as the library makes
    // it) when it does not exist yet.
    if (model->hidProduct != nullptr && ::mkdir(opt_.hidDir.c_str(), 0700) != 0 && errno != EEXIST)
        throw std::runtime_error("cannot make the HID directory " + opt_.hidDir + ": " + std::strerror(errno));
    // First the port's control socket: it refuses a port that a live simulator holds, before
    // anything of that simulator's (its map entry, its device files) is touched.
    control_ = std::make_unique<ControlServer>(opt_.controlPath);
    device_ = model->create(*this, model->name, opt_.seed);
    if (model->hidProduct != nullptr)
        line_ = std::make_unique<HidLine>(opt_.hidDir, opt_.port, model->hidProduct, opt_.hidId,
                                          [this](const std::string &text) { Trace(1, text); });
    else
        line_ = std::make_unique<Pty>();

    // Each --set runs as a "set" device command before the line opens; any refusal ends Run with
    // std::invalid_argument.
    for (const std::string &s : opt_.settings) {
        std::vector<Token> args;
        std::string error;
        if (!Tokenize("set " + s, args, error))
            throw std::invalid_argument("--set " + s + ": " + error);
        Outcome o = device_->Command(args);
        if (!o.handled || !o.ok)
            throw std::invalid_argument("--set " + s + ": " + (o.handled ? o.text : "no settings"));
    }

    sigset_t mask;
    sigemptyset(&mask);
    sigaddset(&mask, SIGINT);
    sigaddset(&mask, SIGTERM);
    sigaddset(&mask, SIGHUP);
    // Blocked, so these signals arrive only through the signalfd read in the loop.
    sigprocmask(SIG_BLOCK, &mask, nullptr);
    // Ignored, so writes to closed sockets fail with EPIPE instead of killing the process.
    std::signal(SIGPIPE, SIG_IGN);
    // A simulator put in the background reads no terminal: a read there fails (EIO) instead of
    // stopping the process, and one started in the background does not try.
    std::signal(SIGTTIN, SIG_IGN);
    std::signal(SIGTTOU, SIG_IGN);
    int sigFd = ::signalfd(-1, &mask, SFD_CLOEXEC | SFD_NONBLOCK);
    if (sigFd < 0)
        throw std::runtime_error(std::string("signalfd: ") + std::strerror(errno));

    line_->Open();
    if (line_->InPortMap())
        entry_.Write(line_->Path());
    // "ready PORT PATH" is printed only after the line is open and, for a serial line, in the map.
    std::fputs(("ready " + opt_.port + " " + line_->Path() + "\n").c_str(), stdout);
    std::fflush(stdout);

    // Options' commands are split at ';' and queued first, replying to standard output.
    for (const std::string &c : opt_.commands)
        for (std::string &one : SplitCommands(c))
            pending_.push_back({std::move(one), 0});
    inputOpen_ = opt_.readStdin;
    if (inputOpen_ && BackgroundOnTerminal()) {
        inputOpen_ = false;
        opt_.stay = true;
        Trace(1, "in the background: no commands from the terminal; send them with tolvasim --port " + opt_.port +
                     " --send 'COMMAND'");
    }

    int status = 0;
    for (;;) {
        RunCommands();
        auto now = Clock::now();
        // Quitting starts by itself once no further command can come: nothing queued or running,
        // input closed and no --stay.
        if (!quitting_ && !blocked_ && pending_.empty() && !inputOpen_ && !opt_.stay)
            BeginQuit();
        if (quitting_) {
            // Bytes written to the master reach the host's input queue a moment later, so the queue
            // is only trusted once the last write is a drain check old.
            bool drained = !line_->IsOpen() ||
                           (!line_->HasPending() && now - lastSend_ >= kDrainCheck && line_->HostUnread() == 0);
            if (drained || now >= quitDeadline_)
                break;
        }

        // The poll set is rebuilt each pass: signalfd at 0, then stdin and the line when present
        // (their indices kept), the listener, and the clients in clientIds order.
        std::vector<pollfd> fds;
        fds.push_back({sigFd, POLLIN, 0});
        int inIdx = -1, lineIdx = -1;
        if (inputOpen_ && !quitting_) {
            inIdx = static_cast<int>(fds.size());
            fds.push_back({STDIN_FILENO, POLLIN, 0});
        }
        if (line_->IsOpen()) {
            lineIdx = static_cast<int>(fds.size());
            fds.push_back({line_->PollFd(), line_->PollEvents(), 0});
        }
        if (acceptPaused_ && now >= acceptRetry_)
            acceptPaused_ = false;
        const size_t controlIdx = fds.size();
        // With events 0 the listener stays in the set but is not watched for connections while
        // quitting or paused.
        fds.push_back({control_->Fd(), static_cast<short>(quitting_ || acceptPaused_ ? 0 : POLLIN), 0});
        std::vector<int> clientIds;
        for (const auto &[id, c] : clients_) {
            clientIds.push_back(id);
            fds.push_back(
                {c.fd, static_cast<short>((c.ended || quitting_ ? 0 : POLLIN) | (c.out.empty() ? 0 : POLLOUT)), 0});
        }
        int timeout = -1;
        auto limit = Clock::time_point::max();
        if (!timers_.empty())
            limit = timers_.begin()->first;
        if (quitting_)
            limit = std::min(limit, now + kDrainCheck);
        if (acceptPaused_)
            limit = std::min(limit, acceptRetry_);
        if (limit != Clock::time_point::max()) {
            // Rounded up so poll does not wake just before a timer and spin; 2.3 ms ahead gives 3.
            // The timeout is clamped to 0 to 60000 ms and stays -1 without any limit.
            auto ms = std::chrono::ceil<std::chrono::milliseconds>(limit - now).count();
            timeout = static_cast<int>(std::clamp<long long>(ms, 0, 60000));
        }
        int r = ::poll(fds.data(), static_cast<nfds_t>(fds.size()), timeout);
        // On EINTR r is negative, and every check below requires r > 0, so the pass just runs
        // timers.
        if (r < 0 && errno != EINTR)
            throw std::runtime_error(std::string("poll: ") + std::strerror(errno));

        if (r > 0 && fds[0].revents) {
            signalfd_siginfo si{};
            // Any of the three signals ends the loop; the cleanup after it still runs.
            if (::read(sigFd, &si, sizeof si) == static_cast<ssize_t>(sizeof si)) {
                Trace(1, std::string("ending on signal ") + strsignal(static_cast<int>(si.ssi_signo)));
                break;
            }
        }
        if (r > 0 && lineIdx >= 0 && fds[lineIdx].revents) {
            const short ev = fds[lineIdx].revents;
            // A POLLOUT counts as a write moment because Serve flushes queued bytes now.
            if (ev & POLLOUT)
                lastSend_ = Clock::now();
            // Each unit the host sent goes to the device; a failed line is hung up as if by the
            // hangup command.
            if (!line_->Serve(ev, [this](std::string_view unit) { device_->Received(unit); })) {
                Info("the line failed; it is hung up now (use back)");
                Hangup();
            }
            // A send that waited for the line's queue to empty can reply now.
            FinishSendIfDone();
        }
        if (r > 0 && inIdx >= 0 && fds[inIdx].revents)
            ReadInput();
        if (r > 0 && fds[controlIdx].revents)
            AcceptClient();
        // Uses the ids taken before poll so revents match their descriptors; the loop stops as
        // soon as r is not positive.
        for (size_t i = 0; r > 0 && i < clientIds.size(); ++i)
            if (fds[controlIdx + 1 + i].revents)
                ServeClient(clientIds[i], fds[controlIdx + 1 + i].revents);
        CloseFinishedClients();

        now = Clock::now();
        // Each timer is removed before it runs, so a timer may add timers without disturbing this
        // loop.
        while (!timers_.empty() && timers_.begin()->first <= now) {
            auto fn = std::move(timers_.begin()->second);
            timers_.erase(timers_.begin());
            fn();
        }
    }

    ::close(sigFd);
    // Last replies are flushed once without waiting, then every connection is closed.
    for (auto &[id, c] : clients_) {
        FlushClient(id);
        ::close(c.fd);
    }
    clients_.clear();
    control_.reset();
    line_->Close();
    std::string error;
    // The exit status is 1 only when the map entry cannot be removed.
    if (!entry_.Remove(error)) {
        std::fprintf(stderr, "tolvasim: %s\n", error.c_str());
        status = 1;
    }
    return status;
}

void Simulator::BeginQuit()
{
    quitting_ = true;
    // Queued commands are dropped; only what was already sent gets up to kDrainLimit to be read.
    pending_.clear();
    quitDeadline_ = Clock::now() + kDrainLimit;
}

void Simulator::ReadInput()
{
    char buf[4096];
    ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    if (n < 0 && (errno == EINTR || errno == EAGAIN))
        return;
    // EIO on a terminal means the simulator was put in the background.
    if (n < 0 && errno == EIO && ::isatty(STDIN_FILENO)) {
        // Put in the background: the terminal is another job's now. Go on without it.
        inputOpen_ = false;
        opt_.stay = true;
        Trace(1, "in the background: no more commands from the terminal; send them with tolvasim --port " + opt_.port +
                     " --send 'COMMAND'");
        return;
    }
    if (n > 0) {
        inputBuf_.append(buf, static_cast<size_t>(n));
    } else {
        // End of input or a read error: an unterminated last line gets a newline so TakeLines
        // still runs it.
        inputOpen_ = false; // end of input (or an unreadable one)
        if (!inputBuf_.empty())
            inputBuf_ += '\n';
    }
    TakeLines(inputBuf_, inputSkipping_, 0);
}

// Moves each complete line's commands to pending_ with the given sink. A line longer than kMaxLine
// queues an error entry instead. A tail over kMaxLine with no newline yet is refused at once, and
// skipping then discards the text up to the next newline: a 70000-byte line in one read gives one
// error, and its rest is thrown away when its newline comes.
void Simulator::TakeLines(std::string &buffer, bool &skipping, int sink)
{
    size_t from = 0, nl;
    while ((nl = buffer.find('\n', from)) != std::string::npos) {
        if (skipping) {
            skipping = false; // the end of the line refused
        } else if (nl - from > kMaxLine) {
            pending_.push_back({{}, sink, true});
        } else {
            for (std::string &c : SplitCommands(buffer.substr(from, nl - from)))
                pending_.push_back({std::move(c), sink});
        }
        from = nl + 1;
    }
    buffer.erase(0, from);
    if (skipping) {
        buffer.clear();
    } else if (buffer.size() > kMaxLine) {
        // Refused before its end comes: the rest of it is not kept either.
        pending_.push_back({{}, sink, true});
        buffer.clear();
        skipping = true;
    }
}

void Simulator::AcceptClient()
{
    std::string refused;
    // A negative result with a message is a refusal to trace; without a message, errno tells why
    // accept failed.
    const int fd = control_->Accept(refused);
    if (fd < 0) {
        const int error = errno;
        if (!refused.empty()) {
            Trace(1, refused);
        } else if (error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM) {
            // The connection waits in the listener's queue until a descriptor is free.
            if (!acceptPaused_)
                Trace(1, std::string("control connections wait: ") + std::strerror(error));
            // Out of descriptors: the listener is left unpolled until kAcceptRetry passes or a
            // client closes and clears acceptPaused_.
            acceptPaused_ = true;
            acceptRetry_ = Clock::now() + kAcceptRetry;
        }
        return;
    }
    // Ids are taken from nextClient_ and incremented for each new connection.
    clients_[nextClient_++].fd = fd;
}

void Simulator::ServeClient(int id, short revents)
{
    Client &c = clients_.at(id);
    // A client that finished sending and hung up is closed, even with replies still waiting.
    if ((revents & (POLLHUP | POLLERR)) && c.ended) {
        ::close(c.fd); // gone before its replies: they are dropped
        clients_.erase(id);
        acceptPaused_ = false; // a descriptor is free again
        return;
    }
    if (revents & POLLOUT)
        FlushClient(id);
    // contains is checked first because FlushClient may have erased the client, leaving c
    // dangling.
    if (!clients_.contains(id) || !(revents & (POLLIN | POLLHUP | POLLERR)) || c.ended)
        return;
    char buf[4096];
    const ssize_t n = ::read(c.fd, buf, sizeof buf);
    if (n < 0 && (errno == EINTR || errno == EAGAIN))
        return;
    if (n > 0) {
        c.in.append(buf, static_cast<size_t>(n));
    } else {
        // A read of 0 or an error ends the client's input; its commands still run and it stays
        // until their replies are out.
        c.ended = true; // its commands are all here; it waits for their replies
        if (!c.in.empty())
            c.in += '\n';
    }
    TakeLines(c.in, c.skipping, id);
}

void Simulator::FlushClient(int id)
{
    const auto it = clients_.find(id);
    if (it == clients_.end())
        return;
    Client &c = it->second;
    while (!c.out.empty()) {
        // Sends until EAGAIN. The connection is closed when more than kClientBacklog bytes are
        // left unread at EAGAIN, so 1 MiB plus one byte is too much, and on any other error.
        const ssize_t n = ::send(c.fd, c.out.data(), c.out.size(), MSG_NOSIGNAL);
        if (n > 0) {
            c.out.erase(0, static_cast<size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno == EAGAIN && c.out.size() <= kClientBacklog)
            return;
        ::close(c.fd); // gone, or reading nothing of what it asked for
        clients_.erase(it);
        acceptPaused_ = false; // a descriptor is free again
        return;
    }
}

void Simulator::CloseFinishedClients()
{
    for (auto it = clients_.begin(); it != clients_.end();) {
        const int id = it->first;
        // A client is kept while a queued or running command still owes it a reply.
        const bool waiting = (blocked_ && sink_ == id) || std::any_of(pending_.begin(), pending_.end(),
                                                                      [id](const Pending &p) { return p.sink == id; });
        if (it->second.ended && it->second.out.empty() && !waiting) {
            ::close(it->second.fd);
            it = clients_.erase(it);
            acceptPaused_ = false; // a descriptor is free again
        } else {
            ++it;
        }
    }
}

void Simulator::RunCommands()
{
    while (!blocked_ && !quitting_ && !pending_.empty()) {
        Pending p = std::move(pending_.front());
        pending_.pop_front();
        // sink_ routes every Reply of this command, including those its timers give later.
        sink_ = p.sink;
        if (p.tooLong)
            Reply(false, "line longer than " + std::to_string(kMaxLine) + " bytes: not run");
        else
            Execute(p.command);
    }
}

void Simulator::Execute(const std::string &command)
{
    std::vector<Token> args;
    std::string error;
    if (!Tokenize(command, args, error)) {
        Reply(false, error + ": " + command);
        return;
    }
    if (args.empty())
        return;
    // Core commands first; their exceptions, such as a failing map write, become error replies.
    try {
        if (CoreCommand(args))
            return;
    } catch (const std::exception &e) {
        Reply(false, args[0].text + ": " + e.what());
        return;
    }
    Outcome o = device_->Command(args);
    if (!o.handled) {
        Reply(false, "unknown command '" + args[0].text + "' (try help)");
    } else if (!o.ok) {
        Reply(false, o.text);
    } else if (o.send.empty()) {
        Reply(true, o.text);
    } else if (!line_->IsOpen()) {
        Reply(false, o.text + ": not sent, the line is hung up (use back)");
    } else {
        // A device command that sends replies only after its bytes are out, through StartSend.
        StartSend(o.send, {}, 0, o.text);
    }
}

// Bytes of "raw": unquoted words are hex pairs, quoted words are text (escapes resolved).
static bool RawBytes(const std::vector<Token> &args, size_t first, std::string &bytes, std::string &error)
{
    // Hex words and quoted text can be mixed and are appended in order: 02 "AB" 0d gives four
    // bytes.
    for (size_t i = first; i < args.size(); ++i) {
        if (args[i].quoted) {
            bytes += args[i].text;
        } else if (!ParseHex(args[i].text, bytes)) {
            error = "raw: '" + args[i].text + "' is not hex bytes (write text in double quotes)";
            return false;
        }
    }
    return true;
}

bool Simulator::CoreCommand(const std::vector<Token> &args)
{
    const std::string &cmd = args[0].text;
    const size_t n = args.size();
    if (cmd == "help") {
        Help();
        Reply(true, "help");
    } else if (cmd == "quit" || cmd == "exit") {
        Reply(true, "quit");
        BeginQuit();
    } else if (cmd == "wait") {
        long ms = 0;
        if (n != 2 || !ParseInt(args[1].text, 0, 3600000, ms)) {
            Reply(false, "wait needs milliseconds 0-3600000");
            return true;
        }
        // Commands stop here; the device and connections are still served, and the timer's reply
        // releases the queue.
        blocked_ = true;
        AddTimer(Clock::now() + std::chrono::milliseconds(ms), [this, ms] {
            blocked_ = false;
            Reply(true, "wait " + std::to_string(ms));
        });
    } else if (cmd == "status") {
        std::string line =
            "status model=" + device_->Model() + " port=" + opt_.port +
            (line_->InPortMap() ? " device=" + Quote(opt_.deviceName) : std::string()) +
            " path=" + (line_->IsOpen() ? line_->Path() : "none") + " line=" + (line_->IsOpen() ? "up" : "hungup") +
            (line_->InPortMap() ? std::string(" mapped=") + (entry_.Written() ? "yes" : "no") : std::string()) +
            " silent=" + (device_->Silent() ? "yes" : "no");
        std::string dev = device_->Status();
        Reply(true, dev.empty() ? line : line + " " + dev);
    } else if (cmd == "silent") {
        device_->SetSilent(true);
        Reply(true, "silent");
    } else if (cmd == "reset") {
        device_->LineReset();
        Reply(true, "reset");
    } else if (cmd == "hangup") {
        if (!line_->IsOpen()) {
            Reply(false, "hangup: the line is already hung up");
            return true;
        }
        Hangup();
        Reply(true, "hangup");
    } else if (cmd == "back") {
        Back();
    } else if (cmd == "unmap") {
        std::string error;
        // unmap refuses when no entry is written; a failed removal keeps the entry marked as
        // written.
        if (!entry_.Written())
            Reply(false, "unmap: the port is not in the map");
        else if (!entry_.Remove(error))
            Reply(false, "unmap: " + error);
        else
            Reply(true, "unmap " + opt_.port);
    } else if (cmd == "map") {
        if (!line_->InPortMap()) {
            Reply(false, "map: this device is not in the port map");
            return true;
        }
        if (!line_->IsOpen()) {
            Reply(false, "map: the line is hung up (use back)");
            return true;
        }
        entry_.Write(line_->Path());
        Reply(true, "map " + opt_.port + " " + line_->Path());
    } else if (cmd == "raw") {
        std::string bytes, error;
        if (n < 2)
            error = "raw needs bytes: hex pairs or quoted text";
        else if (RawBytes(args, 1, bytes, error) && bytes.empty())
            error = "raw: no bytes";
        if (!error.empty())
            Reply(false, error);
        else if (!line_->IsOpen())
            Reply(false, "raw: not sent, the line is hung up (use back)");
        else
            StartSend(bytes, {}, 0, "raw " + std::to_string(bytes.size()) + " bytes " + Quote(bytes));
    } else if (cmd == "noise") {
        long count = 0;
        std::string fill;
        if (n < 2 || n > 3 || !ParseInt(args[1].text, 1, 256l << 20, count) ||
            (n == 3 && (!ParseHex(args[2].text, fill) || fill.size() != 1))) {
            Reply(false, "noise needs a byte count 1-268435456 and optionally one hex byte: noise 1000000 ff");
            return true;
        }
        if (!line_->IsOpen()) {
            Reply(false, "noise: not sent, the line is hung up (use back)");
            return true;
        }
        // Random bytes come from noise_, seeded with --seed, so a run with the same seed repeats
        // them.
        std::string bytes(static_cast<size_t>(count), n == 3 ? fill[0] : '\0');
        if (n == 2) {
            for (char &c : bytes)
                c = static_cast<char>(noise_() & 0xFF);
        }
        // A HID device sends whole input reports: the bytes go out in reports of its size.
        std::vector<size_t> sizes;
        // For a HID device the bytes are cut into reports of ReportSize; 100 bytes with size 8
        // give twelve of 8 and one of 4, all sent at once.
        if (const size_t unit = device_->ReportSize(); unit > 0)
            for (size_t at = 0; at < bytes.size(); at += unit)
                sizes.push_back(std::min(unit, bytes.size() - at));
        StartSend(bytes, std::move(sizes), 0,
                  "noise " + std::to_string(count) + (n == 3 ? " bytes of " + args[2].text : " random bytes"));
    } else if (cmd == "chunks") {
        long delay = 0;
        if (n < 4 || !ParseInt(args[2].text, 0, 600000, delay)) {
            Reply(false, "chunks needs N or S1,S2,.., a delay in ms and a command: chunks 3 50 swipe t2=123");
            return true;
        }
        const std::string &split = args[1].text;
        std::vector<size_t> sizes;
        long count = 0;
        // A comma makes a size list: "5," is one size of 5, and empty parts are skipped.
        bool list = split.find(',') != std::string::npos;
        if (list) {
            size_t pos = 0;
            while (pos < split.size()) {
                size_t comma = split.find(',', pos);
                std::string part = split.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
                long s = 0;
                if (!part.empty()) {
                    if (!ParseInt(part, 1, 1 << 20, s)) {
                        Reply(false, "chunks: sizes are numbers 1 and up, e.g. 3,4");
                        return true;
                    }
                    sizes.push_back(static_cast<size_t>(s));
                }
                if (comma == std::string::npos)
                    break;
                pos = comma + 1;
            }
        } else if (!ParseInt(split, 1, 1 << 20, count)) {
            Reply(false, "chunks: the number of parts is 1 and up");
            return true;
        }
        // n >= 4 guarantees that the inner command has a first word.
        std::vector<Token> inner(args.begin() + 3, args.end());
        std::string bytes, text, error;
        if (inner[0].text == "raw") {
            if (!RawBytes(inner, 1, bytes, error)) {
                Reply(false, error);
                return true;
            }
            text = "raw " + std::to_string(bytes.size()) + " bytes " + Quote(bytes);
        } else {
            // Only the device command's bytes and reply text are used; raw is handled above
            // because it is not a device command.
            Outcome o = device_->Command(inner);
            if (!o.handled) {
                Reply(false, "chunks: '" + inner[0].text + "' is not a command that sends");
                return true;
            }
            if (!o.ok) {
                Reply(false, o.text);
                return true;
            }
            bytes = o.send;
            text = o.text;
        }
        if (bytes.empty()) {
            Reply(true, text + " (nothing to send)");
            return true;
        }
        if (!line_->IsOpen()) {
            Reply(false, text + ": not sent, the line is hung up (use back)");
            return true;
        }
        size_t total = 0;
        for (size_t s : sizes)
            total += s;
        // Listed sizes may not exceed the bytes, and a shortfall goes last: 10 bytes with 3,4 give
        // 3,4,3.
        if (list && total > bytes.size()) {
            Reply(false, "chunks: the sizes add up to " + std::to_string(total) + " but there are only " +
                             std::to_string(bytes.size()) + " bytes");
            return true;
        }
        if (list) {
            if (total < bytes.size())
                sizes.push_back(bytes.size() - total);
        } else {
            // Part boundaries fall at size*i/parts, so 10 bytes in 3 parts give 3,3,4; parts are
            // capped at the byte count, so 5 parts of 2 bytes give 1,1.
            size_t parts = std::min(static_cast<size_t>(count), bytes.size());
            for (size_t i = 0; i < parts; ++i)
                sizes.push_back(bytes.size() * (i + 1) / parts - bytes.size() * i / parts);
        }
        std::string sizeText;
        for (size_t s : sizes)
            sizeText += (sizeText.empty() ? "" : ",") + std::to_string(s);
        StartSend(bytes, sizes, static_cast<int>(delay), text + " in chunks " + sizeText);
    } else {
        return false;
    }
    return true;
}

void Simulator::StartSend(const std::string &bytes, std::vector<size_t> sizes, int delayMs,
                          const std::string &replyText)
{
    // Without sizes the bytes go out as one chunk.
    if (sizes.empty())
        sizes.push_back(bytes.size());
    sending_ = std::make_unique<Sending>(Sending{bytes, std::move(sizes), 0, 0, delayMs, replyText});
    // The queue is blocked until FinishSendIfDone or a hang-up replies.
    blocked_ = true;
    SendNextChunk();
}

void Simulator::SendNextChunk()
{
    if (!sending_)
        return;
    Sending &s = *sending_;
    // Chunks without a pause between them go out at once (a HID device's reports of a noise).
    do {
        // Delay 0 sends every chunk in this pass; otherwise one chunk goes per timer.
        size_t len = s.sizes[s.next++];
        Send(std::string_view(s.bytes).substr(s.offset, len));
        s.offset += len;
    } while (s.delayMs == 0 && s.next < s.sizes.size());
    if (s.next < s.sizes.size()) {
        // The timer compares this pointer to the current send, so after a hang-up or a new send
        // the stale timer does nothing.
        Sending *current = sending_.get();
        AddTimer(Clock::now() + std::chrono::milliseconds(s.delayMs), [this, current] {
            if (sending_.get() == current)
                SendNextChunk();
        });
    } else {
        FinishSendIfDone();
    }
}

void Simulator::FinishSendIfDone()
{
    // Replies only when every chunk is out and the line holds no pending bytes; otherwise Run
    // calls this again after line events.
    if (!sending_ || sending_->next < sending_->sizes.size() || line_->HasPending())
        return;
    std::string text = std::move(sending_->replyText);
    sending_.reset();
    blocked_ = false;
    Reply(true, text);
}

void Simulator::Hangup()
{
    line_->Close();
    // The device forgets half-received commands along with the connection.
    device_->LineReset();
    if (sending_) {
        std::string text = std::move(sending_->replyText);
        sending_.reset();
        blocked_ = false;
        Reply(false, text + ": cut off by the hang-up");
    }
    std::string error;
    // A failed removal is only reported; the line stays hung up.
    if (!entry_.Remove(error))
        Info("cannot remove the port map entry: " + error);
}

void Simulator::Back()
{
    bool wasSilent = device_->Silent();
    device_->SetSilent(false);
    // On an open line, back only ends silent mode.
    if (line_->IsOpen()) {
        Reply(true, wasSilent ? "back" : "back (it was not away)");
        return;
    }
    try {
        line_->Open();
        if (line_->InPortMap())
            entry_.Write(line_->Path());
    } catch (const std::exception &e) {
        // On a failure the line is closed again, so it is never left open without its map entry.
        line_->Close();
        Reply(false, std::string("back: ") + e.what());
        return;
    }
    // The device starts fresh on the new line.
    device_->LineReset();
    Reply(true, "back " + opt_.port + " " + line_->Path());
}

void Simulator::Help()
{
    auto line = [&](const HelpEntry &h) {
        std::string s = std::string("#   ") + h.syntax;
        // Syntax padded to 42 columns; a longer one is followed by two spaces.
        if (s.size() < 42)
            s.resize(42, ' ');
        else
            s += "  ";
        Emit(s + h.text);
    };
    Emit("# commands (one per line or separated by ';'; each answers one line, 'ok ...' or 'error ...'):");
    for (const HelpEntry &h : kCoreHelp)
        line(h);
    Emit("# " + device_->Model() + " commands:");
    for (const HelpEntry &h : device_->Help())
        line(h);
}

} // namespace tolvasim
