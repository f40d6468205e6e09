#!/usr/bin/env python3
"""Prints what a badge reader reports, with the Python binding.

    read_cards.py MODEL [PORT] [--cards N] [--idle SECONDS] [--asyncio]

PORT is a port name (COM5) or a device path; without it the USB-serial adapter's port is used.
The program ends after N cards, after SECONDS without an event, or on Ctrl-C. Try it without
hardware:

    export TOLVABADGE_PORTMAP=/tmp/portmap
    tolvasim --model LSR-73 --port COM5 --quiet &
    python3 examples/read_cards.py LSR-73 COM5 --cards 1

and in another shell (same TOLVABADGE_PORTMAP): tolvasim --port COM5 --send 'swipe t2=1234567890'
"""

import argparse
import asyncio
import sys

import tolvabadge
from tolvabadge import Notification


def show(event):
    """Prints an event; True for a card read."""
    if event.kind == Notification.CARD_READ:
        print("card:", " | ".join(event.tracks), flush=True)
    else:
        print(event, flush=True)
    return event.kind == Notification.CARD_READ


def enough(read, cards):
    """Whether the program has read what it was asked for (cards 0: it reads on)."""
    return cards > 0 and read >= cards


def read_blocking(model, port, cards, idle):
    read = 0
    with tolvabadge.Reader(model, port) as reader:
        print("started %s on %s" % (model, reader.port), flush=True)
        for event in reader.events(timeout=idle):
            read += show(event)
            if enough(read, cards):
                break
    return read


async def read_async(model, port, cards, idle):
    read = 0
    async with tolvabadge.Reader(model, port) as reader:
        print("started %s on %s (asyncio)" % (model, reader.port), flush=True)
        async for event in reader.aevents(timeout=idle):
            read += show(event)
            if enough(read, cards):
                break
    return read


def main():
    parser = argparse.ArgumentParser(description="Print the events of a badge reader.")
    parser.add_argument("model", help="model name, e.g. LSR-73 (tolvabadge.models() lists them)")
    parser.add_argument("port", nargs="?", help="port name or device path (default: the USB-serial adapter)")
    parser.add_argument("--cards", type=int, default=0, help="stop after this many cards (default: never)")
    parser.add_argument("--idle", type=float, default=None, help="stop after this many seconds without an event")
    parser.add_argument("--asyncio", action="store_true", help="read in an asyncio loop")
    args = parser.parse_args()
    try:
        if args.asyncio:
            asyncio.run(read_async(args.model, args.port, args.cards, args.idle))
        else:
            read_blocking(args.model, args.port, args.cards, args.idle)
    except tolvabadge.TolvaBadgeError as error:
        print("read_cards: %s" % error, file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
