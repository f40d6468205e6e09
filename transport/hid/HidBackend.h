// Where the HID controller's devices come from, behind one interface: on Linux the kernel's hidraw
// devices found with libudev, or the virtual devices of the directory named by TOLVABADGE_HIDSIM
// (devices played by another program over AF_UNIX SOCK_SEQPACKET sockets); on Windows the HID
// devices that SetupAPI lists, opened through hid.dll. A backend lists the devices
// plugged in now, offers a descriptor that becomes readable when that set may have changed, and
// opens a device for its reports. It raises nothing after construction; it is used on the
// controller's thread, and an opened connection by the device's read thread and its writers.
#pragma once
#include "platform/Event.h"
#include "tbplatform.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

// One device as a backend lists it.
struct THidDeviceInfo {
    std::string Key;         // names the device in its backend while plugged in: device node or NAME
    std::string Path;        // what Open opens: /dev/hidrawN or DIR/NAME.sock
    std::string ProductName; // the USB product string
    uint32_t DeviceID = 0;   // device instance number: nonzero, stable while the device stays plugged in
    uint16_t VendorID = 0;
    uint16_t ProductID = 0;

    bool SameDevice(const THidDeviceInfo &other) const
    {
        return Key == other.Key && Path == other.Path && DeviceID == other.DeviceID;
    }
};

// An opened device: one input report per read, one whole output report per write.
class THidConnection {
public:
    enum class TRead {
        Report,  // reportId and data hold one input report
        Nothing, // no report waiting
        Bad,     // a malformed report was dropped (error holds why)
        Gone,    // the device went away; no more reports will come
    };

    enum class TWait {
        Readable, // an input report may be waiting
        HungUp,   // the device failed or hung up: what it left is read, then it has gone
        Closed,   // the close event was signalled
        Failed,   // the wait itself failed: the device counts as gone
    };

    virtual ~THidConnection() = default;
    // Sleeps until an input report may be read, the device goes, or close is signalled (that
    // first). Called by the device's read thread only.
    virtual TWait WaitReadable(tb::TEvent &close) = 0;
    // Reads one input report without blocking; reportId is 0 for devices without numbered reports.
    virtual TRead ReadReport(uint8_t &reportId, std::vector<uint8_t> &data, int &error) = 0;
    // Writes one output report whose first byte is the report id (0 for unnumbered reports); true
    // when the device took all of it. Never waits for a device that does not read.
    virtual bool WriteReport(const uint8_t *report, size_t size) = 0;
};

// What a backend's notifications said.
struct THidNotifications {
    bool Changed = false;           // the device set may have changed: rescan
    std::vector<std::string> Added; // keys of devices that appeared (or appeared again)
};

class THidBackend {
public:
    virtual ~THidBackend() = default;
    // "hidraw", or "virtual DIR".
    virtual std::string Name() const = 0;
    // The devices plugged in now, in a stable order.
    virtual std::vector<THidDeviceInfo> Scan() = 0;
    // Why the last Scan could not look for devices at all (the virtual directory refused or
    // missing); empty when it could.
    virtual std::string Problem() const { return {}; }
    // Linux: readable when the device set may have changed; -1 when the backend cannot tell, or
    // tells another way (WatchHidChanges).
    virtual int NotifyFd() const = 0;
    // Consumes what the notification descriptor holds.
    virtual THidNotifications TakeNotifications() = 0;
    // Why NotifyFd is -1 although the backend has devices to tell of (its monitor could not be
    // had); empty when it can tell, or has nothing to tell.
    virtual std::string NotifyError() const { return {}; }
    // The system's error number behind NotifyError; 0 when none.
    virtual int NotifyErrno() const { return 0; }
    // Linux: the directory whose entries are the devices, watched through the process's shared
    // change watch instead of a descriptor of the backend's own; empty when NotifyFd tells.
    virtual std::string DeviceDir() const { return {}; }
    // Whether an entry of DeviceDir with this name can be a device (the others' changes are
    // dropped before they reach the controller); safe to call from any thread.
    virtual bool IsDeviceEntry(std::string_view) const { return true; }
    // What the changes of the device directory's entries say: each entry's name (empty for the
    // directory itself) and inotify bits; overflowed when changes were lost.
    struct TDirChange {
        std::string Name;
        uint32_t Mask;
    };
    virtual THidNotifications DirChanges(const std::vector<TDirChange> &, bool overflowed)
    {
        THidNotifications n;
        n.Changed = overflowed;
        return n;
    }
    // Opens a device; null with the reason in error when it cannot be opened.
    virtual std::unique_ptr<THidConnection> Open(const THidDeviceInfo &device, std::string &error) = 0;
};

// Wakes a window when the device set of a backend may have changed: posts its message to the
// window (WParam the watch's id) once, then stays quiet until Rearm. Stopped by its destructor; a
// message posted just before may still arrive, which IsMine then refuses.
class THidChangeWatch {
public:
    virtual ~THidChangeWatch() = default;
    virtual bool IsMine(WPARAM wParam) const = 0;
    virtual void Rearm() = 0;
    // What the changes that woke the window say.
    virtual THidNotifications Take(THidBackend &backend) { return backend.TakeNotifications(); }
};

// Watches the backend for changes of its device set; null when the backend has nothing to tell.
// Raises tb::EOutOfResources with the reason when the system offers no way to watch.
std::unique_ptr<THidChangeWatch> WatchHidChanges(THidBackend &backend, HWND window, UINT message);

// The process's backend: the virtual devices of $TOLVABADGE_HIDSIM when it is set and not empty,
// otherwise the hidraw devices.
std::unique_ptr<THidBackend> NewHidBackend();
// The hidraw devices (no devices in a build without libudev).
std::unique_ptr<THidBackend> NewHidrawBackend();
// The virtual devices of directory dir, created (mode 0700) when it does not exist. The directory
// must belong to the user (or root) and not be writable by others, or it is refused (no devices,
// Problem says why). A description is read only when it is a regular file of the same kind and of
// at most 64 KiB; sockets are connected without blocking (Open fails for a device that does not
// accept).
std::unique_ptr<THidBackend> NewVirtualHidBackend(const std::string &dir);

// Reads the text of a virtual device's NAME.hid file: key=value lines, product= the product string,
// id= the instance id (decimal, nonzero, 32 bits), vid= and pid= (hexadecimal with 0x, up to
// 0xffff, 0 when absent); blank lines, lines starting with '#' and unknown keys are skipped. False
// with the reason in error when a value is malformed or product or id is missing.
bool ParseVirtualHidFile(const std::string &text, THidDeviceInfo &device, std::string &error);

// True when a HID report descriptor declares report ids (a Report ID item): such a device
// prefixes each input report with its id. A malformed descriptor is read as far as it goes.
bool HidDescriptorUsesReportIds(const uint8_t *descriptor, size_t size);
