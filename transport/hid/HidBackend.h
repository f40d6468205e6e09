// Where the HID controller's devices come from, behind one interface: the kernel's hidraw devices
// found with libudev, or the virtual devices of the directory named by TOLVABADGE_HIDSIM (devices
// played by another program over AF_UNIX SOCK_SEQPACKET sockets). A backend lists the devices
// plugged in now, offers a descriptor that becomes readable when that set may have changed, and
// opens a device for its reports. It raises nothing after construction; it is used on the
// controller's thread, and an opened connection by the device's read thread and its writers.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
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

    virtual ~THidConnection() = default;
    // Readable while an input report waits, and once the device has gone.
    virtual int Fd() const = 0;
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
    // Readable when the device set may have changed; -1 when the backend cannot tell.
    virtual int NotifyFd() const = 0;
    // Consumes what the notification descriptor holds.
    virtual THidNotifications TakeNotifications() = 0;
    // Opens a device; null with the reason in error when it cannot be opened.
    virtual std::unique_ptr<THidConnection> Open(const THidDeviceInfo &device, std::string &error) = 0;
};

// The process's backend: the virtual devices of $TOLVABADGE_HIDSIM when it is set and not empty,
// otherwise the hidraw devices.
std::unique_ptr<THidBackend> NewHidBackend();
// The hidraw devices (no devices in a build without libudev).
std::unique_ptr<THidBackend> NewHidrawBackend();
// The virtual devices of directory dir, created (mode 0700) when it does not exist.
std::unique_ptr<THidBackend> NewVirtualHidBackend(const std::string &dir);

// Reads the text of a virtual device's NAME.hid file: key=value lines, product= the product string,
// id= the instance id (decimal, nonzero, 32 bits), vid= and pid= (hexadecimal with 0x, up to
// 0xffff, 0 when absent); blank lines, lines starting with '#' and unknown keys are skipped. False
// with the reason in error when a value is malformed or product or id is missing.
bool ParseVirtualHidFile(const std::string &text, THidDeviceInfo &device, std::string &error);

// True when a HID report descriptor declares report ids (a Report ID item): such a device
// prefixes each input report with its id. A malformed descriptor is read as far as it goes.
bool HidDescriptorUsesReportIds(const uint8_t *descriptor, size_t size);
