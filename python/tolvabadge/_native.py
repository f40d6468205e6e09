"""The TolvaBadge libraries as ctypes objects, loaded on first use.

The libraries are found by their SONAME through the dynamic loader's search path
(LD_LIBRARY_PATH, the loader cache, the default directories), as a C program finds them, or in
the directory TOLVABADGE_LIBRARY_DIR names.
Importing the package never loads them: the first call that needs them does, and a library that
cannot be loaded raises LibraryNotFoundError then.
"""

import atexit
import ctypes
import logging
import os
import threading

from .errors import LibraryNotFoundError, TolvaBadgeError

SONAME_MAJOR = 1
LIBRARY = "libTolvaBadge.so.%d" % SONAME_MAJOR
PLATFORM_LIBRARY = "libtbplatform.so.%d" % SONAME_MAJOR
RUNTIME_PACKAGE = "libtolvabadge%d" % SONAME_MAJOR

WM_QUIT = 0x0012
WM_USER = 0x0400
PM_REMOVE = 1

# Result codes of the exports.
OK = 0
ERROR = -1
UNKNOWN_HANDLE = -2
TOO_SMALL = -3
INVALID_MODEL = -3
NOT_INITIALIZED = -5

int32 = ctypes.c_int32
uint32 = ctypes.c_uint32
HWND = ctypes.c_void_p
WPARAM = ctypes.c_size_t
LPARAM = ctypes.c_ssize_t
LRESULT = ctypes.c_ssize_t


class POINT(ctypes.Structure):
    _fields_ = [("x", int32), ("y", int32)]


class MSG(ctypes.Structure):
    _fields_ = [
        ("hwnd", HWND),
        ("message", uint32),
        ("wParam", WPARAM),
        ("lParam", LPARAM),
        ("time", uint32),
        ("pt", POINT),
    ]


# The host callback: reader handle, notification code, parameter, user data. The native
# convention on 64-bit x86; the 32-bit libraries use stdcall, which ctypes offers only on Windows.
CALLBACK = ctypes.CFUNCTYPE(None, int32, uint32, uint32, int32)
WNDPROC = ctypes.CFUNCTYPE(LRESULT, HWND, uint32, WPARAM, LPARAM)

_TEXT_QUERY = [ctypes.c_char_p, ctypes.POINTER(int32)]

# name: (result type, argument types)
_EXPORTS = {
    "TBInitialize": (int32, []),
    "TBGetVersion": (int32, []),
    "TBModelsSupported": (int32, _TEXT_QUERY),
    "TBPortsAvailable": (int32, _TEXT_QUERY),
    "TBUSBCOMPort": (int32, _TEXT_QUERY),
    "TBStartCallBack": (int32, [ctypes.c_char_p, ctypes.c_char_p, CALLBACK, int32]),
    "TBStop": (int32, [int32]),
    "TBGetCurrentOperation": (int32, [int32]),
    "TBGetCardStatus": (int32, [int32]),
    "TBIsWriter": (int32, [int32]),
    "TBIsCoercitivitySupported": (int32, [int32, int32]),
    "TBIsTrackSupported": (int32, [int32, int32]),
    "TBGetWorkingTrack": (int32, [int32]),
    "TBGetWorkingCoercitivity": (int32, [int32]),
    "TBGetWriteTimeout": (int32, [int32]),
    "TBSetTrack": (int32, [int32, int32]),
    "TBSetCoercitivity": (int32, [int32, int32]),
    "TBSetWriteTimeout": (int32, [int32, int32]),
    "TBWriteCard": (int32, [int32, ctypes.c_char_p]),
    "TBEjectFront": (int32, [int32]),
    "TBEjectBack": (int32, [int32]),
    "TBStopWriteOperation": (int32, [int32]),
    "TBSetCheckCrc": (int32, [int32]),
    "TBGetCheckCrc": (int32, []),
    "TBSetTvCrypt": (int32, [int32]),
    "TBGetTvCrypt": (int32, []),
    "TBGetLastCardData": (int32, [int32] + _TEXT_QUERY),
    "TBGetLastError": (int32, [int32] + _TEXT_QUERY),
}

_PLATFORM = {
    "PeekMessageW": (ctypes.c_int32, [ctypes.POINTER(MSG), HWND, uint32, uint32, uint32]),
    "TranslateMessage": (ctypes.c_int32, [ctypes.POINTER(MSG)]),
    "DispatchMessageW": (LRESULT, [ctypes.POINTER(MSG)]),
    "PostMessageW": (ctypes.c_int32, [HWND, uint32, WPARAM, LPARAM]),
    "DefWindowProcW": (LRESULT, [HWND, uint32, WPARAM, LPARAM]),
    "AllocateHWnd": (HWND, [WNDPROC]),
    "DeallocateHWnd": (None, [HWND]),
    "MsgQueueFd": (ctypes.c_int, []),
}

class SERIAL_PORT_INFO(ctypes.Structure):
    """tb_serial_port_info of tbplatform.h."""

    _fields_ = [
        ("port", ctypes.c_char_p),
        ("device", ctypes.c_char_p),
        ("deviceName", ctypes.c_char_p),
        ("driver", ctypes.c_char_p),
        ("usb", int32),
        ("vendorId", int32),
        ("productId", int32),
        ("serialNumber", ctypes.c_char_p),
        ("manufacturer", ctypes.c_char_p),
        ("product", ctypes.c_char_p),
    ]


# The platform library's log handler: level (0 a message box, 1-3 the diagnostic log), text, user.
LOG_HANDLER = ctypes.CFUNCTYPE(None, int32, ctypes.c_char_p, ctypes.c_void_p)

# Functions of the platform library that older versions lack: bound when present.
_PLATFORM_OPTIONAL = {
    "tb_set_log_handler": (None, [LOG_HANDLER, ctypes.c_void_p]),
    "tb_set_log_level": (int32, [int32]),
    "tb_get_log_level": (int32, []),
    "MessageBoxA": (ctypes.c_int, [HWND, ctypes.c_char_p, ctypes.c_char_p, uint32]),
    "GetLastStartError": (int32, [ctypes.c_char_p, ctypes.POINTER(int32), ctypes.POINTER(int32)]),
    "tb_list_serial_ports": (
        int32,
        [ctypes.POINTER(ctypes.POINTER(SERIAL_PORT_INFO)), ctypes.POINTER(int32), ctypes.c_char_p, ctypes.POINTER(int32)],
    ),
    "tb_free_serial_ports": (None, [ctypes.POINTER(SERIAL_PORT_INFO)]),
}


class Libraries:
    """The badge library (plain export names) and the platform library it runs on."""

    def __init__(self, badge, platform):
        self.badge = badge
        self.platform = platform
        self._init_lock = threading.Lock()
        self._initialized = False

    def initialize(self):
        """TBInitialize, once per process: a second call would stop every running reader."""
        with self._init_lock:
            if not self._initialized:
                result = self.badge.TBInitialize()
                if result < 0:
                    raise TolvaBadgeError("the library could not be initialised", code=result)
                self._initialized = True


_lock = threading.Lock()
_libraries = None


def _bind(library, table, optional=False):
    for name, (restype, argtypes) in table.items():
        if optional and not hasattr(library, name):
            continue
        function = getattr(library, name)
        function.restype = restype
        function.argtypes = argtypes


def _open(name):
    # TOLVABADGE_LIBRARY_DIR: the libraries of that directory, not those of the loader's search.
    directory = os.environ.get("TOLVABADGE_LIBRARY_DIR")
    path = os.path.join(directory, name) if directory else name
    try:
        return ctypes.CDLL(path)
    except OSError as error:
        raise LibraryNotFoundError(
            "cannot load %s (%s): install the package %s, or set LD_LIBRARY_PATH to the directory "
            "that holds the library" % (name, error, RUNTIME_PACKAGE)
        ) from error


def libraries():
    """The loaded libraries; loads them on the first call (on the calling thread, which becomes
    the library's main thread: it must pump messages for the serial ports' hand-overs)."""
    global _libraries
    with _lock:
        if _libraries is None:
            if ctypes.sizeof(ctypes.c_void_p) != 8:
                raise LibraryNotFoundError(
                    "the 32-bit libraries use the stdcall convention, which ctypes offers only on "
                    "Windows: use a 64-bit Python"
                )
            # The platform library first: the badge library then binds to that one.
            platform = _open(PLATFORM_LIBRARY)
            badge = _open(LIBRARY)
            try:
                _bind(badge, _EXPORTS)
                _bind(platform, _PLATFORM)
                _bind(platform, _PLATFORM_OPTIONAL, optional=True)
            except AttributeError as error:
                raise LibraryNotFoundError("%s lacks a function: %s" % (LIBRARY, error)) from error
            _libraries = Libraries(badge, platform)
            _route_log(platform)
        return _libraries


_log = logging.getLogger("tolvabadge")
# A library adds no handler of its own: without the program's logging set up, nothing is shown.
_log.addHandler(logging.NullHandler())
_LOG_LEVELS = {0: logging.ERROR, 1: logging.INFO}


def _on_log(level, text, user):
    try:
        _log.log(_LOG_LEVELS.get(level, logging.DEBUG), "%s", decode(text or b""))
    except Exception:  # noqa: BLE001 - a log line must never raise into the library
        pass


_log_handler = LOG_HANDLER(_on_log)


def _route_log(platform):
    """The library's message boxes and diagnostic log go to the logger "tolvabadge" (level ERROR
    for a message box, INFO for the log's level 1, DEBUG above) instead of standard error: the
    texts that also reach the program as errors are not written twice."""
    if not hasattr(platform, "tb_set_log_handler"):
        return
    platform.tb_set_log_handler(_log_handler, None)
    # No call into Python once the interpreter is going away.
    atexit.register(platform.tb_set_log_handler, LOG_HANDLER(), None)


def decode(raw):
    """Library text (8-bit, NUL-terminated) as str; Latin-1 keeps every byte."""
    return raw.decode("latin-1")


def encode(text, what):
    """str or bytes for the library; a str must be Latin-1 (the library's texts are 8-bit)."""
    if isinstance(text, (bytes, bytearray)):
        data = bytes(text)
    else:
        try:
            data = str(text).encode("latin-1")
        except UnicodeEncodeError as error:
            raise ValueError("%s: only 8-bit (Latin-1) characters are possible: %r" % (what, text)) from error
    if b"\0" in data:
        raise ValueError("%s: a NUL character cannot be passed: %r" % (what, text))
    return data


def last_start_error(platform):
    """Why the calling thread's last reader start failed: (text, system error number or 0); ("", 0)
    from a platform library that does not keep it."""
    if not hasattr(platform, "GetLastStartError"):
        return "", 0
    number = int32(0)
    result, text = query_text(lambda buffer, size: platform.GetLastStartError(buffer, size, ctypes.byref(number)))
    return (text or "", number.value) if result == OK else ("", 0)


def query_text(function, *args, capacity=256):
    """A text export under the buffer protocol: (result code, text). When the text does not fit,
    the library names the size it needs and the call is made once more with that size."""
    for _ in range(2):
        size = int32(capacity)
        buffer = ctypes.create_string_buffer(capacity)
        result = function(*args, buffer, ctypes.byref(size))
        if result == TOO_SMALL and size.value > capacity:
            capacity = size.value
            continue
        return result, (decode(buffer.value) if result == OK else None)
    return result, None


def list_serial_ports(platform):
    """The platform library's port listing: (list of dicts, problem text), or None from a platform
    library that has none."""
    if not hasattr(platform, "tb_list_serial_ports"):
        return None
    array = ctypes.POINTER(SERIAL_PORT_INFO)()
    count = int32(0)
    problem = ctypes.create_string_buffer(512)
    size = int32(len(problem))
    result = platform.tb_list_serial_ports(ctypes.byref(array), ctypes.byref(count), problem, ctypes.byref(size))
    if result != OK:
        raise TolvaBadgeError("the serial ports cannot be listed: %s" % decode(problem.value), code=result)
    try:
        found = []
        for i in range(count.value):
            info = array[i]
            found.append(
                {
                    "device": decode(info.device),
                    "name": decode(info.port),
                    "driver": decode(info.deviceName),
                    "kernel_driver": decode(info.driver),
                    "usb": bool(info.usb),
                    "vid": info.vendorId if info.vendorId >= 0 else None,
                    "pid": info.productId if info.productId >= 0 else None,
                    "serial_number": decode(info.serialNumber),
                    "manufacturer": decode(info.manufacturer),
                    "product": decode(info.product),
                }
            )
    finally:
        platform.tb_free_serial_ports(array)
    return found, decode(problem.value)
