#include "SiteBridge.h"

#include <cstdio>

namespace tb::service {

namespace {

const boost::property_tree::ptree &Section(const Settings &settings) {
    static const boost::property_tree::ptree empty;
    const auto it = settings.ini.find("mqtt");
    return it == settings.ini.not_found() ? empty : it->second;
}

} // namespace

bool MqttSettingsOf(const Settings &settings, tbmqtt::MqttSettings &out, std::string &error) {
    return tbmqtt::ParseSettings(Section(settings), "", "", out, error);
}

std::unique_ptr<SiteBridge> SiteBridge::Create(Service &service, std::string &error) {
    tbmqtt::MqttSettings settings;
    error.clear();
    if (!MqttSettingsOf(service.GetSettings(), settings, error) || !settings.enabled) return nullptr;
    // Commands from the broker are not served by this daemon yet: refused with the reason.
    auto bridge = tbmqtt::MqttBridge::Create(service.Io(), settings, error);
    if (!bridge) return nullptr;
    std::unique_ptr<SiteBridge> site(new SiteBridge(service, std::move(settings), std::move(bridge)));
    site->section_ = Section(service.GetSettings());
    site->Attach();
    return site;
}

SiteBridge::SiteBridge(Service &service, tbmqtt::MqttSettings settings, std::unique_ptr<tbmqtt::MqttBridge> bridge)
    : service_(service), settings_(std::move(settings)), bridge_(std::move(bridge)) {}

SiteBridge::~SiteBridge() { Detach(); }

void SiteBridge::Attach() {
    Journal &journal = service_.GetJournal();
    journalSubscription_ = journal.Subscribe([this, &journal](const JournalEvent &e) {
        bridge_->Event(EventMessage(journal.Boot(), e, bridge_->RawTracks()));
    });
    readerSubscription_ = service_.SubscribeReaders([this](const std::string &id) {
        const auto state = service_.ReaderObject(id);
        if (state.is_null()) {
            readers_.erase(id);
            bridge_->ReaderRemoved(id);
        } else {
            readers_.insert(id);
            bridge_->ReaderState(state);
        }
    });
    for (const auto &state : service_.ReaderObjects()) {
        readers_.insert(state.value("id", ""));
        bridge_->ReaderState(state);
    }
    if (listener_) bridge_->SetSiteListener(listener_);
}

void SiteBridge::Detach() {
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
    if (Section(settings) == section_) return;
    tbmqtt::MqttSettings next;
    std::string error;
    if (!MqttSettingsOf(settings, next, error) || !next.enabled) {
        std::fprintf(stderr, "tolvabadged: mqtt: the new [mqtt] section is not used: %s\n",
                     error.empty() ? "no url (the bridge stops only with the daemon)" : error.c_str());
        return;
    }
    // The old link goes first: the new one may use the same client id.
    Detach();
    if (bridge_) bridge_->StopNow();
    bridge_ = tbmqtt::MqttBridge::Create(service_.Io(), next, error);
    settings_ = std::move(next);
    section_ = Section(settings);
    if (!bridge_) {
        std::fprintf(stderr, "tolvabadged: mqtt: the bridge stopped: %s\n", error.c_str());
        return;
    }
    Attach();
}

void SiteBridge::Stop() {
    Detach();
    if (bridge_) bridge_->StopNow();
}

nlohmann::json SiteBridge::SiteSnapshot() const {
    return bridge_ ? bridge_->SiteSnapshot() : nlohmann::json{{"type", "site"}, {"site", settings_.site}, {"connected", false},
                                                                {"hosts", nlohmann::json::array()}, {"events", nlohmann::json::array()}};
}

void SiteBridge::SetSiteListener(tbmqtt::MqttBridge::SiteListener listener) {
    listener_ = std::move(listener);
    if (bridge_) bridge_->SetSiteListener(listener_);
}

} // namespace tb::service
