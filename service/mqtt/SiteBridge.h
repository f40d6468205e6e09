// The site bridge as an extension of the daemon: builds the MQTT bridge from the [mqtt] section,
// feeds it the journal's events and the readers' states, and rebuilds it when a reload changes
// the section.
#pragma once

#include "../Service.h"
#include "MqttBridge.h"

#include <memory>
#include <set>
#include <string>

namespace tb::service {

class SiteBridge : public Extension {
public:
    // nullptr when the [mqtt] section is wrong or the bridge cannot start (error set); without a
    // broker url, an idle extension that starts the bridge when a reload brings one.
    static std::unique_ptr<SiteBridge> Create(Service &service, std::string &error);
    ~SiteBridge() override;

    void Reload(const Settings &settings) override;
    // Publishes `offline` and closes the link at once (the daemon is stopping).
    void Stop() override;

    // The site view for the page (the snapshot; updates go to Service::SiteMessage).
    nlohmann::json SiteSnapshot() const;

private:
    SiteBridge(Service &service, tbmqtt::MqttSettings settings, std::unique_ptr<tbmqtt::MqttBridge> bridge);
    void Attach();
    void Detach();
    void RunCommand(const std::string &client, nlohmann::json command, tbmqtt::MqttBridge::Reply reply);
    tbmqtt::MqttBridge::CommandHandler Commands();

    Service &service_;
    tbmqtt::MqttSettings settings_;
    boost::property_tree::ptree section_;
    std::unique_ptr<tbmqtt::MqttBridge> bridge_;
    std::set<std::string> readers_;
    int journalSubscription_ = 0;
    int readerSubscription_ = 0;
    // Commands from the broker, each a protocol client of its own until its result.
    std::map<int, std::unique_ptr<Client>> commands_;
    int nextCommand_ = 1;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// The settings of the [mqtt] section (with --mqtt/--site folded in by LoadSettings).
bool MqttSettingsOf(const Settings &settings, tbmqtt::MqttSettings &out, std::string &error);

} // namespace tb::service
