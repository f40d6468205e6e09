/*
 * Builds Settings from the command line and an INI file: ParseArgs turns the arguments into a
 * CommandLine, Load reads the file named by --config (or the default file when it exists) into a
 * property tree, writes the command-line values over it, and then reads and checks every setting
 * from that merged tree. Invalid values are reported as ConfigError. The merged tree stays in
 * Settings::ini, so later readers of it see the same values.
 */
#include "Config.h"

#include "CardData.h"

#include <boost/asio/ip/address.hpp>
#include <boost/property_tree/ini_parser.hpp>

#include <charconv>
#include <sstream>
#include <sys/stat.h>

namespace tb::service {

namespace {

const char kDefaultConfig[] = "/etc/tolvabadge/tolvabadged.conf";
const char kDefaultSocket[] = "/run/tolvabadge/tolvabadged.sock";

using Path = boost::property_tree::ptree::path_type;
// Section names hold dots (reader ids, origins): paths into the tree use '/' instead.
Path Key(const std::string &section, const std::string &key) { return Path(section + "/" + key, '/'); }

// Option values grouped by where Load writes them, each list in command-line order; for a key
// given twice the last value wins when written.
struct CommandLine {
    std::string config;
    std::vector<ReaderConfig> readers;
    std::vector<std::string> origins;
    std::vector<std::pair<std::string, std::string>> service; // key, value in [service]
    std::vector<std::pair<std::string, std::string>> mqtt;
    bool help = false, version = false;
};

CommandLine ParseArgs(const std::vector<std::string> &args)
{
    CommandLine cl;
    for (size_t i = 0; i < args.size(); ++i) {
        std::string name = args[i], value;
        bool hasValue = false;
        if (name == "--help" || name == "-h") {
            cl.help = true;
            continue;
        }
        if (name == "--version") {
            cl.version = true;
            continue;
        }
        // Anything not starting with "--" is rejected, including single-dash options other than
        // -h.
        if (name.rfind("--", 0) != 0)
            throw ConfigError("unexpected argument \"" + name + "\" (see --help)");
        // --name=value splits at the first '=', so --reader=door1=LSR-73:COM5 keeps
        // door1=LSR-73:COM5 as the value.
        if (size_t eq = name.find('='); eq != std::string::npos) {
            value = name.substr(eq + 1);
            name = name.substr(0, eq);
            hasValue = true;
        }
        static const char *const kWithValue[] = {"--reader", "--socket",  "--listen", "--allow-origin", "--config",
                                                 "--mqtt",   "--site",    "--journal", "--key-file"};
        bool known = false;
        for (const char *k : kWithValue)
            known = known || name == k;
        if (!known)
            throw ConfigError("unknown option " + name + " (see --help)");
        // Without '=' the next argument is taken as the value as it stands, even when it begins
        // with "--".
        if (!hasValue) {
            if (i + 1 >= args.size())
                throw ConfigError("option " + name + " needs a value");
            value = args[++i];
        }
        if (name == "--reader")
            cl.readers.push_back(ParseReaderOption(value));
        else if (name == "--allow-origin")
            cl.origins.push_back(value);
        else if (name == "--config")
            cl.config = value;
        else if (name == "--socket")
            cl.service.emplace_back("socket", value);
        else if (name == "--listen")
            cl.service.emplace_back("listen", value);
        else if (name == "--journal")
            cl.service.emplace_back("journal", value);
        else if (name == "--key-file")
            cl.service.emplace_back("key_file", value);
        else if (name == "--mqtt")
            cl.mqtt.emplace_back("url", value);
        else if (name == "--site")
            cl.mqtt.emplace_back("site", value);
    }
    return cl;
}

std::vector<std::string> Words(const std::string &text)
{
    std::istringstream in(text);
    std::vector<std::string> out;
    std::string w;
    while (in >> w)
        out.push_back(w);
    return out;
}

bool ValidOrigin(const std::string &o)
{
    size_t scheme = o.find("://");
    if (scheme == std::string::npos || scheme == 0 || o.size() == scheme + 3)
        return false;
    if (o.find('/', scheme + 3) != std::string::npos)
        return false; // an origin has no path
    // Spaces, control characters and DEL are refused; a space could not survive anyway, since Load
    // splits the allow_origin list on whitespace.
    for (char c : o)
        if (static_cast<unsigned char>(c) <= ' ' || c == 127)
            return false;
    return true;
}

} // namespace

std::string ListenAddress::Authority() const
{
    // Any ':' in the host marks IPv6, which needs brackets: ::1 and 7373 give [::1]:7373.
    bool v6 = host.find(':') != std::string::npos;
    return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

bool ValidReaderId(const std::string &id)
{
    if (id.empty() || id.size() > 64)
        return false;
    // The cast to unsigned char keeps bytes above 127 from reaching std::isalnum as negative
    // values.
    for (char c : id)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.'))
            return false;
    return true;
}

ReaderConfig ParseReaderOption(const std::string &text)
{
    size_t eq = text.find('=');
    // The first '=' ends the id and the first ':' after it ends the model, so the port may itself
    // hold ':' or be empty: "a=m:" gives port "".
    size_t colon = eq == std::string::npos ? std::string::npos : text.find(':', eq);
    if (eq == std::string::npos || colon == std::string::npos)
        throw ConfigError("--reader " + text + ": expected ID=MODEL:PORT");
    ReaderConfig r{text.substr(0, eq), text.substr(eq + 1, colon - eq - 1), text.substr(colon + 1)};
    if (!ValidReaderId(r.id))
        throw ConfigError("--reader " + text + ": a reader id is 1 to 64 letters, digits, '-', '_' or '.'");
    if (r.model.empty())
        throw ConfigError("--reader " + text + ": no model");
    return r;
}

ListenAddress ParseListenAddress(const std::string &text)
{
    std::string host, port;
    if (!text.empty() && text[0] == '[') {
        size_t close = text.find(']');
        // In the bracketed form the ']' must be followed directly by ':'; "[::1]" alone or
        // "[::1]x7373" fails.
        if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':')
            throw ConfigError("listen address " + text + ": expected [ADDRESS]:PORT");
        host = text.substr(1, close - 1);
        port = text.substr(close + 2);
    } else {
        size_t colon = text.rfind(':');
        // Without brackets exactly one ':' is allowed, so a bare IPv6 address such as ::1:7373 is
        // refused and must be written [::1]:7373.
        if (colon == std::string::npos || text.find(':') != colon)
            throw ConfigError("listen address " + text + ": expected ADDRESS:PORT");
        host = text.substr(0, colon);
        port = text.substr(colon + 1);
    }
    boost::system::error_code ec;
    auto addr = boost::asio::ip::make_address(host, ec);
    if (ec)
        throw ConfigError("listen address " + text + ": \"" + host + "\" is not an IP address");
    if (!addr.is_loopback())
        throw ConfigError("listen address " + text +
                          ": not a loopback address; the service listens on 127.0.0.1 or ::1 only");
    unsigned value = 0;
    auto [end, err] = std::from_chars(port.data(), port.data() + port.size(), value);
    // The whole port must be decimal digits in 1 to 65535; from_chars also fails when the value
    // overflows unsigned.
    if (err != std::errc() || end != port.data() + port.size() || value == 0 || value > 65535)
        throw ConfigError("listen address " + text + ": bad port \"" + port + "\"");
    // The host is stored in make_address's canonical text form, not as typed.
    return {addr.to_string(), static_cast<uint16_t>(value)};
}

static Settings Load(const CommandLine &cl)
{
    Settings s;
    s.showHelp = cl.help;
    s.showVersion = cl.version;
    std::string file = cl.config;
    struct stat st {};
    // The default file is used only when stat finds it; a file named by --config that cannot be
    // opened makes read_ini throw, which becomes a ConfigError below.
    if (file.empty() && ::stat(kDefaultConfig, &st) == 0)
        file = kDefaultConfig;
    if (!file.empty()) {
        try {
            boost::property_tree::ini_parser::read_ini(file, s.ini);
        } catch (const boost::property_tree::ini_parser_error &e) {
            throw ConfigError("configuration " + e.message() + " (" + file + ", line " + std::to_string(e.line()) +
                              ")");
        }
        s.configFile = file;
    }
    boost::property_tree::ptree &ini = s.ini;
    // The command line on top of the file.
    for (const auto &[k, v] : cl.service)
        ini.put(Key("service", k), v);
    for (const auto &[k, v] : cl.mqtt)
        ini.put(Key("mqtt", k), v);
    for (const ReaderConfig &r : cl.readers) {
        ini.put(Key("reader." + r.id, "model"), r.model);
        ini.put(Key("reader." + r.id, "port"), r.port);
    }
    // Origins are the exception: the command line's are appended to the file's list after a space,
    // not put in its place.
    if (!cl.origins.empty()) {
        std::string list = ini.get(Key("service", "allow_origin"), std::string());
        for (const std::string &o : cl.origins)
            list += " " + o;
        ini.put(Key("service", "allow_origin"), list);
    }

    // Reader sections are taken in the tree's order, and readers given only on the command line
    // form new sections after the file's ones; substr(7) drops the "reader." prefix.
    for (const auto &[section, tree] : ini) {
        if (section.rfind("reader.", 0) != 0)
            continue;
        ReaderConfig r{section.substr(7), tree.get<std::string>("model", ""), tree.get<std::string>("port", "")};
        if (!ValidReaderId(r.id))
            throw ConfigError("[" + section + "]: a reader id is 1 to 64 letters, digits, '-', '_' or '.'");
        if (r.model.empty())
            throw ConfigError("[" + section + "]: no model=");
        // Two sections with the same id are refused here rather than one silently replacing the
        // other.
        for (const ReaderConfig &o : s.readers)
            if (o.id == r.id)
                throw ConfigError("[" + section + "]: the reader is configured twice");
        s.readers.push_back(r);
    }
    std::string socket = ini.get(Key("service", "socket"), std::string(kDefaultSocket));
    // The word "none" turns the socket or the listener off: socket becomes empty, listen false,
    // and no address is parsed.
    s.socket = socket == "none" ? "" : socket;
    s.socketGroup = ini.get(Key("service", "group"), std::string("tolvabadge"));
    std::string listen = ini.get(Key("service", "listen"), std::string("127.0.0.1:7373"));
    s.listen = listen != "none";
    if (s.listen)
        s.listenAddress = ParseListenAddress(listen);
    for (const std::string &o : Words(ini.get(Key("service", "allow_origin"), std::string()))) {
        if (!ValidOrigin(o))
            throw ConfigError("allowed origin \"" + o + "\": expected SCHEME://HOST[:PORT] (no path)");
        s.allowOrigins.push_back(o);
    }
    std::string journal = ini.get(Key("service", "journal"), std::string("10000"));
    size_t n = 0;
    auto [end, err] = std::from_chars(journal.data(), journal.data() + journal.size(), n);
    // Like the port, the count must be all digits; "10k" or "0" is refused.
    if (err != std::errc() || end != journal.data() + journal.size() || n < 1 || n > 10000000)
        throw ConfigError("journal size \"" + journal + "\": expected 1 to 10000000");
    s.journal = n;
    std::string queue = ini.get(Key("service", "queue"), std::string("10000"));
    // n is reused for the queue size, whose range is 16 to 1000000, not the journal's.
    auto [qend, qerr] = std::from_chars(queue.data(), queue.data() + queue.size(), n);
    if (qerr != std::errc() || qend != queue.data() + queue.size() || n < 16 || n > 1000000)
        throw ConfigError("client queue \"" + queue + "\": expected 16 to 1000000");
    s.clientQueue = n;
    s.keyFile = ini.get(Key("service", "key_file"), std::string());
    if (s.keyFile.empty())
        s.keyFile = DefaultKeyFile();
    return s;
}

Settings LoadSettings(const std::vector<std::string> &args) { return Load(ParseArgs(args)); }

// Identical to LoadSettings: a reload parses the same arguments again and rereads the file, so
// file changes take effect while command-line values still win.
Settings ReloadSettings(const std::vector<std::string> &args) { return Load(ParseArgs(args)); }

std::string UsageText()
{
    return "usage: tolvabadged [OPTION]...\n"
           "Shares the machine's badge readers with local programs (Unix socket) and browser pages\n"
           "(WebSocket on loopback).\n\n"
           "  --config FILE          configuration file (default /etc/tolvabadge/tolvabadged.conf)\n"
           "  --reader ID=MODEL:PORT a reader (repeatable), e.g. door1=LSR-73:COM5\n"
           "  --socket PATH          Unix socket (default /run/tolvabadge/tolvabadged.sock; none: no socket)\n"
           "  --listen ADDR:PORT     HTTP/WebSocket listener on loopback (default 127.0.0.1:7373; none)\n"
           "  --allow-origin ORIGIN  an origin whose pages may connect (repeatable)\n"
           "  --journal N            events kept for resuming clients (default 10000)\n"
           "  --key-file PATH        the token key (default $STATE_DIRECTORY/key or /var/lib/tolvabadge/key)\n"
           "  --mqtt URL             the site bridge's broker\n"
           "  --site NAME            the site bridge's site name\n"
           "  --version              print the version\n"
           "  --help                 print this help\n\n"
           "SIGHUP reloads the configuration file; TOLVABADGE_DEBUG=1 logs every connection and event.\n";
}

} // namespace tb::service
