/*
 * Runs one protocol session per client and sends every command to the readers after checking
 * rights and leases. A client must say hello first: that sends the welcome with the readers it may
 * read, replays the journal when asked, and only then subscribes it to events and reader changes.
 * Service owns the journal, key, rights table and readers, and keeps claims_ (reader to client) in
 * step with each client's own claims_ set; Released and Reload drop leases that end. EventText
 * serialises an event once per card-data variant, however many clients get it.
 */
#include "Service.h"

#include "CardData.h"
#include "Log.h"
#include "Protocol.h"
#include "Readers.h"

#include <algorithm>
#include <unistd.h>

namespace tb::service {

// --- Client -------------------------------------------------------------------------------------

Client::Client(Service &service, std::string identity, RightsFn rights, Transport transport)
    : service_(service), identity_(std::move(identity)), rights_(std::move(rights)), transport_(std::move(transport))
{
    Debug("client %s connected", identity_.c_str());
}

Client::~Client()
{
    // A zero id means hello never finished, so there is nothing to undo.
    if (subscription_)
        service_.GetJournal().Unsubscribe(subscription_);
    if (readerSubscription_)
        service_.UnsubscribeReaders(readerSubscription_);
    // The reader subscription is already gone here, so the notifications Released sends for freed
    // leases never reach this client while it is being destroyed.
    service_.Released(*this);
    Debug("client %s gone", identity_.c_str());
}

void Client::Send(const nlohmann::json &message)
{
    if (closed_)
        return;
    // After one failed send the client is closed, and later messages and events are dropped
    // without calling the transport.
    if (!transport_.send(Serialize(message)))
        closed_ = true;
}

void Client::OnEvent(const JournalEvent &e)
{
    if (closed_)
        return;
    // Rights are asked for each event, so a reload's new table applies to clients that are already
    // connected.
    Rights r = rights_(e.reader);
    if (!Has(r, Right::Read))
        return;
    if (!transport_.send(service_.EventText(e, Service::WithTracks(r))))
        closed_ = true;
}

void Client::OnReader(const std::string &id)
{
    Rights r = rights_(id);
    if (!Has(r, Right::Read))
        return;
    nlohmann::json obj = service_.ObjectFor(id, r);
    // A reader removed by a reload gives a null object and no message.
    if (obj.is_null())
        return;
    Send({{"type", "reader"}, {"reader", std::move(obj)}});
}

void Client::Receive(std::string_view text)
{
    if (closed_)
        return;
    Parsed p = ParseMessage(text);
    if (!p.command) {
        Debug("client %s: %s", identity_.c_str(), p.error.code.c_str());
        Send(ErrorResult(p.error.id, p.error.code, p.error.message));
        return;
    }
    const Command &cmd = *p.command;
    Journal &journal = service_.GetJournal();
    if (cmd.op != Op::Hello) {
        // Greeted turns true only at the end of a successful hello, so every command before that
        // is refused.
        if (!Greeted()) {
            Send(ErrorResult(cmd.id, "hello_first", "say hello first: {\"op\":\"hello\",\"v\":1}"));
            return;
        }
        Debug("client %s: %s %s", identity_.c_str(), OpName(cmd.op), cmd.reader.c_str());
        service_.Handle(*this, cmd);
        return;
    }
    if (Greeted()) {
        Send(ErrorResult(cmd.id, "bad_field", "hello was said already on this connection"));
        return;
    }
    // An empty boot counts as the current boot. With Last() at 42, after 50 is refused, while
    // after 42 gives an empty replay.
    bool sameBoot = cmd.boot.empty() || cmd.boot == journal.Boot();
    if (sameBoot && cmd.after && *cmd.after > journal.Last()) {
        Send(ErrorResult(cmd.id, "bad_field",
                         "field \"after\" is beyond the last event of this boot (" + std::to_string(journal.Last()) + ")"));
        return;
    }
    nlohmann::json readers = nlohmann::json::array();
    for (const nlohmann::json &obj : service_.ReaderObjects()) {
        const std::string &id = obj["id"].get_ref<const std::string &>();
        Rights r = rights_(id);
        if (Has(r, Right::Read))
            readers.push_back(service_.ObjectFor(id, r));
    }
    Send({{"type", "welcome"},
          {"v", kProtocolVersion},
          {"boot", journal.Boot()},
          {"last", journal.Last()},
          {"client", identity_},
          {"readers", std::move(readers)}});
    if (cmd.after || !sameBoot) {
        // From another boot the client's boot is passed with after (0 when absent), and the
        // journal decides what it can still replay.
        Replay replay = journal.Since(sameBoot ? std::string() : cmd.boot, cmd.after.value_or(0));
        // The gap is reported before the events that follow it.
        if (replay.gap)
            Send({{"type", "gap"}, {"boot", journal.Boot()}, {"from", replay.from}, {"to", replay.to},
                  {"reason", replay.reason}});
        // Replayed events go through OnEvent, so the per-reader read and card-data rights filter
        // them as they filter live events.
        for (const JournalEvent *e : replay.events)
            OnEvent(*e);
    }
    // The subscriptions come after the replay, and on the one thread no event can come between the
    // two, so none is missed or sent twice.
    subscription_ = journal.Subscribe([this](const JournalEvent &e) { OnEvent(e); });
    readerSubscription_ = service_.SubscribeReaders([this](const std::string &id) { OnReader(id); });
}

// --- Service ------------------------------------------------------------------------------------

Service::Service(boost::asio::io_context &io, Settings settings)
    : io_(io), settings_(std::move(settings)), ownUid_(::geteuid())
{
    journal_ = std::make_unique<Journal>(settings_.journal);
    key_ = std::make_unique<TokenKey>(TokenKey::LoadOrCreate(settings_.keyFile));
    rights_ = std::make_shared<RightsTable>(settings_.ini);
    // The readers are built last because they hold references to the journal and the key.
    readers_ = std::make_unique<Readers>(io_, *journal_, *key_, [this](const std::string &id) { NotifyReader(id); });
}

Service::~Service()
{
    Stop();
}

void Service::Start() { readers_->Configure(settings_.readers); }

void Service::Reload(Settings settings)
{
    // The transports, journal and key stay as started; readers, rights, origins and the
    // bridge's settings follow the file.
    settings_.readers = settings.readers;
    settings_.allowOrigins = settings.allowOrigins;
    settings_.ini = settings.ini;
    settings_.configFile = settings.configFile;
    // Clients' RightsFn look up rights_ on each call, so replacing it changes every session at
    // once.
    rights_ = std::make_shared<RightsTable>(settings_.ini);
    readers_->Configure(settings_.readers);
    // Leases of readers that are gone end with them.
    for (auto it = claims_.begin(); it != claims_.end();) {
        if (readers_->Known(it->first)) {
            ++it;
            continue;
        }
        // The key is used before the erase, which makes the iterator invalid.
        it->second->claims_.erase(it->first);
        it = claims_.erase(it);
    }
    for (auto &ext : extensions_)
        ext->Reload(settings_);
}

void Service::Stop()
{
    // Extensions stop before the readers. The destructor calls Stop again, so a second call finds
    // no extensions to stop.
    for (auto &ext : extensions_)
        ext->Stop();
    extensions_.clear();
    if (readers_)
        readers_->Shutdown();
}

void Service::AddExtension(std::unique_ptr<Extension> ext) { extensions_.push_back(std::move(ext)); }

nlohmann::json Service::ObjectFor(const std::string &id, Rights rights) const
{
    nlohmann::json obj = ReaderObject(id);
    if (!obj.is_null())
        obj["rights"] = RightNames(rights);
    return obj;
}

nlohmann::json Service::ReaderObject(const std::string &id) const
{
    nlohmann::json obj = readers_->Object(id);
    // True when any client holds the lease, whatever the asker's rights.
    if (!obj.is_null())
        obj["claimed"] = claims_.count(id) != 0;
    return obj;
}

nlohmann::json Service::ReaderObjects() const
{
    nlohmann::json list = nlohmann::json::array();
    for (const std::string &id : readers_->Ids())
        list.push_back(ReaderObject(id));
    return list;
}

int Service::SubscribeReaders(std::function<void(const std::string &id)> fn)
{
    int id = nextReaderSubscriber_++;
    readerSubscribers_.emplace(id, std::move(fn));
    return id;
}

void Service::UnsubscribeReaders(int id) { readerSubscribers_.erase(id); }

void Service::NotifyReader(const std::string &reader)
{
    // Subscribers added during a callback get ids from lastId on, so they are skipped this round.
    // The function is copied and the next entry is found with upper_bound after the call, so a
    // subscriber may unsubscribe itself or others while it runs.
    int lastId = nextReaderSubscriber_;
    for (auto it = readerSubscribers_.begin(); it != readerSubscribers_.end() && it->first < lastId;) {
        int id = it->first;
        auto fn = it->second;
        fn(reader);
        it = readerSubscribers_.upper_bound(id);
    }
}

RightsFn Service::PeerRights(const Peer &peer) const
{
    // The peer is captured by value, while the table is looked up through this on each call.
    return [this, peer](const std::string &reader) { return rights_->ForPeer(peer, reader, ownUid_); };
}

RightsFn Service::OriginRights(const std::string &origin) const
{
    return [this, origin](const std::string &) { return rights_->ForOrigin(origin); };
}

std::string Service::OwnOrigin() const
{
    return settings_.listen ? "http://" + settings_.listenAddress.Authority() : std::string();
}

bool Service::OriginAllowed(const std::string &origin) const
{
    // A request without an Origin header is refused, and it also cannot match the empty own origin
    // when there is no listener.
    if (origin.empty())
        return false;
    if (origin == OwnOrigin())
        return true;
    return std::find(settings_.allowOrigins.begin(), settings_.allowOrigins.end(), origin) !=
           settings_.allowOrigins.end();
}

const Client *Service::ClaimOf(const std::string &reader) const
{
    auto it = claims_.find(reader);
    return it == claims_.end() ? nullptr : it->second;
}

const std::string &Service::EventText(const JournalEvent &e, bool withTracks)
{
    int i = withTracks ? 1 : 0;
    // The empty check makes the first use build the text even when the event's seq equals the
    // initial 0.
    if (cachedSeq_[i] != e.seq || cachedText_[i].empty()) {
        cachedSeq_[i] = e.seq;
        cachedText_[i] = Serialize(EventMessage(journal_->Boot(), e, withTracks));
    }
    return cachedText_[i];
}

void Service::Released(Client &client)
{
    // Only leases that still point at this client are dropped; the others stay as they are.
    for (const std::string &reader : client.claims_) {
        auto it = claims_.find(reader);
        if (it != claims_.end() && it->second == &client) {
            claims_.erase(it);
            Debug("reader %s released by %s (gone)", reader.c_str(), client.identity_.c_str());
            NotifyReader(reader);
        }
    }
    client.claims_.clear();
}

void Service::Handle(Client &client, const Command &cmd)
{
    const nlohmann::json &id = cmd.id;
    // Ping and list take no reader and need no right; list shows only the readers the client may
    // read.
    if (cmd.op == Op::Ping) {
        client.Send(OkResult(id));
        return;
    }
    if (cmd.op == Op::List) {
        nlohmann::json readers = nlohmann::json::array();
        for (const std::string &rid : readers_->Ids()) {
            Rights r = client.RightsOn(rid);
            if (Has(r, Right::Read))
                readers.push_back(ObjectFor(rid, r));
        }
        nlohmann::json result = OkResult(id);
        result["readers"] = std::move(readers);
        client.Send(result);
        return;
    }
    const std::string &reader = cmd.reader;
    if (!readers_->Known(reader)) {
        client.Send(ErrorResult(id, "no_such_reader", "no reader \"" + reader + "\""));
        return;
    }
    Rights rights = client.RightsOn(reader);
    // Start and stop need admin; every other command on a reader, claim and release included,
    // needs control.
    bool admin = cmd.op == Op::Start || cmd.op == Op::Stop;
    Right needed = admin ? Right::Admin : Right::Control;
    if (!Has(rights, needed)) {
        client.Send(ErrorResult(id, "forbidden",
                                std::string(OpName(cmd.op)) + " on reader \"" + reader + "\" needs the " +
                                    (admin ? "admin" : "control") + " right"));
        return;
    }
    auto holder = claims_.find(reader);
    Client *owner = holder == claims_.end() ? nullptr : holder->second;
    // A lease held by another client blocks every command, release included, while on an unclaimed
    // reader anyone with the right may act.
    if (owner && owner != &client) {
        client.Send(ErrorResult(id, "claimed", "reader \"" + reader + "\" is claimed by another client (" +
                                                   owner->identity_ + ")"));
        return;
    }
    Outcome o;
    switch (cmd.op) {
    case Op::Claim:
        // Claiming a reader this client already holds succeeds and changes nothing.
        if (!owner) {
            claims_[reader] = &client;
            client.claims_.insert(reader);
            Debug("reader %s claimed by %s", reader.c_str(), client.identity_.c_str());
            NotifyReader(reader);
        }
        break;
    case Op::Release:
        // Past the check above, a non-null owner is this client.
        if (!owner) {
            o = {"not_claimed", "reader \"" + reader + "\" is not claimed by this client"};
            break;
        }
        claims_.erase(reader);
        client.claims_.erase(reader);
        NotifyReader(reader);
        break;
    case Op::Write:
        o = readers_->Write(reader, cmd.data);
        break;
    case Op::SetTrack:
        o = readers_->SetTrack(reader, cmd.track);
        break;
    case Op::SetCoercivity:
        o = readers_->SetCoercivity(reader, cmd.coercivity);
        break;
    case Op::Eject:
        o = readers_->Eject(reader, cmd.front);
        break;
    case Op::StopWrite:
        o = readers_->StopWrite(reader);
        break;
    case Op::Start:
        o = readers_->Start(reader);
        break;
    case Op::Stop:
        o = readers_->Stop(reader);
        break;
    default:
        o = {"unknown_op", "unknown op"};
        break;
    }
    // An Outcome left empty from claim or release counts as success.
    client.Send(o ? OkResult(id) : ErrorResult(id, o.code, o.message));
}

} // namespace tb::service
