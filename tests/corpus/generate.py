#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Writes the WBMP corpus: seed images and damaged files under wbmp/, inputs
of the save round-trip target under save/, and manifest.tsv with the result
each file must give.

Run from anywhere: python3 tests/corpus/generate.py. The output is committed;
rerun after changing a case and commit what changed.

manifest.tsv columns:
  name        file under wbmp/
  info        fltInfo result for the file opened as it is
  load_width  Bitmap.width of the load (the header's width where fltInfo
  load_height Bitmap.height accepts the file, capped; see loadBitmap)
  load        fltLoad result with that Bitmap and a rowCallback returning 1
  rows        rows handed to rowCallback in that load
  tool_exit   exit status of `wbmp decode FILE OUT.pbm`
  tool_message text that its standard error must contain after the file's
              name ("-": standard error stays empty)
  lenient_exit exit status of `wbmp decode --lenient FILE OUT.pbm`
  pipe_message what standard error must contain after "-: " for the file
              piped in (`wbmp decode - OUT.pbm`), "=" for tool_message
"""
import os
import struct
import sys

HERE = os.path.dirname(os.path.abspath(__file__))

OK, NO_MEMORY, WRITE, READ, NO_NAME, BAD_FORMAT = 1, -1, -5, -7, -8, -9
U32 = 0xFFFFFFFF
INT32_MAX = 0x7FFFFFFF

FOREIGN = bytes([0x00, 0x00, 0x58, 0x69, 0x6F, 0x6E, 0x69, 0x63, 0x73, 0x20, 0x46, 0x1B, 0x7F, 0x00])

# The load's Bitmap stays small enough for a test to allocate.
LOAD_WIDTH_CAP = 1 << 16
LOAD_HEIGHT_CAP = 1 << 12


# ---- encoding ---------------------------------------------------------------

def mbi_short(value):
    """Shortest multi-byte form."""
    groups = [value & 0x7F]
    value >>= 7
    while value:
        groups.append(value & 0x7F)
        value >>= 7
    groups.reverse()
    return bytes([g | 0x80 for g in groups[:-1]] + [groups[-1]])


def mbi_saver(value):
    """The writer's form: at least two bytes."""
    encoded = mbi_short(value)
    return encoded if len(encoded) >= 2 else bytes([0x80]) + encoded


def header(width, height, form=mbi_saver):
    return b"\x00\x00" + form(width) + form(height)


def row_bytes(width):
    return (width + 7) // 8


def pattern(count, seed=0):
    """Distinct, repeatable row bytes."""
    return bytes(((i * 37 + seed * 11 + 0x5A) & 0xFF) for i in range(count))


def image(width, height, form=mbi_saver, seed=0):
    return header(width, height, form) + pattern(row_bytes(width) * height, seed)


# ---- the filter's expected behaviour -----------------------------------------

def decode_header(data):
    """(result, width, height, offset); result is None when the header was
    decoded, else the failure that ends both reading calls before it."""
    probe = data[:14]
    if len(probe) < 4:
        return READ, 0, 0, 0
    b = probe
    if b[0] != 0 or b[1] != 0 or b[2] == 0 or (b[3] == 0 and b[2] < 0x80):
        return BAD_FORMAT, 0, 0, 0
    if len(probe) == 14 and probe == FOREIGN:
        return BAD_FORMAT, 0, 0, 0
    offset = 2
    values = []
    for _ in range(2):
        value = 0
        while True:
            if offset >= len(data):
                return READ, 0, 0, 0
            byte = data[offset]
            offset += 1
            value = (value * 128 + (byte & 0x7F)) & U32
            if not byte & 0x80:
                break
        values.append(value)
    return None, values[0], values[1], offset


def expected_info(data):
    failure, width, height, offset = decode_header(data)
    if failure is not None:
        return failure
    stride = (width + 31) // 32 * 4
    size = stride * height
    # What FileInfo gets: the same in 32-bit arithmetic.
    stride32 = ((width + 31) & U32) // 32 * 4
    size32 = (stride32 * height) & U32
    if width == 0 or height == 0:
        return BAD_FORMAT
    # A stride or size whose 32-bit computation differs from the exact one.
    if stride != stride32 or size != size32:
        return BAD_FORMAT
    q = ((len(data) - offset) & U32) // height
    q = (q + 3) & ~3 & U32
    return OK if (q * height) & U32 == size else BAD_FORMAT


def load_bitmap(data):
    """The Bitmap a host would load into: the header's size, capped."""
    failure, width, height, _ = decode_header(data)
    if failure is not None:
        return 8, 8
    if height > INT32_MAX:
        return min(width, LOAD_WIDTH_CAP), 1
    return min(width, LOAD_WIDTH_CAP), min(height, LOAD_HEIGHT_CAP)


def expected_load(data, bitmap_height):
    """(result, rows handed over) with a rowCallback that returns 1."""
    failure, width, height, offset = decode_header(data)
    if failure is not None:
        return failure, 0
    if height == 0 or height > INT32_MAX:
        return BAD_FORMAT, 0
    rows = (len(data) - offset) // height
    if bitmap_height <= 0:
        return OK, 0
    if rows == 0:
        return OK, bitmap_height
    whole = (len(data) - offset) // rows
    if whole >= bitmap_height:
        return OK, bitmap_height
    return READ, whole


# The tool's report of a failed decode: its exit status and the text its
# standard error must contain, by the filter result that ended the decode.
TOOL_MESSAGES = {
    READ: "the file ends inside its header or rows",
    BAD_FORMAT: "not a WBMP image, or its header does not fit the file",
    NO_MEMORY: "not enough memory to read the file",
}


def damage(width, height, data_bytes):
    """The tool's sentence for rows that the file's length makes another
    length than the width needs, or None."""
    need_row = row_bytes(width)
    if data_bytes // height == need_row:
        return None
    need = need_row * height
    if data_bytes < need:
        missing = need - data_bytes
        count = f"{missing} byte{'s' if missing != 1 else ''} missing"
    else:
        extra = data_bytes - need
        count = f"{extra} extra byte{'s' if extra != 1 else ''}"
    return (f"damaged WBMP file: {count} (its header's {width} x {height} pixels need "
            f"{need} byte{'s' if need != 1 else ''} of rows, the file holds {data_bytes})")


def host_size_fits(width, height):
    return width > 0 and height > 0 and (width + 31) // 32 * 4 * height <= U32


def count_of(n, word="byte"):
    return f"{n} {word}{'s' if n != 1 else ''}"


def read_integer(data, at):
    """A multi-byte integer of at most 5 bytes at `at`: (value, next), or
    None when it does not end within `data`."""
    value = 0
    for _ in range(5):
        if at >= len(data):
            return None
        byte = data[at]
        at += 1
        value = value * 128 + (byte & 0x7F)
        if not byte & 0x80:
            return value, at
    return None


def not_wbmp_reason(head):
    """What the tool says of a file the filter refuses as not its format,
    from its first 16 bytes, or None: another format, another WBMP type, a
    size of 0."""
    b = head[:16]
    if b.startswith(b"\x89PNG\r\n\x1a\n"):
        return "is a PNG image, not a WBMP image: 'wbmp encode' converts it"
    if len(b) >= 3 and b[0] == ord("P") and ord("1") <= b[1] <= ord("7") and b[2] in b" \t\n\r#":
        if b[1] == ord("7"):
            return ("is a PAM image, not a WBMP image: convert it to PBM, PGM or PPM (e.g. with pamtopnm) "
                    "for 'wbmp encode'")
        name = ["a PBM image", "a PGM image", "a PPM image"][(b[1] - ord("1")) % 3]
        return f"is {name}, not a WBMP image: 'wbmp encode' converts it"
    others = [(b"GIF87a", "a GIF image"), (b"GIF89a", "a GIF image"), (b"\xff\xd8\xff", "a JPEG image"),
              (b"II*\0", "a TIFF image"), (b"MM\0*", "a TIFF image")]
    for signature, name in others:
        if b.startswith(signature):
            return f"is {name}, not a WBMP image: 'wbmp encode' converts it"
    if b.startswith(b"BM") and len(b) >= 14:
        return "is a BMP image, not a WBMP image: 'wbmp encode' converts it"
    if b.startswith(b"RIFF") and b[8:12] == b"WEBP":
        return "is a WebP image, not a WBMP image: 'wbmp encode' converts it"
    if len(b) >= 4 and b[0] < 10 and b[1] & 0x1F == 0:
        if b[1] & 0x80:
            return f"is a WBMP image with extension headers (type {b[0]}): only type 0 without them is read"
        if b[1] != 0:
            return None
        width = read_integer(b, 2)
        height = read_integer(b, width[1]) if width else None
        if height is None:
            return None
        if b[0] != 0:
            return f"is a WBMP image of type {b[0]}: only type 0 is read"
        if width[0] == 0 or height[0] == 0:
            return f"its header gives a size of {width[0]} x {height[0]} pixels"
    return None


def bad_format_reason(data, sized, width=0, height=0):
    """The tool's sentence for a file the filter refuses as not its format;
    `sized` when the filter read the header's size."""
    reason = not_wbmp_reason(data)
    if reason is None and sized:
        if width == 0 or height == 0:
            reason = f"its header gives a size of {width} x {height} pixels"
        elif not host_size_fits(width, height):
            reason = f"its header's {width} x {height} pixels are more than a host can hold (4 GiB of rows)"
    return reason if reason is not None else TOOL_MESSAGES[BAD_FORMAT]


def expected_tool(data, info, load, empty="the file is empty"):
    """The tool queries first and loads only what the query accepted, into
    a Bitmap of the header's size. An empty file it turns away itself; a
    header that the file's length does not fit it names as damaged; a file
    the filter refuses as not its format it names for what it is."""
    if not data:
        return 1, empty
    failure, width, height, offset = decode_header(data)
    if failure is None and host_size_fits(width, height) and info in (OK, BAD_FORMAT):
        sentence = damage(width, height, len(data) - offset)
        if sentence is not None:
            return 1, sentence
    if info == BAD_FORMAT:
        return 1, bad_format_reason(data, failure is None, width, height)
    if info != OK:
        return 1, TOOL_MESSAGES[info]
    load, _ = expected_load(data, height)
    if load != OK:
        return 1, TOOL_MESSAGES[load]
    return 0, "-"


def expected_tool_lenient(data, info, load, tool_exit, message):
    """`decode --lenient`: a damaged file that the filter reads decodes."""
    if message.startswith("damaged WBMP file") and info == OK and load == OK:
        return 0
    return tool_exit


def lenient_rows(width):
    """The row lengths the filter reads for a width: its rows in memory,
    padded to 4 bytes, and up to 3 bytes fewer (at least 1)."""
    most = (width + 31) // 32 * 4
    return max(1, most - 3), most


def expected_tool_pipe(data, info, load, message):
    """The same file through a pipe: read until the verdict is certain.
    Bytes that are no WBMP header end the read at 16; a header whose size
    needs a file of 2 GiB or more ends it; so do the bytes behind the
    header once the rows they give are one byte longer than the width
    needs. A stream that ends before is judged as the file is."""
    if not data:
        return "standard input is empty"
    at, field, value, size = 0, 0, 0, [0, 0]
    foreign = False
    while field < 2 and not foreign and at < len(data):
        byte = data[at]
        at += 1
        if at <= 2:
            foreign = byte != 0
            continue
        value = (value * 128 + (byte & 0x7F)) & U32
        if not byte & 0x80:
            size[field] = value
            value = 0
            field += 1
    if foreign:
        return "=" if len(data) < 16 else bad_format_reason(data, False)
    if field < 2:
        return "="
    width, height = size
    if width == 0 or height == 0:
        return bad_format_reason(data, True, width, height)
    rows = row_bytes(width) * height
    need = at + rows
    if need >= 2**31:
        return (f"its header's {width} x {height} pixels need a file of {need} bytes, "
                "and files of 2 GiB or more are not supported")
    stop = (row_bytes(width) + 1) * height
    if len(data) - at < stop:
        return "="
    extra = stop - rows
    sentence = (f"damaged WBMP file: at least {count_of(extra, 'extra byte')} (its header's {width} x {height} "
                f"pixels need {count_of(rows)} of rows, the stream holds {stop} or more)")
    fewest, most = lenient_rows(width)
    if (most + 1) * height - 1 < stop or not host_size_fits(width, height):
        range_text = count_of(most) if fewest == most else f"{fewest} to {count_of(most)}"
        why = (f"the filter reads no file whose rows would be more than {count_of(most)} "
               f"(for a width of {width} it reads rows of {range_text})")
        return sentence + "; --lenient cannot read it either: " + why
    return sentence + f"; --lenient reads it if the stream holds at most {count_of((most + 1) * height - 1)} of rows"


# ---- the cases ----------------------------------------------------------------

def cases():
    c = []

    def add(name, data):
        c.append((name, bytes(data)))

    # Complete images in the writer's form, one per size class of the
    # header integers it writes (2, 3, 4 and 5 bytes).
    for w, h in [(1, 1), (7, 3), (8, 8), (9, 2), (17, 5), (100, 50), (127, 1), (128, 2), (200, 1), (16383, 1)]:
        add(f"ok-saver-{w}x{h}.wbmp", image(w, h))
    add("ok-saver-3byte-width-16384x2.wbmp", image(16384, 2))
    add("ok-saver-3byte-height-8x16384.wbmp", image(8, 16384))
    add("ok-saver-3byte-both-16384x16384-header-only.wbmp", header(16384, 16384))
    add("saver-4byte-width-2097152x1-header-only.wbmp", header(2097152, 1))
    add("saver-4byte-height-8x2097152-header-only.wbmp", header(8, 2097152))
    add("saver-5byte-width-268435456x1-header-only.wbmp", header(268435456, 1))
    add("saver-5byte-height-1x2147483647-header-only.wbmp", header(1, 2147483647))
    add("saver-5byte-height-1x268435456-one-row.wbmp", header(1, 268435456) + b"\x80")

    # Shortest forms.
    for w, h in [(1, 1), (8, 8), (32, 3), (100, 50), (33, 2), (16, 5)]:
        add(f"ok-short-{w}x{h}.wbmp", image(w, h, mbi_short))
    add("ok-short-16384x20.wbmp", image(16384, 20, mbi_short))
    add("ok-mixed-short-width-saver-height-32x3.wbmp", b"\x00\x00" + mbi_short(32) + mbi_saver(3) + pattern(12))

    # Leading zero groups.
    add("ok-leading-zero-width-0x80-0x80-0x05-5x20.wbmp", b"\x00\x00\x80\x80\x05\x14" + pattern(20))
    add("ok-leading-zero-width-4-groups-100x2.wbmp", b"\x00\x00\x80\x80\x80\x64\x02" + pattern(26))
    add("ok-leading-zero-height-5-groups-8x3.wbmp", b"\x00\x00\x08\x80\x80\x80\x80\x03" + pattern(3))
    add("ok-leading-zero-both-32x3.wbmp", b"\x00\x00\x80\x80\x20\x80\x80\x03" + pattern(12))
    add("leading-zero-width-is-zero-0x80-0x00.wbmp", b"\x00\x00\x80\x00\x03" + pattern(12))
    add("leading-zero-height-is-zero-0x80-0x00.wbmp", b"\x00\x00\x20\x80\x00" + pattern(12))

    # Long runs of continuation bytes.
    add("cont-10000-zero-groups-width-8x1.wbmp", b"\x00\x00" + b"\x80" * 10000 + b"\x08\x01\xAA")
    add("cont-10000-zero-groups-height-8x1.wbmp", b"\x00\x00\x08" + b"\x80" * 10000 + b"\x01\xAA")
    add("cont-10000-ones-width-wraps.wbmp", b"\x00\x00" + b"\x81" * 10000 + b"\x01\x01" + pattern(16))
    add("cont-10000-0xff-width-wraps.wbmp", b"\x00\x00" + b"\xFF" * 10000 + b"\x7F\x01" + pattern(16))
    add("cont-10000-width-runs-past-end.wbmp", b"\x00\x00" + b"\x81" * 10000)
    add("cont-10000-height-runs-past-end.wbmp", b"\x00\x00\x08" + b"\x81" * 10000)
    add("cont-12-width-runs-past-end-14-bytes.wbmp", b"\x00\x00" + b"\x81" * 12)
    add("cont-11-height-runs-past-end-14-bytes.wbmp", b"\x00\x00\x20" + b"\x81" * 11)
    add("height-wraps-to-5-six-bytes-8x5.wbmp", b"\x00\x00\x08\x90\x80\x80\x80\x80\x05" + pattern(5))

    # The foreign signature and its near misses.
    add("foreign-signature-14-bytes.wbmp", FOREIGN)
    add("foreign-signature-with-rows.wbmp", FOREIGN + pattern(100))
    add("foreign-signature-first-13-bytes.wbmp", FOREIGN[:13])
    for i in range(2, 14):
        near = bytearray(FOREIGN)
        near[i] ^= 0x01
        add(f"foreign-near-miss-byte-{i:02d}.wbmp", near)
    add("foreign-near-miss-byte-13-with-rows-88x105.wbmp",
        FOREIGN[:13] + b"\x01" + pattern(11 * 105 + 4 - 14 + 4))
    add("foreign-near-miss-byte-13-114-bytes.wbmp", FOREIGN[:13] + b"\x01" + pattern(100))

    # Probe rejections.
    add("probe-type-1.wbmp", b"\x01" + image(8, 8)[1:])
    add("probe-extension-headers-0x80.wbmp", b"\x00\x80" + image(8, 8)[2:])
    add("probe-fixed-byte-1.wbmp", b"\x00\x01" + image(8, 8)[2:])
    add("probe-width-zero-byte.wbmp", b"\x00\x00\x00\x08" + pattern(12))
    add("probe-height-zero-after-short-width.wbmp", b"\x00\x00\x0A\x00" + pattern(12))
    add("probe-pbm.wbmp", b"P4\n8 8\n" + pattern(8))
    add("probe-png-signature.wbmp", b"\x89PNG\r\n\x1a\n" + pattern(16))
    add("probe-all-ff-16.wbmp", b"\xFF" * 16)

    # Heights of 2^31 and more.
    for h in [2**31 - 1, 2**31, 2**31 + 1, 2**32 - 1]:
        add(f"height-{h}-width-8.wbmp", header(8, h) + pattern(16))
    add("height-2147483648-width-1-shortest.wbmp", b"\x00\x00\x01" + mbi_short(2**31) + pattern(4))

    # Widths whose stride or size overflows 32 bits.
    for w, h in [(2**32 - 1, 1), (2**32 - 31, 1), (2**32 - 32, 1), (2**32 - 32, 8),
                 (2**31, 2), (2**31, 16), (2**20, 2**14), (2**16, 2**16), (2**29, 2**3)]:
        add(f"width-{w}-height-{h}.wbmp", header(w, h) + pattern(16))
    # The 32-bit stride of width 2^32 - 1 wraps to 0, and so does the size;
    # the length check alone would pass this 12-byte file.
    add("width-4294967295-stride-wraps-to-0-height-3-12-bytes.wbmp",
        b"\x00\x00\xFD\xFF\xFF\xFF\xFF\xFF\xFF\x7F\x03\x7F")
    add("width-4294967265-stride-wraps-to-0-height-1-exact-length.wbmp", b"\x00\x00" + mbi_short(2**32 - 31) + b"\x01")

    # Every truncation point of a small image, both header forms.
    full = image(32, 3)
    for n in range(len(full)):
        add(f"trunc-saver-32x3-{n:02d}-of-{len(full)}.wbmp", full[:n])
    full = image(32, 3, mbi_short)
    for n in range(len(full)):
        add(f"trunc-short-32x3-{n:02d}-of-{len(full)}.wbmp", full[:n])
    full = image(100, 50, mbi_short)
    for n in [653, 654, 700, 853, 854]:
        add(f"length-short-100x50-{n}-bytes.wbmp", full[:n] + b"\xEE" * max(0, n - len(full)))

    # Trailing bytes below and above the height.
    base = image(32, 3, mbi_short)
    for extra in [1, 2, 3, 5, 12, 13]:
        add(f"trailing-{extra}-bytes-32x3.wbmp", base + b"\xEE" * extra)
    add("trailing-1-byte-8x8.wbmp", image(8, 8, mbi_short) + b"\xEE")
    # 96 x 65 one byte short, and with trailing bytes: fewer than its rows
    # leave every row as it is, as many shift them.
    full = image(96, 65, mbi_short)
    add("length-96x65-one-byte-short.wbmp", full[:-1])
    for extra in [64, 65, 300]:
        add(f"trailing-{extra}-bytes-96x65.wbmp", full + b"\xEE" * extra)
    add("row-bytes-zero-height-100-32-wide.wbmp", b"\x00\x00\x20\x64" + pattern(12))

    # Zero width, zero height.
    add("zero-width-saver-0x3.wbmp", header(0, 3) + pattern(9))
    add("zero-width-saver-0x3-header-only.wbmp", header(0, 3))
    add("zero-height-saver-8x0.wbmp", header(8, 0) + pattern(9))
    add("zero-height-saver-8x0-header-only.wbmp", header(8, 0))
    add("zero-both-saver-0x0.wbmp", header(0, 0) + pattern(9))

    # Files of 0 to 13 bytes: the 12-byte 8x8 image cut, and with one more.
    tiny = image(8, 8, mbi_short)
    for n in range(len(tiny) + 1):
        add(f"tiny-8x8-{n:02d}-bytes.wbmp", tiny[:n])
    add("tiny-8x8-13-bytes-trailing.wbmp", tiny + b"\xEE")
    add("tiny-16x5-in-14-bytes.wbmp", image(16, 5, mbi_short))
    add("tiny-4-bytes-header-only-8x8.wbmp", header(8, 8, mbi_short))
    add("tiny-zeros-13.wbmp", b"\x00" * 13)
    return c


# ---- what each file tests (for README.md) -----------------------------------

# The first pattern that matches a file's name says what it tests.
DESCRIPTIONS = [
    (r"ok-saver-\d+byte-both-.*-header-only", "a header of 16384 x 16384 in 3-byte integers, no rows"),
    (r"ok-saver-\d+byte-", "a whole image whose width or height takes a 3-byte integer"),
    (r"ok-saver-", "a whole image, integers in the writer's form (never shorter than 2 bytes)"),
    (r"ok-short-", "a whole image, integers in their shortest form"),
    (r"ok-mixed-", "a whole image, the width in its shortest form and the height in the writer's"),
    (r"ok-leading-zero-", "a whole image whose integers begin with zero groups (0x80)"),
    (r"leading-zero-(width|height)-is-zero", "an integer of zero groups only: a width or height of 0"),
    (r"saver-\d+byte-height-1x268435456-one-row", "a header of 268435456 rows with one row behind it"),
    (r"saver-\d+byte-", "a header of 4- or 5-byte integers, no rows: a size no stream may hold"),
    (r"cont-10000-zero-groups", "10000 zero groups before the integer's last byte"),
    (r"cont-10000-(ones|0xff)-width-wraps", "10000 continuation bytes: a width that wraps past 32 bits"),
    (r"cont-.*-runs-past-end", "an integer whose continuation bytes run to the end of the file"),
    (r"height-wraps-to-5", "a height of six bytes that wraps to 5 in 32 bits"),
    (r"foreign-signature", "the 14-byte signature of another format that the filter refuses, or its start"),
    (r"foreign-near-miss", "that signature with one bit changed: a WBMP header again"),
    (r"probe-type-1", "type 1: only type 0 is defined"),
    (r"probe-extension-headers", "a fixed header byte announcing extension headers"),
    (r"probe-fixed-byte-1", "a reserved bit set in the fixed header byte"),
    (r"probe-width-zero-byte", "a width of 0 in one byte"),
    (r"probe-height-zero", "a height of 0 in one byte"),
    (r"probe-pbm", "a PBM image, not a WBMP one"),
    (r"probe-png-signature", "a PNG signature, not a WBMP image"),
    (r"probe-all-ff", "16 bytes of 0xFF"),
    (r"height-\d+-width-", "a height of 2^31 or more"),
    (r"width-\d+-stride-wraps", "a width whose 32-bit row stride wraps to 0, with a length that fits it"),
    (r"width-\d+-height-", "a width or size whose row stride or image size overflows 32 bits"),
    (r"trunc-saver-", "a 32 x 3 image (writer's integers) cut after this many bytes"),
    (r"trunc-short-", "a 32 x 3 image (shortest integers) cut after this many bytes"),
    (r"length-short-100x50", "a 100 x 50 image cut (or padded) to this many bytes"),
    (r"length-96x65-one-byte-short", "96 x 65, one byte short"),
    (r"trailing-(1|2)-bytes?-32x3|trailing-1-byte-8x8", "trailing bytes fewer than the height: no row shifts"),
    (r"trailing-(3|5|12|13)-bytes-32x3", "trailing bytes as many as the height or more: rows one byte longer"),
    (r"trailing-64-bytes-96x65", "64 trailing bytes, fewer than the 65 rows: no row shifts"),
    (r"trailing-65-bytes-96x65", "65 trailing bytes: rows of 13 bytes, beyond the 12 the filter reads"),
    (r"trailing-300-bytes-96x65", "300 trailing bytes: rows of 16 bytes"),
    (r"row-bytes-zero", "fewer bytes behind the header than rows: rows of 0 bytes"),
    (r"zero-(width|height|both)", "a width or height of 0 in the writer's form"),
    (r"tiny-zeros", "13 zero bytes"),
    (r"tiny-8x8-13-bytes-trailing", "the 12-byte 8 x 8 image and one trailing byte"),
    (r"tiny-8x8-", "the 12-byte 8 x 8 image cut after this many bytes (12: whole)"),
    (r"tiny-16x5", "a whole 16 x 5 image in 14 bytes, the length of the filter's probe"),
    (r"tiny-4-bytes-header-only", "an 8 x 8 header without rows"),
    (r"regress-", "a file a fuzzing run found; replayed only"),
]


def description(name):
    import re
    for pattern, text in DESCRIPTIONS:
        if re.match(pattern, name):
            return text
    return ""


# ---- save round-trip seeds ----------------------------------------------------

def save_inputs():
    """Inputs of the save_roundtrip target; the layout is documented in
    fuzz/save_roundtrip.cpp: flags, width, height, failure choices, then
    per row a colour byte and the row bytes."""
    c = []

    def add(name, flags, width, height, begin=0, get_row=0, fail_row=0, alloc=0, write=0, body=b""):
        c.append((name, struct.pack("<BIiBBHBB", flags, width, height, begin, get_row, fail_row, alloc, write) + body))

    for w in [0, 1, 7, 8, 9, 17, 100, 127, 128, 200]:
        add(f"save-{w}x3.bin", 0, w, 3, body=pattern(3 * (row_bytes(w) + 1)))
    add("save-16384x1.bin", 0, 16384, 1, body=pattern(2049))
    add("save-1x16384.bin", 0, 1, 16384, body=pattern(4096))
    add("save-12x2-inverted.bin", 0, 12, 2, body=b"\xFF\x00\x01\xFF\x10\x11")
    add("save-12x2-odd-rows-inverted.bin", 0, 12, 2, body=b"\x00\x00\x01\xFF\x10\x11")
    add("save-height-0.bin", 0, 8, 0)
    add("save-height-negative.bin", 0, 8, -1)
    add("save-bpp-8.bin", 1, 8, 2)
    add("save-layout-0.bin", 2, 8, 2, body=pattern(4))
    add("save-begin-fails.bin", 0, 8, 2, begin=1)
    add("save-begin-returns-7.bin", 0, 8, 2, begin=2, body=pattern(4))
    add("save-get-row-fails-row-1.bin", 0, 8, 3, get_row=1, fail_row=1, body=pattern(6))
    add("save-get-row-returns-5.bin", 0, 8, 3, get_row=2, body=pattern(6))
    add("save-alloc-fails-3.bin", 0, 8, 3, alloc=3)
    add("save-write-fails-2.bin", 0, 8, 3, write=2)
    add("save-write-fails-5.bin", 0, 8, 3, write=5)
    add("save-open-fails.bin", 4, 8, 3)
    return c


def write_all():
    wbmp_dir = os.path.join(HERE, "wbmp")
    save_dir = os.path.join(HERE, "save")
    for d in (wbmp_dir, save_dir):
        os.makedirs(d, exist_ok=True)
        for old in os.listdir(d):
            if old.startswith("regress-"):
                continue  # fuzzing finds, kept by hand
            os.remove(os.path.join(d, old))

    names = set()
    lines = ["name\tinfo\tload_width\tload_height\tload\trows\ttool_exit\ttool_message\tlenient_exit\tpipe_message"]
    for name, data in cases():
        assert name not in names, name
        names.add(name)
        with open(os.path.join(wbmp_dir, name), "wb") as f:
            f.write(data)
        info = expected_info(data)
        bw, bh = load_bitmap(data)
        load, rows = expected_load(data, bh)
        tool_exit, message = expected_tool(data, info, load)
        lenient_exit = expected_tool_lenient(data, info, load, tool_exit, message)
        pipe = expected_tool_pipe(data, info, load, message)
        lines.append(f"{name}\t{info}\t{bw}\t{bh}\t{load}\t{rows}\t{tool_exit}\t{message}\t{lenient_exit}\t{pipe}")
    with open(os.path.join(HERE, "manifest.tsv"), "w") as f:
        f.write("\n".join(lines) + "\n")

    for name, data in save_inputs():
        with open(os.path.join(save_dir, name), "wb") as f:
            f.write(data)
    print(f"{len(names)} files in wbmp/, {len(save_inputs())} in save/")


if __name__ == "__main__":
    sys.exit(write_all())
