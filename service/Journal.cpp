/*
 * Keeps a bounded ring of journal events numbered by boot, fans each new event out to subscribers,
 * and answers resuming clients with what they missed. Append is the only writer. It evicts the
 * oldest event when the ring is full, wiping its card data, then stamps the next seq and the time,
 * stores the event and calls the subscribers in id order. Since reads the deque by offset from
 * First, which relies on the seqs held being consecutive. EventMessage and IsoTimeNow format
 * events and timestamps for the wire.
 */
#include "Journal.h"

#include <openssl/crypto.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <stdexcept>
#include <sys/random.h>

namespace tb::service {

// Zero is raised to 1 because Append reads front() whenever size reaches capacity, and with a
// capacity of 0 that would happen on an empty deque.
Journal::Journal(size_t capacity, std::string boot)
    : boot_(boot.empty() ? RandomBoot() : std::move(boot)), capacity_(capacity ? capacity : 1)
{
}

Journal::~Journal()
{
    // Wipes the card data of every event still held, just as eviction does.
    for (JournalEvent &e : events_)
        if (!e.tracks.empty())
            OPENSSL_cleanse(e.tracks.data(), e.tracks.size());
}

const JournalEvent &Journal::Append(std::string reader, std::string kind, nlohmann::json fields, std::string tracks)
{
    // One eviction is enough, because size never grows past capacity.
    if (events_.size() >= capacity_) {
        JournalEvent &old = events_.front();
        // Card data leaves memory with its event rather than lingering in freed blocks.
        if (!old.tracks.empty())
            OPENSSL_cleanse(old.tracks.data(), old.tracks.size());
        events_.pop_front();
    }
    JournalEvent e;
    // Pre-increment makes the first seq 1, so Last() == 0 can mean that no event has been stored
    // yet.
    e.seq = ++last_;
    e.reader = std::move(reader);
    e.kind = std::move(kind);
    e.time = IsoTimeNow();
    // EventMessage merges fields key by key, so an array or scalar is replaced by an empty object.
    e.fields = fields.is_object() ? std::move(fields) : nlohmann::json::object();
    e.tracks = std::move(tracks);
    events_.push_back(std::move(e));
    const JournalEvent &stored = events_.back();
    // Subscribers may come and go while they are called: each id is looked up again.
    int lastId = nextSubscriber_;
    // Subscribers added during the loop get ids at or above lastId, so they first hear the next
    // event.
    for (auto it = subscribers_.begin(); it != subscribers_.end() && it->first < lastId;) {
        int id = it->first;
        auto fn = it->second; // a copy: the subscriber may unsubscribe itself
        fn(stored);
        // upper_bound finds the next live subscriber even when fn erased its own entry or others.
        it = subscribers_.upper_bound(id);
    }
    return stored;
}

int Journal::Subscribe(std::function<void(const JournalEvent &)> fn)
{
    int id = nextSubscriber_++;
    subscribers_.emplace(id, std::move(fn));
    return id;
}

void Journal::Unsubscribe(int id) { subscribers_.erase(id); }

// Worked example: first=5, last=9, after=2 gives start=3, a "journal" gap 3..4, and events 5..9 at
// deque indices 0..4. If after >= last, no events are returned and there is no gap.
Replay Journal::Since(const std::string &boot, uint64_t after) const
{
    Replay r;
    uint64_t first = First();
    uint64_t start = after + 1;
    if (!boot.empty() && boot != boot_) {
        // Another boot: its seqs mean nothing here; everything of this boot still held follows.
        r.gap = true;
        r.reason = "boot";
        r.from = 1;
        r.to = first - 1;
        start = first;
    } else if (start < first) {
        r.gap = true;
        r.reason = "journal";
        r.from = start;
        r.to = first - 1;
        start = first;
    }
    // The index is seq minus first because the seqs held are consecutive.
    if (start <= last_)
        for (size_t i = static_cast<size_t>(start - first); i < events_.size(); ++i)
            r.events.push_back(&events_[i]);
    return r;
}

// Each byte becomes two lowercase hex digits, high nibble first. Short reads are completed, EINTR
// is retried, and any other failure throws.
std::string Journal::RandomBoot()
{
    unsigned char bytes[16];
    size_t got = 0;
    while (got < sizeof bytes) {
        ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            throw std::runtime_error("getrandom failed");
        }
        got += static_cast<size_t>(n);
    }
    static const char hex[] = "0123456789abcdef";
    std::string s;
    for (unsigned char b : bytes) {
        s += hex[b >> 4];
        s += hex[b & 15];
    }
    return s;
}

// The fixed keys are set first, and a field with the same name, such as "seq", is skipped, so
// fields cannot override them.
nlohmann::json EventMessage(const std::string &boot, const JournalEvent &e, bool withTracks)
{
    nlohmann::json m = {{"type", "event"}, {"boot", boot}, {"seq", e.seq}, {"reader", e.reader},
                        {"kind", e.kind},  {"time", e.time}};
    for (auto it = e.fields.begin(); it != e.fields.end(); ++it)
        if (!m.contains(it.key()))
            m[it.key()] = it.value();
    if (withTracks && !e.tracks.empty())
        m["tracks"] = e.tracks;
    return m;
}

std::string IsoTimeNow()
{
    using namespace std::chrono;
    auto now = system_clock::now();
    // The milliseconds are split into seconds for gmtime_r and a remainder for the fraction:
    // 1000123 ms gives second 1000 and ".123".
    auto ms = duration_cast<milliseconds>(now.time_since_epoch()).count();
    std::time_t secs = static_cast<std::time_t>(ms / 1000);
    std::tm tm{};
    ::gmtime_r(&secs, &tm);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms % 1000));
    return buf;
}

} // namespace tb::service
