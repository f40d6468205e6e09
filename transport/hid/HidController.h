// The HID device controller: keeps the list of the system's HID devices (from the process's HID
// backend), raises enumeration, arrival, removal, unplug and device-change events, lends a device
// out for exclusive use in this process (check-out and check-in), and delivers a checked-out
// device's input reports from a read thread of its own.
//
// Threads. The controller belongs to the thread that creates it: it creates a hidden window there,
// and every event except the input reports is raised on that thread (the backend's notification
// descriptor wakes the window through a descriptor watch; nothing polls). OnDeviceData and
// OnDeviceDataError are raised on the device's read thread. Its operations are called on the
// owning thread, except THidDevice::WriteFile, which any thread may call.
//
// Handlers may call the controller's operations again (check out, check in, enumerate, rescan),
// and may destroy the controller; the controller notices and stops raising events.
#pragma once
#include "platform/Component.h"
#include "tbplatform.h"
#include "transport/hid/HidBackend.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

class THidDeviceController;
class THidReadThread;

// One device of a controller's list. The controller owns it; a checked-out device stays valid until
// it is checked in, also after it was unplugged and left the list.
class THidDevice {
public:
    ~THidDevice();
    THidDevice(const THidDevice &) = delete;
    THidDevice &operator=(const THidDevice &) = delete;

    // The USB product string.
    const std::string &ProductName() const { return info_.ProductName; }
    // The device instance number (nonzero, stable while the device stays plugged in).
    uint32_t DeviceID() const { return info_.DeviceID; }
    uint16_t VendorID() const { return info_.VendorID; }
    uint16_t ProductID() const { return info_.ProductID; }
    const std::string &DevicePath() const { return info_.Path; }
    const THidDeviceInfo &Info() const { return info_; }
    // False once the device has left the controller's list.
    bool IsPluggedIn() const { return pluggedIn_; }
    // Whether a client of this process holds the device.
    bool IsCheckedOut() const { return checkedOut_; }
    // Sends one whole output report (first byte the report id, 0 for unnumbered reports); true when
    // the device took it. From any thread; false while the device is not checked out.
    bool WriteFile(const void *report, size_t size);

private:
    friend class THidDeviceController;
    THidDevice(THidDeviceInfo info, uint64_t serial) : info_(std::move(info)), serial_(serial) {}

    const THidDeviceInfo info_;
    const uint64_t serial_; // names the device in messages from its read thread
    bool pluggedIn_ = true;
    bool checkedOut_ = false;
    std::mutex writeLock_; // guards connection_ against writers on other threads
    std::unique_ptr<THidConnection> connection_;
    std::shared_ptr<THidReadThread> reader_;
};

using THidEnumerateEvent = std::function<bool(THidDevice *device, int index)>;
using THidDeviceEvent = std::function<void(THidDevice *device)>;
using THidNotifyEvent = std::function<void()>;
using THidDataEvent = std::function<void(THidDevice *device, uint8_t reportId, const uint8_t *data, uint16_t size)>;
using THidDataErrorEvent = std::function<void(THidDevice *device, int error)>;

class THidDeviceController : public tb::TComponent {
public:
    // Lists the devices plugged in now (raising no events) and starts watching for changes. The
    // backend defaults to the process's own (NewHidBackend). Raises tb::EOutOfResources when the
    // window or the watch cannot be had.
    explicit THidDeviceController(tb::TComponent *owner, std::unique_ptr<THidBackend> backend = nullptr);
    // Checks every device in (ending the read threads) before anything else goes.
    ~THidDeviceController() override;

    // Events; assign them before devices are checked out (the read threads read them unguarded).
    THidEnumerateEvent OnEnumerate;       // answers whether to go on
    THidDeviceEvent OnArrival;            // a new device joined the list
    THidNotifyEvent OnDeviceChange;       // the list changed (after the arrivals and removals)
    THidDataEvent OnDeviceData;           // an input report: report id, data without it, its size
    THidDataErrorEvent OnDeviceDataError; // a malformed input report was dropped (errno value)
    THidDeviceEvent OnDeviceUnplug;       // a checked-out device was unplugged; its holder checks it in
    THidDeviceEvent OnRemoval;            // a device left the list

    // Visits every plugged-in device in list order with its index until OnEnumerate answers false;
    // returns the number visited.
    int Enumerate();
    // Takes the device at index for exclusive use in this process: opens it and starts its read
    // thread. False (and device null) for an index out of range, a device checked out already or
    // one that cannot be opened (LastError tells why).
    bool CheckOutByIndex(THidDevice *&device, int index);
    // Gives a checked-out device back: its read thread ends (waited for), it is closed, and device
    // becomes null. Must not be called on that device's own read thread.
    void CheckIn(THidDevice *&device);
    // Rescans the system: raises OnDeviceUnplug (for checked-out devices) and OnRemoval for the
    // devices gone, OnArrival for the new ones, then OnDeviceChange when anything changed.
    void DeviceChange();

    int Count() const { return static_cast<int>(devices_.size()); }
    THidDevice *Items(int index) const;
    // Why the last check-out failed.
    const std::string &LastError() const { return lastError_; }
    const THidBackend &Backend() const { return *backend_; }
    // True on the thread that created the controller (and receives its events).
    bool IsOwnerThread() const { return std::this_thread::get_id() == owner_; }

protected:
    // Ends every read thread and closes every device. The destructor runs it; a derived class
    // whose event handlers use its own members runs it first in its own destructor.
    void CheckInAll();

private:
    LRESULT WindowProc(UINT msg, WPARAM wParam, LPARAM lParam);
    void BackendNotified();
    void ConnectionLost(uint64_t serial);
    void StopReading(THidDevice &device);

    std::unique_ptr<THidBackend> backend_;
    const std::thread::id owner_ = std::this_thread::get_id();
    HWND window_ = nullptr;
    std::unique_ptr<THidChangeWatch> watch_;
    std::vector<std::shared_ptr<THidDevice>> devices_;   // the list, in arrival order
    std::vector<std::shared_ptr<THidDevice>> unplugged_; // checked out, gone from the list
    // Keys of devices whose connection broke while the backend still listed them: kept out of the
    // list until the backend reports them added again or stops listing them, so a device that keeps
    // dropping its connections does not come back in a loop.
    std::set<std::string> lost_;
    uint64_t lastSerial_ = 0;
    std::string lastError_;
};
