// The listing of serial ports a host can recognise (tb_list_serial_ports in tbplatform.h): the port
// map's entries, which the badge library that reads the map hands in as the source, completed
// with what the kernel knows of each device (its driver, and for a USB adapter its ids and texts).
#pragma once
#include <string>
#include <vector>

namespace tb {

// One entry of the port map.
struct SerialPortMapRecord {
    std::string deviceName; // \Device\Silabser0
    std::string port;       // COM33
    std::string path;       // /dev/ttyUSB0
};

// The port map as a badge library reads it; problem receives why a map file was refused.
using SerialPortMapSource = std::vector<SerialPortMapRecord> (*)(std::string *problem);

// Each badge library adds its source as it loads and removes it as it unloads; the listing uses
// any of them (they read the same map).
void AddSerialPortMapSource(SerialPortMapSource source);
void RemoveSerialPortMapSource(SerialPortMapSource source);

// What the kernel tells of a device node, from sysfs (where udev takes it from).
struct SerialDeviceDetails {
    std::string driver; // the kernel driver of the port (cp210x, pl2303, 8250, ...); "" unknown
    bool usb = false;
    int vendorId = -1, productId = -1;
    std::string serialNumber, manufacturer, product;
};

// The details of the character device at path, looked up under sysfsRoot (normally /sys):
// sysfsRoot/dev/char/MAJOR:MINOR leads to the device, whose parents give the driver and the USB
// device's attributes. A path that is no character device, or unknown to sysfs, gives no details.
SerialDeviceDetails ReadSerialDeviceDetails(const std::string &path, const std::string &sysfsRoot);

} // namespace tb
