// The serial port map on Linux: the file named by TOLVABADGE_PORTMAP, or the kernel's view of the
// machine's serial devices (sysfs).
#include "transport/SerialPortMap.h"
#include "platform/FilePath.h"
#include "platform/SerialPortList.h"
#include "platform/Trim.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <limits.h>
#include <map>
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
    std::string dir = tb::RealPath(deviceDir);
    onUsb = dir.find("/usb") != std::string::npos;
    while (!dir.empty() && dir != "/sys/devices" && dir != "/") {
        const std::string subsystem = tb::BaseName(LinkTarget(dir + "/subsystem"));
        const std::string driver = tb::BaseName(LinkTarget(dir + "/driver"));
        if (!driver.empty() && subsystem != "serial-base")
            return driver;
        dir = dir.substr(0, dir.find_last_of('/'));
    }
    return {};
}

} // namespace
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
        if (ReadFirstLine(base + "/type", type) && tb::Trim(type) == "0")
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

std::vector<TSerialPortEntry> ReadSerialPortMap(std::string *error)
{
    if (const char *file = std::getenv("TOLVABADGE_PORTMAP"))
        return ReadPortMapFile(file, error);
    return ReadKernelPortMap();
}

namespace {

std::vector<tb::SerialPortMapRecord> MapForListing(std::string *problem)
{
    std::vector<tb::SerialPortMapRecord> records;
    for (auto &entry : ReadSerialPortMap(problem))
        records.push_back({entry.DeviceName, entry.PortName, entry.DevicePath});
    return records;
}

// The platform library's port listing reads the map through the badge library loaded with it,
// for as long as this library stays loaded.
struct ListingSource {
    ListingSource() { tb::AddSerialPortMapSource(&MapForListing); }
    ~ListingSource() { tb::RemoveSerialPortMapSource(&MapForListing); }
} g_listingSource;

} // namespace
