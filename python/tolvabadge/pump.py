"""The message pump of a thread.

The library delivers everything of a reader (timer ticks, received bytes handed over by the port
threads, notifications) as messages to windows of the thread that started the reader, and runs it
when that thread dispatches them. A pump dispatches the calling thread's messages and waits for
new ones on the thread's message queue descriptor (MsgQueueFd), which is readable while a message
waits or a timer is due: with poll in the blocking API, with loop.add_reader under asyncio.

Each thread with running readers has one pump, with a hidden window of its own through which
other threads ask it to stop one of its readers.
"""

import ctypes
import select
import threading
import time
from typing import Optional

from . import _native

STOP_REQUEST = _native.WM_USER + 1

_pumps = {}
_pumps_lock = threading.Lock()


def dispatch_pending() -> None:
    """Dispatches every message waiting for the calling thread (a library loaded on one thread
    while its readers run on others needs this on the loading thread, for the hand-overs)."""
    libs = _native.libraries()
    pump = _pumps.get(threading.get_ident())
    if pump is not None:
        pump.dispatch()
    else:
        _dispatch_all(libs.platform)


def message_queue_fd() -> int:
    """The calling thread's message queue descriptor: readable while a message waits for the
    thread or one of its timers is due. For a thread that runs a loop of its own (poll, GLib, ...)
    and calls dispatch_pending() when it is readable."""
    return _native.libraries().platform.MsgQueueFd()


def _dispatch_all(platform, on_message=None):
    msg = _native.MSG()
    while platform.PeekMessageW(ctypes.byref(msg), None, 0, 0, _native.PM_REMOVE):
        if msg.message == _native.WM_QUIT:
            continue  # a quit request to the thread: nothing of the binding's to end
        platform.TranslateMessage(ctypes.byref(msg))
        platform.DispatchMessageW(ctypes.byref(msg))
        if on_message is not None:
            on_message()


class Pump:
    """The message pump of one thread: dispatches its messages, waits on its message queue
    descriptor, and serves other threads' requests to stop one of its readers."""

    def __init__(self, libs) -> None:
        self.thread = threading.get_ident()
        self._platform = libs.platform
        self.fd = self._platform.MsgQueueFd()
        if self.fd < 0:
            raise OSError("MsgQueueFd failed")
        self._readers = {}  # handle -> Reader
        self._stop_requests = []
        self._loops = {}  # asyncio loop -> number of users
        self._proc = _native.WNDPROC(self._window_proc)  # kept alive with the window
        self.hwnd = self._platform.AllocateHWnd(self._proc)
        if not self.hwnd:
            raise OSError("AllocateHWnd failed")

    # Readers.

    def add(self, reader) -> None:
        """A reader of this thread is running."""
        self._readers[reader.handle] = reader

    def remove(self, reader) -> None:
        """A reader has stopped; the pump goes with its thread's last reader."""
        self._readers.pop(reader.handle, None)
        if not self._readers:
            self._close()

    def request_stop(self, handle: int) -> bool:
        """From any thread: asks this pump's thread to stop a reader when it next dispatches."""
        return bool(self.hwnd) and bool(self._platform.PostMessageW(self.hwnd, STOP_REQUEST, handle, 0))

    # Dispatching, on the pump's thread.

    def dispatch(self) -> None:
        """Dispatches every waiting message of the thread, then serves the stop requests."""
        _dispatch_all(self._platform, self._serve_stop_requests)
        self._serve_stop_requests()

    def wait(self, timeout: Optional[float]) -> None:
        """Sleeps until a message waits or a timer is due, at most `timeout` seconds (None:
        without limit)."""
        poller = select.poll()
        poller.register(self.fd, select.POLLIN)
        poller.poll(None if timeout is None else max(0, int(timeout * 1000 + 0.999)))

    def _window_proc(self, hwnd, message, wparam, lparam):
        if message == STOP_REQUEST:
            # Served after the dispatch returns: stopping the last reader releases this window.
            self._stop_requests.append(int(wparam))
            return 0
        return self._platform.DefWindowProcW(hwnd, message, wparam, lparam)

    def _serve_stop_requests(self):
        while self._stop_requests:
            reader = self._readers.get(self._stop_requests.pop(0))
            if reader is not None:
                reader.close()

    # asyncio: the loop dispatches whenever the descriptor is readable.

    def attach(self, loop) -> None:
        """Lets an asyncio loop dispatch whenever the descriptor is readable."""
        if loop not in self._loops:
            loop.add_reader(self.fd, self.dispatch)
        self._loops[loop] = self._loops.get(loop, 0) + 1

    def detach(self, loop) -> None:
        """Undoes one attach of the loop."""
        users = self._loops.get(loop, 0) - 1
        if users > 0:
            self._loops[loop] = users
            return
        if self._loops.pop(loop, None) is not None and not loop.is_closed():
            loop.remove_reader(self.fd)

    def _close(self):
        for loop in list(self._loops):
            if not loop.is_closed():
                loop.remove_reader(self.fd)
        self._loops.clear()
        with _pumps_lock:
            if _pumps.get(self.thread) is self:
                del _pumps[self.thread]
        hwnd, self.hwnd = self.hwnd, None
        if hwnd:
            self._platform.DeallocateHWnd(hwnd)


def forget_after_fork() -> None:
    """In a child made by fork: the parent's pumps (their windows and descriptors are the
    parent's) are left behind, and so is their lock, which a thread the child lacks may hold."""
    global _pumps, _pumps_lock
    _pumps = {}
    _pumps_lock = threading.Lock()


def for_current_thread(libs) -> Pump:
    """The calling thread's pump, made on first use."""
    ident = threading.get_ident()
    with _pumps_lock:
        pump = _pumps.get(ident)
        if pump is None:
            pump = _pumps[ident] = Pump(libs)
        return pump


def deadline_after(timeout: Optional[float]) -> Optional[float]:
    """The monotonic time `timeout` seconds from now (None: no deadline)."""
    return None if timeout is None else time.monotonic() + timeout


def remaining(deadline: Optional[float]) -> Optional[float]:
    """Seconds left until the deadline (None: no deadline)."""
    return None if deadline is None else deadline - time.monotonic()
