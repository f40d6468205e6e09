/*
 * Connects the daemon to an MQTT broker through libmosquitto running its own network thread. The
 * static callbacks on that thread only copy their arguments and post them to the io_context
 * through Link, whose weak pointer drops them once Impl is gone, so all state below is touched on
 * the io thread. Outgoing events go into EventQueue, and Pump hands up to kWindow of them to the
 * library, freeing each on its acknowledgement. Reader states are kept and republished on every
 * connect under a retained online/offline status with a last will. Incoming site-root messages
 * build the site view passed to siteListener and Snapshot; /cmd messages reach the CommandHandler,
 * which publishes its result back. Stop drains the queue, publishes offline, and Finish
 * disconnects, stops the thread and posts the done callback.
 */
#include "MqttBridge.h"

#include "EventQueue.h"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdio>
#include <deque>
#include <map>
#include <mosquitto.h>
#include <mqtt_protocol.h>
#include <mutex>
#include <optional>
#include <unistd.h>

namespace tbmqtt {

namespace {

using nlohmann::json;

// Events handed to the client library at once; the rest wait in the queue (which the bound governs).
constexpr std::size_t kWindow = 32;
// Broker messages larger than this are not read (a reader's state or event is far smaller).
constexpr std::size_t kMaxIncoming = 64 * 1024;
// The site view's bounds: hosts, readers per host, recent events kept for a new page.
constexpr std::size_t kMaxHosts = 1000, kMaxReadersPerHost = 1000, kRecentEvents = 50;
// A clean stop's bounds: for the events held to go, then for `offline` to be acknowledged.
constexpr auto kDrainTime = std::chrono::seconds(2);
// kOfflineTime is how long GoOffline waits for the broker to acknowledge "offline" before Finish
// runs anyway.
constexpr auto kOfflineTime = std::chrono::seconds(1);
// How long a command's result waits at the broker for its requester.
constexpr std::uint32_t kResultExpiry = 60;

void LibraryInit() {
  static std::once_flag once;
  // call_once runs the library's global init a single time, however many bridges start.
  std::call_once(once, [] { mosquitto_lib_init(); });
}

// What the network thread hands over, copied (the library's buffers are gone once the callback returns).
struct Incoming {
  std::string topic;
  std::string payload;
  bool hasExpiry = false;
  std::uint32_t expiry = 0;  // seconds left, as the broker forwards it
  std::string correlation;
};

// The fields of an event a page may see: scalars, never raw tracks.
json PageEvent(const json& event) {
  // Keeps only scalar fields and drops "tracks" and "type". Example:
  // {"type":"e","reader":"r1","seq":5,"tracks":[1],"x":{}} becomes {"reader":"r1","seq":5}.
  json out = json::object();
  for (const auto& [key, value] : event.items())
    if (key != "tracks" && key != "type" && !value.is_structured()) out[key] = value;
  return out;
}

}  // namespace

// Timers, posted callbacks and command results reach Impl through weak pointers taken from
// enable_shared_from_this.
struct MqttBridge::Impl : std::enable_shared_from_this<MqttBridge::Impl> {
  // What the network thread's callbacks reach: fixed before the thread starts.
  struct Link {
    // The library gets &link as its user data. Link is a member of Impl, so its address stays
    // fixed for mosq's life, and Start fills it before the network thread runs.
    boost::asio::io_context* io = nullptr;
    std::weak_ptr<Impl> impl;
  };

  boost::asio::io_context& io;
  MqttSettings settings;
  Log log;
  CommandHandler commands;
  SiteListener siteListener;
  Link link;
  mosquitto* mosq = nullptr;
  // looping is true between a successful loop_start and Finish; destruction and Finish act only
  // while it holds.
  bool looping = false;

  bool connected = false;
  bool everConnected = false;
  // -1 means no refusal seen yet, so repeated refusals with the same code are logged once.
  int lastFailure = -1;
  EventQueue queue;
  // boot is the last "boot" string seen on an outgoing event; gap messages carry it.
  std::string boot;                       // of the events published (the daemon's)
  std::map<std::string, json> readers;    // id -> state, republished on every connect
  // Commands arrive by topic level, so this map turns a level back into the reader id.
  std::map<std::string, std::string> readerOfLevel;  // topic level -> reader id (commands)

  // Site view: host -> {status, boot, readers}.
  struct SiteHost {
    std::string status;
    std::string boot;
    std::map<std::string, json> readers;
  };
  std::map<std::string, SiteHost> site;
  // recent keeps at most kRecentEvents page events, oldest first, for Snapshot.
  std::deque<json> recent;

  // Clean stop.
  bool stopping = false;
  bool offlineSent = false;
  bool offlineAcked = false;
  // offlineMid is the mid of the "offline" publish; Published matches it to finish the stop.
  int offlineMid = 0;
  std::function<void()> stopDone;
  boost::asio::steady_timer stopTimer;

  Impl(boost::asio::io_context& context, const MqttSettings& s, Log l, CommandHandler c)
      : io(context), settings(s), log(std::move(l)), commands(std::move(c)), queue(s.queue), stopTimer(context) {}

  // Disconnects before mosquitto_loop_stop(…, false) so the thread can end without being forced;
  // destroys only after it has stopped.
  ~Impl() {
    if (!mosq) return;
    if (looping) {
      mosquitto_disconnect(mosq);
      mosquitto_loop_stop(mosq, false);
    }
    mosquitto_destroy(mosq);
  }

  void Say(const std::string& line) const {
    if (log)
      log(line);
    else
      std::fprintf(stderr, "tolvabadged: mqtt: %s\n", line.c_str());
  }

  std::string StatusTopic() const { return settings.prefix + "/status"; }
  std::string ReaderTopic(const std::string& id, const char* leaf) const {
    // Builds "<prefix>/reader/<level>/<leaf>", with the id passed through TopicLevel.
    return settings.prefix + "/reader/" + TopicLevel(id) + "/" + leaf;
  }
  std::string DiscoveryTopic(const std::string& id) const {
    return settings.discoveryPrefix + "/tag/" + TopicLevel(settings.host) + "_" + TopicLevel(id) + "/config";
  }

  // ---- network thread -> io_context ----

  template <class F>
  static void Post(void* obj, F&& f) {
    // f runs on the io thread, and only while Impl is still alive.
    auto* l = static_cast<Link*>(obj);
    boost::asio::post(*l->io, [weak = l->impl, f = std::forward<F>(f)]() mutable {
      if (auto self = weak.lock()) f(*self);
    });
  }

  static void OnConnect(mosquitto*, void* obj, int rc, int, const mosquitto_property*) {
    Post(obj, [rc](Impl& self) { self.Connected(rc); });
  }
  static void OnDisconnect(mosquitto*, void* obj, int rc, const mosquitto_property*) {
    Post(obj, [rc](Impl& self) { self.Disconnected(rc); });
  }
  static void OnPublish(mosquitto*, void* obj, int mid, int reason, const mosquitto_property*) {
    Post(obj, [mid, reason](Impl& self) { self.Published(mid, reason); });
  }
  static void OnMessage(mosquitto*, void* obj, const mosquitto_message* m, const mosquitto_property* props) {
    // Runs on the network thread. Messages with a null or missing topic, a negative length, or a
    // payload over kMaxIncoming are dropped before any copy.
    if (!m || !m->topic || m->payloadlen < 0 || static_cast<std::size_t>(m->payloadlen) > kMaxIncoming) return;
    Incoming in;
    in.topic = m->topic;
    in.payload.assign(static_cast<const char*>(m->payload), static_cast<std::size_t>(m->payloadlen));
    in.hasExpiry = mosquitto_property_read_int32(props, MQTT_PROP_MESSAGE_EXPIRY_INTERVAL, &in.expiry, false) != nullptr;
    void* data = nullptr;
    std::uint16_t length = 0;
    // The library returns its own copy of the correlation data, freed here after copying.
    if (mosquitto_property_read_binary(props, MQTT_PROP_CORRELATION_DATA, &data, &length, false)) {
      in.correlation.assign(static_cast<const char*>(data), length);
      std::free(data);
    }
    Post(obj, [in = std::move(in)](Impl& self) mutable { self.Message(std::move(in)); });
  }

  // ---- io_context thread ----

  bool Start(std::string& error) {
    LibraryInit();
    // The client id is cut to 64 characters.
    const std::string clientId = ("tolvabadged-" + TopicLevel(settings.site) + "-" + TopicLevel(settings.host)).substr(0, 64);
    link.io = &io;
    link.impl = weak_from_this();
    // The clean-session flag is true, so the broker keeps no session for this client between
    // connections.
    mosq = mosquitto_new(clientId.c_str(), true, &link);
    if (!mosq) {
      error = "MQTT: cannot create the client";
      return false;
    }
    // Any protocol setting other than 5 selects MQTT 3.1.1.
    mosquitto_int_option(mosq, MOSQ_OPT_PROTOCOL_VERSION, settings.protocol == 5 ? MQTT_PROTOCOL_V5 : MQTT_PROTOCOL_V311);
    mosquitto_connect_v5_callback_set(mosq, &OnConnect);
    mosquitto_disconnect_v5_callback_set(mosq, &OnDisconnect);
    mosquitto_publish_v5_callback_set(mosq, &OnPublish);
    mosquitto_message_v5_callback_set(mosq, &OnMessage);
    // Reconnects back off from 1 to 10 seconds, exponentially.
    mosquitto_reconnect_delay_set(mosq, 1, 10, true);
    const std::string offline = "offline";
    // The will is a retained QoS 1 "offline" on the status topic; the broker publishes it if the
    // connection ends without a normal disconnect.
    int rc = mosquitto_will_set_v5(mosq, StatusTopic().c_str(), static_cast<int>(offline.size()), offline.data(), 1, true, nullptr);
    if (rc != MOSQ_ERR_SUCCESS) {
      error = "MQTT: last will on " + StatusTopic() + ": " + mosquitto_strerror(rc);
      return false;
    }
    if (!settings.username.empty()) {
      rc = mosquitto_username_pw_set(mosq, settings.username.c_str(), settings.password.empty() ? nullptr : settings.password.c_str());
      if (rc != MOSQ_ERR_SUCCESS) {
        error = std::string("MQTT: user name: ") + mosquitto_strerror(rc);
        return false;
      }
    }
    if (settings.tls) {
      // Checking readability first yields an error that names the file.
      for (const auto* file : {&settings.caFile, &settings.certFile, &settings.keyFile})
        if (!file->empty() && access(file->c_str(), R_OK) != 0) {
          error = "MQTT: " + *file + " cannot be read";
          return false;
        }
      rc = mosquitto_tls_set(mosq, settings.caFile.c_str(), nullptr, settings.certFile.empty() ? nullptr : settings.certFile.c_str(),
                             settings.keyFile.empty() ? nullptr : settings.keyFile.c_str(), nullptr);
      if (rc != MOSQ_ERR_SUCCESS) {
        error = std::string("MQTT: TLS files: ") + mosquitto_strerror(rc);
        return false;
      }
    }
    // The network thread first: it retries a broker that is away. (Threaded mode is set by
    // loop_start itself; setting it before would keep the connect from ever being sent.)
    rc = mosquitto_connect_async(mosq, settings.brokerHost.c_str(), settings.brokerPort, settings.keepalive);
    // System and address-lookup errors count as a broker that is away: Start succeeds and the
    // network thread keeps retrying. Other codes fail Start.
    if (rc != MOSQ_ERR_SUCCESS && rc != MOSQ_ERR_ERRNO && rc != MOSQ_ERR_EAI) {
      error = "MQTT: " + settings.url + ": " + mosquitto_strerror(rc);
      return false;
    }
    if (rc != MOSQ_ERR_SUCCESS) Say(settings.url + ": " + mosquitto_strerror(rc) + "; retrying");
    rc = mosquitto_loop_start(mosq);
    if (rc != MOSQ_ERR_SUCCESS) {
      error = std::string("MQTT: network thread: ") + mosquitto_strerror(rc);
      return false;
    }
    looping = true;
    return true;
  }

  int PublishText(const std::string& topic, const std::string& payload, bool retain, int* mid = nullptr,
                  const mosquitto_property* props = nullptr) {
    // Every publish is QoS 1. An empty payload is passed as null, which with retain clears a
    // retained message.
    return mosquitto_publish_v5(mosq, mid, topic.c_str(), static_cast<int>(payload.size()),
                                payload.empty() ? nullptr : payload.data(), 1, retain, props);
  }

  void Connected(int rc) {
    // A nonzero rc is a refusal; the library keeps retrying on its own.
    if (rc != 0) {
      if (rc != lastFailure)
        Say(settings.url + " refused the connection: " +
            (settings.protocol == 5 ? mosquitto_reason_string(rc) : mosquitto_connack_string(rc)) + "; retrying");
      lastFailure = rc;
      return;
    }
    lastFailure = -1;
    connected = true;
    Say(std::string(everConnected ? "connected again to " : "connected to ") + settings.url + " as " + settings.prefix);
    everConnected = true;
    // While stopping, a reconnect publishes nothing: no online status, states or subscriptions.
    if (stopping) return;
    Tell({{"type", "site_update"}, {"host", settings.host}, {"connected", true}});
    // "online" is published before the reader states and subscriptions, and Pump runs last so that
    // queued events follow it.
    PublishText(StatusTopic(), "online", true);
    for (const auto& [id, state] : readers) PublishState(id, state);
    // The site view: one SUBSCRIBE for all, so that no host's events come before its status.
    const std::string root = settings.SiteRoot();
    std::string topics[] = {root + "/+/status", root + "/+/gap", root + "/+/reader/+/state", root + "/+/reader/+/event"};
    // subs points into topics, which lives until the call returns; all four are subscribed at QoS
    // 1.
    char* subs[] = {topics[0].data(), topics[1].data(), topics[2].data(), topics[3].data()};
    mosquitto_subscribe_multiple(mosq, nullptr, 4, subs, 1, 0, nullptr);
    if (settings.commands) mosquitto_subscribe_v5(mosq, nullptr, (settings.prefix + "/reader/+/cmd").c_str(), 1, 0, nullptr);
    Pump();
  }

  void Disconnected(int rc) {
    const bool was = connected;
    connected = false;
    // Entries in flight are sent again after the reconnect, so the broker may see an event twice.
    queue.Reset();  // what was in flight goes again after the reconnect
    if (was) Tell({{"type", "site_update"}, {"host", settings.host}, {"connected", false}});
    // Logged only for an unexpected loss: connected before, not stopping, and rc nonzero.
    if (was && !stopping && rc != 0) Say(settings.url + ": connection lost; " + std::to_string(queue.Events()) + " events held, retrying");
    // During a stop, a dropped connection after "offline" was sent ends the stop at once.
    if (stopping && offlineSent) Finish();
  }

  void Published(int mid, int reason) {
    // offlineMid is nonzero only once GoOffline has published.
    if (stopping && mid == offlineMid && offlineMid) {
      offlineAcked = true;
      Finish();
      return;
    }
    // Acknowledgements of state, discovery or result publishes match no queue entry and return
    // false. Reason codes from 0x80 up are MQTT 5 failures.
    if (queue.Acked(mid) && reason >= 0x80)
      Say(std::string("the broker refused an event: ") + mosquitto_reason_string(reason));
    Pump();
    // During a drain, the acknowledgement that empties the queue triggers GoOffline.
    if (stopping && !offlineSent && queue.Empty()) GoOffline();
  }

  // Hands the next events to the network, up to the window.
  void Pump() {
    if (!connected || !mosq) return;
    // Stops at the window, at the end of the queue, or on the first failed publish; unsent entries
    // stay for the next Pump.
    while (queue.InFlight() < kWindow) {
      Outgoing* next = queue.NextToSend();
      if (!next) break;
      int mid = 0, rc;
      if (next->gap) {
        // Example: seqs 3 to 7 dropped give {"type":"gap","host":…,"boot":…,"from":3,"to":7} on
        // "<prefix>/gap", not retained.
        const json gap = {{"type", "gap"}, {"host", settings.host}, {"boot", boot}, {"from", next->seq}, {"to", next->gapTo}};
        rc = PublishText(settings.prefix + "/gap", gap.dump(), false, &mid);
      } else {
        rc = PublishText(next->topic, next->payload, false, &mid);
      }
      if (rc != MOSQ_ERR_SUCCESS) break;  // the connection went: the disconnect resets the queue
      queue.Sent(*next, mid);
    }
  }

  void PublishState(const std::string& id, const json& state) {
    // The state is retained with "host" added. With Home Assistant enabled, a retained discovery
    // config whose topic is the reader's tag topic follows.
    json payload = state;
    payload["host"] = settings.host;
    PublishText(ReaderTopic(id, "state"), payload.dump(), true);
    if (settings.homeAssistant) {
      const json config = {
          {"topic", ReaderTopic(id, "tag")},
          {"value_template", "{{ value }}"},
          {"device",
           {{"identifiers", json::array({"tolvabadge_" + TopicLevel(settings.host) + "_" + TopicLevel(id)})},
            {"name", id + " on " + settings.host},
            {"model", state.value("model", "")}}}};
      PublishText(DiscoveryTopic(id), config.dump(), true);
    }
  }

  void Event(const json& event) {
    if (stopping || !event.is_object()) return;
    json out = event;
    // "tracks" is removed unless rawTracks is set. A missing "seq" becomes 0, and a missing
    // "reader" gives an empty level.
    if (!settings.rawTracks) out.erase("tracks");
    out["host"] = settings.host;
    if (auto b = out.find("boot"); b != out.end() && b->is_string()) boot = b->get<std::string>();
    const std::string reader = out.value("reader", "");
    const std::uint64_t seq = out.value("seq", std::uint64_t{0});
    const std::string topic = ReaderTopic(reader, "event");
    // The tag publish skips the queue and happens only while connected, so it is neither held nor
    // resent.
    if (settings.homeAssistant && out.value("kind", "") == "card" && out.contains("token") && connected)
      PublishText(ReaderTopic(reader, "tag"), out["token"].get<std::string>(), false);
    queue.Push(seq, topic, out.dump());
    Pump();
  }

  void ReaderState(const json& state) {
    if (!state.is_object() || !state.contains("id") || !state["id"].is_string()) return;
    const std::string id = state["id"].get<std::string>();
    // Stored even while disconnected, so Connected republishes it.
    readers[id] = state;
    readerOfLevel[TopicLevel(id)] = id;
    if (connected && !stopping) PublishState(id, state);
  }

  void ReaderRemoved(const std::string& id) {
    if (!readers.erase(id)) return;
    readerOfLevel.erase(TopicLevel(id));
    if (!connected) return;
    // The clear is published only while connected.
    PublishText(ReaderTopic(id, "state"), "", true);  // an empty retained message clears it
    if (settings.homeAssistant) PublishText(DiscoveryTopic(id), "", true);
  }

  // ---- messages from the broker ----

  void Message(Incoming in) {
    const std::string root = settings.SiteRoot() + "/";
    // A command topic is "<prefix>/reader/<level>/cmd". The level starts after the prefix plus
    // "/reader/" (8 characters), and 12 = 8 + 4 for "/cmd". Example: prefix "p" and topic
    // "p/reader/r1/cmd" give level "r1".
    if (settings.commands && in.topic.rfind(settings.prefix + "/reader/", 0) == 0 && in.topic.size() > 4 &&
        in.topic.compare(in.topic.size() - 4, 4, "/cmd") == 0) {
      const std::string level = in.topic.substr(settings.prefix.size() + 8, in.topic.size() - settings.prefix.size() - 12);
      Command(level, std::move(in));
      return;
    }
    if (in.topic.rfind(root, 0) != 0) return;
    // <host>/status | <host>/gap | <host>/reader/<id>/(state|event)
    std::vector<std::string> levels;
    // Splits the rest at each '/'. Example: root "s/" and topic "s/h1/reader/r1/event" give
    // ["h1","reader","r1","event"].
    std::size_t start = root.size();
    while (true) {
      const auto slash = in.topic.find('/', start);
      levels.push_back(in.topic.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
      if (slash == std::string::npos) break;
      start = slash + 1;
    }
    const std::string& host = levels[0];
    auto hostIt = site.find(host);
    if (hostIt == site.end()) {
      // An unknown host is added only for a non-empty payload and while fewer than kMaxHosts are
      // known, so cleared retained messages create no entry.
      if (in.payload.empty() || site.size() >= kMaxHosts) return;
      hostIt = site.emplace(host, SiteHost{}).first;
    }
    SiteHost& entry = hostIt->second;
    if (levels.size() == 2 && levels[1] == "status") {
      if (in.payload != "online" && in.payload != "offline") return;
      entry.status = in.payload;
      Tell({{"type", "site_update"}, {"host", host}, {"status", entry.status}});
      return;
    }
    if (levels.size() == 2 && levels[1] == "gap") {
      // Parsing without exceptions turns invalid JSON into a discarded value, which is_object
      // rejects.
      const json gap = json::parse(in.payload, nullptr, false);
      if (!gap.is_object()) return;
      json out = PageEvent(gap);
      out["host"] = host;
      Tell({{"type", "site_gap"}, {"host", host}, {"gap", out}});
      return;
    }
    if (levels.size() != 4 || levels[1] != "reader") return;
    const std::string& reader = levels[2];
    if (levels[3] == "state") {
      if (in.payload.empty()) {
        if (entry.readers.erase(reader)) Tell({{"type", "site_update"}, {"host", host}, {"removed", reader}});
        return;
      }
      json state = json::parse(in.payload, nullptr, false);
      if (!state.is_object()) return;
      json shown = PageEvent(state);
      if (!shown.contains("id")) shown["id"] = reader;
      // The per-host cap refuses only new readers; known ones are always updated.
      if (!entry.readers.count(reader) && entry.readers.size() >= kMaxReadersPerHost) return;
      entry.readers[reader] = shown;
      Tell({{"type", "site_update"}, {"host", host}, {"reader", shown}});
    } else if (levels[3] == "event") {
      json event = json::parse(in.payload, nullptr, false);
      if (!event.is_object()) return;
      json shown = PageEvent(event);
      shown["host"] = host;
      if (shown.contains("boot") && shown["boot"].is_string()) entry.boot = shown["boot"].get<std::string>();
      recent.push_back(shown);
      while (recent.size() > kRecentEvents) recent.pop_front();
      Tell({{"type", "site_event"}, {"host", host}, {"event", shown}});
    }
  }

  void Tell(const json& message) {
    if (siteListener) siteListener(message);
  }

  json Snapshot() const {
    json hosts = json::array();
    for (const auto& [name, entry] : site) {
      json readersOut = json::array();
      for (const auto& [id, state] : entry.readers) readersOut.push_back(state);
      // A host whose status was never seen shows "unknown".
      hosts.push_back({{"host", name}, {"status", entry.status.empty() ? "unknown" : entry.status}, {"boot", entry.boot},
                       {"readers", readersOut}});
    }
    return {{"type", "site"},   {"site", settings.site}, {"host", settings.host},
            {"connected", connected}, {"hosts", hosts}, {"events", json(recent)}};
  }

  void Command(const std::string& level, Incoming in) {
    const auto readerIt = readerOfLevel.find(level);
    // An unknown level stands in for the reader id, so the refusal can still be published on its
    // result topic.
    const std::string readerId = readerIt == readerOfLevel.end() ? level : readerIt->second;
    json command = json::parse(in.payload, nullptr, false);
    std::string client;
    json id = nullptr;
    if (command.is_object()) {
      if (command.contains("id")) id = command["id"];
      if (command.contains("client") && command["client"].is_string()) client = command["client"].get<std::string>();
    }
    // correlation and client are captured by value, since the answer may run after Command
    // returns. The result expires after kResultExpiry seconds and is published only while
    // connected.
    auto answer = [this, readerId, correlation = in.correlation, client](json result) {
      result["client"] = client;
      mosquitto_property* props = nullptr;
      mosquitto_property_add_int32(&props, MQTT_PROP_MESSAGE_EXPIRY_INTERVAL, kResultExpiry);
      if (!correlation.empty())
        mosquitto_property_add_binary(&props, MQTT_PROP_CORRELATION_DATA, correlation.data(), static_cast<std::uint16_t>(correlation.size()));
      if (connected) PublishText(ReaderTopic(readerId, "result"), result.dump(), false, nullptr, props);
      mosquitto_property_free_all(&props);
    };
    // refuse captures by reference and is used only within this call.
    auto refuse = [&](const std::string& why) {
      answer({{"type", "result"}, {"id", id}, {"ok", false}, {"error", why}});
    };
    // Checks run in this order, each refusal published as a result: JSON object, "client" 1 to 128
    // characters, a message expiry present, the expiry within commandExpiryMax, and a known
    // reader.
    if (!command.is_object()) return refuse("not a JSON object");
    if (client.empty() || client.size() > 128) return refuse("a command names its sender: \"client\" (1 to 128 characters)");
    if (!in.hasExpiry) return refuse("a command needs a message expiry (MQTT 5), so that a stale one is never run late");
    if (in.expiry > settings.commandExpiryMax)
      return refuse("a command's message expiry is at most " + std::to_string(settings.commandExpiryMax) + " s");
    if (readerIt == readerOfLevel.end()) return refuse("no reader " + level);
    command["reader"] = readerId;
    std::weak_ptr<Impl> weak = weak_from_this();
    // The handler's result reaches the broker only while Impl is alive; afterwards it is dropped.
    commands("mqtt:" + client, std::move(command), [weak, answer](json result) {
      if (auto self = weak.lock()) answer(std::move(result));
    });
  }

  // ---- clean stop ----

  void Stop(std::function<void()> done) {
    // A second Stop is ignored, keeping the first done callback.
    if (stopping) return;
    stopping = true;
    stopDone = std::move(done);
    if (!connected) {
      Finish();
      return;
    }
    if (queue.Empty()) {
      GoOffline();
      return;
    }
    // Gives Published up to kDrainTime to empty the queue; whichever comes first, drain or timer,
    // calls GoOffline.
    stopTimer.expires_after(kDrainTime);
    stopTimer.async_wait([weak = weak_from_this()](const boost::system::error_code& ec) {
      if (auto self = weak.lock(); self && !ec && !self->offlineSent) self->GoOffline();
    });
  }

  void StopNow() {
    // Does not wait: the remaining events go to the library past the window, stopping at the first
    // gap or failure, and "offline" is published without waiting for its acknowledgement.
    stopping = true;
    if (!mosq || !looping) return;
    if (connected) {
      while (Outgoing* next = queue.NextToSend()) {
        int mid = 0;
        if (next->gap || PublishText(next->topic, next->payload, false, &mid) != MOSQ_ERR_SUCCESS) break;
        queue.Sent(*next, mid);
      }
      if (!offlineSent) PublishText(StatusTopic(), "offline", true);
    }
    offlineSent = true;
    Finish();
  }

  void GoOffline() {
    offlineSent = true;
    // The cancel fires the drain wait with an error, so that handler does nothing.
    stopTimer.cancel();
    // When disconnected or the publish fails, Finish runs at once; otherwise it waits for the
    // acknowledgement or kOfflineTime.
    if (!connected || PublishText(StatusTopic(), "offline", true, &offlineMid) != MOSQ_ERR_SUCCESS) {
      Finish();
      return;
    }
    stopTimer.expires_after(kOfflineTime);
    stopTimer.async_wait([weak = weak_from_this()](const boost::system::error_code& ec) {
      if (auto self = weak.lock(); self && !ec) self->Finish();
    });
  }

  void Finish() {
    // Finish can be reached several ways: acknowledgement, timer, disconnect. Later calls find
    // looping false and stopDone already taken, so nothing runs twice.
    if (!mosq || !looping) {
      if (auto done = std::exchange(stopDone, nullptr)) boost::asio::post(io, std::move(done));
      return;
    }
    stopTimer.cancel();
    // MQTT 5: "disconnect with will" makes the broker publish `offline` even if ours was not acknowledged.
    if (settings.protocol == 5 && !offlineAcked)
      mosquitto_disconnect_v5(mosq, MQTT_RC_DISCONNECT_WITH_WILL_MSG, nullptr);
    else
      mosquitto_disconnect(mosq);
    mosquitto_loop_stop(mosq, false);
    looping = false;
    connected = false;
    if (queue.Events()) Say(std::to_string(queue.Events()) + " events not acknowledged by the broker at the stop");
    Say("disconnected from " + settings.url);
    // done is posted, not called, so it runs after this stack unwinds.
    if (auto done = std::exchange(stopDone, nullptr)) boost::asio::post(io, std::move(done));
  }
};

MqttBridge::MqttBridge(std::shared_ptr<Impl> impl) : m_impl(std::move(impl)) {}
MqttBridge::~MqttBridge() = default;

std::unique_ptr<MqttBridge> MqttBridge::Create(boost::asio::io_context& io, const MqttSettings& settings, std::string& error,
                                               Log log, CommandHandler commands) {
  if (!settings.enabled) {
    error = "MQTT: no broker URL";
    return nullptr;
  }
  // Checks run in this order before any client exists: enabled, Refusal(settings), then a command
  // handler when commands are on.
  if (const auto refusal = Refusal(settings); !refusal.empty()) {
    error = refusal;
    return nullptr;
  }
  if (settings.commands && !commands) {
    error = "[mqtt] commands=yes: this daemon takes no commands from the broker";
    return nullptr;
  }
  // Impl is created by make_shared before Start, because Start takes weak_from_this.
  auto impl = std::make_shared<Impl>(io, settings, std::move(log), std::move(commands));
  if (!impl->Start(error)) return nullptr;
  return std::unique_ptr<MqttBridge>(new MqttBridge(std::move(impl)));
}

bool MqttBridge::RawTracks() const { return m_impl->settings.rawTracks; }
void MqttBridge::Event(const nlohmann::json& event) { m_impl->Event(event); }
void MqttBridge::ReaderState(const nlohmann::json& state) { m_impl->ReaderState(state); }
void MqttBridge::ReaderRemoved(const std::string& id) { m_impl->ReaderRemoved(id); }
void MqttBridge::SetSiteListener(SiteListener listener) { m_impl->siteListener = std::move(listener); }
nlohmann::json MqttBridge::SiteSnapshot() const { return m_impl->Snapshot(); }
void MqttBridge::Stop(std::function<void()> done) { m_impl->Stop(std::move(done)); }
void MqttBridge::StopNow() { m_impl->StopNow(); }
bool MqttBridge::Connected() const { return m_impl->connected; }
std::size_t MqttBridge::Held() const { return m_impl->queue.Events(); }
std::uint64_t MqttBridge::Dropped() const { return m_impl->queue.Dropped(); }

}  // namespace tbmqtt
