"""The serial ports as the library sees them: each port's name (COM5), the device path it stands
for and the name of the driver behind it, read from the same port map the library reads (the file
named by TOLVABADGE_PORTMAP, or the kernel's serial devices under /sys/class/tty, named by the
library's rules)."""

import os
import re
from typing import Iterator, List, NamedTuple, Optional, Tuple

_PORT_NAME = re.compile(r"[Cc][Oo][Mm]([1-9][0-9]{0,9})\Z")
_KERNEL_BLOCKS = {"ttyS": 1, "ttyUSB": 33, "ttyACM": 65, "ttyAMA": 97}
_USB_PREFIXES = {
    "cp210x": "\\Device\\Silabser",
    "pl2303": "\\Device\\ProlificSerial",
    "cdc_acm": "\\Device\\USBSER",
    "ftdi_sio": "\\Device\\VCP",
}


class _PortFields(NamedTuple):
    device: str
    name: str
    driver: str


class Port(_PortFields):
    """One serial port: `device` the device path (/dev/ttyUSB0), `name` the port name a reader is
    started with (COM33), `driver` the driver object name of the port map (\\\\Device\\\\Silabser0:
    the kind of adapter behind it). A tuple (device, name, driver), like the entries of pyserial's
    list_ports, with what the kernel tells of the device as attributes: `kernel_driver` (cp210x,
    pl2303, ...; "" when unknown), and for a USB adapter (`usb` True) `vid` and `pid` (the USB
    vendor and product ids, None when unknown), `serial_number`, `manufacturer` and `product`."""

    kernel_driver: str
    usb: bool
    vid: Optional[int]
    pid: Optional[int]
    serial_number: str
    manufacturer: str
    product: str

    def __new__(
        cls,
        device: str,
        name: str,
        driver: str,
        kernel_driver: str = "",
        usb: bool = False,
        vid: Optional[int] = None,
        pid: Optional[int] = None,
        serial_number: str = "",
        manufacturer: str = "",
        product: str = "",
    ) -> "Port":
        self = super().__new__(cls, device, name, driver)
        self.kernel_driver = kernel_driver
        self.usb = usb
        self.vid = vid
        self.pid = pid
        self.serial_number = serial_number
        self.manufacturer = manufacturer
        self.product = product
        return self

    @property
    def description(self) -> str:
        """What a user recognises the port by: the adapter's manufacturer and product texts, else
        the kernel driver, else the port map's driver name."""
        text = " ".join(t for t in (self.manufacturer, self.product) if t)
        return text or self.kernel_driver or self.driver

    @property
    def hwid(self) -> str:
        """The hardware id as serial port listings give it: USB VID:PID=10c4:ea60 SER=0001, or
        the port map's driver name for a port that is not on USB."""
        if not self.usb:
            return self.driver
        text = "USB VID:PID=%04x:%04x" % ((self.vid or 0) & 0xFFFF, (self.pid or 0) & 0xFFFF)
        return text + (" SER=%s" % self.serial_number if self.serial_number else "")

    def __str__(self) -> str:
        return "%s %s %s" % (self.name, self.device, self.driver)


def valid_port_name(name: str) -> bool:
    """Whether name is a port name of the map: COM and a number from 1 to 2147483647 without
    leading zeros."""
    match = _PORT_NAME.match(name)
    return bool(match) and int(match.group(1)) <= 2147483647


def read_port_map_file(path: str) -> List[Port]:
    """The entries of a port map file, in file order: lines 'DRIVER  NAME  DEVICE', blank and '#'
    lines skipped, malformed lines skipped; an absent file is an empty map."""
    try:
        with open(path, "rb") as f:
            data = f.read()
    except OSError:
        return []
    ports = []
    for raw in data.split(b"\n"):
        fields = raw.decode("latin-1").rstrip("\r").split()
        if not fields or fields[0].startswith("#"):
            continue
        if len(fields) == 3 and valid_port_name(fields[1]):
            ports.append(Port(device=fields[2], name=fields[1], driver=fields[0]))
    return ports


def _first_line(path: str) -> Optional[str]:
    try:
        with open(path) as f:
            return f.readline().strip()
    except OSError:
        return None


def _split_tty_name(name: str) -> Tuple[str, Optional[int]]:
    match = re.match(r"(.*?)([0-9]{1,6})\Z", name)
    return (match.group(1), int(match.group(2))) if match else (name, None)


def _kernel_com_name(tty: str, major: int, minor: int) -> Optional[str]:
    stem, index = _split_tty_name(tty)
    if index is not None and index < 32 and stem in _KERNEL_BLOCKS:
        return "COM%d" % (_KERNEL_BLOCKS[stem] + index)
    if major == 0 and minor == 0:
        return None
    return "COM%d" % (1000 * major + minor)


def _tty_driver(device_dir: str) -> Tuple[str, bool]:
    """The driver behind a tty's device and whether it sits on USB."""
    directory = os.path.realpath(device_dir)
    on_usb = "/usb" in directory
    while directory not in ("", "/", "/sys/devices"):
        subsystem = os.path.basename(os.path.realpath(os.path.join(directory, "subsystem")))
        driver_link = os.path.join(directory, "driver")
        if os.path.islink(driver_link) and subsystem != "serial-base":
            return os.path.basename(os.path.realpath(driver_link)), on_usb
        directory = os.path.dirname(directory)
    return "", on_usb


def read_kernel_ports(sys_class_tty: str = "/sys/class/tty") -> List[Port]:
    """The machine's serial ports as the library names them when no map file is set."""
    found = []
    try:
        names = os.listdir(sys_class_tty)
    except OSError:
        return []
    for tty in names:
        base = os.path.join(sys_class_tty, tty)
        if not os.path.exists(os.path.join(base, "device")) or _first_line(os.path.join(base, "type")) == "0":
            continue
        dev = _first_line(os.path.join(base, "dev"))
        match = re.match(r"([0-9]+):([0-9]+)", dev or "")
        if not match:
            continue
        driver, on_usb = _tty_driver(os.path.join(base, "device"))
        node = tty
        try:
            with open(os.path.join(base, "uevent")) as f:
                for line in f:
                    if line.startswith("DEVNAME="):
                        node = line[len("DEVNAME=") :].strip()
        except OSError:
            pass
        name = _kernel_com_name(tty, int(match.group(1)), int(match.group(2)))
        if name is None or not valid_port_name(name):
            continue
        prefix = _USB_PREFIXES.get(driver, "\\Device\\" + (driver or "USBSerial")) if on_usb else "\\Device\\Serial"
        found.append((int(name[3:]), name, prefix, "/dev/" + node))
    found.sort(key=lambda f: f[0])
    counters: dict = {}
    ports = []
    for _, name, prefix, device in found:
        number = counters.get(prefix, 0)
        counters[prefix] = number + 1
        ports.append(Port(device=device, name=name, driver="%s%d" % (prefix, number)))
    return ports


def read_port_map() -> List[Port]:
    """The port map the library reads now: TOLVABADGE_PORTMAP's file, or the kernel's ports."""
    path = os.environ.get("TOLVABADGE_PORTMAP")
    return read_port_map_file(path) if path is not None else read_kernel_ports()


def iter_ports(names: List[str]) -> Iterator[Port]:
    """A Port for each of the library's port names, completed from the map (a name the map no
    longer holds gets an empty device and driver)."""
    by_name = {}
    for port in read_port_map():
        by_name.setdefault(port.name.upper(), port)
    for name in names:
        yield by_name.get(name.upper(), Port(device="", name=name, driver=""))
