// The serial port listing on Linux: the port map's entries with what sysfs tells of each device.
#include "platform/SerialPortList.h"
#include "platform/FilePath.h"
#include <algorithm>
#include "tbplatform.h"

#include <mutex>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits.h>
#include <new>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace tb {

namespace {

// The registered port map sources, in the order they were added, under one lock.
struct Sources {
    std::mutex lock;
    std::vector<SerialPortMapSource> list;
};

Sources &TheSources()
{
    static Sources *sources = new Sources; // outlives the libraries' static destructors
    return *sources;
}

// The most recently added source that is still registered wins, or nullptr when none is
// registered.
SerialPortMapSource CurrentSource()
{
    Sources &s = TheSources();
    std::lock_guard hold(s.lock);
    return s.list.empty() ? nullptr : s.list.back();
}

// Empty when the file is missing or unreadable. Trailing carriage returns, spaces and newlines are
// stripped.
std::string FirstLine(const std::string &path)
{
    std::ifstream in(path);
    std::string line;
    if (in)
        std::getline(in, line);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\n'))
        line.pop_back();
    return line;
}

// Accepts at most four hex digits with nothing after them. "0403" gives 1027, while an empty
// string, "12345" or "12z" gives -1.
int HexId(const std::string &text)
{
    if (text.empty() || text.size() > 4)
        return -1;
    char *end = nullptr;
    const long value = std::strtol(text.c_str(), &end, 16);
    return end != nullptr && *end == '\0' ? static_cast<int>(value) : -1;
}

} // namespace

void AddSerialPortMapSource(SerialPortMapSource source)
{
    Sources &s = TheSources();
    std::lock_guard hold(s.lock);
    s.list.push_back(source);
}

void RemoveSerialPortMapSource(SerialPortMapSource source)
{
    Sources &s = TheSources();
    std::lock_guard hold(s.lock);
    // Removes every entry equal to source.
    std::erase(s.list, source);
}

// Gives default details unless path is a character device. The /dev/char/major:minor link is
// resolved into the device tree, and the walk climbs parent directories for at most 32 levels,
// stopping at the root or at the devices directory.
SerialDeviceDetails ReadSerialDeviceDetails(const std::string &path, const std::string &sysfsRoot)
{
    SerialDeviceDetails details;
    struct stat st;
    if (::stat(path.c_str(), &st) != 0 || !S_ISCHR(st.st_mode))
        return details;
    const std::string devices = RealPath(sysfsRoot + "/devices");
    std::string dir = RealPath(sysfsRoot + "/dev/char/" + std::to_string(major(st.st_rdev)) + ":" +
                               std::to_string(minor(st.st_rdev)));
    // Up the device tree: the first driver bound on the way (the serial core's own devices
    // passed over), and the USB device, the first one that has a vendor id.
    for (int depth = 0; !dir.empty() && dir != "/" && dir != devices && depth < 32; ++depth) {
        if (details.driver.empty()) {
            const std::string subsystem = BaseName(RealPath(dir + "/subsystem"));
            const std::string driver = BaseName(RealPath(dir + "/driver"));
            if (!driver.empty() && subsystem != "serial-base")
                details.driver = driver;
        }
        const int vendor = HexId(FirstLine(dir + "/idVendor"));
        if (vendor >= 0) {
            details.usb = true;
            details.vendorId = vendor;
            details.productId = HexId(FirstLine(dir + "/idProduct"));
            details.serialNumber = FirstLine(dir + "/serial");
            details.manufacturer = FirstLine(dir + "/manufacturer");
            details.product = FirstLine(dir + "/product");
            break;
        }
        // Drops the last component to move to the parent, so "/a/b/c" becomes "/a/b".
        dir = dir.substr(0, dir.find_last_of('/'));
    }
    return details;
}

} // namespace tb

namespace {



std::string SysfsRoot()
{
    // For tests only: a sysfs-like tree standing in for the machine's.
    const char *root = std::getenv("TOLVABADGE_TEST_SYSFS");
    // An unset or empty variable means the real /sys.
    return root != nullptr && *root != '\0' ? root : "/sys";
}

// *problemSize comes in as the buffer's capacity and goes out as the bytes the full text needs,
// terminator included. The copy is cut to fit: "abc" with capacity 2 writes "a" and a terminator,
// and sets 4.
void CopyProblem(const std::string &text, char *problem, int32_t *problemSize)
{
    if (problemSize == nullptr)
        return;
    const int32_t capacity = *problemSize;
    *problemSize = static_cast<int32_t>(text.size() + 1);
    if (problem == nullptr || capacity <= 0)
        return;
    const size_t n = std::min(text.size(), static_cast<size_t>(capacity - 1));
    std::memcpy(problem, text.data(), n);
    problem[n] = '\0';
}

} // namespace

// Returns 0 on success, -2 when no source is registered, and -1 for null outputs, a failed
// allocation or any exception. On success the source's remark still goes to problem.
extern "C" int32_t tb_list_serial_ports(tb_serial_port_info **ports, int32_t *count, char *problem, int32_t *problemSize)
{
    if (ports == nullptr || count == nullptr)
        return -1;
    try {
        const tb::SerialPortMapSource source = tb::CurrentSource();
        if (source == nullptr) {
            CopyProblem("no badge library loaded (the port map is read by libTolvaBadge or libVCTolvaBadge)", problem,
                        problemSize);
            return -2;
        }
        std::string why;
        const std::vector<tb::SerialPortMapRecord> map = source(&why);
        const std::string root = SysfsRoot();
        // One block: the array, then every text with its terminator.
        std::vector<tb::SerialDeviceDetails> details;
        size_t textBytes = 0;
        for (const auto &entry : map) {
            details.push_back(tb::ReadSerialDeviceDetails(entry.path, root));
            const auto &d = details.back();
            textBytes += entry.port.size() + entry.path.size() + entry.deviceName.size() + d.driver.size() +
                         d.serialNumber.size() + d.manufacturer.size() + d.product.size() + 7;
        }
        // One extra entry is left for a zeroed terminating record after the ports.
        const size_t arrayBytes = sizeof(tb_serial_port_info) * (map.size() + 1);
        // One allocation holds the array and all its strings, so tb_free_serial_ports releases
        // everything with a single free.
        char *block = static_cast<char *>(std::malloc(arrayBytes + textBytes));
        if (block == nullptr)
            return -1;
        auto *list = reinterpret_cast<tb_serial_port_info *>(block);
        char *text = block + arrayBytes;
        auto put = [&text](const std::string &s) {
            // Copies the string with its terminator into the text area, returns where it starts,
            // and moves past it.
            char *at = text;
            std::memcpy(at, s.c_str(), s.size() + 1);
            text += s.size() + 1;
            return at;
        };
        for (size_t i = 0; i < map.size(); ++i) {
            const auto &d = details[i];
            tb_serial_port_info &info = list[i];
            info.port = put(map[i].port);
            info.device = put(map[i].path);
            info.deviceName = put(map[i].deviceName);
            info.driver = put(d.driver);
            info.usb = d.usb ? 1 : 0;
            info.vendorId = d.vendorId;
            info.productId = d.productId;
            info.serialNumber = put(d.serialNumber);
            info.manufacturer = put(d.manufacturer);
            info.product = put(d.product);
        }
        std::memset(&list[map.size()], 0, sizeof(tb_serial_port_info));
        *ports = list;
        *count = static_cast<int32_t>(map.size());
        CopyProblem(why, problem, problemSize);
        return 0;
    } catch (...) {
        return -1;
    }
}

extern "C" void tb_free_serial_ports(tb_serial_port_info *ports) { std::free(ports); }
