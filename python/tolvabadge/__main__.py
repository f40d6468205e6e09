"""python3 -m tolvabadge: the library's models and ports, or what a reader reports.

    python3 -m tolvabadge                       version, models, serial ports, USB-serial adapter
    python3 -m tolvabadge read MODEL [PORT] [--cards N] [--idle SECONDS]
    python3 -m tolvabadge site URL SITE [--client-id ID] [--idle SECONDS] ...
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


def site(args: argparse.Namespace) -> int:
    """Prints a site's records (tolvabadge.site), one line each, until `args.idle` seconds pass
    without one or Ctrl-C. Returns the number of events printed."""
    from .site import Gap, HostStatus, NewBoot, ReaderState, Site, SiteEvent

    events = 0
    with Site(
        args.url,
        args.site,
        client_id=args.client_id,
        root=args.root,
        ca_file=args.ca_file,
        cert_file=args.cert_file,
        key_file=args.key_file,
        username=args.username,
        password_file=args.password_file,
    ) as consumer:
        for record in consumer.records(timeout=args.idle):
            if isinstance(record, SiteEvent):
                events += 1
                detail = record.masked or " ".join("%s=%s" % item for item in sorted(record.fields.items()))
                print("event %s %s %d %s %s %s" % (record.host, record.reader, record.seq, record.kind, record.time, detail), flush=True)
            elif isinstance(record, NewBoot):
                print("boot %s %s" % (record.host, record.boot), flush=True)
            elif isinstance(record, Gap):
                print("gap %s %s %d-%d %s" % (record.host, record.boot, record.first, record.last, record.reason), flush=True)
            elif isinstance(record, HostStatus):
                print("status %s %s" % (record.host, record.status), flush=True)
            elif isinstance(record, ReaderState):
                state = record.state
                if state is None:
                    print("reader %s %s removed" % (record.host, record.reader), flush=True)
                else:
                    print("reader %s %s %s %s %s" % (record.host, record.reader, state.get("model", "-"),
                          "answering" if state.get("answering") else "not-answering", state.get("card_status", "-")), flush=True)
    return events


def main(argv: Optional[List[str]] = None) -> int:
    """The command line; returns the exit status."""
    parser = argparse.ArgumentParser(prog="python3 -m tolvabadge", description=__doc__.splitlines()[0])
    commands = parser.add_subparsers(dest="command")
    reading = commands.add_parser("read", help="print what a reader reports")
    reading.add_argument("model", help="model name, e.g. LSR-73")
    reading.add_argument("port", nargs="?", help="port name or device path (default: the USB-serial adapter)")
    reading.add_argument("--cards", type=int, default=0, help="stop after this many cards (default: never)")
    reading.add_argument("--idle", type=float, default=None, help="stop after this many seconds without an event")
    watching = commands.add_parser("site", help="print a site's events and states from its MQTT broker")
    watching.add_argument("url", help="broker, mqtt://HOST[:PORT] or mqtts://HOST[:PORT]")
    watching.add_argument("site", help="the site's name")
    watching.add_argument("--client-id", help="keep a session at the broker under this id (no event missed while away)")
    watching.add_argument("--root", help="the topic above the hosts (default tolvabadge/SITE)")
    watching.add_argument("--ca-file", help="CA of an mqtts:// broker")
    watching.add_argument("--cert-file", help="client certificate")
    watching.add_argument("--key-file", help="client certificate's key")
    watching.add_argument("--username", help="user name at the broker")
    watching.add_argument("--password-file", help="file holding the password")
    watching.add_argument("--idle", type=float, default=None, help="stop after this many seconds without a record")
    args = parser.parse_args(argv)
    try:
        if args.command == "read":
            read(args.model, args.port, args.cards, args.idle)
        elif args.command == "site":
            from .site import SiteError

            try:
                site(args)
            except (SiteError, OSError) as error:
                print("tolvabadge site: %s" % error, file=sys.stderr)
                return 1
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
