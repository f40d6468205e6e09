/*
 * Adapts the MQTT bridge to the daemon as an extension. Create parses the [mqtt] section and, when
 * a URL is set, builds the bridge and attaches it: journal events and reader states flow into the
 * bridge, and the bridge's site messages flow back to the service's pages. Reload drops the
 * retained states of readers gone from the configuration and rebuilds the bridge only when the
 * section differs from the one last used, detaching the old link before the new one is created.
 * Each command from the broker runs as an in-process protocol client held in commands_ until its
 * result arrives, and alive_ guards cleanups posted to the io loop.
 */
#include "SiteBridge.h"

#include <boost/asio/post.hpp>

#include <cstdio>

namespace tb::service {

namespace {

// Returns the [mqtt] subtree, or a static empty tree when the file has none, so callers can parse
// and compare without a check; the static outlives every caller, so the returned reference stays
// valid.
const boost::property_tree::ptree &Section(const Settings &settings) {
    static const boost::property_tree::ptree empty;
    const auto it = settings.ini.find("mqtt");
    return it == settings.ini.not_found() ? empty : it->second;
}

} // namespace

bool MqttSettingsOf(const Settings &settings, tbmqtt::MqttSettings &out, std::string &error) {
    // The URL and site options are passed empty, so the URL and site come only from the section.
    return tbmqtt::ParseSettings(Section(settings), "", "", out, error);
}

std::unique_ptr<SiteBridge> SiteBridge::Create(Service &service, std::string &error) {
    tbmqtt::MqttSettings settings;
    // Cleared so a non-empty error means failure; main throws on any text left here, even when a
    // SiteBridge is returned.
    error.clear();
    if (!MqttSettingsOf(service.GetSettings(), settings, error)) return nullptr;
    std::unique_ptr<SiteBridge> site(new SiteBridge(service, std::move(settings), nullptr));
    // Kept so that Reload can compare the new section with this one and skip the rebuild when they
    // are equal.
    site->section_ = Section(service.GetSettings());
    // No broker yet: idle, so that a reload which brings an [mqtt] url starts the bridge.
    if (!site->settings_.enabled) return site;
    // Commands() is an empty handler unless commands=yes, so the bridge receives no command
    // callback otherwise.
    site->bridge_ = tbmqtt::MqttBridge::Create(service.Io(), site->settings_, error, {}, site->Commands());
    if (!site->bridge_) return nullptr;
    site->Attach();
    return site;
}

SiteBridge::SiteBridge(Service &service, tbmqtt::MqttSettings settings, std::unique_ptr<tbmqtt::MqttBridge> bridge)
    : service_(service), settings_(std::move(settings)), bridge_(std::move(bridge)) {}

// Detach first so no journal or reader callback reaches this object once destruction has begun;
// posted cleanups find alive false or expired and skip their erase.
SiteBridge::~SiteBridge() {
    Detach();
    service_.SetSiteView(nullptr);
    *alive_ = false;
}

tbmqtt::MqttBridge::CommandHandler SiteBridge::Commands() {
    if (!settings_.commands) return {};
    return [this](const std::string &client, nlohmann::json command, tbmqtt::MqttBridge::Reply reply) {
        RunCommand(client, std::move(command), std::move(reply));
    };
}

// A command runs as a protocol client of its own ("mqtt:<client id>"), with the rights read and
// control on every reader: it says hello, sends the command, and ends with the command's result
// (a claim it took is released then).
void SiteBridge::RunCommand(const std::string &client, nlohmann::json command, tbmqtt::MqttBridge::Reply reply) {
    // At most 64 commands wait for their results; the 65th is answered at once with a busy result
    // carrying its id, and no client is created for it.
    constexpr std::size_t kMaxRunning = 64;
    // A command without an id gets a null id, and only a result with that same null id is passed
    // back.
    const nlohmann::json id = command.contains("id") ? command["id"] : nlohmann::json();
    if (commands_.size() >= kMaxRunning) {
        reply({{"type", "result"}, {"id", id}, {"ok", false}, {"error", "busy"},
               {"message", "too many commands from the broker waiting for their result"}});
        return;
    }
    const int key = nextCommand_++;
    std::weak_ptr<bool> alive = alive_;
    auto done = std::make_shared<bool>(false);
    Client::Transport transport;
    // Called for each message the client writes. Hello replies and events are dropped; only the
    // first result whose id equals the command's id is relayed, and done makes everything after it
    // ignored.
    transport.send = [this, key, id, reply, alive, done](std::string message) {
        if (*done) return true;
        const auto m = nlohmann::json::parse(message, nullptr, false);
        if (!m.is_object() || m.value("type", "") != "result" || !m.contains("id") || m["id"] != id) return true;
        *done = true;
        reply(m);
        // The client goes after this call returns.
        boost::asio::post(service_.Io(), [this, key, alive] {
            if (auto a = alive.lock(); a && *a) commands_.erase(key);
        });
        return true;
    };
    transport.close = [] {};
    // The same rights for every reader name passed in: read and control.
    const RightsFn rights = [](const std::string &) { return Right::Read | Right::Control; };
    // Keys come from a counter, so two commands with the same id from the same broker client still
    // get separate entries.
    auto &c = commands_[key] = std::make_unique<Client>(service_, "mqtt:" + client, rights, std::move(transport));
    Client *raw = c.get();
    // Hello comes before the command. A result sent synchronously inside Receive only posts its
    // erase, so raw stays valid through both calls.
    raw->Receive(R"({"op":"hello","v":1})");
    raw->Receive(command.dump());
}

void SiteBridge::Attach() {
    Journal &journal = service_.GetJournal();
    // Each journal event becomes a message built with the journal's boot value and the bridge's
    // raw-track setting.
    journalSubscription_ = journal.Subscribe([this, &journal](const JournalEvent &e) {
        bridge_->Event(EventMessage(journal.Boot(), e, bridge_->RawTracks()));
    });
    readerSubscription_ = service_.SubscribeReaders([this](const std::string &id) {
        const auto state = service_.ReaderObject(id);
        // A null state object means the reader is gone: it leaves readers_ and the bridge is told
        // to remove it; otherwise its state is recorded and published.
        if (state.is_null()) {
            readers_.erase(id);
            bridge_->ReaderRemoved(id);
        } else {
            readers_.insert(id);
            bridge_->ReaderState(state);
        }
    });
    // Readers that already exist are published here; the subscription covers the changes that
    // follow.
    for (const auto &state : service_.ReaderObjects()) {
        readers_.insert(state.value("id", ""));
        bridge_->ReaderState(state);
    }
    // The page's site view: the snapshot for each new page, the updates to every page.
    service_.SetSiteView([this] { return SiteSnapshot(); });
    bridge_->SetSiteListener([this](const nlohmann::json &m) { service_.SiteMessage(m); });
}

void SiteBridge::Detach() {
    // Zero means no subscription; both are reset afterwards, so a second Detach (Stop, then the
    // destructor) does nothing.
    if (journalSubscription_) service_.GetJournal().Unsubscribe(journalSubscription_);
    if (readerSubscription_) service_.UnsubscribeReaders(readerSubscription_);
    journalSubscription_ = readerSubscription_ = 0;
}

void SiteBridge::Reload(const Settings &settings) {
    // Readers gone from the configuration: their retained states go too.
    std::set<std::string> kept;
    for (const auto &reader : settings.readers) kept.insert(reader.id);
    for (auto it = readers_.begin(); it != readers_.end();) {
        if (!kept.count(*it)) {
            if (bridge_) bridge_->ReaderRemoved(*it);
            it = readers_.erase(it);
        } else {
            ++it;
        }
    }
    // Equal sections keep the running bridge untouched; ptree equality compares the whole subtree,
    // values and children.
    if (Section(settings) == section_) return;
    tbmqtt::MqttSettings next;
    std::string error;
    // A bad section, or one without a URL, leaves the current bridge (or the idle state) as it is
    // and only logs why.
    if (!MqttSettingsOf(settings, next, error) || !next.enabled) {
        std::fprintf(stderr, "tolvabadged: mqtt: the new [mqtt] section is not used: %s\n",
                     !error.empty() ? error.c_str()
                                     : bridge_ ? "no url (the bridge stops only with the daemon)"
                                               : "no url");
        return;
    }
    // The old link goes first: the new one may use the same client id.
    Detach();
    if (bridge_) bridge_->StopNow();
    settings_ = std::move(next);
    bridge_ = tbmqtt::MqttBridge::Create(service_.Io(), settings_, error, {}, Commands());
    // Updated even when Create fails, so the same broken section is not retried on each reload;
    // the extension is then idle with a null bridge_.
    section_ = Section(settings);
    if (!bridge_) {
        std::fprintf(stderr, "tolvabadged: mqtt: the bridge stopped: %s\n", error.c_str());
        return;
    }
    Attach();
}

void SiteBridge::Stop() {
    Detach();
    // bridge_ is kept, so SiteSnapshot still answers from it after the stop.
    if (bridge_) bridge_->StopNow();
}

nlohmann::json SiteBridge::SiteSnapshot() const {
    // With no bridge, a fixed snapshot shows the site as disconnected, with no hosts and no
    // events.
    return bridge_ ? bridge_->SiteSnapshot() : nlohmann::json{{"type", "site"}, {"site", settings_.site}, {"connected", false},
                                                                {"hosts", nlohmann::json::array()}, {"events", nlohmann::json::array()}};
}
} // namespace tb::service
