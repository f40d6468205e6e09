// The daemon's event journal: every event of every reader gets the next sequence number of this
// boot (a random id per daemon start) and is kept in a ring of the last N events, so that a client
// that comes back gets exactly what it missed. Subscribers hear every event as it is appended.
// Used on the daemon's one thread only.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace tb::service {

struct JournalEvent {
    uint64_t seq = 0;
    std::string reader;   // the reader's id
    std::string kind;     // card, card_status, error, ... (docs/service.md, Events)
    std::string time;     // ISO 8601 UTC with milliseconds
    nlohmann::json fields = nlohmann::json::object(); // the kind's fields (masked, token, status, ...)
    std::string tracks;   // raw card data of a card event, "" if none: never logged or stored
};

// What a resuming client gets before the live events.
struct Replay {
    bool gap = false;        // events from..to cannot be delivered
    uint64_t from = 0, to = 0;
    const char *reason = ""; // "journal" or "boot"
    std::vector<const JournalEvent *> events; // valid until the next Append
};

class Journal {
public:
    // capacity: how many events are kept (at least 1); boot: empty for a random one.
    explicit Journal(size_t capacity, std::string boot = {});
    ~Journal();
    Journal(const Journal &) = delete;
    Journal &operator=(const Journal &) = delete;

    const std::string &Boot() const { return boot_; }
    // The seq of the latest event (0: none yet).
    uint64_t Last() const { return last_; }
    // The seq of the oldest event held (Last() + 1 when none is held).
    uint64_t First() const { return events_.empty() ? last_ + 1 : events_.front().seq; }
    size_t Capacity() const { return capacity_; }
    size_t Size() const { return events_.size(); }

    // Stores an event with the next seq and the present time, then calls every subscriber with it.
    // The reference stays valid until the event leaves the ring.
    const JournalEvent &Append(std::string reader, std::string kind,
                               nlohmann::json fields = nlohmann::json::object(), std::string tracks = {});

    // Calls fn with every event appended from now on. A subscriber may unsubscribe itself or
    // others, and may append, from inside the call.
    int Subscribe(std::function<void(const JournalEvent &)> fn);
    void Unsubscribe(int id);

    // What a client that has seen events up to `after` of boot `boot` gets before the live ones:
    // the events after it still held, and a gap first when some of them are gone or the boot is
    // another one. boot empty: this boot.
    Replay Since(const std::string &boot, uint64_t after) const;

    // Every event held, oldest first.
    const std::deque<JournalEvent> &Events() const { return events_; }

    // A random 128-bit id as 32 hex digits.
    static std::string RandomBoot();

private:
    std::string boot_;
    size_t capacity_;
    uint64_t last_ = 0;
    std::deque<JournalEvent> events_;
    std::map<int, std::function<void(const JournalEvent &)>> subscribers_;
    int nextSubscriber_ = 1;
};

// The protocol's event message:
// {"type":"event","boot":..,"seq":..,"reader":..,"kind":..,"time":..,<fields>[,"tracks":..]}
// tracks only when withTracks and the event has them.
nlohmann::json EventMessage(const std::string &boot, const JournalEvent &e, bool withTracks);

// The present time as the journal writes it: 2026-12-17T09:14:03.518Z.
std::string IsoTimeNow();

} // namespace tb::service
