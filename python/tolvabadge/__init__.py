"""TolvaBadge from Python: badge readers and encoders through the TolvaBadge libraries.

    import tolvabadge

    with tolvabadge.Reader("LSR-73", "COM5") as reader:
        for event in reader.events(timeout=30):
            if event.kind == tolvabadge.Notification.CARD_READ:
                print(event.tracks)

Pure Python over ctypes. The libraries (package libtolvabadge1) are found through the dynamic
loader's search path, LD_LIBRARY_PATH included, when first needed: importing this package never
fails for want of them; starting a reader does, with LibraryNotFoundError.

Threads: a reader runs on the messages of the thread that started it, and that thread must
dispatch them: events(), next_event() and aevents() (asyncio) do. Serial ports hand their
received bytes to the thread that loaded the library (the first to call into it), which must
dispatch too: usually the same thread; otherwise it calls dispatch_pending() whenever
message_queue_fd() is readable.
"""

from .errors import (
    LibraryNotFoundError,
    ReaderClosedError,
    ReaderStartError,
    TolvaBadgeError,
    UnknownModelError,
)
from .events import CardStatus, Coercivity, Event, Notification
from .pump import dispatch_pending, message_queue_fd
from .reader import (
    Reader,
    check_crc,
    models,
    ports,
    set_check_crc,
    set_tv_crypt,
    tv_crypt,
    usb_port,
    version,
)

__all__ = [
    "CardStatus",
    "Coercivity",
    "Event",
    "LibraryNotFoundError",
    "Notification",
    "Reader",
    "ReaderClosedError",
    "ReaderStartError",
    "TolvaBadgeError",
    "UnknownModelError",
    "check_crc",
    "dispatch_pending",
    "message_queue_fd",
    "models",
    "ports",
    "set_check_crc",
    "set_tv_crypt",
    "tv_crypt",
    "usb_port",
    "version",
]
