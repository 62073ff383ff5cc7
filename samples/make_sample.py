#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Draws the project's sample picture and writes it as samples/sample.png.

A 96 x 65 grey image: a left-to-right gradient, a dark ring and the letters
"WBMP" in black on a white band. Grey, so encoding it shows the threshold
and the dithering at work. Python 3 standard library only.

    python3 samples/make_sample.py [OUTPUT.png]
"""
import os
import struct
import sys
import zlib

WIDTH, HEIGHT = 96, 65

# 5 x 7 glyphs, one string of five characters per row, '#' inked.
GLYPHS = {
    "W": ["#...#", "#...#", "#...#", "#.#.#", "#.#.#", "##.##", "#...#"],
    "B": ["####.", "#...#", "#...#", "####.", "#...#", "#...#", "####."],
    "M": ["#...#", "##.##", "#.#.#", "#.#.#", "#...#", "#...#", "#...#"],
    "P": ["####.", "#...#", "#...#", "####.", "#....", "#....", "#...."],
}


def draw():
    # Gradient from near black at the left to white at the right.
    pixels = [[round(24 + 231 * x / (WIDTH - 1)) for x in range(WIDTH)] for _ in range(HEIGHT)]

    # A ring around the middle of the upper part, in the opposite shade of
    # the gradient behind it, so it stands out on both halves.
    cx, cy, outer, inner = 48, 24, 20, 15
    for y in range(HEIGHT):
        for x in range(WIDTH):
            d2 = (x - cx) ** 2 + (y - cy) ** 2
            if inner * inner <= d2 <= outer * outer:
                pixels[y][x] = 255 - pixels[y][x]

    # A white band with the letters, each glyph pixel 2 x 2.
    top = 47
    for y in range(top - 2, top + 16):
        for x in range(8, 88):
            pixels[y][x] = 255
    x0 = 14
    for letter in "WBMP":
        for gy, line in enumerate(GLYPHS[letter]):
            for gx, cell in enumerate(line):
                if cell == "#":
                    for dy in range(2):
                        for dx in range(2):
                            pixels[top + 2 * gy + dy][x0 + 2 * gx + dx] = 0
        x0 += 18
    return pixels


def chunk(kind, data):
    body = kind + data
    return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)


def png_bytes(pixels):
    header = struct.pack(">IIBBBBB", WIDTH, HEIGHT, 8, 0, 0, 0, 0)  # 8-bit grey
    raw = b"".join(b"\x00" + bytes(row) for row in pixels)  # filter type 0 per row
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw, 9))
            + chunk(b"IEND", b""))


def main():
    target = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(os.path.abspath(__file__)), "sample.png")
    with open(target, "wb") as out:
        out.write(png_bytes(draw()))


if __name__ == "__main__":
    main()
