// The daemon's core, shared by its transports (Unix socket, WebSocket) and the site bridge: the
// journal, the readers, the rights, the claims, and the protocol's dispatcher behind every client.
// Everything runs on the one thread of the io_context.
#pragma once

#include "Config.h"
#include "Journal.h"
#include "Rights.h"

#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace tb::service {

class Readers;
class TokenKey;
class Service;

// One client of the protocol, whatever its transport. The transport hands it every message it
// receives (Receive) and sends what it is given (the send function, one serialised JSON object
// per call). Destroying the client ends its session: its claims are released and it hears no more.
class Client {
public:
    struct Transport {
        // Sends one message; false when the client cannot keep up (its queue is full): the
        // session is then closed by the transport and this client destroyed soon after.
        std::function<bool(std::string message)> send;
        // Ends the connection after what was queued (used after line_too_long).
        std::function<void()> close;
    };

    Client(Service &service, std::string identity, RightsFn rights, Transport transport);
    ~Client();
    Client(const Client &) = delete;
    Client &operator=(const Client &) = delete;

    // Handles one message (a line or a frame, without its line end).
    void Receive(std::string_view text);

    const std::string &Identity() const { return identity_; }
    Rights RightsOn(const std::string &reader) const { return rights_(reader); }
    bool Greeted() const { return subscription_ != 0; }

private:
    friend class Service;
    void Send(const nlohmann::json &message);
    void OnEvent(const JournalEvent &e);
    void OnReader(const std::string &id);

    Service &service_;
    std::string identity_;
    RightsFn rights_;
    Transport transport_;
    int subscription_ = 0;
    int readerSubscription_ = 0;
    bool closed_ = false;
    std::set<std::string> claims_;
};

// Something the daemon runs beside its transports (the site bridge), told about reloads.
class Extension {
public:
    virtual ~Extension() = default;
    virtual void Reload(const Settings &settings) = 0;
    virtual void Stop() = 0;
};

class Service {
public:
    Service(boost::asio::io_context &io, Settings settings);
    ~Service();
    Service(const Service &) = delete;
    Service &operator=(const Service &) = delete;

    boost::asio::io_context &Io() { return io_; }
    Journal &GetJournal() { return *journal_; }
    const Settings &GetSettings() const { return settings_; }

    // Starts the configured readers (failures are retried on a timer).
    void Start();
    // Applies a new configuration: unchanged readers keep running; rights and origins apply at once.
    void Reload(Settings settings);
    // Stops every reader (stopped events with reason "shutdown").
    void Stop();

    // The reader objects (docs/service.md, Reader object) without "rights", in configuration order.
    nlohmann::json ReaderObjects() const;
    nlohmann::json ReaderObject(const std::string &id) const; // null when unknown
    // Calls fn with a reader's id whenever its reader object changed.
    int SubscribeReaders(std::function<void(const std::string &id)> fn);
    void UnsubscribeReaders(int id);

    // Rights of a Unix socket peer and of a WebSocket origin, as configured now.
    RightsFn PeerRights(const Peer &peer) const;
    RightsFn OriginRights(const std::string &origin) const;

    // Whether a page of this origin may open the WebSocket: an allowed origin or the daemon's own.
    bool OriginAllowed(const std::string &origin) const;
    // The daemon's own origin (http://127.0.0.1:7373), "" without a listener.
    std::string OwnOrigin() const;

    // Who holds a reader's lease (nullptr: nobody).
    const Client *ClaimOf(const std::string &reader) const;

    // Extensions run beside the transports (the site bridge); told about reloads, stopped first.
    void AddExtension(std::unique_ptr<Extension> ext);

    // The site view of the page (set by the site bridge when a broker is configured): a snapshot
    // for each WebSocket client once greeted, then the updates (serialised JSON objects).
    void SetSiteView(std::function<nlohmann::json()> snapshot) { siteSnapshot_ = std::move(snapshot); }
    nlohmann::json SiteSnapshot() const { return siteSnapshot_ ? siteSnapshot_() : nlohmann::json(); }
    int SubscribeSite(std::function<void(const std::string &message)> fn)
    {
        int id = nextSiteSubscriber_++;
        siteSubscribers_.emplace(id, std::move(fn));
        return id;
    }
    void UnsubscribeSite(int id) { siteSubscribers_.erase(id); }
    void SiteMessage(const nlohmann::json &message)
    {
        const std::string text = message.dump();
        for (auto it = siteSubscribers_.begin(); it != siteSubscribers_.end();) {
            auto next = std::next(it); // a subscriber may leave during its call
            it->second(text);
            it = next;
        }
    }

    // Whether card data flows for a card event to a client with these rights.
    static bool WithTracks(Rights r) { return Has(r, Right::Read) && Has(r, Right::CardData); }

    // The wire form of an event for clients with or without the card-data right (made once per
    // event however many clients get it).
    const std::string &EventText(const JournalEvent &e, bool withTracks);

private:
    friend class Client;
    void Handle(Client &client, const struct Command &cmd);
    nlohmann::json ObjectFor(const std::string &id, Rights rights) const;
    void Released(Client &client);
    void NotifyReader(const std::string &id);

    boost::asio::io_context &io_;
    Settings settings_;
    std::unique_ptr<Journal> journal_;
    std::unique_ptr<TokenKey> key_;
    std::unique_ptr<Readers> readers_;
    std::shared_ptr<const RightsTable> rights_;
    std::map<std::string, Client *> claims_;
    std::map<int, std::function<void(const std::string &)>> readerSubscribers_;
    int nextReaderSubscriber_ = 1;
    // Before extensions_: the site bridge (an extension) clears its view when it goes.
    std::function<nlohmann::json()> siteSnapshot_;
    std::map<int, std::function<void(const std::string &)>> siteSubscribers_;
    int nextSiteSubscriber_ = 1;
    std::vector<std::unique_ptr<Extension>> extensions_;
    uid_t ownUid_;
    uint64_t cachedSeq_[2] = {0, 0};
    std::string cachedText_[2];
};

} // namespace tb::service
