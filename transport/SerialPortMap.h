// The system's map of serial ports: pairs of a driver object name (\Device\Silabser0 ...) and a
// port name (COM5 ...), each with the device path it stands for. Read afresh on every call from
// the file named by TOLVABADGE_PORTMAP when that variable is set, otherwise from the kernel's view
// of the machine's serial devices (sysfs).
#pragma once
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

struct TSerialPortEntry {
    std::string DeviceName; // driver object name, e.g. \Device\Silabser0
    std::string PortName;   // e.g. COM5
    std::string DevicePath; // e.g. /dev/ttyUSB0
};

// The whole map, in map order. A map file that is refused is an empty map, and error (when given)
// receives why.
std::vector<TSerialPortEntry> ReadSerialPortMap(std::string *error = nullptr);

// Map file: one entry per line, three fields separated by blanks or tabs (device name, port name,
// device path); blank lines and lines starting with '#' are skipped, and so is a malformed line:
// one with any other number of fields, or whose port name is not a valid port name (below). A
// missing file is an empty map. A file that is not a regular file, is larger than
// kMaxPortMapFile, belongs to another user (root excepted) or is writable by others names devices
// nobody vouches for: it is refused, giving an empty map and the reason in error (when given).
std::vector<TSerialPortEntry> ReadPortMapFile(const std::string &path, std::string *error = nullptr);
constexpr size_t kMaxPortMapFile = 4 * 1024 * 1024;

// A port name as the map holds it: "COM" (any case, as every lookup ignores case) followed by a
// decimal number from 1 to 2147483647 written without leading zeros.
bool ValidPortName(const std::string &name);

// The kernel's view: every tty under sysClassTty that has a device behind it, ordered by port
// number. Ports of a serial core driver that report no UART (type 0) are left out.
std::vector<TSerialPortEntry> ReadKernelPortMap(const std::string &sysClassTty = "/sys/class/tty");

// Naming rules of the kernel view, exposed for tests.
// The port name of a tty: ttyS<k> COM<1+k>, ttyUSB<k> COM<33+k>, ttyACM<k> COM<65+k>,
// ttyAMA<k> COM<97+k> (k below 32); any other tty COM<1000 * major + minor>, empty for 0:0, which
// names no device. The kernel view leaves out a tty without a valid port name.
std::string KernelComName(const std::string &ttyName, unsigned major, unsigned minor);
// The driver object prefix: a USB adapter by its driver (cp210x \Device\Silabser, pl2303
// \Device\ProlificSerial, cdc_acm \Device\USBSER, ftdi_sio \Device\VCP, others \Device\ followed
// by the driver's name), any port not on USB \Device\Serial. The map numbers each prefix from 0.
std::string KernelDevicePrefix(const std::string &driver, bool onUsb);

// Read limits of an enumeration, in UTF-16 code units without the terminating NUL.
constexpr size_t kMaxMapDeviceName = 1024; // 1025-character name buffer
constexpr size_t kMaxListedPortName = 255; // 512-byte buffer of ListSerialPorts
constexpr size_t kMaxFinderPortName = 128; // 258-byte buffer of the port finders

// Walks the map in order, calling visit(deviceName, portName) until it returns false. A port name
// is cut at its first NUL. An entry whose device name is longer than kMaxMapDeviceName or whose
// port name is longer than maxPortName ends the walk at that entry.
void EnumSerialPortMap(size_t maxPortName,
                       const std::function<bool(const std::string &device, const std::string &port)> &visit);

// Fills list (cleared first) with every port name of the map, in map order.
void ListSerialPorts(std::vector<std::string> &list);

// The device path that a port name (COM5, any case) stands for in the map; empty when absent (and
// error, when given, says why if the map file was refused).
std::string ResolveSerialPort(const std::string &portName, std::string *error = nullptr);

// The diagnostic log's line for what a port finder found, written when it differs from that
// finder's last finding (the readers search on every timer tick while their port is away).
void LogFinding(const char *what, const std::string &port);

// Length of a UTF-8 text in UTF-16 code units.
size_t Utf16Length(const std::string &text);
// Compares the first prefix.size() characters of text with prefix, ignoring the case of ASCII
// letters; a text shorter than the prefix does not match.
bool StartsWithNoCase(const std::string &text, const std::string &prefix);
