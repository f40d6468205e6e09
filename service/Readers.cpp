/*
 * Runs the configured card readers through the badge library: it starts and stops them, retries
 * failed starts with doubling delays, and turns the library's notifications into journal events.
 * The library's work arrives through a message queue whose descriptor asio watches. Pump waits for
 * it to become readable, and DrainMore dispatches the queued messages. During dispatch the library
 * calls the static Notify, which finds the Reader through g_readers and byToken_ and hands it to
 * OnNotify. Readers are owned by readers_ and indexed by id in byId_ and by start token in
 * byToken_. StartReader and StopReader keep those maps and the handle in step. Commands go through
 * Running to reach a started reader and through LibraryCall to turn library codes into an Outcome.
 * changed_ is called after a reader's shown state may have moved.
 */
#include "Readers.h"

#include "CardData.h"
#include "Journal.h"
#include "Log.h"

#include <TolvaBadge.h>

#include <openssl/crypto.h>

#include <boost/asio/post.hpp>

#include <algorithm>
#include <chrono>

namespace tb::service {

namespace {

// The one instance whose readers the library's callbacks reach (the callback carries only a
// number, which names the reader's start).
Readers *g_readers = nullptr;

// Card status values other than these three, including TB_CARD_UNKNOWN, are shown as "unknown".
const char *StatusName(int status)
{
    switch (status) {
    case TB_CARD_ABSENT:
        return "absent";
    case TB_CARD_INSERTED:
        return "inserted";
    case TB_CARD_PARTLY_INSERTED:
        return "partly_inserted";
    default:
        return "unknown";
    }
}

// The longest a library text or card data buffer grows to.
constexpr int32_t kMaxText = 1 << 20;

// At most two calls. The first uses 256 bytes. If the library asks for more, with a size in
// 1..kMaxText, the buffer is resized and the call repeated: a need of 300 gives a 300-byte buffer
// on the second call. Any other failure yields "". The result is cut at the first NUL.
template <typename Fn> std::string ReadText(Fn fn)
{
    std::string buf(256, '\0');
    int32_t size = static_cast<int32_t>(buf.size());
    int32_t rc = fn(buf.data(), &size);
    if (rc == TB_BUFFER_TOO_SMALL && size > 0 && size <= kMaxText) {
        buf.assign(static_cast<size_t>(size), '\0');
        rc = fn(buf.data(), &size);
    }
    if (rc != TB_OK)
        return {};
    buf.resize(std::min(buf.size(), std::char_traits<char>::length(buf.c_str())));
    return buf;
}

// The delays run 1, 2, 4, 8, 16, 32, then 60 seconds from then on.
constexpr int kMaxRetrySeconds = 60;

} // namespace

struct Readers::Reader {
    explicit Reader(boost::asio::io_context &io, ReaderConfig c) : config(std::move(c)), retry(io) {}
    ReaderConfig config;
    int32_t handle = 0; // above 0 while running
    // A new token is taken on each start attempt, and a stopped reader's token is erased from
    // byToken_, so callbacks from an earlier start find no reader.
    int32_t token = 0;  // names the present start in the callbacks
    bool answering = false;
    int cardStatus = TB_CARD_UNKNOWN;
    std::string error;  // why it is not running
    // Set by Stop and cleared by Start, so a retry timer that fires in between starts nothing.
    bool held = false;  // stopped by an admin: no retries
    int retrySeconds = 0;
    boost::asio::steady_timer retry;
};

Readers::Readers(boost::asio::io_context &io, Journal &journal, const TokenKey &key,
                 std::function<void(const std::string &)> changed)
    : io_(io), journal_(journal), key_(key), changed_(std::move(changed))
{
    if (TBInitialize() != TB_OK)
        throw std::runtime_error("the badge library did not initialise");
    int fd = MsgQueueFd();
    if (fd < 0) {
        // The destructor does not run when a constructor throws, so the library is uninitialised
        // here.
        TBUninitialize();
        throw std::runtime_error("the badge library gave no message queue descriptor");
    }
    queue_ = std::make_unique<boost::asio::posix::stream_descriptor>(io_, fd);
    // Set before Pump, because callbacks can only arrive while messages are dispatched.
    g_readers = this;
    Pump();
}

Readers::~Readers()
{
    // Readers are stopped while the library is still initialised.
    Shutdown();
    TBUninitialize();
    if (g_readers == this)
        g_readers = nullptr;
}

void Readers::Shutdown()
{
    for (auto &r : readers_) {
        r->retry.cancel();
        if (r->handle > 0)
            StopReader(*r, "shutdown");
    }
    if (queue_) {
        boost::system::error_code ec;
        queue_->cancel(ec);
        // release detaches the descriptor so that the stream_descriptor does not close it when
        // reset.
        queue_->release(); // the descriptor is the library's: never closed here
        queue_.reset();
    }
}

void Readers::Pump()
{
    // Drains the thread's message queue whenever its descriptor is readable: the readers' timers,
    // port bytes and notifications all run inside DispatchMessageW, on this thread.
    queue_->async_wait(boost::asio::posix::stream_descriptor::wait_read, [this](boost::system::error_code ec) {
        if (!ec)
            DrainMore();
    });
}

void Readers::DrainMore()
{
    MSG msg;
    // After 1024 messages, budget ends at -1 and the rest is drained in a posted handler, so other
    // asio work runs in between. An empty queue ends the loop with budget at 0 or more, and the
    // wait is rearmed.
    int budget = 1024;
    while (budget-- > 0 && PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE))
        DispatchMessageW(&msg);
    // A dispatched message may have led to Shutdown, which resets queue_. Nothing is rearmed then.
    if (!queue_)
        return;
    if (budget < 0)
        boost::asio::post(io_, [this] {
            if (queue_)
                DrainMore();
        });
    else
        Pump();
}

void Readers::Notify(int32_t, uint32_t code, uint32_t param, int32_t token)
{
    if (!g_readers)
        return;
    // An unknown token belongs to a stopped start, and its callback is dropped.
    auto it = g_readers->byToken_.find(token);
    if (it != g_readers->byToken_.end())
        g_readers->OnNotify(*it->second, code, param);
}

std::string Readers::LastError(int32_t handle) const
{
    return ReadText([handle](char *b, int32_t *s) { return TBGetLastError(handle, b, s); });
}

void Readers::OnNotify(Reader &r, uint32_t code, uint32_t param)
{
    const std::string &id = r.config.id;
    switch (code) {
    case NOTIFY_CARD_READ: {
        // Only the mask and the keyed token go into fields. The raw data is held only in the
        // event's tracks, and this local copy is wiped once the event is stored.
        std::string data = ReadText([&r](char *b, int32_t *s) { return TBGetLastCardData(r.handle, b, s); });
        nlohmann::json fields = {{"masked", MaskCardNumber(data)}, {"token", key_.Token(data)}};
        Debug("reader %s: card", id.c_str());
        journal_.Append(id, "card", std::move(fields), data);
        OPENSSL_cleanse(data.data(), data.size());
        break;
    }
    case NOTIFY_BAD_CRC:
        Debug("reader %s: bad_crc", id.c_str());
        journal_.Append(id, "bad_crc");
        break;
    case NOTIFY_BAD_INSERT:
        Debug("reader %s: bad_insert", id.c_str());
        journal_.Append(id, "bad_insert");
        break;
    case NOTIFY_READ_FAILED:
        Debug("reader %s: bad_read", id.c_str());
        journal_.Append(id, "bad_read");
        break;
    case NOTIFY_CARD_STATUS:
        // For this code, param carries the card status.
        r.cardStatus = static_cast<int>(param);
        Debug("reader %s: card_status %s", id.c_str(), StatusName(r.cardStatus));
        journal_.Append(id, "card_status", {{"status", StatusName(r.cardStatus)}});
        changed_(id);
        break;
    case NOTIFY_ERROR: {
        std::string text = LastError(r.handle);
        Debug("reader %s: error: %s", id.c_str(), text.c_str());
        journal_.Append(id, "error", {{"text", text}});
        break;
    }
    case NOTIFY_RESTORED:
        Log("reader %s restored", id.c_str());
        // answering is set true only here, so a reader counts as answering only after the library
        // reports a restore.
        r.answering = true;
        journal_.Append(id, "restored");
        changed_(id);
        break;
    case NOTIFY_TIMEOUT:
        Log("reader %s does not answer", id.c_str());
        r.answering = false;
        // The card status cannot be known while the reader does not answer.
        r.cardStatus = TB_CARD_UNKNOWN;
        journal_.Append(id, "timeout");
        changed_(id);
        break;
    case NOTIFY_WRITTEN:
        Debug("reader %s: written", id.c_str());
        journal_.Append(id, "written");
        break;
    // Any other code is journalled as device_error with the number and the library's last error
    // text.
    default: {
        std::string text = LastError(r.handle);
        Debug("reader %s: notification %u", id.c_str(), code);
        journal_.Append(id, "device_error", {{"code", code}, {"text", text}});
        break;
    }
    }
}

void Readers::StartReader(Reader &r)
{
    r.retry.cancel();
    int32_t token = nextToken_++;
    // An empty port is passed as null and logged as "(any)".
    const char *port = r.config.port.empty() ? nullptr : r.config.port.c_str();
    int32_t handle = TBStartCallBack(r.config.model.c_str(), port, &Readers::Notify, token);
    // On success the error and the retry delay are cleared. The reader is not answering until a
    // restore notification arrives.
    if (handle > 0) {
        r.handle = handle;
        r.token = token;
        byToken_[token] = &r;
        r.error.clear();
        r.answering = false;
        r.cardStatus = TB_CARD_UNKNOWN;
        r.retrySeconds = 0;
        Log("reader %s started (%s on %s)", r.config.id.c_str(), r.config.model.c_str(),
            r.config.port.empty() ? "(any)" : r.config.port.c_str());
        journal_.Append(r.config.id, "started", {{"model", r.config.model}, {"port", r.config.port}});
        changed_(r.config.id);
        return;
    }
    int32_t systemError = 0;
    std::string reason = ReadText([&systemError](char *b, int32_t *s) { return GetLastStartError(b, s, &systemError); });
    // Used when the library gives no text of its own.
    if (reason.empty())
        reason = handle == TB_INVALID_MODEL ? "Invalid Model" : "the reader could not be started (" + std::to_string(handle) + ")";
    r.error = reason;
    // An unknown model stays unknown: no retries.
    int retry = 0;
    if (handle != TB_INVALID_MODEL) {
        // The delay doubles up to the cap: 0 gives 1, 32 gives min(64, 60) = 60, and 60 stays 60.
        r.retrySeconds = r.retrySeconds ? std::min(r.retrySeconds * 2, kMaxRetrySeconds) : 1;
        retry = r.retrySeconds;
    }
    if (retry)
        Log("reader %s (%s on %s) did not start: %s; retrying in %d s", r.config.id.c_str(), r.config.model.c_str(),
            r.config.port.empty() ? "(any)" : r.config.port.c_str(), reason.c_str(), retry);
    else
        Log("reader %s (%s on %s) did not start: %s", r.config.id.c_str(), r.config.model.c_str(),
            r.config.port.empty() ? "(any)" : r.config.port.c_str(), reason.c_str());
    // A retry of 0 in the event tells clients that no retry follows.
    journal_.Append(r.config.id, "start_failed", {{"reason", reason}, {"errno", systemError}, {"retry", retry}});
    changed_(r.config.id);
    if (retry)
        ScheduleRetry(r);
}

void Readers::ScheduleRetry(Reader &r)
{
    r.retry.expires_after(std::chrono::seconds(r.retrySeconds));
    Reader *rp = &r;
    r.retry.async_wait([this, rp](boost::system::error_code ec) {
        // Cancelled when the reader is stopped, restarted or removed (before it is destroyed).
        if (ec)
            return;
        // Starts only if the reader has not been started meanwhile and an admin has not stopped
        // it.
        if (rp->handle <= 0 && !rp->held)
            StartReader(*rp);
    });
}

// Works on readers that are not running too: it cancels any retry and sets error to "stopped"
// either way.
void Readers::StopReader(Reader &r, const char *reason)
{
    r.retry.cancel();
    if (r.handle > 0) {
        int32_t rc = TBStop(r.handle);
        if (rc != TB_OK)
            Log("reader %s: stop answered %d", r.config.id.c_str(), rc);
        // Erasing the token makes later callbacks of this start find no reader.
        byToken_.erase(r.token);
        r.handle = 0;
        r.token = 0;
        r.answering = false;
        r.cardStatus = TB_CARD_UNKNOWN;
        Log("reader %s stopped (%s)", r.config.id.c_str(), reason);
        journal_.Append(r.config.id, "stopped", {{"reason", reason}});
    }
    r.error = "stopped";
    changed_(r.config.id);
}

// Readers whose config is unchanged keep running untouched. Removed readers and changed ones are
// stopped, and a changed one is rebuilt as a new Reader. Example: old {a, b} with wanted {b', c}
// stops a and b, reports both through changed_, and then starts b' and c. The new order follows
// wanted.
void Readers::Configure(const std::vector<ReaderConfig> &wanted)
{
    // Removed and changed readers stop first (a changed one may keep its port).
    std::vector<std::unique_ptr<Reader>> kept;
    std::vector<std::string> removed;
    for (auto &r : readers_) {
        auto w = std::find_if(wanted.begin(), wanted.end(), [&](const ReaderConfig &c) { return c.id == r->config.id; });
        if (w != wanted.end() && *w == r->config) {
            kept.push_back(std::move(r));
            continue;
        }
        StopReader(*r, "reload");
        byId_.erase(r->config.id);
        removed.push_back(r->config.id);
    }
    std::vector<std::unique_ptr<Reader>> next;
    std::vector<Reader *> fresh;
    for (const ReaderConfig &c : wanted) {
        // Entries already moved to next are null, hence the r check.
        auto k = std::find_if(kept.begin(), kept.end(), [&](auto &r) { return r && r->config.id == c.id; });
        if (k != kept.end()) {
            next.push_back(std::move(*k));
            continue;
        }
        next.push_back(std::make_unique<Reader>(io_, c));
        byId_[c.id] = next.back().get();
        fresh.push_back(next.back().get());
    }
    // The stopped readers still owned by readers_ are destroyed by this assignment, after
    // StopReader cancelled their timers.
    readers_ = std::move(next);
    // A reader whose id stays (changed model or port) is a new object now; one that went is gone.
    for (const std::string &id : removed)
        changed_(id);
    // Fresh readers start only once readers_ and byId_ hold the new set.
    for (Reader *r : fresh)
        StartReader(*r);
}

bool Readers::Running(const std::string &id) const
{
    auto it = byId_.find(id);
    return it != byId_.end() && it->second->handle > 0;
}

std::vector<std::string> Readers::Ids() const
{
    std::vector<std::string> ids;
    for (auto &r : readers_)
        ids.push_back(r->config.id);
    return ids;
}

// Returns null for an unknown id. The library is queried only while the reader runs: track only
// when above 0, coercivity only when it is 0 or 1. error is empty while running.
nlohmann::json Readers::Object(const std::string &id) const
{
    auto it = byId_.find(id);
    if (it == byId_.end())
        return nullptr;
    const Reader &r = *it->second;
    bool running = r.handle > 0;
    nlohmann::json track = nullptr, coercivity = nullptr;
    bool writer = false;
    if (running) {
        int32_t t = TBGetWorkingTrack(r.handle);
        if (t > 0)
            track = t;
        int32_t c = TBGetWorkingCoercitivity(r.handle);
        if (c == 0 || c == 1)
            coercivity = c ? "high" : "low";
        writer = TBIsWriter(r.handle) != 0;
    }
    return {{"id", r.config.id},
            {"model", r.config.model},
            {"port", r.config.port},
            {"running", running},
            {"answering", running && r.answering},
            {"card_status", StatusName(r.cardStatus)},
            {"track", track},
            {"coercivity", coercivity},
            {"writer", writer},
            {"error", running ? std::string() : r.error}};
}

// Sets r whenever the id exists, even when the reader is not running. An empty Outcome means
// success.
Outcome Readers::Running(Reader *&r, const std::string &id)
{
    auto it = byId_.find(id);
    if (it == byId_.end())
        return {"no_such_reader", "no reader \"" + id + "\""};
    r = it->second;
    if (r->handle <= 0)
        return {"not_running", "reader \"" + id + "\" is not running" + (r->error.empty() ? "" : ": " + r->error)};
    return {};
}

Outcome Readers::LibraryCall(Reader &r, int32_t result)
{
    if (result == TB_OK)
        return {};
    // Only TB_ERROR has a last-error text. Other codes, or an empty text, are reported by number.
    std::string text = result == TB_ERROR ? LastError(r.handle) : std::string();
    if (text.empty())
        text = "the library answered " + std::to_string(result);
    return {"library", text};
}

Outcome Readers::Write(const std::string &id, const std::string &data)
{
    Reader *r = nullptr;
    if (Outcome o = Running(r, id); !o)
        return o;
    return LibraryCall(*r, TBWriteCard(r->handle, data.c_str()));
}

Outcome Readers::SetTrack(const std::string &id, int track)
{
    Reader *r = nullptr;
    if (Outcome o = Running(r, id); !o)
        return o;
    Outcome o = LibraryCall(*r, TBSetTrack(r->handle, track));
    // The track is part of Object, so observers are told only after a successful change.
    if (o)
        changed_(id);
    return o;
}

Outcome Readers::SetCoercivity(const std::string &id, int coercivity)
{
    Reader *r = nullptr;
    if (Outcome o = Running(r, id); !o)
        return o;
    Outcome o = LibraryCall(*r, TBSetCoercitivity(r->handle, coercivity));
    if (o)
        changed_(id);
    return o;
}

Outcome Readers::Eject(const std::string &id, bool front)
{
    Reader *r = nullptr;
    if (Outcome o = Running(r, id); !o)
        return o;
    return LibraryCall(*r, front ? TBEjectFront(r->handle) : TBEjectBack(r->handle));
}

Outcome Readers::StopWrite(const std::string &id)
{
    Reader *r = nullptr;
    if (Outcome o = Running(r, id); !o)
        return o;
    return LibraryCall(*r, TBStopWriteOperation(r->handle));
}

// Does nothing when the reader is already running. Otherwise it clears held and restarts the delay
// at 1 s. On failure it returns the reason, while StartReader schedules retries unless the model
// is invalid.
Outcome Readers::Start(const std::string &id)
{
    auto it = byId_.find(id);
    if (it == byId_.end())
        return {"no_such_reader", "no reader \"" + id + "\""};
    Reader &r = *it->second;
    if (r.handle > 0)
        return {};
    r.held = false;
    r.retrySeconds = 0;
    StartReader(r);
    if (r.handle <= 0)
        return {"library", r.error};
    return {};
}

Outcome Readers::Stop(const std::string &id)
{
    auto it = byId_.find(id);
    if (it == byId_.end())
        return {"no_such_reader", "no reader \"" + id + "\""};
    Reader &r = *it->second;
    // held makes any retry that fires later do nothing, until Start clears it.
    r.held = true;
    StopReader(r, "admin");
    return {};
}

} // namespace tb::service
