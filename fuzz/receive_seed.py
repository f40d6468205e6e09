#!/usr/bin/env python3
"""Writes a seed input for a receive-parser fuzz target (fuzz_receive.cpp's format): a settings
byte, then the device's bytes in chunks of [length][gap in 4 ms steps][bytes].

  fuzz/receive_seed.py OUT [--track N] [--crc] [--crypt] [--chunk N] [--gap MS] BYTES...

BYTES are Python bytes literals without the b prefix, e.g. '\\x02%B1?;123?\\x03'; each is sent
in chunks of at most --chunk bytes, --gap milliseconds apart (the first one too); an empty one
only moves the clock."""
import argparse
import ast


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("out")
    ap.add_argument("--track", type=int, default=2)
    ap.add_argument("--crc", action="store_true")
    ap.add_argument("--crypt", action="store_true")
    ap.add_argument("--chunk", type=int, default=255)
    ap.add_argument("--gap", type=int, default=0)
    ap.add_argument("bytes", nargs="+")
    a = ap.parse_args()
    settings = (a.track & 7) | (0x10 if a.crc else 0) | (0x20 if a.crypt else 0)
    out = bytearray([settings])
    gap = min(a.gap // 4, 255)
    for text in a.bytes:
        data = ast.literal_eval("b'" + text.replace("'", "\\'") + "'")
        size = max(1, min(a.chunk, 255))
        if not data:
            out += bytes([0, gap])  # nothing arrives: only the clock moves
        for i in range(0, len(data), size):
            piece = data[i:i + size]
            out += bytes([len(piece), gap]) + piece
    with open(a.out, "wb") as f:
        f.write(out)


if __name__ == "__main__":
    main()
