// The daemon's link to the site's MQTT broker: publishes this machine's status, its readers' states
// and their events (at least once: held until the broker acknowledges them), follows the whole site
// for the web page, and optionally takes commands. The client library's network runs on its own
// thread; everything it hands over is posted to the daemon's io_context, the only thread that
// touches the bridge.
#pragma once

#include "MqttSettings.h"

#include <boost/asio/io_context.hpp>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

namespace tbmqtt {

class MqttBridge {
 public:
  // A command's answer: the daemon's {"type":"result","id":..,"ok":..,"error":..}.
  using Reply = std::function<void(nlohmann::json result)>;
  // A command from the broker: `client` = "mqtt:" + the client id it names, `command` = the
  // protocol's command object with "reader" set from the topic. `reply` may be called later, once.
  using CommandHandler = std::function<void(const std::string& client, nlohmann::json command, Reply reply)>;
  using SiteListener = std::function<void(const nlohmann::json& message)>;
  using Log = std::function<void(const std::string& line)>;

  // Starts connecting (in the background: a broker away is retried, events wait). nullptr with
  // `error` when the settings cannot be served (TLS files unusable, raw tracks without TLS and
  // authentication, commands without MQTT 5 or without a command handler).
  static std::unique_ptr<MqttBridge> Create(boost::asio::io_context& io, const MqttSettings& settings,
                                            std::string& error, Log log = {}, CommandHandler commands = {});
  ~MqttBridge();  // disconnects (without waiting for the broker) if Stop was not called
  MqttBridge(const MqttBridge&) = delete;
  MqttBridge& operator=(const MqttBridge&) = delete;

  // Whether events may carry raw tracks (EventMessage's withTracks).
  bool RawTracks() const;
  // One event of the journal (EventMessage's object); published to <prefix>/reader/<id>/event.
  void Event(const nlohmann::json& event);
  // A reader's status object ("id", "model", ...), retained at <prefix>/reader/<id>/state.
  void ReaderState(const nlohmann::json& state);
  // A reader gone from the configuration: its retained state (and discovery) are cleared.
  void ReaderRemoved(const std::string& id);

  // The site view: {"type":"site",...} for a new page, then updates to the listener.
  void SetSiteListener(SiteListener listener);
  nlohmann::json SiteSnapshot() const;

  // A clean stop: the events held get a short while to go, `offline` is published, the link
  // closes; then `done` (on the io_context). Bounded: at most a few seconds.
  void Stop(std::function<void()> done);
  // The same at once, for a daemon that stops now: what is held is handed to the network, `offline`
  // published, the link closed (MQTT 5: with the will, so `offline` stands even if ours is lost).
  void StopNow();

  // For tests and the page: connected, events held, events dropped.
  bool Connected() const;
  std::size_t Held() const;
  std::uint64_t Dropped() const;

  struct Impl;

 private:
  explicit MqttBridge(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> m_impl;
};

}  // namespace tbmqtt
