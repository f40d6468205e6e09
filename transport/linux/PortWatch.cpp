#include "transport/PortWatch.h"
#include "platform/Exceptions.h"
#include "platform/FdWatch.h"
#include "platform/Windows.h"
#include "transport/SerialPortMap.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sys/inotify.h>
#include <unistd.h>
#include <vector>

#ifdef TB_HAVE_LIBUDEV
#include <libudev.h>
#endif

namespace {

constexpr UINT WM_PORT_WATCH = WM_USER + 0x7A0;

std::string Upper(std::string s)
{
    for (auto &c : s)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

} // namespace

TPortWatch::TPortWatch(TPortEvent onChange) : fOnChange(std::move(onChange))
{
    const char *mapFile = std::getenv("TOLVABADGE_PORTMAP");
    if (mapFile != nullptr) {
        // The directory is watched, not the file: the map is replaced by renaming a new file
        // over it, and it may not exist yet.
        const std::string path = mapFile;
        const auto slash = path.find_last_of('/');
        const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
        fMapName = slash == std::string::npos ? path : path.substr(slash + 1);
        fFd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (fFd < 0 || ::inotify_add_watch(fFd, dir.c_str(),
                                           IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE | IN_CREATE) < 0) {
            const int error = errno;
            if (fFd >= 0)
                ::close(fFd);
            throw tb::EOutOfResources("No port map watch for " + dir + ": " + std::strerror(error));
        }
    } else {
#ifdef TB_HAVE_LIBUDEV
        udev *u = udev_new();
        udev_monitor *mon = u != nullptr ? udev_monitor_new_from_netlink(u, "udev") : nullptr;
        if (u != nullptr)
            udev_unref(u); // the monitor keeps its own reference
        if (mon == nullptr || udev_monitor_filter_add_match_subsystem_devtype(mon, "tty", nullptr) < 0 ||
            udev_monitor_enable_receiving(mon) < 0) {
            if (mon != nullptr)
                udev_monitor_unref(mon);
            throw tb::EOutOfResources("No udev monitor for serial ports");
        }
        fMonitor = mon;
        fFd = udev_monitor_get_fd(mon);
#else
        throw tb::EOutOfResources("No udev monitor for serial ports in this build");
#endif
    }
    for (const auto &entry : ReadSerialPortMap())
        fPorts[Upper(entry.PortName)] = entry.DevicePath;
    try {
        fWindow = tb::AllocateWindow([this](HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) -> LRESULT {
            if (msg == WM_PORT_WATCH && fWatch && fWatch->IsMine(wParam)) {
                Changed();
                return 0;
            }
            return DefWindowProcW(hwnd, msg, wParam, lParam);
        });
        fWatch = std::make_unique<tb::TFdWatch>(fFd, fWindow, WM_PORT_WATCH);
    } catch (...) {
        Release();
        throw;
    }
}

TPortWatch::~TPortWatch() { Release(); }

void TPortWatch::Release()
{
    *fAlive = false;
    fWatch.reset(); // no post once it is stopped
    if (fWindow != nullptr)
        tb::DeallocateWindow(fWindow);
    fWindow = nullptr;
#ifdef TB_HAVE_LIBUDEV
    if (fMonitor != nullptr)
        udev_monitor_unref(static_cast<udev_monitor *>(fMonitor)); // closes its descriptor
    else
#endif
        if (fFd >= 0)
        ::close(fFd);
    fMonitor = nullptr;
    fFd = -1;
}

void TPortWatch::Changed()
{
    // Take everything the descriptor holds, then look at the map once.
    bool relevant = false;
#ifdef TB_HAVE_LIBUDEV
    if (fMonitor != nullptr) {
        while (udev_device *dev = udev_monitor_receive_device(static_cast<udev_monitor *>(fMonitor))) {
            udev_device_unref(dev);
            relevant = true;
        }
    } else
#endif
    {
        alignas(inotify_event) char buf[4096];
        for (;;) {
            const ssize_t n = ::read(fFd, buf, sizeof buf);
            if (n <= 0)
                break;
            for (ssize_t at = 0; at < n;) {
                const auto *ev = reinterpret_cast<const inotify_event *>(buf + at);
                if (ev->len > 0 && fMapName == ev->name)
                    relevant = true;
                if (ev->mask & IN_Q_OVERFLOW)
                    relevant = true;
                at += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
            }
        }
    }
    const std::shared_ptr<bool> alive = fAlive;
    if (relevant)
        Rescan();
    if (*alive)
        fWatch->Rearm();
}
