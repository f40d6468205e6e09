// Port discovery: the map file, the kernel's view, the finders and the texts for the host.
#include "interface/ExportTexts.h"
#include "interface/ExportOperations.h"
#include "platform/Application.h"
#include "tbplatform.h"
#include "support/Pump.h"
#include "support/SerialFixtures.h"
#include "support/VirtualHid.h"
#include "transport/PortWatch.h"
#include "transport/ProlificUsbCom.h"
#include "transport/SerialPort.h"
#include "transport/SerialPortMap.h"
#include "transport/SilabUSBCOM.h"
#include "transport/SerialChannel.h"

#include <fcntl.h>
#include <filesystem>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <fstream>
#include <functional>
#include <iostream>
#include <unistd.h>
#include <gtest/gtest.h>

using tbtest::PortMapFile;
namespace fs = std::filesystem;

namespace {

// Builds one map line of three space-separated fields, newline-terminated; the path defaults to
// /dev/null so a caller naming only device and port still gets a well-formed line.
std::string Entry(const std::string &device, const std::string &port, const std::string &path = "/dev/null")
{
    return device + " " + port + " " + path + "\n";
}

// One built-in port, one CDC port, one Silicon Labs adapter and one Prolific adapter; the refusal
// test relies on this reading back as exactly four entries.
const std::string kWorkedExample = Entry("\\Device\\Serial0", "COM1") + Entry("\\Device\\USBSER000", "COM4") +
                                   Entry("\\Device\\Silabser0", "COM5") + Entry("\\Device\\ProlificSerial0", "COM6");

// Each finder reads the same map; the port list keeps file order and includes COM9 even though no
// finder picks it.
TEST(PortMap, TheWorkedExample)
{
    // A second Silicon Labs entry after the first one is never reached.
    PortMapFile map(kWorkedExample + Entry("\\Device\\Silabser1", "COM9"));
    // The first Silabser entry (COM5) ends the search, so Silabser1 on COM9 is never considered.
    EXPECT_EQ(FindSilabComPort(), "COM5");
    EXPECT_EQ(FindProlificComPort(), "COM6");
    EXPECT_EQ(PortsAvailableText(), "COM1,COM4,COM5,COM6,COM9");
    // USB COM text follows the Silicon Labs finder here: both give COM5.
    EXPECT_EQ(USBCOMPortText(), "COM5");
}

// Expected finder results per map, with an empty string meaning nothing found. For example, with
// ProlificSerial1 on COM11 before ProlificSerial0 on COM10, the Prolific finder keeps the first
// (COM11) while the Silicon Labs finder falls back to the last generic match (COM10).
TEST(PortMap, FinderRules)
{
    // silab, prolific and usbcom are the expected returns of FindSilabComPort, FindProlificComPort
    // and USBCOMPortText for this map.
    struct Case {
        const char *name;
        std::string map;
        std::string silab, prolific, usbcom;
    } cases[] = {
        {"without a Silicon Labs entry the last generic match wins",
         Entry("\\Device\\Serial0", "COM1") + Entry("\\Device\\USBSER000", "COM4") +
             Entry("\\Device\\ProlificSerial0", "COM6"),
         "COM6", "COM6", "COM6"},
        {"case is ignored and the second Silicon Labs prefix ends the search",
         Entry("\\DEVICE\\SLABSER3", "COM3") + Entry("\\Device\\Serial0", "COM1"), "COM3", "", "COM3"},
        {"a name shorter than the prefix matches nothing", Entry("\\Device\\Seria", "COM2"), "", "", ""},
        {"a built-in port alone is found", Entry("\\Device\\Serial0", "COM1"), "COM1", "", "COM1"},
        {"a built-in UART listed after a PL2303 adapter is chosen over it (as documented)",
         Entry("\\Device\\ProlificSerial0", "COM34") + Entry("\\Device\\Serial1", "COM2"), "COM2", "COM34",
         "COM2"},
        {"other drivers are not adapters", Entry("\\Device\\VCP0", "COM8"), "", "", ""},
        {"the first Prolific entry wins",
         Entry("\\Device\\ProlificSerial1", "COM11") + Entry("\\Device\\ProlificSerial0", "COM10"), "COM10", "COM11",
         "COM10"},
        {"U2SPORT is generic", Entry("\\Device\\U2SPORT0", "COM12") + Entry("\\Device\\VCP0", "COM8"), "COM12", "",
         "COM12"},
        {"empty map", "", "", "", ""},
    };
    // SCOPED_TRACE tags any failure with the case name; each case gets its own PortMapFile, which
    // is destroyed at the end of the iteration.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        PortMapFile map(c.map);
        EXPECT_EQ(FindSilabComPort(), c.silab);
        EXPECT_EQ(FindProlificComPort(), c.prolific);
        EXPECT_EQ(USBCOMPortText(), c.usbcom);
    }
}

// A map path with no file behind it must read as empty, not as an error that the finders or the
// list pass on.
TEST(PortMap, AMissingMapFileIsAnEmptyMap)
{
    PortMapFile map("");
    // The fixture's file is removed after construction, so the configured path exists but names
    // nothing.
    fs::remove(map.Path());
    // Prefilled so the test shows ListSerialPorts replaces the vector's contents instead of
    // appending to them.
    std::vector<std::string> list{"stale"};
    ListSerialPorts(list);
    EXPECT_TRUE(list.empty());
    EXPECT_EQ(PortsAvailableText(), "");
    EXPECT_EQ(USBCOMPortText(), "");
    EXPECT_EQ(ResolveSerialPort("COM1"), "");
}

// Comment lines, blank lines and whitespace-only lines are skipped. Tabs, CRLF endings and
// surrounding spaces are accepted. A line with two fields or with four fields is dropped, so only
// Serial0 and Silabser0 survive.
TEST(PortMap, MalformedLinesAreSkippedAndTheRestKept)
{
    PortMapFile map("# comment\n"
                    "\n"
                    "   \t \n"
                    "\\Device\\Serial0\tCOM1\t/dev/ttyS0\r\n"
                    "\\Device\\Serial1 COM2\n"
                    "\\Device\\Serial2 COM3 /dev/ttyS2 extra\n"
                    "  \\Device\\Silabser0   COM5   /dev/ttyUSB0  \n"
                    "  # indented comment\n");
    const auto entries = ReadSerialPortMap();
    // Two entries: the tab-separated Serial0 line and the padded Silabser0 line.
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].DeviceName, "\\Device\\Serial0");
    EXPECT_EQ(entries[0].PortName, "COM1");
    EXPECT_EQ(entries[0].DevicePath, "/dev/ttyS0");
    EXPECT_EQ(entries[1].DevicePath, "/dev/ttyUSB0");
    // The port name is matched without regard to case; COM2's line was malformed, so it resolves
    // to nothing.
    EXPECT_EQ(ResolveSerialPort("com5"), "/dev/ttyUSB0");
    EXPECT_EQ(ResolveSerialPort("COM2"), "");
    EXPECT_EQ(PortsAvailableText(), "COM1,COM5");
}

// A valid name is COM followed by a plain decimal from 1 to 2147483647: no leading zero, no sign,
// no space, no trailing or non-ASCII characters, and no embedded NUL. One more than the largest
// accepted number is refused.
TEST(PortMap, APortNameThatIsNotComAndANumberInRangeMakesTheLineMalformed)
{
    struct Case {
        std::string port;
        bool valid;
    } cases[] = {
        {"COM1", true},
        {"com7", true},
        {"CoM12", true},
        {"COM2147483647", true},
        {"COM2147483648", false},
        {"COM" + std::string(20, '9'), false},
        {"COM0", false},
        {"COM05", false},
        {"COM-5", false},
        {"COM+5", false},
        {"COM", false},
        {"COM5a", false},
        {"COM 5", false},
        {"LPT1", false},
        {"CNCA0", false},
        {"\\.\\COM5", false},
        {"/dev/ttyS0", false},
        {std::string("COM5\x00", 5), false},
        {"COM\xC3\xA9"
         "5",
         false},
        {"\x01\x02\xff", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.port);
        // The validator and the map parser must agree, so each case is checked both directly and
        // through a map file.
        EXPECT_EQ(ValidPortName(c.port), c.valid);
        // In a map file the line is skipped; the lines around it stand.
        PortMapFile map(Entry("\\Device\\Serial0", "COM1") + Entry("\\Device\\Silabser0", c.port, "/dev/ttyUSB0") +
                        Entry("\\Device\\Serial1", "COM2"));
        // When the port name is valid, the Silabser line stays and its name sits between COM1 and
        // COM2. When it is invalid, only COM1 and COM2 remain, and USBCOMPortText falls back to
        // COM2, the last generic Serial match.
        EXPECT_EQ(PortsAvailableText(), c.valid ? "COM1," + c.port + ",COM2" : "COM1,COM2");
        EXPECT_EQ(USBCOMPortText(), c.valid ? c.port : "COM2");
    }
}

// The device name is the 14 characters of \Device\Serial plus the zeros. With 1010 zeros that is
// 1024 characters, which is accepted. With 1011 zeros it is 1025, which stops the enumeration, so
// the valid COM3 entry after it is not listed either.
TEST(PortMap, AnOversizedDeviceNameEndsTheEnumerationAtThatEntry)
{
    PortMapFile map(Entry("\\Device\\Serial" + std::string(1010, '0'), "COM1") +
                    Entry("\\Device\\Serial" + std::string(1011, '0'), "COM2") + Entry("\\Device\\Serial2", "COM3"));
    EXPECT_EQ(PortsAvailableText(), "COM1"); // device names: 1024 characters fit, 1025 do not
    // Names are measured in UTF-16 units: 64 four-byte characters are 128 units.
    std::string wide;
    for (int i = 0; i < 64; ++i)
        wide += "\xF0\x9F\x98\x80";
    // Each four-byte UTF-8 character counts as two UTF-16 units, so 64 of them give 128.
    EXPECT_EQ(Utf16Length(wide), 128u);
    // Three ASCII letters plus one two-byte UTF-8 sequence give 4 units, not the 5 bytes.
    EXPECT_EQ(Utf16Length("COM\xC3\xA9"), 4u);
}

// Maps a tty name with its major and minor number to a COM name. Serial ttys 0 to 31 give COM1 to
// COM32, ttyUSB starts at COM33, ttyACM at COM65 and ttyAMA at COM97. For unfamiliar drivers the
// table expects major times 1000 plus minor, for example 216:0 giving COM216000. A name without a
// number gives nothing.
TEST(PortMap, KernelNamingRules)
{
    struct Com {
        const char *tty;
        unsigned major, minor;
        const char *com;
    } coms[] = {
        {"ttyS0", 4, 64, "COM1"},
        {"ttyS31", 4, 95, "COM32"},
        {"ttyS32", 4, 96, "COM4096"},
        {"ttyUSB0", 188, 0, "COM33"},
        {"ttyUSB31", 188, 31, "COM64"},
        {"ttyACM2", 166, 2, "COM67"},
        {"ttyAMA0", 204, 64, "COM97"},
        {"rfcomm0", 216, 0, "COM216000"},
        {"ttyXR", 240, 3, "COM240003"},
        {"ttyS0", 0, 0, "COM1"},
        {"tty", 0, 0, ""},
    };
    for (const auto &c : coms)
        EXPECT_EQ(KernelComName(c.tty, c.major, c.minor), c.com) << c.tty;
    // The device-name prefix depends on the driver and on whether the device is on USB; an unnamed
    // USB driver gets \Device\USBSerial, and a non-USB serial driver gets \Device\Serial.
    struct Prefix {
        const char *driver;
        bool usb;
        const char *prefix;
    } prefixes[] = {
        {"cp210x", true, "\\Device\\Silabser"},       {"pl2303", true, "\\Device\\ProlificSerial"},
        {"cdc_acm", true, "\\Device\\USBSER"},        {"ftdi_sio", true, "\\Device\\VCP"},
        {"ch341-uart", true, "\\Device\\ch341-uart"}, {"serial8250", false, "\\Device\\Serial"},
        {"serial", false, "\\Device\\Serial"},        {"", true, "\\Device\\USBSerial"},
    };
    for (const auto &p : prefixes)
        EXPECT_EQ(KernelDevicePrefix(p.driver, p.usb), p.prefix) << p.driver;
}

// A small sysfs tree: class entries link to devices, devices link to their drivers.
class FakeSysfs {
public:
    // The root is named by process id so concurrent test processes get separate trees; remove_all
    // first clears anything left under the same name.
    FakeSysfs() : root_(fs::temp_directory_path() / ("tb-sysfs-" + std::to_string(::getpid())))
    {
        fs::remove_all(root_);
        fs::create_directories(root_ / "class/tty");
        fs::create_directories(root_ / "drivers");
    }
    // Removes the whole tree, including the driver directories and symlinks.
    ~FakeSysfs() { fs::remove_all(root_); }
    // The directory handed to ReadKernelPortMap, which plays the role of the kernel's tty class
    // directory.
    std::string ClassDir() const { return (root_ / "class/tty").string(); }

    // A tty with a device at devicePath (relative to the tree) bound to driver (on the device
    // itself or, with onParent, on its parent); type is the serial core's UART type or empty.
    void AddTty(const std::string &name, const std::string &dev, const std::string &devicePath,
                const std::string &driver, bool onParent = false, const std::string &type = "")
    {
        // Each tty gets a dev file holding major:minor, a uevent file, and a type file only when a
        // UART type is given.
        const fs::path cls = root_ / "class/tty" / name;
        fs::create_directories(cls);
        std::ofstream(cls / "dev") << dev << "\n";
        std::ofstream(cls / "uevent") << "MAJOR=1\nDEVNAME=" << name << "\n";
        if (!type.empty())
            std::ofstream(cls / "type") << type << "\n";
        // A tty without a device link stops here; tty1 and ptmx are built this way and must not
        // appear in the kernel view.
        if (devicePath.empty())
            return;
        const fs::path device = root_ / devicePath;
        fs::create_directories(device);
        // The device link is absolute, pointing into this tree, so resolving it never reaches the
        // real sysfs.
        fs::create_symlink(device, cls / "device");
        if (!driver.empty()) {
            fs::create_directories(root_ / "drivers" / driver);
            // The driver link goes on the parent when onParent is set, as for the platform and PNP
            // serial ports below.
            fs::create_directory_symlink(root_ / "drivers" / driver,
                                         (onParent ? device.parent_path() : device) / "driver");
        }
    }

private:
    // Owned tree root, created by the constructor and removed by the destructor.
    fs::path root_;
};

// The ttys are added out of order, but the result is sorted by COM number. ttyS2 (minor 66)
// becomes COM3 while its device name is Serial1, because device-name indexes count per prefix.
// ttyS1, whose type file holds 0, is left out, and so are tty1 and ptmx.
TEST(PortMap, TheKernelViewNamesPortsByDriverAndNumbersThemStably)
{
    FakeSysfs sys;
    sys.AddTty("ttyUSB1", "188:1", "devices/pci0/usb1/1-2/1-2:1.0/ttyUSB1", "pl2303");
    sys.AddTty("ttyUSB0", "188:0", "devices/pci0/usb1/1-1/1-1:1.0/ttyUSB0", "cp210x");
    sys.AddTty("ttyACM0", "166:0", "devices/pci0/usb1/1-3/1-3:1.0", "cdc_acm");
    sys.AddTty("ttyS0", "4:64", "devices/pnp0/00:00/00:00:0/00:00:0.0", "serial", true, "4");
    sys.AddTty("ttyS1", "4:65", "devices/platform/serial8250/serial8250:0/serial8250:0.1", "serial8250", true, "0");
    sys.AddTty("ttyS2", "4:66", "devices/pci0/0000:00:16.3", "serial", false, "4");
    sys.AddTty("ttyUSB2", "188:2", "devices/pci0/usb2/2-1/2-1:1.0/ttyUSB2", "ch341-uart");
    sys.AddTty("tty1", "4:1", "", "");
    sys.AddTty("ptmx", "5:2", "", "");

    // Reads only the fake tree given, not the map file.
    const auto map = ReadKernelPortMap(sys.ClassDir());
    std::vector<std::string> lines;
    for (const auto &e : map)
        lines.push_back(e.DeviceName + " " + e.PortName + " " + e.DevicePath);
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "\\Device\\Serial0 COM1 /dev/ttyS0",
                         "\\Device\\Serial1 COM3 /dev/ttyS2",
                         "\\Device\\Silabser0 COM33 /dev/ttyUSB0",
                         "\\Device\\ProlificSerial0 COM34 /dev/ttyUSB1",
                         "\\Device\\ch341-uart0 COM35 /dev/ttyUSB2",
                         "\\Device\\USBSER0 COM65 /dev/ttyACM0",
                     }));
}

// The listing of tbplatform.h over a map of two pseudo-terminals, with the kernel's data of one of
// them faked: a sysfs-like tree in which its device number leads to a CP210x adapter on USB.
TEST(PortMap, TheListingGivesEachPortsDeviceDriverAndUsbAdapter)
{
    // Two real pseudo-terminals; only the adapter one gets kernel details, and the third entry's
    // path does not exist.
    tbtest::PtyPair adapter, plain;
    PortMapFile map(Entry("\\Device\\Silabser0", "COM5", adapter.SlavePath()) +
                    Entry("\\Device\\Serial0", "COM1", plain.SlavePath()) + Entry("\\Device\\VCP0", "COM9", "/dev/gone"));
    const fs::path root = fs::temp_directory_path() / ("tb-fake-sys-" + std::to_string(::getpid()));
    fs::remove_all(root);
    // The usb directory holds the descriptor attributes; the interface directory below it holds
    // the tty and the driver link.
    const fs::path usb = root / "devices/pci0000:00/0000:00:14.0/usb1/1-2";
    const fs::path port = usb / "1-2:1.0/ttyUSB0";
    fs::create_directories(port / "tty/ttyUSB0");
    fs::create_directories(root / "bus/usb-serial/drivers/cp210x");
    fs::create_directory_symlink(root / "bus/usb-serial/drivers/cp210x", port / "driver");
    // Vendor and product ids are written as hex text and are expected back as 0x10c4 and 0xea60.
    for (const auto &[name, value] : std::vector<std::pair<std::string, std::string>>{
             {"idVendor", "10c4"}, {"idProduct", "ea60"}, {"serial", "0001A2"},
             {"manufacturer", "Silicon Labs"}, {"product", "CP2102 USB to UART Bridge Controller"}})
        std::ofstream(usb / name) << value << "\n";
    // The adapter's real device number names a dev/char link into the fake tree, which ties this
    // pty to the faked CP210x device.
    struct stat st {};
    ASSERT_EQ(::stat(adapter.SlavePath().c_str(), &st), 0);
    fs::create_directories(root / "dev/char");
    fs::create_directory_symlink(port / "tty/ttyUSB0", root / "dev/char" /
                                                           (std::to_string(major(st.st_rdev)) + ":" +
                                                            std::to_string(minor(st.st_rdev))));
    ::setenv("TOLVABADGE_TEST_SYSFS", root.c_str(), 1);

    // Every output starts at a sentinel (null array, count -1, message "x") so the test can see
    // each one being set; size is the buffer length passed in and the length reported back.
    tb_serial_port_info *ports = nullptr;
    int32_t count = -1;
    char problem[256] = "x";
    int32_t size = sizeof problem;
    ASSERT_EQ(tb_list_serial_ports(&ports, &count, problem, &size), 0);
    ::unsetenv("TOLVABADGE_TEST_SYSFS");
    fs::remove_all(root);
    // The map's three entries, including the path that is no device; ports appear in map order.
    ASSERT_EQ(count, 3);
    EXPECT_STREQ(problem, "");
    EXPECT_STREQ(ports[0].port, "COM5");
    EXPECT_EQ(std::string(ports[0].device), adapter.SlavePath());
    EXPECT_STREQ(ports[0].deviceName, "\\Device\\Silabser0");
    EXPECT_STREQ(ports[0].driver, "cp210x");
    EXPECT_EQ(ports[0].usb, 1);
    EXPECT_EQ(ports[0].vendorId, 0x10c4);
    EXPECT_EQ(ports[0].productId, 0xea60);
    EXPECT_STREQ(ports[0].serialNumber, "0001A2");
    EXPECT_STREQ(ports[0].manufacturer, "Silicon Labs");
    EXPECT_STREQ(ports[0].product, "CP2102 USB to UART Bridge Controller");
    // A device the faked kernel does not know, and a path that is no device: no details.
    for (int i : {1, 2}) {
        SCOPED_TRACE(ports[i].port);
        EXPECT_EQ(ports[i].usb, 0);
        EXPECT_EQ(ports[i].vendorId, -1);
        EXPECT_STREQ(ports[i].driver, "");
        EXPECT_STREQ(ports[i].product, "");
    }
    EXPECT_STREQ(ports[2].device, "/dev/gone");
    // The array has one zeroed entry past count, and the null port pointer marks the end.
    EXPECT_EQ(ports[3].port, nullptr) << "a zeroed entry ends the array";
    tb_free_serial_ports(ports);

    // A refused map file lists nothing and says why; a short buffer gets the reason cut, and the
    // size it needs.
    ASSERT_EQ(::chmod(map.Path().c_str(), 0666), 0);
    // A 16-byte buffer holds 15 characters plus the terminator: "port map " is 9 of them, leaving
    // 6 for the path.
    char shortBuffer[16];
    size = sizeof shortBuffer;
    ASSERT_EQ(tb_list_serial_ports(&ports, &count, shortBuffer, &size), 0);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(std::string(shortBuffer), "port map " + map.Path().substr(0, 6));
    // size now reports the length the whole message needs, which exceeds the short buffer.
    ASSERT_GT(size, 16);
    std::vector<char> whole(static_cast<size_t>(size));
    // Even an empty listing is released before the next call overwrites the pointer.
    tb_free_serial_ports(ports);
    ASSERT_EQ(tb_list_serial_ports(&ports, &count, whole.data(), &size), 0);
    EXPECT_NE(std::string(whole.data()).find("refused, owner"), std::string::npos) << whole.data();
    tb_free_serial_ports(ports);
    // A null array pointer is rejected with -1.
    EXPECT_EQ(tb_list_serial_ports(nullptr, &count, nullptr, nullptr), -1);
}

// With the override variable unset, the map comes from this machine's kernel. The contents vary,
// so only the name formats and the agreement between list, map and resolver are checked; the
// finders are called only to see that they run.
TEST(PortMap, TheKernelViewOfThisMachineWorks)
{
    ::unsetenv("TOLVABADGE_PORTMAP");
    const auto map = ReadSerialPortMap();
    for (const auto &e : map) {
        SCOPED_TRACE(e.DevicePath);
        EXPECT_EQ(e.DeviceName.rfind("\\Device\\", 0), 0u);
        EXPECT_EQ(e.PortName.rfind("COM", 0), 0u);
        EXPECT_EQ(e.DevicePath.rfind("/dev/", 0), 0u);
        EXPECT_EQ(ResolveSerialPort(e.PortName), e.DevicePath);
    }
    std::vector<std::string> list;
    ListSerialPorts(list);
    EXPECT_EQ(list.size(), map.size());
    (void)FindSilabComPort();
    (void)FindProlificComPort();
    (void)USBCOMPortText();
}

} // namespace

namespace {

// Spoils the map file in one way; the map is then refused for the reason given, and everything
// that reads it (the list, the finders, opening a port by its name) gets an empty map at once.
TEST(PortMap, AMapFileThatIsNotARegularFileOfTheUserOrThatOthersMayWriteIsRefused)
{
    // spoil breaks the map file at the given path, and reason is a fragment expected in the error
    // text.
    struct Case {
        const char *name;
        std::function<void(const std::string &)> spoil;
        const char *reason;
    } cases[] = {
        {"others may write", [](const std::string &p) { ::chmod(p.c_str(), 0666); }, "not writable by others"},
        {"others alone may write", [](const std::string &p) { ::chmod(p.c_str(), 0602); }, "not writable by others"},
        {"a FIFO",
         [](const std::string &p) {
             ::unlink(p.c_str());
             ::mkfifo(p.c_str(), 0600);
         },
         "not a regular file"},
        {"a link to /dev/zero",
         [](const std::string &p) {
             ::unlink(p.c_str());
             ::symlink("/dev/zero", p.c_str());
         },
         "not a regular file"},
        {"larger than a map can be",
         [](const std::string &p) { ::truncate(p.c_str(), static_cast<off_t>(kMaxPortMapFile) + 1); }, "larger than"},
        {"another user's",
         [](const std::string &p) {
             // Handing the file to another user needs the right to chown; without it the case is
             // skipped below.
             if (tbtest::CanGiveAway())
                 ::chown(p.c_str(), 65534, 65534);
         },
         "owner 65534"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        if (std::string(c.name) == "another user's" && !tbtest::CanGiveAway()) {
            std::cout << "[ SKIPPED  ] " << c.name << ": needs root to give a file to another user\n";
            continue;
        }
        // Each case starts from a fresh, valid four-entry map, confirmed to read before it is
        // spoiled.
        PortMapFile map(kWorkedExample);
        ASSERT_EQ(ReadSerialPortMap().size(), 4u);
        c.spoil(map.Path());
        std::string error;
        // The refused map reads as empty, and the error names the file, says it was refused, and
        // gives the reason.
        EXPECT_TRUE(ReadSerialPortMap(&error).empty());
        EXPECT_NE(error.find(map.Path() + ": refused"), std::string::npos) << error;
        EXPECT_NE(error.find(c.reason), std::string::npos) << error;
        EXPECT_EQ(PortsAvailableText(), "");
        EXPECT_EQ(FindSilabComPort(), "");
        // Opening by port name goes through the map too, so it must fail with the same reason in
        // its ECommError.
        TComm32 port(nullptr);
        port.SetDeviceName("COM5");
        try {
            port.Open();
            ADD_FAILURE() << "opened";
        } catch (const ECommError &e) {
            EXPECT_NE(e.Message().find(c.reason), std::string::npos) << e.Message();
        }
    }
}

// Rewrites the map file the way the simulator does: a new file renamed over the old one.
void RewriteMap(const tbtest::PortMapFile &map, const std::string &content)
{
    // The temporary sits beside the map, so the rename replaces it in one step; a watcher sees a
    // new file, never a half-written one.
    const std::string tmp = map.Path() + ".new";
    std::ofstream(tmp) << content;
    ASSERT_EQ(::rename(tmp.c_str(), map.Path().c_str()), 0);
}

TEST(PortWatch, ReportsPortsLeavingAndComingBackByName)
{
    // COM5 starts present; each step rewrites the whole map and checks the notices that follow.
    tbtest::PortMapFile map("\\Device\\Silabser0 COM5 /dev/pts/91\n\\Device\\Serial0 COM1 /dev/ttyS0\n");
    std::vector<std::string> seen;
    auto watch = std::make_unique<TPortWatch>(
        [&](const std::string &port, bool present) { seen.push_back((present ? "+" : "-") + port); });

    struct Step {
        const char *map;
        std::vector<std::string> expected;
    };
    // Removal gives -COM5. Return under the lowercase name com5 is still reported as COM5. A
    // changed path alone gives a leave and a come-back. A comment-only change gives nothing.
    const Step steps[] = {
        {"\\Device\\Serial0 COM1 /dev/ttyS0\n", {"-COM5"}},
        {"\\Device\\Serial0 COM1 /dev/ttyS0\n\\Device\\Silabser0 com5 /dev/pts/92\n", {"+COM5"}},
        {"\\Device\\Serial0 COM1 /dev/ttyS0\n\\Device\\Silabser0 COM5 /dev/pts/93\n", {"-COM5", "+COM5"}},
        {"# only a comment changed\n\\Device\\Serial0 COM1 /dev/ttyS0\n\\Device\\Silabser0 COM5 /dev/pts/93\n", {}},
    };
    for (const auto &step : steps) {
        seen.clear();
        RewriteMap(map, step.map);
        // With no notice expected, nothing can be waited for, so the test pumps for a fixed time.
        if (step.expected.empty())
            tbtest::PumpFor(std::chrono::milliseconds(200));
        else
            ASSERT_TRUE(tbtest::PumpUntil([&] { return seen.size() >= step.expected.size(); })) << step.map;
        // An extra pump catches any notice beyond the expected ones before the comparison.
        tbtest::PumpFor(std::chrono::milliseconds(50));
        EXPECT_EQ(seen, step.expected) << step.map;
    }

    // Another file of the directory is none of its business.
    std::ofstream(map.Path() + ".other") << "x";
    tbtest::PumpFor(std::chrono::milliseconds(200));
    ::unlink((map.Path() + ".other").c_str());

    // A handler may free the watch.
    int calls = 0;
    // The handler destroys the watch that is calling it. The map rewrite removes two ports, yet
    // only one notice may arrive.
    watch = std::make_unique<TPortWatch>([&](const std::string &, bool) {
        ++calls;
        watch.reset();
    });
    RewriteMap(map, "");
    ASSERT_TRUE(tbtest::PumpUntil([&] { return calls > 0; }));
    tbtest::PumpFor(std::chrono::milliseconds(100));
    EXPECT_EQ(calls, 1); // COM1 and COM5 both left; the second notice is not delivered
    EXPECT_EQ(watch, nullptr);
}

// Whether a process holds the tty at path: its open is refused as busy, or (for a privileged
// opener, whom TIOCEXCL lets in) its lock is taken.
bool Held(const std::string &path)
{
    // Opening without blocking and without making the tty the controlling terminal; success means
    // the tty is not exclusively held.
    const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    // EBUSY is the exclusive-mode refusal; any other failure counts as not held.
    if (fd < 0)
        return errno == EBUSY;
    // A lock that cannot be taken means another process holds the port; a lock taken here is
    // released by the close.
    const bool locked = ::flock(fd, LOCK_EX | LOCK_NB) != 0;
    ::close(fd);
    return locked;
}

// A device path names that device in every serial family, never the port numbered like its
// trailing digits; a path the port map lacks opens nothing else either.
TEST(PortMap, EverySerialFamilyOpensTheDeviceAPathNames)
{
    std::vector<std::string> shown;
    // The sink collects message-box lines so the failed opens below print nothing to standard
    // error.
    tb::SetMessageBoxSink([&](const std::string &line) { shown.push_back(line); });
    ASSERT_EQ(tbdll::Initialize(), 0);
    for (const char *model : {"LSR-73", "LSR-71", "EN-20", "LSW-71", "DKW-46", "PRX-30"}) {
        tbtest::PtyPair device, decoy;
        // The decoy is the port numbered like the device path's trailing digits.
        const int32_t digits = PortNumberOf(device.SlavePath());
        PortMapFile map(Entry("\\Device\\Serial0", "COM" + std::to_string(digits), decoy.SlavePath()) +
                        Entry("\\Device\\Silabser0", "COM" + std::to_string(digits + 1), device.SlavePath()));
        // A positive handle means the reader started on the path given.
        int32_t h = tbdll::StartCallBack(model, device.SlavePath().c_str(), nullptr, 0);
        EXPECT_GT(h, 0) << model;
        EXPECT_TRUE(Held(device.SlavePath())) << model;
        EXPECT_FALSE(Held(decoy.SlavePath())) << model;
        if (h > 0)
            EXPECT_EQ(tbdll::Stop(h), 0) << model;

        // A path absent from the map, with the same trailing digits, must fail with -2 and still
        // leave the decoy untouched.
        const std::string missing = "/dev/tb-no-such-tty" + std::to_string(digits);
        h = tbdll::StartCallBack(model, missing.c_str(), nullptr, 0);
        EXPECT_EQ(h, -2) << model;
        EXPECT_FALSE(Held(decoy.SlavePath())) << model;
        if (h > 0)
            tbdll::Stop(h);
    }
    // Undoes the initialization and clears the sink so later tests log normally.
    tbdll::Uninitialize();
    tb::SetMessageBoxSink({});
}

} // namespace
