"""TolvaBadge from Python: badge readers and encoders through the TolvaBadge libraries.

    import tolvabadge

    with tolvabadge.Reader("LSR-73", "COM5") as reader:
        for event in reader.events(timeout=30):
            if event.kind == tolvabadge.Notification.CARD_READ:
                print(event.tracks)

Pure Python over ctypes. The libraries (package libtolvabadge1) are found through the dynamic
loader's search path, LD_LIBRARY_PATH included, when first needed: importing this package never
fails for want of them; starting a reader does, with LibraryNotFoundError.

Threads: a reader belongs to the thread that started it. Its timer, the bytes its port or device
hands over and its notifications all run on that thread when it dispatches its messages, which
events(), next_event(), iterating over the reader and aevents() (asyncio) do while they wait. No
other thread needs to dispatch, the one that loaded the library included. A thread that waits in
a loop of its own calls dispatch_pending() whenever message_queue_fd() is readable.

`python3 -m tolvabadge` lists the models and ports; `python3 -m tolvabadge read MODEL [PORT]`
prints what a reader reports.

Client and AsyncClient talk to the reader service tolvabadged instead, which shares the machine's
readers with every program (tolvabadge.client tells more):

    with tolvabadge.Client() as client:
        for event in client:
            print(event)
"""

from .client import (
    DEFAULT_SOCKET,
    AsyncClient,
    ClaimLost,
    Client,
    ClientError,
    ConnectionLostError,
    Gap,
    ReaderChange,
    ReaderInfo,
    ServiceEvent,
)
from .errors import (
    LibraryNotFoundError,
    ReaderClosedError,
    ReaderStartError,
    TolvaBadgeError,
    UnknownModelError,
)
from .events import CardStatus, Coercivity, Event, Notification
from .ports import Port
from .pump import dispatch_pending, message_queue_fd
from .reader import (
    Reader,
    check_crc,
    list_ports,
    models,
    ports,
    set_check_crc,
    set_log_level,
    set_tv_crypt,
    tv_crypt,
    usb_port,
    version,
)

__version__ = "1.0.7"

__all__ = [
    "AsyncClient",
    "CardStatus",
    "ClaimLost",
    "Client",
    "ClientError",
    "Coercivity",
    "ConnectionLostError",
    "DEFAULT_SOCKET",
    "Event",
    "Gap",
    "LibraryNotFoundError",
    "Notification",
    "Port",
    "Reader",
    "ReaderChange",
    "ReaderClosedError",
    "ReaderInfo",
    "ReaderStartError",
    "ServiceEvent",
    "TolvaBadgeError",
    "UnknownModelError",
    "check_crc",
    "dispatch_pending",
    "list_ports",
    "message_queue_fd",
    "models",
    "ports",
    "set_check_crc",
    "set_log_level",
    "set_tv_crypt",
    "tv_crypt",
    "usb_port",
    "version",
    "__version__",
]
