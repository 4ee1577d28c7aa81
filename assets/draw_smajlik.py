#!/usr/bin/env python3
"""Draws smajlik.png: a yellow smiley on a transparent ground.

Every pixel is either fully opaque or fully transparent, so drawing the
picture again and again over itself leaves it unchanged.

Usage: python3 draw_smajlik.py [OUTPUT]   (default: smajlik.png beside this script)
"""

import math
import os
import struct
import sys
import zlib

SIZE = 128
CENTRE = (SIZE - 1) / 2.0
RADIUS = 60.0
OUTLINE = 5.0

TRANSPARENT = (0, 0, 0, 0)
YELLOW = (255, 205, 40, 255)
DARK = (60, 40, 20, 255)


def pixel(x, y):
    dx, dy = x - CENTRE, y - CENTRE
    r = math.hypot(dx, dy)
    if r > RADIUS:
        return TRANSPARENT
    if r > RADIUS - OUTLINE:
        return DARK
    # Eyes: two upright ellipses above the middle.
    for ex in (-20.0, 20.0):
        if ((dx - ex) / 7.0) ** 2 + ((dy + 16.0) / 12.0) ** 2 <= 1.0:
            return DARK
    # Mouth: a thick arc under the middle.
    mouth = math.hypot(dx, dy + 6.0)
    if 32.0 <= mouth <= 40.0 and dy > 10.0:
        return DARK
    return YELLOW


def chunk(kind, data):
    body = kind + data
    return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(
        os.path.dirname(os.path.abspath(__file__)), "smajlik.png")
    rows = b"".join(
        b"\x00" + bytes(c for x in range(SIZE) for c in pixel(x, y))
        for y in range(SIZE))
    png = (b"\x89PNG\r\n\x1a\n"
           + chunk(b"IHDR", struct.pack(">IIBBBBB", SIZE, SIZE, 8, 6, 0, 0, 0))
           + chunk(b"IDAT", zlib.compress(rows, 9))
           + chunk(b"IEND", b""))
    with open(out, "wb") as f:
        f.write(png)


if __name__ == "__main__":
    main()
