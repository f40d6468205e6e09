// The kernel's HID devices: /dev/hidraw* nodes listed with libudev, plug and unplug from a udev
// monitor. The product string is the USB device's "product" attribute (the HID name for devices on
// other buses); the instance id is a hash of the HID device's sysfs path, which carries the
// kernel's instance number and so stays the same exactly while the device stays plugged in.
#include "platform/Fork.h"
#include "transport/hid/HidBackend.h"
#include "transport/hid/linux/HidWait.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#if TB_HAVE_LIBUDEV
#include <libudev.h>
#include <linux/hidraw.h>
#include <sys/ioctl.h>
#endif

// Walks the report descriptor item by item and answers whether any Report ID item appears, in
// which case each report read from the device begins with its id byte. A short item's low two bits
// give 0, 1, 2 or 4 data bytes: 0x05 0x01 advances 2 bytes, and 0x85 0x01 matches because 0x85 &
// 0xFC is 0x84. A long item (0xFE) skips its size byte plus 3. A truncated tail just ends the walk
// with false.
bool HidDescriptorUsesReportIds(const uint8_t *descriptor, size_t size)
{
    constexpr uint8_t kReportIdItem = 0x84; // global item, tag 8, any size
    size_t i = 0;
    while (i < size) {
        const uint8_t prefix = descriptor[i];
        if (prefix == 0xFE) { // long item: size byte, tag byte, data
            if (i + 1 >= size)
                break;
            i += 3 + descriptor[i + 1];
            continue;
        }
        if ((prefix & 0xFC) == kReportIdItem)
            return true;
        static const size_t kDataSize[4] = {0, 1, 2, 4};
        i += 1 + kDataSize[prefix & 0x03];
    }
    return false;
}

#if TB_HAVE_LIBUDEV

namespace {

constexpr size_t kMaxReport = 16384;

// Hashes the sysfs path with FNV-1a; a hash of 0 becomes 1, so the id is never 0.
uint32_t InstanceId(const char *syspath)
{
    uint32_t h = 2166136261u; // FNV-1a
    for (const char *p = syspath; *p != '\0'; ++p) {
        h ^= static_cast<uint8_t>(*p);
        h *= 16777619u;
    }
    return h != 0 ? h : 1;
}

uint16_t HexAttribute(const char *text)
{
    // strtoul stops at the first non-hex character and the result is cut to 16 bits, so
    // "0000046D:0000B01C" yields 0x046D. A missing attribute gives 0.
    return text != nullptr ? static_cast<uint16_t>(std::strtoul(text, nullptr, 16)) : 0;
}

class THidrawConnection : public THidConnection {
public:
    // A forked child closes its copy at once: the device is the parent's.
    THidrawConnection(int fd, bool numbered) : fd_(fd), numbered_(numbered) { tb::CloseInForkedChild(fd_); }
    // Drops the forked-child registration made by the constructor before the descriptor is closed.
    ~THidrawConnection() override
    {
        tb::ForgetInForkedChild(fd_);
        ::close(fd_);
    }

    int Fd() const { return fd_; }
    TWait WaitReadable(tb::TEvent &close) override { return WaitForDescriptor(fd_, close); }

    // The descriptor is non-blocking (see Open), so an empty queue returns Nothing instead of
    // sleeping; callers wait first with WaitReadable. A read of 0 bytes, or a failure other than
    // EAGAIN, means the device is gone, with errno (or 0) in error.
    TRead ReadReport(uint8_t &reportId, std::vector<uint8_t> &data, int &error) override
    {
        buffer_.resize(kMaxReport);
        ssize_t n;
        do {
            n = ::read(fd_, buffer_.data(), buffer_.size());
        } while (n < 0 && errno == EINTR);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return TRead::Nothing;
        if (n <= 0) {
            error = n < 0 ? errno : 0; // ENODEV, EIO: unplugged
            return TRead::Gone;
        }
        // Numbered devices put the report id first: a 5-byte read 02 a b c d gives reportId 2 and
        // 4 data bytes. Otherwise the id is 0 and every byte is data.
        if (numbered_) {
            reportId = buffer_[0];
            data.assign(buffer_.begin() + 1, buffer_.begin() + n);
        } else {
            reportId = 0;
            data.assign(buffer_.begin(), buffer_.begin() + n);
        }
        return TRead::Report;
    }

    bool WriteReport(const uint8_t *report, size_t size) override
    {
        if (size == 0)
            return false;
        // The caller's bytes go out unchanged in one write; an empty report and a short write both
        // count as failure.
        ssize_t n;
        do {
            n = ::write(fd_, report, size);
        } while (n < 0 && errno == EINTR);
        return n == static_cast<ssize_t>(size);
    }

private:
    const int fd_;
    const bool numbered_;
    std::vector<uint8_t> buffer_;
};

class THidrawBackend : public THidBackend {
public:
    THidrawBackend()
    {
        // Without a udev context there is no monitor either: notifyError_ records why, and Scan
        // finds nothing.
        udev_ = udev_new();
        if (udev_ == nullptr) {
            notifyErrno_ = errno;
            notifyError_ = std::string("No udev context for HID devices: ") + std::strerror(notifyErrno_);
            return;
        }
        monitor_ = udev_monitor_new_from_netlink(udev_, "udev");
        // A monitor whose filter or start fails is dropped; errno is saved across the unref so the
        // message below names the failing call's error.
        if (monitor_ != nullptr && (udev_monitor_filter_add_match_subsystem_devtype(monitor_, "hidraw", nullptr) < 0 ||
                                    udev_monitor_enable_receiving(monitor_) < 0)) {
            const int error = errno;
            udev_monitor_unref(monitor_);
            monitor_ = nullptr;
            errno = error;
        }
        if (monitor_ == nullptr) {
            notifyErrno_ = errno;
            notifyError_ = std::string("No udev monitor for HID devices: ") + std::strerror(notifyErrno_);
        }
        // Non-blocking, so TakeNotifications' receive loop ends once the queued events are drained
        // instead of sleeping.
        if (monitor_ != nullptr) {
            const int fd = udev_monitor_get_fd(monitor_);
            ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
        }
    }

    ~THidrawBackend() override
    {
        if (monitor_ != nullptr)
            udev_monitor_unref(monitor_);
        if (udev_ != nullptr)
            udev_unref(udev_);
    }

    std::string Name() const override { return "hidraw"; }

    std::vector<THidDeviceInfo> Scan() override
    {
        std::vector<THidDeviceInfo> devices;
        if (udev_ == nullptr)
            return devices;
        udev_enumerate *e = udev_enumerate_new(udev_);
        if (e == nullptr)
            return devices;
        udev_enumerate_add_match_subsystem(e, "hidraw");
        udev_enumerate_scan_devices(e);
        // Each hidraw node is described from a fresh udev_device that is released right away;
        // nodes Describe rejects are left out, and the list keeps udev's order.
        for (udev_list_entry *it = udev_enumerate_get_list_entry(e); it != nullptr; it = udev_list_entry_get_next(it)) {
            udev_device *dev = udev_device_new_from_syspath(udev_, udev_list_entry_get_name(it));
            if (dev == nullptr)
                continue;
            THidDeviceInfo info;
            if (Describe(dev, info))
                devices.push_back(std::move(info));
            udev_device_unref(dev);
        }
        udev_enumerate_unref(e);
        return devices;
    }

    int NotifyFd() const override { return monitor_ != nullptr ? udev_monitor_get_fd(monitor_) : -1; }
    std::string NotifyError() const override { return notifyError_; }
    int NotifyErrno() const override { return notifyErrno_; }

    THidNotifications TakeNotifications() override
    {
        THidNotifications result;
        if (monitor_ == nullptr)
            return result;
        // Every event sets Changed, but only "add" events with a device node are listed in Added,
        // by that node, which is the same value Describe puts in Key. Removals are known only
        // through Changed.
        while (udev_device *dev = udev_monitor_receive_device(monitor_)) {
            result.Changed = true;
            const char *action = udev_device_get_action(dev);
            const char *node = udev_device_get_devnode(dev);
            if (action != nullptr && node != nullptr && std::strcmp(action, "add") == 0)
                result.Added.emplace_back(node);
            udev_device_unref(dev);
        }
        return result;
    }

    std::unique_ptr<THidConnection> Open(const THidDeviceInfo &device, std::string &error) override
    {
        // Opened non-blocking so ReadReport never sleeps; the connection takes ownership of fd.
        const int fd = ::open(device.Path.c_str(), O_RDWR | O_CLOEXEC | O_NONBLOCK);
        if (fd < 0) {
            error = device.Path + ": " + std::strerror(errno);
            return nullptr;
        }
        int size = 0;
        hidraw_report_descriptor descriptor{};
        bool numbered = false;
        // The size is checked against HID_MAX_DESCRIPTOR_SIZE so the descriptor fits the value
        // array of hidraw_report_descriptor. If either ioctl fails, numbered stays false and
        // reports are handed out without stripping an id byte.
        if (::ioctl(fd, HIDIOCGRDESCSIZE, &size) == 0 && size > 0 && size <= HID_MAX_DESCRIPTOR_SIZE) {
            descriptor.size = static_cast<uint32_t>(size);
            if (::ioctl(fd, HIDIOCGRDESC, &descriptor) == 0)
                numbered = HidDescriptorUsesReportIds(descriptor.value, descriptor.size);
        }
        return std::make_unique<THidrawConnection>(fd, numbered);
    }

private:
    // Returns false for nodes without a device node or a HID parent. Key and Path are both the
    // device node, and DeviceID hashes the HID parent's sysfs path. Vendor, product and name come
    // from the USB device when there is one, and from the HID properties otherwise.
    static bool Describe(udev_device *dev, THidDeviceInfo &info)
    {
        const char *node = udev_device_get_devnode(dev);
        udev_device *hid = udev_device_get_parent_with_subsystem_devtype(dev, "hid", nullptr);
        if (node == nullptr || hid == nullptr)
            return false;
        info.Key = node;
        info.Path = node;
        info.DeviceID = InstanceId(udev_device_get_syspath(hid));
        if (udev_device *usb = udev_device_get_parent_with_subsystem_devtype(dev, "usb", "usb_device")) {
            const char *product = udev_device_get_sysattr_value(usb, "product");
            info.ProductName = product != nullptr ? product : "";
            info.VendorID = HexAttribute(udev_device_get_sysattr_value(usb, "idVendor"));
            info.ProductID = HexAttribute(udev_device_get_sysattr_value(usb, "idProduct"));
        } else {
            const char *name = udev_device_get_property_value(hid, "HID_NAME");
            info.ProductName = name != nullptr ? name : "";
            // HID_ID is "bus:vendor:product" in hexadecimal, e.g. 0005:0000046D:0000B01C.
            if (const char *id = udev_device_get_property_value(hid, "HID_ID")) {
                const char *vendor = std::strchr(id, ':');
                const char *product = vendor != nullptr ? std::strchr(vendor + 1, ':') : nullptr;
                // Both colons must be present; otherwise vendor and product are left untouched.
                if (product != nullptr) {
                    info.VendorID = HexAttribute(vendor + 1);
                    info.ProductID = HexAttribute(product + 1);
                }
            }
        }
        return true;
    }

    udev *udev_ = nullptr;
    udev_monitor *monitor_ = nullptr;
    std::string notifyError_; // why there is no monitor
    int notifyErrno_ = 0;
};

} // namespace

std::unique_ptr<THidBackend> NewHidrawBackend() { return std::make_unique<THidrawBackend>(); }

#else // no libudev: a backend without devices

namespace {

// Lists no devices, has no notification descriptor, and refuses every Open with an error naming
// the device path.
class TNoHidBackend : public THidBackend {
public:
    std::string Name() const override { return "none"; }
    std::vector<THidDeviceInfo> Scan() override { return {}; }
    int NotifyFd() const override { return -1; }
    THidNotifications TakeNotifications() override { return {}; }
    std::unique_ptr<THidConnection> Open(const THidDeviceInfo &device, std::string &error) override
    {
        error = device.Path + ": this build has no hidraw support";
        return nullptr;
    }
};

} // namespace

std::unique_ptr<THidBackend> NewHidrawBackend() { return std::make_unique<TNoHidBackend>(); }

#endif
