"""A badge reader as a Python object, and the library-wide queries and switches."""

import asyncio
import atexit
import collections
import itertools
import logging
import os
import threading
import weakref
from typing import AsyncIterator, Callable, Iterator, List, Optional, Tuple, Union

from . import _native, pump
from .errors import ReaderClosedError, ReaderStartError, TolvaBadgeError, UnknownModelError
from .events import CardStatus, Coercivity, Event, Notification, make_kind
from .ports import Port, iter_ports

_log = logging.getLogger("tolvabadge")

# Readers by the user value given to the library with their callback.
_by_user = weakref.WeakValueDictionary()
_user_values = itertools.count(1)


def _on_notification(handle: int, code: int, param: int, user: int) -> None:
    # Runs inside DispatchMessageW on the reader's thread. An exception cannot cross back into
    # the library: whatever goes wrong is kept and raised from the reader's next event wait.
    reader = _by_user.get(user)
    if reader is None:
        return
    try:
        reader._deliver(code, param)
    except BaseException as error:  # noqa: B036 - kept for the reader's thread
        reader._failure = error


_callback = _native.CALLBACK(_on_notification)


class Reader:
    """One started reader of the library.

        with tolvabadge.Reader("LSR-73", "COM5") as reader:
            for event in reader.events(timeout=30):
                print(event)

    Iterating over a reader (`for event in reader`) gives its events without a time limit, until
    it is closed.

    The reader belongs to the thread that created it: the library runs it when that thread
    dispatches messages, which events(), next_event() and aevents() do while they wait. Its
    methods are called on that thread; close() may be called from any thread (another thread's
    close stops the reader at its thread's next dispatch, and its event loop then ends).

    port: a port name of the port map (COM5), a device path (/dev/ttyUSB0), or None for the
    port of the first USB-serial adapter.

    Raises UnknownModelError (a ValueError) for a model no driver has, ReaderStartError (an
    OSError; PermissionError, FileNotFoundError, ... when the system refused the port) with the
    library's reason when the reader cannot be started.
    """

    def __init__(self, model: str, port: Optional[str] = None) -> None:
        libs = _native.libraries()
        libs.initialize()
        self._libs = libs
        self._badge = libs.badge
        if port is None:
            port = usb_port() or ""
        self.model = model
        self.port = port
        self.handle = 0
        self._thread = threading.get_ident()
        self._events = collections.deque()
        self._failure = None
        self._waiter = None
        self._closed = False
        self._user = next(_user_values) & 0x7FFFFFFF
        model_bytes = _native.encode(model, "model")
        port_bytes = _native.encode(port, "port")
        self._pump = pump.for_current_thread(libs)
        _by_user[self._user] = self
        handle = self._badge.TBStartCallBack(model_bytes, port_bytes, _callback, self._user)
        if handle <= 0:
            # Asked at once, on this thread: the reason is the thread's last start's.
            reason, number = _native.last_start_error(libs.platform)
            self._closed = True
            del _by_user[self._user]
            self._pump.remove(self)  # releases the pump if it serves no other reader
            if handle == _native.INVALID_MODEL:
                raise UnknownModelError(
                    "unknown model %r: %s (supported: %s)" % (model, reason or "Invalid Model", ", ".join(models())),
                    code=handle,
                    text=reason or None,
                )
            if port:
                message = "%s on %r could not be started: %s" % (model, port, reason or "no reason given")
            else:
                message = "%s could not be started: no port given, and no USB-serial adapter found" % model
            raise ReaderStartError.for_errno(number)(
                message, code=handle, reason=reason or None, errno=number or None, port=port or None
            )
        self.handle = handle
        self._pump.add(self)
        _open_readers.add(self)

    def __repr__(self) -> str:
        state = "closed" if self._closed else "handle %d" % self.handle
        return "<tolvabadge.Reader %s on %r, %s>" % (self.model, self.port, state)

    # Lifetime.

    @property
    def closed(self) -> bool:
        """True once the reader has been stopped."""
        return self._closed

    def close(self) -> None:
        """Stops the reader. On another thread than the reader's, asks that thread to stop it
        at its next dispatch (returns at once)."""
        if self._closed:
            return
        if threading.get_ident() != self._thread:
            self._pump.request_stop(self.handle)
            return
        self._closed = True
        _open_readers.discard(self)
        self._badge.TBStop(self.handle)
        _by_user.pop(self._user, None)
        self._pump.remove(self)
        self._wake()

    def __enter__(self) -> "Reader":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    async def __aenter__(self) -> "Reader":
        return self

    async def __aexit__(self, *exc: object) -> None:
        self.close()

    def __iter__(self) -> Iterator[Event]:
        """The events as they come, without a time limit, until the reader is closed."""
        return self.events()

    def __del__(self) -> None:
        try:
            self.close()
        except Exception:
            pass

    # Events.

    def next_event(self, timeout: Optional[float] = None) -> Optional[Event]:
        """The next event, dispatching this thread's messages while it waits; None when the
        timeout (seconds, None: no limit) passes without one or when the reader is closed."""
        self._check_thread()
        deadline = pump.deadline_after(timeout)
        while True:
            event = self._take()
            if event is not None or self._closed:
                return event
            left = pump.remaining(deadline)
            if left is not None and left <= 0:
                return None
            self._pump.wait(left)

    def events(self, timeout: Optional[float] = None) -> Iterator[Event]:
        """Iterates over the events as they come; ends when `timeout` seconds pass without an
        event (None: never) or when the reader is closed."""
        while True:
            event = self.next_event(timeout)
            if event is None:
                return
            yield event

    async def aevents(self, timeout: Optional[float] = None) -> AsyncIterator[Event]:
        """The events for `async for`, in a running asyncio loop on the reader's thread: the loop
        dispatches the thread's messages whenever its message queue descriptor is readable.
        Ends like events()."""
        self._check_thread()
        loop = asyncio.get_running_loop()
        self._pump.attach(loop)
        try:
            while True:
                event = self._take()
                if event is not None:
                    yield event
                    continue
                if self._closed:
                    return
                self._waiter = loop.create_future()
                try:
                    await asyncio.wait_for(self._waiter, timeout)
                except asyncio.TimeoutError:
                    return
                finally:
                    self._waiter = None
        finally:
            self._pump.detach(loop)

    def _take(self) -> Optional[Event]:
        if not self._closed:
            self._pump.dispatch()
        if self._failure is not None:
            failure, self._failure = self._failure, None
            raise failure
        return self._events.popleft() if self._events else None

    def _deliver(self, code: int, param: int) -> None:
        kind = make_kind(code)
        data = error = None
        if kind == Notification.CARD_READ:
            data = self._text(self._badge.TBGetLastCardData)
        elif kind == Notification.ERROR:
            error = self._text(self._badge.TBGetLastError)
        self._events.append(Event(kind, int(param), data, error))
        self._wake()

    def _wake(self) -> None:
        if self._waiter is not None and not self._waiter.done():
            self._waiter.set_result(None)

    # Settings and operations.

    @property
    def card_status(self) -> Union[CardStatus, int]:
        """The card's status as the device reports it (UNKNOWN while the device does not answer)."""
        status = self._call("card status", self._badge.TBGetCardStatus)
        try:
            return CardStatus(status)
        except ValueError:
            return status

    @property
    def is_writer(self) -> bool:
        """Whether the model writes cards."""
        return self._ask(self._badge.TBIsWriter)

    def supports_track(self, track: int) -> bool:
        """Whether the model reads (and writes) the track code: 1, 2, 3, or 4 to 7 for two or
        three tracks."""
        return self._ask(self._badge.TBIsTrackSupported, int(track))

    def supports_coercivity(self, coercivity: Union[Coercivity, int]) -> bool:
        """Whether the model writes cards of this coercivity."""
        return self._ask(self._badge.TBIsCoercitivitySupported, int(coercivity))

    @property
    def track(self) -> int:
        """The working track: 1, 2, 3, or 4 (1+2), 5 (2+3), 6 (1+3), 7 (all)."""
        return self._call("working track", self._badge.TBGetWorkingTrack)

    @track.setter
    def track(self, track: int) -> None:
        self._call("set track %s" % track, self._badge.TBSetTrack, int(track))

    @property
    def coercivity(self) -> Coercivity:
        """The coercivity of the cards written (an encoder's setting)."""
        return Coercivity(self._call("coercivity", self._badge.TBGetWorkingCoercitivity))

    @coercivity.setter
    def coercivity(self, coercivity: Union[Coercivity, int]) -> None:
        self._call("set coercivity %s" % coercivity, self._badge.TBSetCoercitivity, int(coercivity))

    @property
    def write_timeout(self) -> int:
        """Seconds a write waits for its card (0: the model's longest wait)."""
        return self._call("write time-out", self._badge.TBGetWriteTimeout)

    @write_timeout.setter
    def write_timeout(self, timeout: int) -> None:
        self._call("set write time-out %s" % timeout, self._badge.TBSetWriteTimeout, int(timeout))

    def write_card(self, data: Union[str, bytes]) -> None:
        """Arms a write of `data` (tracks joined by a carriage return); WRITTEN reports it done."""
        self._call("write card", self._badge.TBWriteCard, _native.encode(data, "card data"))

    def eject_front(self) -> None:
        """Ejects the card to the front (the motorised encoder)."""
        self._call("eject front", self._badge.TBEjectFront)

    def eject_back(self) -> None:
        """Ejects the card to the back, into the device (the motorised encoder)."""
        self._call("eject back", self._badge.TBEjectBack)

    def stop_write(self) -> None:
        """Cancels a write that waits for its card."""
        self._call("stop write", self._badge.TBStopWriteOperation)

    @property
    def last_error(self) -> str:
        """The library's last error text of this reader."""
        self._check_usable("last error")
        return self._text(self._badge.TBGetLastError) or ""

    @property
    def last_card_data(self) -> Optional[str]:
        """The data of the last card read correctly (tracks joined by a carriage return)."""
        self._check_usable("last card data")
        return self._text(self._badge.TBGetLastCardData)

    # Helpers.

    def _text(self, export: Callable[..., int]) -> Optional[str]:
        result, text = _native.query_text(export, self.handle)
        return text if result == _native.OK else None

    def _check_thread(self):
        if threading.get_ident() != self._thread:
            raise RuntimeError(
                "a reader is used on the thread that started it (the library runs it on that "
                "thread's messages); only close() may be called from another thread"
            )

    def _check_usable(self, what):
        self._check_thread()
        if self._closed:
            raise ReaderClosedError("%s: the reader is closed" % what)

    def _ask(self, export, *args):
        """A boolean export: true is -1."""
        self._check_usable(export.__name__)
        return export(self.handle, *args) != 0

    def _call(self, what, export, *args):
        """An export on this reader; a negative result raises with the library's error text."""
        self._check_usable(what)
        result = export(self.handle, *args)
        if result >= 0:
            return result
        if result == _native.ERROR:
            text = self._text(self._badge.TBGetLastError)
            raise TolvaBadgeError("%s: %s" % (what, text or "failed"), code=result, text=text)
        if result == _native.UNKNOWN_HANDLE:
            raise ReaderClosedError("%s: the library does not know the reader any more" % what, code=result)
        raise TolvaBadgeError("%s: result code %d" % (what, result), code=result)


# Readers still open at exit are stopped, on their own thread where that is the exiting one.
_open_readers = weakref.WeakSet()


def _forget_parent_readers() -> None:
    # In a child made by fork the library forgets the parent's readers (their ports and threads
    # are the parent's): here they are closed, without stopping anything of the parent's.
    for reader in list(_open_readers):
        reader._closed = True
    _open_readers.clear()
    pump.forget_after_fork()


os.register_at_fork(after_in_child=_forget_parent_readers)


@atexit.register
def _close_at_exit():
    current = threading.get_ident()
    for reader in list(_open_readers):
        if reader._thread == current:
            reader.close()


# Library-wide queries and switches.


def _text_query(export):
    result, text = _native.query_text(export)
    if result != _native.OK:
        raise TolvaBadgeError("the library's text query failed with code %d" % result, code=result)
    return text


def _list(text):
    return [item for item in text.split(",") if item] if text else []


def version() -> int:
    """The library's version number (107 for 1.0.7)."""
    return _native.libraries().badge.TBGetVersion()


def models() -> List[str]:
    """The model names the library's drivers register."""
    return _list(_text_query(_native.libraries().badge.TBModelsSupported))


def list_ports() -> Tuple[List[Port], str]:
    """The serial ports as ports() gives them, and why there are none although a port map file
    is named (the file was refused: its owner, its mode, ...), or "" when nothing is amiss."""
    libraries = _native.libraries()
    listed = _native.list_serial_ports(libraries.platform)
    if listed is None:  # a platform library without the listing: the names, completed here
        return list(iter_ports(_list(_text_query(libraries.badge.TBPortsAvailable)))), ""
    found, problem = listed
    if problem:
        _log.debug("no ports: %s", problem)
    return [Port(**fields) for fields in found], problem


def ports() -> List[Port]:
    """The serial ports of the port map or of the machine, in the library's order: Port objects
    with the device path, the port name a reader is started with, the driver name, and what the
    kernel tells of the device (kernel_driver; for a USB adapter vid, pid, serial_number,
    manufacturer, product). A refused port map file gives none (list_ports() says why)."""
    return list_ports()[0]


def usb_port() -> Optional[str]:
    """The port a reader without a port looks for (TBUSBCOMPort), or None: the first
    \\Device\\Silabser (CP210x) entry of the map, else the last \\Device\\USBSER, \\Device\\Serial,
    \\Device\\U2SPORT or \\Device\\ProlificSerial entry (a built-in UART listed after a PL2303
    adapter wins)."""
    return _text_query(_native.libraries().badge.TBUSBCOMPort) or None


def set_log_level(level: int) -> None:
    """Sets the library's diagnostic log level (as TOLVABADGE_DEBUG does): 0 off, 1 one line per
    event, 2 repeated events too, 3 also the bytes on the lines (card data masked). The lines go
    to the logger "tolvabadge" (INFO for level 1, DEBUG above; the library's message boxes as
    ERROR), never to standard error by themselves."""
    platform = _native.libraries().platform
    if not hasattr(platform, "tb_set_log_level"):
        raise TolvaBadgeError("this platform library has no log levels")
    if platform.tb_set_log_level(int(level)) != 0:
        raise ValueError("log level %r: 0 to 3" % (level,))


def check_crc() -> bool:
    """Whether the two-digit checksum of track-2 data is checked (and stripped)."""
    return _native.libraries().badge.TBGetCheckCrc() != 0


def set_check_crc(enabled: bool) -> None:
    """The two-digit checksum of track-2 data, for readers started from now on and running ones."""
    result = _native.libraries().badge.TBSetCheckCrc(-1 if enabled else 0)
    if result < 0:
        raise TolvaBadgeError("set check crc failed", code=result)


def tv_crypt() -> bool:
    """Whether the digit substitution of track-2 data is on."""
    return _native.libraries().badge.TBGetTvCrypt() != 0


def set_tv_crypt(enabled: bool) -> None:
    """The digit substitution of track-2 data, for readers started from now on and running ones."""
    result = _native.libraries().badge.TBSetTvCrypt(-1 if enabled else 0)
    if result < 0:
        raise TolvaBadgeError("set tv crypt failed", code=result)
