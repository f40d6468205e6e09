// The daemon's settings: the configuration file (INI) and the command line on top of it.
#pragma once

#include <boost/property_tree/ptree.hpp>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace tb::service {

struct ReaderConfig {
    std::string id, model, port;
    bool operator==(const ReaderConfig &) const = default;
};

struct ListenAddress {
    std::string host;  // 127.0.0.1, ::1 (without brackets)
    uint16_t port = 0;
    // Host header value and own origin's authority: 127.0.0.1:7373, [::1]:7373
    std::string Authority() const;
};

struct Settings {
    std::string configFile;            // the file read ("" none)
    std::vector<ReaderConfig> readers; // in configuration order, ids unique
    std::string socket;                // "" none
    std::string socketGroup = "tolvabadge";
    bool listen = true;
    ListenAddress listenAddress{"127.0.0.1", 7373};
    std::vector<std::string> allowOrigins;
    size_t journal = 10000;
    size_t clientQueue = 10000;        // messages waiting for one client before it is disconnected
    std::string keyFile;
    // The whole file with the command line's additions (reader.ID, mqtt.url, mqtt.site, ...):
    // rights, origins and the bridge's [mqtt] section are read from it.
    boost::property_tree::ptree ini;
    bool showHelp = false, showVersion = false;
};

struct ConfigError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Reads the command line (argv without argv[0]) and the configuration file it names (or the
// default one when it exists); throws ConfigError with a clear text.
Settings LoadSettings(const std::vector<std::string> &args);
// Reads the configuration file again with the same command line (SIGHUP).
Settings ReloadSettings(const std::vector<std::string> &args);

// Parses "127.0.0.1:7373" or "[::1]:7373"; throws ConfigError unless it is a loopback address.
ListenAddress ParseListenAddress(const std::string &text);
// Parses "ID=MODEL:PORT" (PORT may be empty or a path).
ReaderConfig ParseReaderOption(const std::string &text);
bool ValidReaderId(const std::string &id);

std::string UsageText();

} // namespace tb::service
