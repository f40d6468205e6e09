#!/usr/bin/env python3
"""Writes a seed input for a receive-parser fuzz target (fuzz_receive.cpp's format): a settings
byte, then the device's bytes in records of [length][gap in 4 ms steps][bytes].

  fuzz/receive_seed.py OUT [--track N] [--high] [--crc] [--crypt] [--chunk N] [--gap MS] ITEM...

An ITEM is a Python bytes literal without the b prefix, e.g. '\\x02%B1?;123?\\x03', sent in
chunks of at most --chunk bytes, --gap milliseconds apart (the first one too); an empty one only
moves the clock. Items starting with @ are events of the line (they switch the settings' line
events on): @wait:MS (the clock moves MS milliseconds), @hangup, @back, @lineerror, and
@write:TEXT (the host writes a card, TEXT a bytes literal as above)."""
import argparse
import ast


def literal(text):
    return ast.literal_eval("b'" + text.replace("'", "\\'") + "'")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("out")
    ap.add_argument("--track", type=int, default=2)
    ap.add_argument("--high", action="store_true", help="high coercivity")
    ap.add_argument("--crc", action="store_true")
    ap.add_argument("--crypt", action="store_true")
    ap.add_argument("--chunk", type=int, default=255)
    ap.add_argument("--gap", type=int, default=0)
    ap.add_argument("items", nargs="+")
    a = ap.parse_args()
    events = any(i.startswith("@") for i in a.items)
    settings = (a.track & 7) | (0x08 if a.high else 0) | (0x10 if a.crc else 0) | (0x20 if a.crypt else 0)
    settings |= 0x40 if events else 0
    out = bytearray([settings])
    gap = min(a.gap // 4, 255)
    # With line events the lengths 0xFC to 0xFF are events: chunks stay below them.
    limit = 0xFB if events else 255
    for item in a.items:
        if item.startswith("@wait:"):
            ms = int(item[6:])
            while ms > 0:
                step = min(ms // 4, 255) or 1
                out += bytes([0, step])
                ms -= step * 4
            continue
        if item.startswith("@"):
            name, _, arg = item[1:].partition(":")
            code = {"hangup": 0xFF, "back": 0xFE, "lineerror": 0xFD, "write": 0xFC}[name]
            out += bytes([code, gap])
            if code == 0xFC:
                data = literal(arg)
                out += bytes([len(data)]) + data
            continue
        data = literal(item)
        size = max(1, min(a.chunk, limit))
        if not data:
            out += bytes([0, gap])  # nothing arrives: only the clock moves
        for i in range(0, len(data), size):
            piece = data[i:i + size]
            out += bytes([len(piece), gap]) + piece
    with open(a.out, "wb") as f:
        f.write(out)


if __name__ == "__main__":
    main()
