// tolvasim: a badge device on the far side of a pseudo-terminal, registered in a port map file
// and driven by commands, for trying the library and testing it without hardware.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <unistd.h>
#include <vector>

#include "Control.h"
#include "HidLine.h"
#include "Simulator.h"

#ifndef TB_VERSION_TEXT
// When the build supplies no TB_VERSION_TEXT, --version prints "tolvasim unknown".
#define TB_VERSION_TEXT "unknown"
#endif

using namespace tolvasim;

namespace {

// Writes the fixed option text, then one line per entry of Models(), with the model name padded to
// ten columns and followed by its family; --help sends it to standard output.
void Usage(FILE *to)
{
    std::fputs("usage: tolvasim --model MODEL --port PORT [--map FILE] [--device-name NAME]\n"
               "                [-c 'CMD; CMD'] [-f SCRIPT|-] [--set 'NAME VALUE'] [--seed N]\n"
               "                [--stay] [--quiet|--verbose] [--hid-dir DIR] [--hid-id N]\n"
               "       tolvasim --port PORT [--map FILE|--hid-dir DIR] --send 'CMD; CMD'|-\n"
               "\n"
               "Emulates a badge device on a pseudo-terminal and writes 'NAME  PORT  /dev/pts/N' into the\n"
               "port map FILE (default: $TOLVABADGE_PORTMAP), removing it at exit. Prints\n"
               "'ready PORT /dev/pts/N' once the port can be opened, then runs commands from -c and -f\n"
               "(in order) or, without them, from standard input (-f - adds standard input after them).\n"
               "Each command answers one line, 'ok ...' or 'error ...'; lines starting with '#' are\n"
               "information. 'help' lists the commands of the model. The input's end ends the simulator\n"
               "unless --stay is given; SIGINT and SIGTERM end it too. Started in the background of a\n"
               "terminal (tolvasim ... &), it reads no terminal and stays until ended.\n"
               "\n"
               "A running simulator takes commands from other shells through its control socket\n"
               "FILE.PORT.ctl beside the port map (DIR/PORT.ctl for a HID model; yours alone, mode\n"
               "0600): tolvasim --port PORT --send 'CMD; CMD' sends them and prints the replies\n"
               "(exit 0 when all are ok, 1 after an error reply, 2 when no simulator answers);\n"
               "--send - sends the lines of standard input as they are typed. A port that a running\n"
               "simulator holds is refused.\n"
               "\n"
               "A USB HID model (LSU-20) is played in the HID device directory instead, as PORT.sock\n"
               "(a SOCK_SEQPACKET socket) and PORT.hid (its description), with no port map; the ready\n"
               "line names the socket.\n"
               "\n"
               "  --model MODEL       device to emulate (below)\n"
               "  --port PORT         port name in the map: COM<n>, n from 1 to 2147483647 without\n"
               "                      leading zeros (COM5); a HID model's device name (reader1)\n"
               "  --map FILE          port map file to update\n"
               "  --device-name NAME  driver name in the map (default \\Device\\Silabser<number of PORT>)\n"
               "  -c CMDS             commands separated by ';'\n"
               "  -f SCRIPT           commands from a file, one or more per line, '#' lines skipped\n"
               "  --set 'NAME VALUE'  a device setting before the port goes ready (see 'help')\n"
               "  --seed N            seed of the made-up cards (default: random)\n"
               "  -h, --help          this text; --version: the program's version\n"
               "  --stay              keep running at the end of input until a signal\n"
               "  --quiet             no information lines; --verbose: every exchange with the host\n"
               "  --hid-dir DIR       HID device directory (default: $TOLVABADGE_HIDSIM)\n"
               "  --hid-id N          device instance id of a HID model (default: from the seed)\n"
               "  --send CMDS|-       send commands to the simulator running on PORT\n"
               "\nmodels:\n",
               to);
    for (const ModelInfo &m : Models())
        std::fprintf(to, "  %-10s %s\n", m.name, m.family);
}

// Reads the whole script as raw bytes, which main then splits on '\n' into one command per line; a
// file that cannot be opened raises invalid_argument with the errno text, so main exits with
// status 2.
std::string ReadScript(const std::string &file)
{
    std::ifstream in(file, std::ios::binary);
    if (!in)
        throw std::invalid_argument("cannot read script " + file + ": " + std::strerror(errno));
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Takes the run of digits at the end of port, so "COM5" gives "\Device\Silabser5"; a name with no
// trailing digits, such as "reader", gives "\Device\Silabser0".
std::string DefaultDeviceName(const std::string &port)
{
    // begin walks back from the end over digits, so begin < end exactly when at least one trailing
    // digit was found.
    size_t end = port.size(), begin = end;
    while (begin > 0 && port[begin - 1] >= '0' && port[begin - 1] <= '9')
        --begin;
    return "\\Device\\Silabser" + (begin < end ? port.substr(begin) : std::string("0"));
}

// A port name the library's port map takes: COM (any case) and a number from 1 to 2147483647
// written without leading zeros.
bool ValidPortName(const std::string &port)
{
    // A size of 4 to 13 allows "COM" plus 1 to 10 digits, the width of 2147483647; port[3] == '0'
    // rejects both leading zeros and "COM0".
    if (port.size() < 4 || port.size() > 13 || !SameName(port.substr(0, 3), "COM") || port[3] == '0')
        return false;
    // Ten digits at most 9999999999 fit in long long, so the sum cannot overflow and the final
    // bound check is exact: "COM2147483648" passes the digit loop and fails there.
    long long n = 0;
    for (size_t i = 3; i < port.size(); ++i) {
        if (port[i] < '0' || port[i] > '9')
            return false;
        n = n * 10 + (port[i] - '0');
    }
    return n <= 2147483647;
}

// The control socket of the simulator that serves port: beside the map for a serial port, in the
// HID device directory for a HID device; the first of them that exists.
std::string FindControlPath(const std::string &mapFile, const std::string &hidDir, const std::string &port)
{
    // The map candidate goes first, so it wins when both sockets exist; when neither exists, the
    // first candidate is still returned for SendCommands to try.
    std::vector<std::string> candidates;
    if (!mapFile.empty())
        candidates.push_back(ControlPathForMap(mapFile, port));
    if (!hidDir.empty())
        candidates.push_back(ControlPathForHid(hidDir, port));
    for (const std::string &c : candidates)
        if (::access(c.c_str(), F_OK) == 0)
            return c;
    // Throws only when neither a map file nor a HID directory was given or found in the
    // environment.
    if (candidates.empty())
        throw std::invalid_argument("--send: no port map file and no HID device directory: give --map FILE or "
                                    "--hid-dir DIR, or set TOLVABADGE_PORTMAP or TOLVABADGE_HIDSIM");
    return candidates.front();
}

} // namespace

int main(int argc, char **argv)
{
    // scripts records a -c or a -f FILE; stdinScript records "-f -"; a hidId of 0 means --hid-id
    // was not given.
    Options opt;
    bool scripts = false, stdinScript = false;
    uint32_t hidId = 0;
    std::vector<std::string> sends;
    try {
        for (int i = 1; i < argc; ++i) {
            std::string a = argv[i];
            // Consumes the argument after the option, moving i so that the loop skips it, and
            // throws when the option is the last argument.
            auto value = [&]() -> std::string {
                if (i + 1 >= argc)
                    throw std::invalid_argument(a + " needs a value");
                return argv[++i];
            };
            if (a == "-h" || a == "--help") {
                Usage(stdout);
                return 0;
            } else if (a == "--version") {
                std::printf("tolvasim %s\n", TB_VERSION_TEXT);
                return 0;
            } else if (a == "--model") {
                opt.model = value();
            } else if (a == "--port") {
                opt.port = value();
            } else if (a == "--map") {
                opt.mapFile = value();
            } else if (a == "--device-name") {
                opt.deviceName = value();
            } else if (a == "-c") {
                opt.commands.push_back(value());
                scripts = true;
            } else if (a == "-f") {
                std::string f = value();
                // "-f -" reads nothing here; it only asks for standard input to be read after the
                // collected commands.
                if (f == "-") {
                    stdinScript = true;
                } else {
                    std::istringstream lines(ReadScript(f));
                    // Every line of the file is pushed as it stands, including blank and '#'
                    // lines.
                    for (std::string line; std::getline(lines, line);)
                        opt.commands.push_back(line);
                    scripts = true;
                }
            } else if (a == "--set") {
                opt.settings.push_back(value());
            } else if (a == "--seed") {
                long seed = 0;
                // A seed of 0 is accepted but is replaced by a random one further down, so --seed
                // 0 behaves like giving no seed.
                if (!ParseInt(value(), 0, 0xffffffffL, seed))
                    throw std::invalid_argument("--seed needs a number");
                opt.seed = static_cast<uint32_t>(seed);
            } else if (a == "--hid-dir") {
                opt.hidDir = value();
            } else if (a == "--hid-id") {
                long id = 0;
                // The lower bound is 1 because the device instance id must be nonzero.
                if (!ParseInt(value(), 1, 0xffffffffL, id))
                    throw std::invalid_argument("--hid-id needs a number 1-4294967295");
                hidId = static_cast<uint32_t>(id);
            } else if (a == "--send") {
                sends.push_back(value());
            } else if (a == "--stay") {
                opt.stay = true;
            } else if (a == "--quiet") {
                opt.traceLevel = 0;
            } else if (a == "--verbose") {
                opt.traceLevel = 2;
            } else {
                throw std::invalid_argument("unknown option " + a);
            }
        }
        // Send mode runs as a client of an already running simulator: it returns before any model
        // check, so options such as --model are parsed but unused here.
        if (!sends.empty()) {
            if (opt.port.empty())
                throw std::invalid_argument("--send needs --port: the port of the running simulator");
            auto fromEnv = [](std::string &v, const char *name) {
                const char *env = std::getenv(name);
                if (v.empty() && env != nullptr)
                    v = env;
            };
            // The environment fills the map file and the HID directory only when the matching
            // option was not given.
            fromEnv(opt.mapFile, "TOLVABADGE_PORTMAP");
            fromEnv(opt.hidDir, "TOLVABADGE_HIDSIM");
            const std::string path = FindControlPath(opt.mapFile, opt.hidDir, opt.port);
            std::vector<std::string> commands;
            bool fromStdin = false;
            // "-" may appear anywhere among the --send values and only sets fromStdin; the other
            // values are kept as commands in their given order.
            for (const std::string &c : sends) {
                if (c == "-")
                    fromStdin = true;
                else
                    commands.push_back(c);
            }
            // The status returned by SendCommands becomes the process's exit status.
            return SendCommands(path, commands, fromStdin);
        }
        if (opt.model.empty())
            throw std::invalid_argument("--model is required");
        const ModelInfo *model = FindModel(opt.model);
        if (!model)
            throw std::invalid_argument("unknown model '" + opt.model + "'");
        if (opt.port.empty())
            throw std::invalid_argument("--port is required");
        // The blank check runs for every model, so a name containing blanks gets this message
        // before the COM format check.
        if (!PortMapEntry::ValidField(opt.port))
            throw std::invalid_argument("--port: a name without blanks, e.g. COM5");
        // A model is a HID model when it has a hidProduct; such a model takes a device name
        // instead of COM<n> and needs the HID directory instead of a port map.
        const bool hid = model->hidProduct != nullptr;
        if (!hid && !ValidPortName(opt.port))
            throw std::invalid_argument("--port '" + opt.port +
                                        "': a port name is COM followed by a number from 1 to 2147483647 "
                                        "without leading zeros, e.g. COM5 (the library's port map skips any other "
                                        "name)");
        if (hid) {
            if (!HidLine::ValidName(opt.port))
                throw std::invalid_argument("--port: a device name without '/' that does not start with '.'");
            // An option wins over the environment, and an empty variable counts as unset.
            if (opt.hidDir.empty()) {
                const char *env = std::getenv("TOLVABADGE_HIDSIM");
                if (!env || !*env)
                    throw std::invalid_argument("no HID device directory: give --hid-dir DIR or set TOLVABADGE_HIDSIM");
                opt.hidDir = env;
            }
        } else if (opt.mapFile.empty()) {
            const char *env = std::getenv("TOLVABADGE_PORTMAP");
            if (!env || !*env)
                throw std::invalid_argument("no port map file: give --map FILE or set TOLVABADGE_PORTMAP");
            opt.mapFile = env;
        }
        // Derived with the same helpers that --send uses in FindControlPath, so a client given the
        // same port and location finds this simulator.
        opt.controlPath = hid ? ControlPathForHid(opt.hidDir, opt.port) : ControlPathForMap(opt.mapFile, opt.port);
        // The default is derived even for HID models and is checked for blanks like a given name.
        if (opt.deviceName.empty())
            opt.deviceName = DefaultDeviceName(opt.port);
        if (!PortMapEntry::ValidField(opt.deviceName))
            throw std::invalid_argument("--device-name: a name without blanks, e.g. \\Device\\Silabser0");
        // random_device may itself yield 0, which is why the id fallback below ends in 1.
        if (opt.seed == 0) {
            std::random_device rd;
            opt.seed = rd();
        }
        // Explicit --hid-id first, then the seed, then 1; for example, --seed 42 with no --hid-id
        // gives id 42.
        opt.hidId = hidId != 0 ? hidId : opt.seed != 0 ? opt.seed : 1;
        // Standard input is read when no -c or script file was given, or when "-f -" asked for it:
        // "-c x" alone gives false, while "-c x -f -" and "-f -" alone give true.
        opt.readStdin = !scripts || stdinScript;
    } catch (const std::exception &e) {
        // Every argument error, from here or from a helper, exits with 2 and a hint to --help.
        std::fprintf(stderr, "tolvasim: %s\n", e.what());
        std::fputs("try tolvasim --help\n", stderr);
        return 2;
    }

    // Setting up and running the simulator: an invalid_argument thrown here exits with 2 like an
    // argument error, and any other exception exits with 1.
    try {
        Simulator sim(std::move(opt));
        return sim.Run();
    } catch (const std::invalid_argument &e) {
        std::fprintf(stderr, "tolvasim: %s\n", e.what());
        return 2;
    } catch (const std::exception &e) {
        std::fprintf(stderr, "tolvasim: %s\n", e.what());
        return 1;
    }
}
