#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Writes the corpus of the encode fuzz target (fuzz/encode_readers.cpp)
under encode/: small PBM, PGM, PPM and PNG images of every kind the tool
reads (seed-*), and headers of a few bytes that declare huge images, chunks
that claim or inflate to much memory, and the other inputs that once made
the readers allocate before they checked (bomb-*), so every replay and every
fuzzing run starts from them.

Run from anywhere: python3 tests/corpus/generate_encode.py. The output is
committed; rerun after changing a case and commit what changed. Every file
stays within the target's max_len (4096 bytes, fuzz/run-ci).
"""
import os
import struct
import zlib

HERE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "encode")
MAX_LEN = 4096


def chunk(kind, data):
    body = kind + data
    return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)


def png(width, height, depth, colour, rows=None, interlace=0, extra=b"", idat=None, end=True):
    """A PNG file; `rows` are the filtered rows (filter byte included)."""
    out = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, depth, colour, 0, 0, interlace))
    out += extra
    if idat is None:
        idat = zlib.compress(b"".join(rows), 9)
    out += chunk(b"IDAT", idat)
    if end:
        out += chunk(b"IEND", b"")
    return out


def zeros_deflated(count):
    stream = zlib.compressobj(9)
    piece = b"\0" * (1 << 20)
    out = []
    while count > 0:
        n = min(count, len(piece))
        out.append(stream.compress(piece[:n]))
        count -= n
    out.append(stream.flush())
    return b"".join(out)


def adam7_bytes(width, height):
    """Filtered bytes of an interlaced 8-bit grey image: each pass's rows
    with their filter byte (filter type 0 is every byte below 5 here)."""
    total = 0
    for x0, y0, dx, dy in ((0, 0, 8, 8), (4, 0, 8, 8), (0, 4, 4, 8), (2, 0, 4, 4), (0, 2, 2, 4), (1, 0, 2, 2),
                           (0, 1, 1, 2)):
        cols = (width - x0 + dx - 1) // dx if width > x0 else 0
        rows = (height - y0 + dy - 1) // dy if height > y0 else 0
        if cols and rows:
            total += rows * (1 + cols)
    return total


def ramp(width, height, channels, depth=8):
    rows = []
    for y in range(height):
        row = bytearray([y % 5])  # each PNG filter type once
        for x in range(width * channels):
            v = (x * 37 + y * 11) % 256
            row += bytes([v]) if depth == 8 else bytes([v, (v * 7) % 256])
        rows.append(bytes(row))
    return rows


def cases():
    files = {}
    # Netpbm, plain and raw.
    files["seed-p1.pbm"] = b"P1\n# plain\n5 3\n1 0 1 0 1\n0 1 0 1 0\n11111\n"
    files["seed-p4.pbm"] = b"P4 13 3\n" + bytes([0xA5, 0x5F, 0xFF, 0xF8, 0x00, 0x10])
    files["seed-p2.pgm"] = b"P2 4 2 1000\n0 250 500 1000\n1000 750 # c\n 500 0\n"
    files["seed-p5.pgm"] = b"P5 16 4 255\n" + bytes((x * 17) % 256 for x in range(64))
    files["seed-p5-16bit.pgm"] = b"P5 5 2 65535\n" + bytes((x * 29) % 256 for x in range(20))
    files["seed-p3.ppm"] = b"P3 2 2 255\n255 0 0  0 255 0\n0 0 255  128 128 128\n"
    files["seed-p6.ppm"] = b"P6 7 3 255\n" + bytes((x * 13) % 256 for x in range(63))
    files["seed-p6-16bit.ppm"] = b"P6 3 2 65535\n" + bytes((x * 41) % 256 for x in range(36))
    files["seed-p5-comment-after-maxval.pgm"] = b"P5\n3 1\n255# made by hand\n" + bytes([0, 128, 255])
    files["seed-p5-wide.pgm"] = b"P5 3000 1 255\n" + bytes((x * 7) % 256 for x in range(3000))
    # PNG, every colour type.
    files["seed-grey1.png"] = png(19, 3, 1, 0, [bytes([0, 0xA5, 0x5A, 0xE0])] * 3)
    files["seed-grey2.png"] = png(6, 2, 2, 0, [bytes([0, 0x1B, 0xE0])] * 2)
    files["seed-grey8.png"] = png(9, 5, 8, 0, ramp(9, 5, 1))
    files["seed-grey16.png"] = png(4, 3, 16, 0, ramp(4, 3, 1, 16))
    files["seed-grey-alpha.png"] = png(5, 4, 8, 4, ramp(5, 4, 2))
    files["seed-rgb.png"] = png(6, 4, 8, 2, ramp(6, 4, 3))
    files["seed-rgb16.png"] = png(3, 2, 16, 2, ramp(3, 2, 3, 16))
    files["seed-rgba.png"] = png(5, 5, 8, 6, ramp(5, 5, 4))
    palette = chunk(b"PLTE", bytes([0, 0, 0, 255, 255, 255, 255, 0, 0, 0, 0, 255]))
    files["seed-palette-trns.png"] = png(8, 2, 2, 3, [bytes([0, 0x1B, 0xE4])] * 2,
                                         extra=palette + chunk(b"tRNS", bytes([255, 0, 128])))
    files["seed-grey-trns.png"] = png(4, 2, 8, 0, ramp(4, 2, 1), extra=chunk(b"tRNS", bytes([0, 37])))
    files["seed-interlaced.png"] = png(11, 9, 8, 0, None, interlace=1,
                                       idat=zlib.compress(bytes(i % 5 for i in range(adam7_bytes(11, 9))), 9))
    files["seed-text.png"] = png(4, 1, 8, 0, [bytes([0, 1, 2, 3, 4])], extra=chunk(b"tEXt", b"Title\0a picture"))
    # A legitimate wide row: 2^22 one-bit pixels that compress to little.
    files["seed-wide-row.png"] = png(1 << 22, 1, 1, 0, None, idat=zeros_deflated(1 + (1 << 19)))

    # Headers that declare far more than the file holds.
    files["bomb-pgm-500000000-pixels.pgm"] = b"P5 500000000 1 255\n"
    files["bomb-ppm-300000000-16bit.ppm"] = b"P6 300000000 1 65535\n"
    files["bomb-plain-pgm-200000000.pgm"] = b"P2 200000000 1 255\n0 "
    files["bomb-pbm-2147483647-rows.pbm"] = b"P4 1 2147483647\n\0"
    files["bomb-pbm-beyond-wbmp.pbm"] = b"P4 2147483648 1\n\0"
    files["bomb-pgm-above-pixel-limit.pgm"] = b"P5 16385 16384 255\n\0"
    files["bomb-png-interlaced-50000.png"] = png(50000, 50000, 8, 0, None, interlace=1, idat=zeros_deflated(64))
    files["bomb-png-1x300000000.png"] = png(1, 300000000, 8, 0, None, idat=zeros_deflated(64))
    files["bomb-png-268435456x1-rgba16.png"] = png(268435456, 1, 16, 6, None, idat=zeros_deflated(64))
    files["bomb-png-1x2147483647.png"] = png(1, 2147483647, 8, 0, None, idat=zeros_deflated(64))
    files["bomb-png-interlaced-16384-grey-alpha.png"] = png(16384, 16384, 8, 4, None, interlace=1,
                                                            idat=zeros_deflated(2048))
    # A text chunk that claims 1.1 GB, and chunks that inflate to 4 MiB.
    head = png(8, 8, 8, 0, None, idat=b"", end=False)
    head = head[:head.index(b"IDAT") - 4]
    files["bomb-png-text-1100000000.png"] = head + struct.pack(">I", 1100000000) + b"tEXta\0" + b"x" * 100
    inflating = zeros_deflated(4 << 20)
    files["bomb-png-ztxt-iccp-inflating.png"] = (head + chunk(b"zTXt", b"k\0\0" + inflating[:1800]) +
                                                chunk(b"iCCP", b"p\0\0" + inflating[:1800]))
    files["bomb-pam.pam"] = b"P7\nWIDTH 1\nHEIGHT 1\nDEPTH 1\nMAXVAL 1\nTUPLTYPE BLACKANDWHITE\nENDHDR\n\x01"
    return files


def main():
    os.makedirs(HERE, exist_ok=True)
    for name in os.listdir(HERE):
        os.unlink(os.path.join(HERE, name))
    for name, data in sorted(cases().items()):
        assert len(data) <= MAX_LEN, (name, len(data))
        with open(os.path.join(HERE, name), "wb") as out:
            out.write(data)
    print(f"{len(cases())} files in {HERE}")


if __name__ == "__main__":
    main()
