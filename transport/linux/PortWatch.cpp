#include "transport/PortWatch.h"
#include "platform/DirWatch.h"
#include "platform/Exceptions.h"
#include "platform/FdWatch.h"
#include "platform/Fork.h"
#include "platform/Windows.h"
#include "transport/SerialPortMap.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <pthread.h>
#include <sys/inotify.h>
#include <unistd.h>
#include <utility>
#include <vector>

#ifdef TB_HAVE_LIBUDEV
#include <libudev.h>
#endif

namespace {

constexpr UINT WM_PORT_WATCH = WM_USER + 0x7A0;
constexpr uint32_t kMapChanges = IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE | IN_CREATE;


} // namespace

// A watcher of the kernel's ttys, one udev monitor for every port watch of the process: the
// process's loop thread drains the monitor and posts each watch's message once until it is taken.
struct TTtyWatcher {
    HWND hwnd;
    bool posted = false; // guarded by the monitor's lock
    unsigned generation = tb::ForkGeneration(); // the parent's watcher is dead in a forked child
};

#ifdef TB_HAVE_LIBUDEV
namespace {

struct TtyMonitor {
    std::mutex life;  // starting and ending the monitor
    std::mutex mutex; // the watchers; held by the loop thread while it posts
    udev_monitor *monitor = nullptr;
    std::unique_ptr<tb::TLoopWatch> loop;
    std::vector<std::shared_ptr<TTtyWatcher>> watchers;
};

TtyMonitor *&TtysPointer()
{
    static TtyMonitor *m = new TtyMonitor; // never destroyed, as the other process-wide watches
    return m;
}

TtyMonitor &Ttys() { return *TtysPointer(); }

// The parent's monitor is the parent's: a child's watch opens one of its own.
void ForgetParentTtys() { TtysPointer() = new TtyMonitor; }

[[maybe_unused]] const int g_forkHandler = ::pthread_atfork(nullptr, nullptr, ForgetParentTtys);

void Drain(TtyMonitor &m)
{
    bool any = false;
    while (udev_device *dev = udev_monitor_receive_device(m.monitor)) {
        udev_device_unref(dev);
        any = true;
    }
    if (!any)
        return;
    std::lock_guard lock(m.mutex);
    for (auto &w : m.watchers)
        if (!std::exchange(w->posted, true))
            PostMessageW(w->hwnd, WM_PORT_WATCH, 0, 0);
}

std::shared_ptr<TTtyWatcher> WatchTtys(HWND hwnd)
{
    TtyMonitor &m = Ttys();
    std::lock_guard life(m.life);
    if (m.monitor == nullptr) {
        udev *u = udev_new();
        udev_monitor *mon = u != nullptr ? udev_monitor_new_from_netlink(u, "udev") : nullptr;
        if (u != nullptr)
            udev_unref(u); // the monitor keeps its own reference
        if (mon == nullptr || udev_monitor_filter_add_match_subsystem_devtype(mon, "tty", nullptr) < 0 ||
            udev_monitor_enable_receiving(mon) < 0) {
            const int error = errno;
            if (mon != nullptr)
                udev_monitor_unref(mon);
            throw tb::EOutOfResources(std::string("No udev monitor for serial ports: ") + std::strerror(error), error);
        }
        const int fd = udev_monitor_get_fd(mon);
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
        m.monitor = mon;
        try {
            m.loop = std::make_unique<tb::TLoopWatch>(fd, [&m](uint32_t) { Drain(m); });
        } catch (...) {
            udev_monitor_unref(mon);
            m.monitor = nullptr;
            throw;
        }
    }
    auto w = std::make_shared<TTtyWatcher>(TTtyWatcher{hwnd});
    std::lock_guard lock(m.mutex);
    m.watchers.push_back(w);
    return w;
}

void UnwatchTtys(const std::shared_ptr<TTtyWatcher> &w)
{
    if (w->generation != tb::ForkGeneration())
        return;
    TtyMonitor &m = Ttys();
    std::lock_guard life(m.life);
    bool last;
    {
        std::lock_guard lock(m.mutex);
        std::erase(m.watchers, w);
        last = m.watchers.empty();
    }
    if (last && m.monitor != nullptr) {
        m.loop.reset();
        udev_monitor_unref(m.monitor); // closes its descriptor
        m.monitor = nullptr;
    }
}

// Lets the next change post again; true when this watch had a change waiting.
bool TakeTtyChange(const std::shared_ptr<TTtyWatcher> &w)
{
    if (w->generation != tb::ForkGeneration())
        return false;
    std::lock_guard lock(Ttys().mutex);
    return std::exchange(w->posted, false);
}

} // namespace
#endif

TPortWatch::TPortWatch(TPortEvent onChange, const std::string &only)
    : fOnChange(std::move(onChange)), fOnly(UpperPortName(only))
{
    const char *mapFile = std::getenv("TOLVABADGE_PORTMAP");
#ifndef TB_HAVE_LIBUDEV
    if (mapFile == nullptr)
        throw tb::EOutOfResources("No udev monitor for serial ports in this build");
#endif
    fPorts = CurrentPortTable();
    try {
        fWindow = tb::AllocateWindow([this](HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) -> LRESULT {
            if (msg == WM_PORT_WATCH) {
                Changed(wParam);
                return 0;
            }
            return DefWindowProcW(hwnd, msg, wParam, lParam);
        });
        if (mapFile != nullptr) {
            // The directory is watched, not the file: the map is replaced by renaming a new file
            // over it, and it may not exist yet.
            const std::string path = mapFile;
            const auto slash = path.find_last_of('/');
            const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
            fMapName = slash == std::string::npos ? path : path.substr(slash + 1);
            // Only the map's own entry matters: the changes of other files there never reach
            // this thread.
            fDirWatch = std::make_unique<tb::TDirWatch>(dir, kMapChanges, fWindow, WM_PORT_WATCH,
                                                        [name = fMapName](std::string_view n) { return n == name; });
        } else {
#ifdef TB_HAVE_LIBUDEV
            fTtys = WatchTtys(fWindow);
#endif
        }
    } catch (...) {
        Release();
        throw;
    }
}

TPortWatch::~TPortWatch() { Release(); }

void TPortWatch::Release()
{
    *fAlive = false;
    fDirWatch.reset(); // nothing is posted once it is gone
#ifdef TB_HAVE_LIBUDEV
    if (fTtys)
        UnwatchTtys(fTtys);
#endif
    fTtys.reset();
    if (fWindow != nullptr)
        tb::DeallocateWindow(fWindow);
    fWindow = nullptr;
}

void TPortWatch::Changed(WPARAM wParam)
{
    // Take everything that came, then look at the map once.
    bool relevant = false;
    if (fDirWatch) {
        if (!fDirWatch->IsMine(wParam))
            return;
        bool overflowed = false;
        for (const auto &change : fDirWatch->Take(overflowed))
            if (change.Name == fMapName || change.Name.empty())
                relevant = true;
        relevant = relevant || overflowed;
    }
#ifdef TB_HAVE_LIBUDEV
    else if (fTtys) {
        relevant = TakeTtyChange(fTtys);
    }
#endif
    if (relevant)
        Rescan();
}
