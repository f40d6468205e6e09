#include "transport/SerialPortMap.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <limits.h>
#include <map>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace {

bool ReadFirstLine(const std::string &path, std::string &line)
{
    std::ifstream in(path);
    if (!in)
        return false;
    std::getline(in, line);
    return true;
}

std::string LinkTarget(const std::string &path)
{
    char buf[PATH_MAX];
    const ssize_t n = ::readlink(path.c_str(), buf, sizeof buf - 1);
    if (n <= 0)
        return {};
    buf[n] = '\0';
    return buf;
}

std::string BaseName(const std::string &path)
{
    const auto slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string RealPath(const std::string &path)
{
    char *p = ::realpath(path.c_str(), nullptr);
    if (p == nullptr)
        return {};
    std::string result(p);
    std::free(p);
    return result;
}

// Splits "ttyUSB12" into "ttyUSB" and 12; false when there is no trailing number.
bool SplitTtyName(const std::string &name, std::string &stem, unsigned &index)
{
    size_t i = name.size();
    while (i > 0 && std::isdigit(static_cast<unsigned char>(name[i - 1])))
        --i;
    if (i == name.size() || name.size() - i > 6)
        return false;
    stem = name.substr(0, i);
    index = static_cast<unsigned>(std::stoul(name.substr(i)));
    return true;
}

// The driver of the port behind a tty: the first driver on the way up the device tree, passing
// over the serial core's own port and controller devices.
std::string TtyDriver(const std::string &deviceDir, bool &onUsb)
{
    std::string dir = RealPath(deviceDir);
    onUsb = dir.find("/usb") != std::string::npos;
    while (!dir.empty() && dir != "/sys/devices" && dir != "/") {
        const std::string subsystem = BaseName(LinkTarget(dir + "/subsystem"));
        const std::string driver = BaseName(LinkTarget(dir + "/driver"));
        if (!driver.empty() && subsystem != "serial-base")
            return driver;
        dir = dir.substr(0, dir.find_last_of('/'));
    }
    return {};
}

std::string Trim(const std::string &s)
{
    const auto b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos)
        return {};
    const auto e = s.find_last_not_of(" \t\r\n");
    return s.substr(b, e - b + 1);
}

} // namespace

size_t Utf16Length(const std::string &text)
{
    size_t units = 0;
    for (unsigned char c : text) {
        if ((c & 0xC0) == 0x80)
            continue; // continuation byte
        units += (c >= 0xF0) ? 2 : 1;
    }
    return units;
}

bool StartsWithNoCase(const std::string &text, const std::string &prefix)
{
    if (text.size() < prefix.size())
        return false;
    for (size_t i = 0; i < prefix.size(); ++i) {
        unsigned char a = static_cast<unsigned char>(text[i]);
        unsigned char b = static_cast<unsigned char>(prefix[i]);
        if (a < 0x80)
            a = static_cast<unsigned char>(std::tolower(a));
        if (b < 0x80)
            b = static_cast<unsigned char>(std::tolower(b));
        if (a != b)
            return false;
    }
    return true;
}

bool ValidPortName(const std::string &name)
{
    constexpr size_t kMaxDigits = 10; // 2147483647
    if (name.size() < 4 || name.size() > 3 + kMaxDigits || !StartsWithNoCase(name, "COM") || name[3] == '0')
        return false;
    uint64_t n = 0;
    for (size_t i = 3; i < name.size(); ++i) {
        const char c = name[i];
        if (c < '0' || c > '9')
            return false;
        n = n * 10 + static_cast<uint64_t>(c - '0');
    }
    return n <= INT32_MAX;
}

std::vector<TSerialPortEntry> ReadPortMapFile(const std::string &path)
{
    std::vector<TSerialPortEntry> entries;
    std::ifstream in(path, std::ios::binary);
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        const auto first = line.find_first_not_of(" \t");
        if (first == std::string::npos || line[first] == '#')
            continue;
        std::vector<std::string> fields;
        size_t pos = first;
        while (pos < line.size()) {
            const auto end = line.find_first_of(" \t", pos);
            fields.push_back(line.substr(pos, end == std::string::npos ? std::string::npos : end - pos));
            if (end == std::string::npos)
                break;
            pos = line.find_first_not_of(" \t", end);
            if (pos == std::string::npos)
                break;
        }
        if (fields.size() != 3 || !ValidPortName(fields[1]))
            continue; // malformed: skipped, the rest stands
        entries.push_back({fields[0], fields[1], fields[2]});
    }
    return entries;
}

std::string KernelComName(const std::string &ttyName, unsigned major, unsigned minor)
{
    static const std::map<std::string, unsigned> blocks = {{"ttyS", 1}, {"ttyUSB", 33}, {"ttyACM", 65}, {"ttyAMA", 97}};
    std::string stem;
    unsigned index = 0;
    if (SplitTtyName(ttyName, stem, index) && index < 32) {
        auto it = blocks.find(stem);
        if (it != blocks.end())
            return "COM" + std::to_string(it->second + index);
    }
    if (major == 0 && minor == 0)
        return {}; // device number 0:0 names no device (and COM0 no port)
    return "COM" + std::to_string(1000ul * major + minor);
}

std::string KernelDevicePrefix(const std::string &driver, bool onUsb)
{
    if (!onUsb)
        return "\\Device\\Serial";
    static const std::map<std::string, std::string> known = {
        {"cp210x", "\\Device\\Silabser"},
        {"pl2303", "\\Device\\ProlificSerial"},
        {"cdc_acm", "\\Device\\USBSER"},
        {"ftdi_sio", "\\Device\\VCP"},
    };
    auto it = known.find(driver);
    if (it != known.end())
        return it->second;
    return "\\Device\\" + (driver.empty() ? std::string("USBSerial") : driver);
}

std::vector<TSerialPortEntry> ReadKernelPortMap(const std::string &sysClassTty)
{
    struct Found {
        unsigned long number;
        std::string port, prefix, path;
    };
    std::vector<Found> found;
    DIR *dir = ::opendir(sysClassTty.c_str());
    if (dir == nullptr)
        return {};
    while (dirent *e = ::readdir(dir)) {
        const std::string name = e->d_name;
        if (name == "." || name == "..")
            continue;
        const std::string base = sysClassTty + "/" + name;
        struct stat st;
        if (::stat((base + "/device").c_str(), &st) != 0)
            continue; // a virtual terminal, pseudo-terminal or console: no port behind it
        std::string type;
        if (ReadFirstLine(base + "/type", type) && Trim(type) == "0")
            continue; // a serial core slot without a UART
        std::string dev;
        unsigned major = 0, minor = 0;
        if (!ReadFirstLine(base + "/dev", dev) || std::sscanf(dev.c_str(), "%u:%u", &major, &minor) != 2)
            continue;
        bool onUsb = false;
        const std::string driver = TtyDriver(base + "/device", onUsb);
        std::string devName = name;
        std::ifstream uevent(base + "/uevent");
        for (std::string line; std::getline(uevent, line);)
            if (line.rfind("DEVNAME=", 0) == 0)
                devName = line.substr(8);
        const std::string port = KernelComName(name, major, minor);
        if (!ValidPortName(port))
            continue;
        found.push_back({std::stoul(port.substr(3)), port, KernelDevicePrefix(driver, onUsb), "/dev/" + devName});
    }
    ::closedir(dir);
    std::sort(found.begin(), found.end(), [](const Found &a, const Found &b) { return a.number < b.number; });
    std::map<std::string, int> counters;
    std::vector<TSerialPortEntry> entries;
    for (const auto &f : found)
        entries.push_back({f.prefix + std::to_string(counters[f.prefix]++), f.port, f.path});
    return entries;
}

std::vector<TSerialPortEntry> ReadSerialPortMap()
{
    if (const char *file = std::getenv("TOLVABADGE_PORTMAP"))
        return ReadPortMapFile(file);
    return ReadKernelPortMap();
}

void EnumSerialPortMap(size_t maxPortName,
                       const std::function<bool(const std::string &device, const std::string &port)> &visit)
{
    for (const auto &entry : ReadSerialPortMap()) {
        std::string port = entry.PortName.substr(0, entry.PortName.find('\0'));
        if (Utf16Length(entry.DeviceName) > kMaxMapDeviceName || Utf16Length(port) > maxPortName)
            return;
        if (!visit(entry.DeviceName, port))
            return;
    }
}

std::string ResolveSerialPort(const std::string &portName)
{
    if (portName.empty())
        return {};
    for (const auto &entry : ReadSerialPortMap()) {
        const std::string port = entry.PortName.substr(0, entry.PortName.find('\0'));
        if (port.size() == portName.size() && StartsWithNoCase(port, portName))
            return entry.DevicePath;
    }
    return {};
}

void ListSerialPorts(std::vector<std::string> &list)
{
    list.clear();
    EnumSerialPortMap(kMaxListedPortName, [&](const std::string &, const std::string &port) {
        list.push_back(port);
        return true;
    });
}
