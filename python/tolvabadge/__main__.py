"""python3 -m tolvabadge: the library's models and ports, or what a reader reports.

    python3 -m tolvabadge                       version, models, serial ports, USB-serial adapter
    python3 -m tolvabadge read MODEL [PORT] [--cards N] [--idle SECONDS]
"""

import argparse
import sys
from typing import List, Optional

from . import Notification, Reader, TolvaBadgeError, list_ports, models, usb_port, version, __version__


def show_library() -> None:
    """Prints the library's version, models and ports."""
    number = version()
    print("tolvabadge %s, library version %d.%d.%d" % (__version__, number // 100, number // 10 % 10, number % 10))
    print("models:", " ".join(models()))
    found, problem = list_ports()
    print("ports:" if found else ("ports: none (%s)" % problem if problem else "ports: none"))
    for port in found:
        line = "  %-8s %-20s %-24s %s" % (port.name, port.device or "-", port.driver or "-", port.kernel_driver or "-")
        if port.usb:
            line += " %s" % port.hwid
            if port.description != port.kernel_driver:
                line += " %r" % port.description
        print(line)
    print("USB-serial adapter:", usb_port() or "none")


def read(model: str, port: Optional[str], cards: int, idle: Optional[float]) -> int:
    """Prints the events of a reader until `cards` cards were read (0: no limit), `idle` seconds
    pass without an event, or Ctrl-C. Returns the number of cards read."""
    read_count = 0
    with Reader(model, port) as reader:
        print("started %s on %s" % (model, reader.port or "-"), flush=True)
        for event in reader.events(timeout=idle):
            if event.kind == Notification.CARD_READ:
                print("card:", " | ".join(event.tracks), flush=True)
                read_count += 1
                if read_count == cards:
                    break
            else:
                print(event, flush=True)
    return read_count


def main(argv: Optional[List[str]] = None) -> int:
    """The command line; returns the exit status."""
    parser = argparse.ArgumentParser(prog="python3 -m tolvabadge", description=__doc__.splitlines()[0])
    commands = parser.add_subparsers(dest="command")
    reading = commands.add_parser("read", help="print what a reader reports")
    reading.add_argument("model", help="model name, e.g. LSR-73")
    reading.add_argument("port", nargs="?", help="port name or device path (default: the USB-serial adapter)")
    reading.add_argument("--cards", type=int, default=0, help="stop after this many cards (default: never)")
    reading.add_argument("--idle", type=float, default=None, help="stop after this many seconds without an event")
    args = parser.parse_args(argv)
    try:
        if args.command == "read":
            read(args.model, args.port, args.cards, args.idle)
        else:
            show_library()
    except TolvaBadgeError as error:
        print("tolvabadge: %s" % error, file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        return 130
    return 0


if __name__ == "__main__":
    sys.exit(main())
