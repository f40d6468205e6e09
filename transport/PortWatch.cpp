// Notices of ports leaving and coming back: the comparison of two readings of the port map. The
// system's source of change notices is in linux/PortWatch.cpp and win32/PortWatch.cpp.
#include "transport/PortWatch.h"
#include "platform/DebugLog.h"
#include "transport/SerialPortMap.h"

#include <cctype>
#include <cstdlib>
#include <mutex>
#include <vector>

#if !defined(_WIN32)
#include <sys/stat.h>
#endif

namespace {

std::string Upper(std::string s)
{
    for (auto &c : s)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

} // namespace

bool SamePortName(const std::string &a, const std::string &b) { return Upper(a) == Upper(b); }

std::string UpperPortName(std::string name) { return Upper(std::move(name)); }

std::shared_ptr<const TPortTable> CurrentPortTable()
{
#if !defined(_WIN32)
    // A map file is the same file while its identity, size and times are: the reading made of it
    // is shared. The file is looked at before it is read, so a change made meanwhile gives it a
    // new identity and is read at the next look.
    struct Reading {
        std::string path;
        dev_t dev = 0;
        ino_t ino = 0;
        off_t size = -1;
        timespec mtime{}, ctime{};
        std::shared_ptr<const TPortTable> table;
    };
    static std::mutex lock;
    static Reading last;
    const char *mapFile = std::getenv("TOLVABADGE_PORTMAP");
    struct stat st {};
    const bool known = mapFile != nullptr && ::stat(mapFile, &st) == 0;
    auto same = [&](const Reading &r) {
        return r.table && r.path == mapFile && r.dev == st.st_dev && r.ino == st.st_ino && r.size == st.st_size &&
               r.mtime.tv_sec == st.st_mtim.tv_sec && r.mtime.tv_nsec == st.st_mtim.tv_nsec &&
               r.ctime.tv_sec == st.st_ctim.tv_sec && r.ctime.tv_nsec == st.st_ctim.tv_nsec;
    };
    if (known) {
        std::lock_guard guard(lock);
        if (same(last))
            return last.table;
    }
#endif
    auto table = std::make_shared<TPortTable>();
    for (const auto &entry : ReadSerialPortMap())
        (*table)[Upper(entry.PortName)] = entry.DevicePath;
#if !defined(_WIN32)
    if (known) {
        std::lock_guard guard(lock);
        last = Reading{mapFile, st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim, table};
    }
#endif
    return table;
}

void TPortWatch::Rescan()
{
    std::shared_ptr<const TPortTable> current = CurrentPortTable();
    const TPortTable &before = *fPorts, &now = *current;
    std::vector<std::pair<std::string, bool>> changes;
    if (current != fPorts && !fOnly.empty()) {
        // One port: its entry in each reading.
        const auto was = before.find(fOnly), is = now.find(fOnly);
        const bool had = was != before.end(), has = is != now.end();
        if (had && (!has || is->second != was->second))
            changes.emplace_back(fOnly, false);
        if (has && (!had || is->second != was->second))
            changes.emplace_back(fOnly, true);
    } else if (current != fPorts) {
        for (const auto &[name, path] : before) {
            const auto it = now.find(name);
            if (it == now.end() || it->second != path)
                changes.emplace_back(name, false);
        }
        for (const auto &[name, path] : now) {
            const auto it = before.find(name);
            if (it == before.end() || it->second != path)
                changes.emplace_back(name, true);
        }
    }
    fPorts = std::move(current);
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
