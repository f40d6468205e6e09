// Notices of ports leaving and coming back: the comparison of two readings of the port map. The
// system's source of change notices is in linux/PortWatch.cpp and win32/PortWatch.cpp.
#include "transport/PortWatch.h"
#include "platform/DebugLog.h"
#include "transport/SerialPortMap.h"

#include <cctype>
#include <vector>

namespace {

std::string Upper(std::string s)
{
    for (auto &c : s)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

} // namespace

bool SamePortName(const std::string &a, const std::string &b) { return Upper(a) == Upper(b); }

void TPortWatch::Rescan()
{
    std::map<std::string, std::string> now;
    for (const auto &entry : ReadSerialPortMap())
        now[Upper(entry.PortName)] = entry.DevicePath;
    std::vector<std::pair<std::string, bool>> changes;
    for (const auto &[name, path] : fPorts) {
        const auto it = now.find(name);
        if (it == now.end() || it->second != path)
            changes.emplace_back(name, false);
    }
    for (const auto &[name, path] : now) {
        const auto it = fPorts.find(name);
        if (it == fPorts.end() || it->second != path)
            changes.emplace_back(name, true);
    }
    fPorts = std::move(now);
    for (const auto &[name, present] : changes)
        tb::DebugLogF("port map: %s %s", name.c_str(), present ? "arrived" : "left");
    // A handler may free this watch: nothing of it is touched once it has.
    const std::shared_ptr<bool> alive = fAlive;
    const TPortEvent onChange = fOnChange;
    for (const auto &[name, present] : changes) {
        if (!*alive || !onChange)
            return;
        onChange(name, present);
    }
}
