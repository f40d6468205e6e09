// Notices of serial ports leaving the system and coming back, by port name, in place of the
// system's device-change messages. A watch reports on the thread that created it, inside that
// thread's message loop; nothing polls.
//
// The source follows the serial port map: on Linux, with TOLVABADGE_PORTMAP set, the map file
// changing (inotify on its directory), otherwise the kernel's ttys coming and going (a libudev
// monitor); on Windows, the registry key of the port map changing (the serial drivers write it as
// ports arrive and leave).
// On each change the map is read again and compared with the last reading: a port name that is
// gone, or whose device path changed, is reported absent; a port name that is new, or whose
// device path changed, is then reported present. Names are compared ignoring case and reported
// in upper case.
#pragma once
#include "tbplatform.h"

#include <functional>
#include <map>
#include <memory>
#include <string>

namespace tb {
class TDirWatch;
}

// The port map as the watches compare it: upper-case port name -> device path.
using TPortTable = std::map<std::string, std::string>;

// The port map now. Every watch of the process shares one reading of a map file for as long as
// the file stays the same, so a thousand watches of one map hold one copy and read it once per
// change.
std::shared_ptr<const TPortTable> CurrentPortTable();

class TPortWatch {
public:
    using TPortEvent = std::function<void(const std::string &port, bool present)>;

    // Starts watching; raises tb::EOutOfResources with the reason when the system offers no way
    // to. Every watch of the process shares one source (one inotify instance, one udev monitor).
    // onChange may free this watch. With only, the changes of that port name alone are reported.
    explicit TPortWatch(TPortEvent onChange, const std::string &only = {});
    ~TPortWatch();
    TPortWatch(const TPortWatch &) = delete;
    TPortWatch &operator=(const TPortWatch &) = delete;

private:
    void Changed(WPARAM wParam);
    void Rescan();
    void Release();

    TPortEvent fOnChange;
    std::string fOnly; // upper case; empty: every port
#if defined(_WIN32)
    void *fKey = nullptr;   // the registry key of the port map
    void *fEvent = nullptr; // signalled when the key changes
    void *fWait = nullptr;  // the thread pool's wait on fEvent, posting to fWindow
    HWND fWindow = nullptr;
#else
    std::string fMapName; // the map file's name in its directory, when a map file is watched
    HWND fWindow = nullptr;
    std::unique_ptr<tb::TDirWatch> fDirWatch;  // the map file's directory
    std::shared_ptr<struct TTtyWatcher> fTtys; // the kernel's ttys, when there is no map file
#endif
    std::shared_ptr<const TPortTable> fPorts; // the map at the last look
    std::shared_ptr<bool> fAlive = std::make_shared<bool>(true);
};

// True when the two port names are the same, ignoring the case of ASCII letters.
bool SamePortName(const std::string &a, const std::string &b);
// The port name with its ASCII letters in upper case, as watches report it.
std::string UpperPortName(std::string name);
