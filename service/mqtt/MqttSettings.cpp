/*
 * Turns the [mqtt] section of the configuration, plus the command-line URL and site overrides,
 * into an MqttSettings or a single error line. ParseSettings reads the broker URL first; with no
 * URL it returns default, disabled settings and succeeds. It then fills in the site, host, topic
 * prefix, TLS files, credentials, protocol and numeric options, checking each combination as it
 * goes. Refusal applies the security rules last. The helpers check flags, bounded numbers, URLs
 * and password files, while TopicLevel and SiteRoot shape topic names.
 */
#include "MqttSettings.h"

#include <boost/property_tree/ptree.hpp>
#include <fstream>
#include <sstream>
#include <unistd.h>
#include <climits>

namespace tbmqtt {

// Returns everything before the prefix's last slash, so "tolvabadge/s/h" gives "tolvabadge/s". A
// prefix without a slash gives an empty string, but ParseSettings rejects such a configured
// prefix.
std::string MqttSettings::SiteRoot() const {
  const auto slash = prefix.rfind('/');
  return slash == std::string::npos ? std::string() : prefix.substr(0, slash);
}

// Turns a name into one topic level by replacing wildcards, level separators and control
// characters with '_', so "a/b+c" becomes "a_b_c". Bytes of 0x80 and above pass unchanged. An
// empty name becomes "_", so the level is never empty.
std::string TopicLevel(const std::string& name) {
  std::string out;
  out.reserve(name.size());
  for (const unsigned char c : name)
    out += (c == '+' || c == '#' || c == '/' || c < 0x20 || c == 0x7F) ? '_' : static_cast<char>(c);
  return out.empty() ? "_" : out;
}

namespace {

// An absent key leaves `out` unchanged and succeeds, so the default stands. An empty value counts
// as no.
bool Flag(const boost::property_tree::ptree& section, const char* key, bool& out, std::string& error) {
  const auto value = section.get_optional<std::string>(key);
  if (!value) return true;
  if (*value == "yes" || *value == "true" || *value == "1" || *value == "on") {
    out = true;
  } else if (*value == "no" || *value == "false" || *value == "0" || *value == "off" || value->empty()) {
    out = false;
  } else {
    error = std::string("[mqtt] ") + key + "=" + *value + ": expected yes or no";
    return false;
  }
  return true;
}

// stol must use the whole string: for "10x", used is 2, not 3, so it is rejected. A non-numeric or
// overflowing value is reported with the same range message, and an absent key keeps the default.
bool Number(const boost::property_tree::ptree& section, const char* key, long min, long max, long& out,
            std::string& error) {
  const auto value = section.get_optional<std::string>(key);
  if (!value) return true;
  try {
    std::size_t used = 0;
    const long n = std::stol(*value, &used);
    if (used != value->size() || n < min || n > max) throw std::out_of_range(key);
    out = n;
    return true;
  } catch (const std::exception&) {
    error = std::string("[mqtt] ") + key + "=" + *value + ": expected a number from " + std::to_string(min) +
            " to " + std::to_string(max);
    return false;
  }
}

// The scheme sets tls and the default port (1883 or 8883) before the host is parsed, so an
// explicit port overrides it.
bool ParseUrl(const std::string& url, MqttSettings& s, std::string& error) {
  std::string rest;
  if (url.rfind("mqtt://", 0) == 0) {
    s.tls = false;
    s.brokerPort = 1883;
    rest = url.substr(7);
  } else if (url.rfind("mqtts://", 0) == 0) {
    s.tls = true;
    s.brokerPort = 8883;
    rest = url.substr(8);
  } else {
    error = "broker URL " + url + ": expected mqtt://HOST[:PORT] or mqtts://HOST[:PORT]";
    return false;
  }
  if (!rest.empty() && rest.back() == '/') rest.pop_back();
  // The message repeats only the scheme, never the text that held the '@'.
  if (rest.find('@') != std::string::npos) {
    error = "broker URL " + url.substr(0, url.find("://") + 3) +
            "...: user and password do not go in the URL (username= and password_file=)";
    return false;
  }
  std::string host = rest, port;
  // In the bracketed form, colons inside the brackets are not port separators.
  if (!rest.empty() && rest[0] == '[') {  // [IPv6]:port
    const auto close = rest.find(']');
    if (close == std::string::npos) {
      error = "broker URL " + url + ": unclosed [";
      return false;
    }
    host = rest.substr(1, close - 1);
    if (close + 1 < rest.size()) {
      if (rest[close + 1] != ':') {
        error = "broker URL " + url + ": expected :PORT after ]";
        return false;
      }
      port = rest.substr(close + 2);
    }
  } else if (const auto colon = rest.rfind(':'); colon != std::string::npos) {
    host = rest.substr(0, colon);
    port = rest.substr(colon + 1);
  }
  if (host.empty() || host.find_first_of("/?# ") != std::string::npos) {
    error = "broker URL " + url + ": no valid host";
    return false;
  }
  if (!port.empty() || (rest.find(':') != std::string::npos && rest[0] != '[')) {
    char* end = nullptr;
    const long n = std::strtol(port.c_str(), &end, 10);
    if (port.empty() || *end != '\0' || n < 1 || n > 65535) {
      error = "broker URL " + url + ": bad port";
      return false;
    }
    s.brokerPort = static_cast<int>(n);
  }
  s.brokerHost = host;
  s.url = url;
  return true;
}

bool ReadPassword(const std::string& path, std::string& out, std::string& error) {
  // The whole file is read in binary mode.
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    error = "[mqtt] password_file=" + path + ": cannot be read";
    return false;
  }
  std::ostringstream text;
  text << file.rdbuf();
  out = text.str();
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  if (out.empty()) {
    error = "[mqtt] password_file=" + path + ": empty";
    return false;
  }
  return true;
}

}  // namespace

// Non-empty command-line options win over the section. `out` is written only on success, so a
// failed parse leaves the caller's settings unchanged.
bool ParseSettings(const boost::property_tree::ptree& section, const std::string& urlOption,
                   const std::string& siteOption, MqttSettings& out, std::string& error) {
  MqttSettings s;
  const std::string url = !urlOption.empty() ? urlOption : section.get<std::string>("url", "");
  if (url.empty()) {
    out = s;
    return true;
  }
  if (!ParseUrl(url, s, error)) return false;
  s.enabled = true;
  s.site = !siteOption.empty() ? siteOption : section.get<std::string>("site", "");
  if (s.site.empty()) {
    error = "MQTT: no site name ([mqtt] site= or --site NAME)";
    return false;
  }
  s.host = section.get<std::string>("host", "");
  if (s.host.empty()) {
    // The zeroed buffer and the size minus one keep the name NUL-terminated even if gethostname
    // truncates it.
    char name[HOST_NAME_MAX + 1] = {};
    if (gethostname(name, sizeof name - 1) != 0 || !name[0]) {
      error = "MQTT: the machine has no host name; set [mqtt] host=";
      return false;
    }
    s.host = name;
  }
  s.prefix = section.get<std::string>("prefix", "");
  if (s.prefix.empty()) {
    // The default prefix is built from the sanitized site and host, e.g. site "a/b" and host "h"
    // give "tolvabadge/a_b/h".
    s.prefix = "tolvabadge/" + TopicLevel(s.site) + "/" + TopicLevel(s.host);
  } else {
    while (!s.prefix.empty() && s.prefix.back() == '/') s.prefix.pop_back();
    // The three-character string puts NUL in the search set, which a plain literal would end
    // before. Requiring a slash gives SiteRoot a non-empty result.
    if (s.prefix.empty() || s.prefix.find_first_of(std::string("+#\0", 3)) != std::string::npos ||
        s.prefix.find('/') == std::string::npos) {
      // The raw section value is quoted because s.prefix has lost its trailing slashes.
      error = "[mqtt] prefix=" + section.get<std::string>("prefix") +
              ": expected SITE-ROOT/HOST (two levels at least, no + or #)";
      return false;
    }
  }
  s.caFile = section.get<std::string>("ca_file", "");
  s.certFile = section.get<std::string>("cert_file", "");
  s.keyFile = section.get<std::string>("key_file", "");
  s.username = section.get<std::string>("username", "");
  // The key is refused whenever it is present, even with an empty value.
  if (section.get_optional<std::string>("password")) {
    error = "[mqtt] password=: not accepted; put the password in a file readable only by the daemon "
            "and name it with password_file=";
    return false;
  }
  if (const auto file = section.get<std::string>("password_file", ""); !file.empty()) {
    if (s.username.empty()) {
      error = "[mqtt] password_file= needs username=";
      return false;
    }
    if (!ReadPassword(file, s.password, error)) return false;
  }
  if (s.certFile.empty() != s.keyFile.empty()) {
    error = "[mqtt] cert_file= and key_file= go together";
    return false;
  }
  if ((!s.certFile.empty() || !s.caFile.empty()) && !s.tls) {
    error = "[mqtt] ca_file=/cert_file= need an mqtts:// URL";
    return false;
  }
  if (s.tls && s.caFile.empty()) {
    error = "MQTT: an mqtts:// broker needs [mqtt] ca_file= (the CA that signed the broker's certificate)";
    return false;
  }
  const std::string protocol = section.get<std::string>("protocol", "5");
  if (protocol == "5") {
    s.protocol = 5;
  } else if (protocol == "3.1.1") {
    s.protocol = 311;
  } else {
    error = "[mqtt] protocol=" + protocol + ": expected 5 or 3.1.1";
    return false;
  }
  // The current defaults are loaded first so absent keys keep them. The checked ranges fit the
  // narrower target types.
  long queue = static_cast<long>(s.queue), keepalive = s.keepalive, expiry = s.commandExpiryMax;
  if (!Flag(section, "raw_tracks", s.rawTracks, error) || !Flag(section, "commands", s.commands, error) ||
      !Flag(section, "homeassistant", s.homeAssistant, error) ||
      !Number(section, "queue", 1, 10000000, queue, error) || !Number(section, "keepalive", 5, 3600, keepalive, error) ||
      !Number(section, "command_expiry_max", 1, 3600, expiry, error))
    return false;
  s.queue = static_cast<std::size_t>(queue);
  s.keepalive = static_cast<int>(keepalive);
  s.commandExpiryMax = static_cast<unsigned>(expiry);
  s.discoveryPrefix = section.get<std::string>("discovery_prefix", s.discoveryPrefix);
  if (s.discoveryPrefix.empty() || s.discoveryPrefix.find_first_of(std::string("+#\0", 3)) != std::string::npos) {
    error = "[mqtt] discovery_prefix=" + s.discoveryPrefix + ": not a topic";
    return false;
  }
  // Refusal runs last, after every field it reads is set.
  if (const auto refusal = Refusal(s); !refusal.empty()) {
    error = refusal;
    return false;
  }
  out = s;
  return true;
}

// Returns an empty string when the settings pass, otherwise the message of the first rule broken.
// Authentication means a non-empty password or a client certificate, always on top of TLS.
std::string Refusal(const MqttSettings& s) {
  if (s.rawTracks && !(s.tls && (!s.password.empty() || !s.certFile.empty())))
    return "[mqtt] raw_tracks=yes refused: raw card data goes only over a link with TLS (mqtts://) and "
           "authentication (username= + password_file=, or cert_file=)";
  if (s.commands && !(s.tls && (!s.password.empty() || !s.certFile.empty())))
    return "[mqtt] commands=yes refused: commands from the broker go only over a link with TLS (mqtts://) and "
           "authentication (username= + password_file=, or cert_file=)";
  if (s.commands && s.protocol != 5)
    return "[mqtt] commands=yes refused: commands need MQTT 5 (message expiry), not protocol=3.1.1";
  return "";
}

}  // namespace tbmqtt
