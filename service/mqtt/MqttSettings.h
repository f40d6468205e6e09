// The [mqtt] settings of the daemon: broker, identity, topics and what the link may carry.
#pragma once

#include <boost/property_tree/ptree_fwd.hpp>
#include <cstddef>
#include <string>

namespace tbmqtt {

struct MqttSettings {
  bool enabled = false;        // a broker URL is configured
  std::string url;             // as configured, for messages
  bool tls = false;            // mqtts://
  std::string brokerHost;
  int brokerPort = 1883;
  std::string site;
  std::string host;            // this machine's name in the topics (default: gethostname)
  std::string prefix;          // default tolvabadge/<site>/<host>
  std::string caFile, certFile, keyFile;
  std::string username, password;  // password read from password_file, never configured inline
  int protocol = 5;            // 5 or 311
  bool rawTracks = false;
  bool commands = false;
  bool homeAssistant = false;
  std::string discoveryPrefix = "homeassistant";
  std::size_t queue = 10000;   // events held while unacknowledged
  int keepalive = 30;
  unsigned commandExpiryMax = 60;  // seconds: commands sent with a longer expiry are refused

  // The prefix's parent: the site's root, under which every host of the site publishes.
  std::string SiteRoot() const;
};

// A topic level made safe: '+', '#', '/' and control characters (NUL included) become '_';
// an empty name becomes "_".
std::string TopicLevel(const std::string& name);

// Reads the [mqtt] section (`section` may be empty) and the --mqtt URL / --site NAME options (empty
// when not given; they override the file). False with `error` set on a bad setting; `out.enabled` is
// false when no URL is configured.
bool ParseSettings(const boost::property_tree::ptree& section, const std::string& urlOption,
                   const std::string& siteOption, MqttSettings& out, std::string& error);

// Why the link may not carry what the settings ask for ("" when it may): raw tracks need TLS and
// authentication; commands need MQTT 5.
std::string Refusal(const MqttSettings& s);

}  // namespace tbmqtt
