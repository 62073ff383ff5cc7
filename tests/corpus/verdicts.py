#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Runs the WBMP corpus (wbmp/) through this project's wbmp tool, strict and
with --lenient, and through the WBMP readers of netpbm (wbmptopbm) and
ImageMagick, and writes the table of their verdicts, and of whether their
pixels agree, into README.md between its verdict markers.

    python3 tests/corpus/verdicts.py --tool build/release/bin/wbmp           # rewrite the table
    python3 tests/corpus/verdicts.py --tool build/release/bin/wbmp --check   # compare, change nothing

--check recomputes the tool's own two columns only (the peers' verdicts
depend on their versions) and says where README.md disagrees with it, or
lists another set of files; it exits 1 then.

Each reader runs with a time limit of 30 s, the peers also with an
address-space limit of 4 GiB. The pixels of a peer agree when its image is the one the tool
decodes (strict, else with --lenient): the same size and every pixel.
"""
import argparse
import os
import re
import resource
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import generate  # noqa: E402  (what each file tests)

BEGIN = "<!-- verdicts: written by verdicts.py, do not edit by hand -->"
END = "<!-- end of verdicts -->"
TIME_LIMIT = 30
MEMORY_LIMIT = 4 << 30


def limits():
    resource.setrlimit(resource.RLIMIT_AS, (MEMORY_LIMIT, MEMORY_LIMIT))


def run(args, limited=False):
    """(status, stdout, stderr); status is -N for signal N, None for a
    time-out. `limited`: within the address-space limit as well (not for
    the tool, whose sanitizer builds reserve far more)."""
    try:
        done = subprocess.run(args, stdin=subprocess.DEVNULL, capture_output=True, timeout=TIME_LIMIT,
                              preexec_fn=limits if limited else None)
    except subprocess.TimeoutExpired:
        return None, b"", b""
    return done.returncode, done.stdout, done.stderr


def parse_pbm(data):
    """(width, height, rows as bytes) of a P4 or P1 image, or None."""
    match = re.match(rb"P([14])\s+(?:#[^\n]*\n\s*)*(\d+)\s+(?:#[^\n]*\n\s*)*(\d+)\s", data)
    if not match:
        return None
    width, height = int(match.group(2)), int(match.group(3))
    body = data[match.end():]
    row = (width + 7) // 8
    if match.group(1) == b"4":
        if len(body) < row * height:
            return None
        rows = []
        mask = 0xFF if width % 8 == 0 else (0xFF << (8 - width % 8)) & 0xFF
        for y in range(height):
            r = bytearray(body[y * row:(y + 1) * row])
            if row:
                r[-1] &= mask
            rows.append(bytes(r))
        return width, height, rows
    digits = [c for c in body if c in b"01"]
    if len(digits) < width * height:
        return None
    rows = []
    for y in range(height):
        r = bytearray(row)
        for x in range(width):
            if digits[y * width + x] == ord("1"):
                r[x // 8] |= 0x80 >> (x % 8)
        rows.append(bytes(r))
    return width, height, rows


def tool_reason(stderr, path):
    """The tool's sentence about the file, without the name."""
    for line in stderr.decode("utf-8", "replace").splitlines():
        for prefix in (f"wbmp: warning: {path}: ", f"wbmp: {path}: "):
            if line.startswith(prefix):
                return line[len(prefix):]
    return stderr.decode("utf-8", "replace").strip()


def tool_verdicts(tool, path, work):
    """The tool's strict and lenient verdicts, and the image it decodes."""
    out = os.path.join(work, "tool.pbm")
    status, _, err = run([tool, "decode", path, out])
    image = None
    if status == 0:
        strict = "reads"
        with open(out, "rb") as f:
            image = parse_pbm(f.read())
    else:
        strict = "refuses: " + tool_reason(err, path)
    status, _, err = run([tool, "decode", "--lenient", path, out])
    if status == 0:
        lenient = "reads, with a warning" if err else "reads"
        if image is None:
            with open(out, "rb") as f:
                image = parse_pbm(f.read())
    else:
        lenient = "refuses"
    if os.path.exists(out):
        os.remove(out)
    return strict, lenient, image


def peer_verdict(args, reference):
    """A peer's verdict and whether its pixels are the tool's."""
    status, out, _ = run(args, limited=True)
    if status is None:
        return f"time-out ({TIME_LIMIT} s)", "—"
    if status < 0:
        return f"crashes (signal {-status})", "—"
    image = parse_pbm(out) if status == 0 else None
    if image is None:
        return ("refuses" if status != 0 else "no image"), "—"
    verdict = f"reads {image[0]} x {image[1]}"
    if reference is None:
        return verdict, "—"
    if image[:2] != reference[:2]:
        return verdict, "other size"
    return verdict, "same" if image[2] == reference[2] else "differs"


def find_imagemagick():
    # The program itself, not a wrapper in front of it.
    for name in ("magick", "convert-im6.q16", "convert-im6", "convert"):
        path = shutil.which(name)
        if path:
            return path
    return None


def version(args):
    status, out, err = run(args)
    text = (out or err).decode("utf-8", "replace").strip().splitlines()
    return text[0] if text else "?"


def table(tool):
    netpbm = shutil.which("wbmptopbm")
    magick = find_imagemagick()
    names = sorted(n for n in os.listdir(os.path.join(HERE, "wbmp")))
    rows = []
    counts = {"netpbm": {}, "magick": {}}
    with tempfile.TemporaryDirectory() as work:
        for name in names:
            path = os.path.join(HERE, "wbmp", name)
            strict, lenient, reference = tool_verdicts(tool, path, work)
            cells = [f"`{name}`", generate.description(name), strict, lenient]
            for key, args in (("netpbm", [netpbm, path] if netpbm else None),
                              ("magick", [magick, "WBMP:" + path, "PBM:-"] if magick else None)):
                if args is None:
                    verdict, agree = "not installed", "—"
                else:
                    verdict, agree = peer_verdict(args, reference)
                kind = verdict.split(" ")[0]
                counts[key][kind] = counts[key].get(kind, 0) + 1
                if agree != "—":
                    counts[key][agree] = counts[key].get(agree, 0) + 1
                cells += [verdict, agree]
            rows.append(cells)
    lines = [BEGIN, ""]
    lines.append(f"Readers: this project's `wbmp` ({version([tool, '--version'])}); "
                 f"netpbm's `wbmptopbm` ({version([netpbm, '-version']) if netpbm else 'not installed'}); "
                 f"ImageMagick ({version([magick, '-version']) if magick else 'not installed'}).")
    lines.append("")
    for key, title in (("netpbm", "wbmptopbm"), ("magick", "ImageMagick")):
        summary = ", ".join(f"{k} {v}" for k, v in sorted(counts[key].items()))
        lines.append(f"- {title}: {summary}")
    lines.append("")
    lines.append("| file | what it tests | wbmp | wbmp --lenient | wbmptopbm | pixels | ImageMagick | pixels |")
    lines.append("|---|---|---|---|---|---|---|---|")
    for cells in rows:
        lines.append("| " + " | ".join(c.replace("|", "\\|") for c in cells) + " |")
    lines += ["", END]
    return "\n".join(lines)


def readme_path():
    return os.path.join(HERE, "README.md")


def write(tool):
    with open(readme_path()) as f:
        text = f.read()
    start, end = text.index(BEGIN), text.index(END) + len(END)
    with open(readme_path(), "w") as f:
        f.write(text[:start] + table(tool) + text[end:])


def check(tool):
    """The tool's columns in README.md against a fresh run; 0 when they agree."""
    with open(readme_path()) as f:
        text = f.read()
    listed = {}
    for line in text[text.index(BEGIN):text.index(END)].splitlines():
        cells = [c.strip().replace("\\|", "|") for c in re.split(r"(?<!\\)\|", line)[1:-1]]
        if len(cells) == 8 and cells[0].startswith("`"):
            listed[cells[0].strip("`")] = cells
    names = sorted(os.listdir(os.path.join(HERE, "wbmp")))
    problems = []
    if sorted(listed) != names:
        problems.append("README.md lists other files than wbmp/ holds: "
                        f"missing {sorted(set(names) - set(listed))}, extra {sorted(set(listed) - set(names))}")
    with tempfile.TemporaryDirectory() as work:
        for name in names:
            if name not in listed:
                continue
            strict, lenient, _ = tool_verdicts(tool, os.path.join(HERE, "wbmp", name), work)
            cells = listed[name]
            if cells[1] != generate.description(name):
                problems.append(f"{name}: README says it tests \"{cells[1]}\", generate.py \"{generate.description(name)}\"")
            if cells[2] != strict:
                problems.append(f"{name}: README says \"{cells[2]}\", wbmp \"{strict}\"")
            if cells[3] != lenient:
                problems.append(f"{name}: README says \"{cells[3]}\" with --lenient, wbmp \"{lenient}\"")
    for problem in problems:
        print(problem)
    if problems:
        print("rerun: python3 tests/corpus/verdicts.py --tool TOOL")
        return 1
    print(f"README.md gives the tool's verdicts on all {len(names)} files")
    return 0


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--tool", required=True, help="the wbmp program")
    parser.add_argument("--check", action="store_true", help="compare README.md, change nothing")
    args = parser.parse_args()
    if args.check:
        return check(args.tool)
    write(args.tool)
    return 0


if __name__ == "__main__":
    sys.exit(main())
