// The daemon's readers, started through the library's public API on the daemon's thread: their
// notifications come out of the thread's message queue (MsgQueueFd, waited on by the io_context)
// as callbacks, become journal events, and change the readers' state objects. Failed starts are
// retried on a timer with a growing delay.
#pragma once

#include "Config.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace tb::service {

class Journal;
class TokenKey;

// The outcome of a command: empty code for success, else an error code and its text.
struct Outcome {
    std::string code, message;
    explicit operator bool() const { return code.empty(); }
};

class Readers {
public:
    // changed: called with a reader's id whenever its state object changed.
    Readers(boost::asio::io_context &io, Journal &journal, const TokenKey &key,
            std::function<void(const std::string &)> changed);
    ~Readers();
    Readers(const Readers &) = delete;
    Readers &operator=(const Readers &) = delete;

    // Takes the configured readers: unchanged ones keep running, removed ones stop, new and
    // changed ones start.
    void Configure(const std::vector<ReaderConfig> &readers);
    // Stops every reader (stopped events with reason "shutdown") and the message pump.
    void Shutdown();

    bool Known(const std::string &id) const { return byId_.count(id) != 0; }
    bool Running(const std::string &id) const;
    std::vector<std::string> Ids() const; // in configuration order
    // The reader object (docs/service.md) without "claimed" and "rights"; null when unknown.
    nlohmann::json Object(const std::string &id) const;

    Outcome Write(const std::string &id, const std::string &data);
    Outcome SetTrack(const std::string &id, int track);
    Outcome SetCoercivity(const std::string &id, int coercivity);
    Outcome Eject(const std::string &id, bool front);
    Outcome StopWrite(const std::string &id);
    Outcome Start(const std::string &id);
    Outcome Stop(const std::string &id);

private:
    struct Reader;
    static void Notify(int32_t handle, uint32_t code, uint32_t param, int32_t token);
    void OnNotify(Reader &r, uint32_t code, uint32_t param);
    void Pump();
    void DrainMore();
    void StartReader(Reader &r);
    void StopReader(Reader &r, const char *reason);
    void ScheduleRetry(Reader &r);
    Outcome Running(Reader *&r, const std::string &id);
    Outcome LibraryCall(Reader &r, int32_t result);
    std::string LastError(int32_t handle) const;

    boost::asio::io_context &io_;
    Journal &journal_;
    const TokenKey &key_;
    std::function<void(const std::string &)> changed_;
    std::unique_ptr<boost::asio::posix::stream_descriptor> queue_;
    std::vector<std::unique_ptr<Reader>> readers_; // configuration order
    std::map<std::string, Reader *> byId_;
    std::map<int32_t, Reader *> byToken_;
    int32_t nextToken_ = 1;
    bool pumping_ = false;
};

} // namespace tb::service
