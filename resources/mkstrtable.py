#!/usr/bin/env python3
"""Builds a binary message table ("STR0") from its text source.

Usage: mkstrtable.py <input.txt> <output.bin>

Source format, one entry per line:

    23  = "Failed CRC Check"
    310 = " added "

The text stands between double quotes so that leading and trailing blanks are
visible and survive editors that trim lines.  Inside the quotes a backslash
escapes the next character (only \\" and \\\\ are accepted).  Lines that are
empty or start with '#' are ignored.  Ids are signed 32-bit decimal numbers and
must be unique; texts must be printable 7-bit ASCII.

Table layout (all numbers unsigned 32-bit little-endian):

    "STR0", count N, N x (id, offset from the table's first byte, length in
    UTF-16 units), then the UTF-16LE texts back to back in index order,
    without terminators or padding.

The index is sorted by id compared as signed numbers, because the reader
searches it by halving with signed comparisons.
"""

import re
import struct
import sys

ENTRY = re.compile(r'^(-?\d+)\s*=\s*"((?:[^"\\]|\\.)*)"\s*$')


class SourceError(Exception):
    pass


def parse_text(raw, where):
    out = []
    i = 0
    while i < len(raw):
        ch = raw[i]
        if ch == "\\":
            nxt = raw[i + 1]  # the pattern guarantees a following character
            if nxt not in '"\\':
                raise SourceError(f"{where}: unknown escape \\{nxt}")
            out.append(nxt)
            i += 2
        else:
            out.append(ch)
            i += 1
    text = "".join(out)
    for ch in text:
        if not " " <= ch <= "~":
            raise SourceError(f"{where}: text holds a character outside printable ASCII: {ch!r}")
    return text


def read_source(path):
    entries = {}
    with open(path, "rb") as f:
        data = f.read()
    try:
        lines = data.decode("ascii").splitlines()
    except UnicodeDecodeError as e:
        raise SourceError(f"{path}: not ASCII (byte offset {e.start})")
    for number, line in enumerate(lines, 1):
        where = f"{path}:{number}"
        stripped = line.strip()
        if not stripped or stripped.startswith("#"):
            continue
        m = ENTRY.match(stripped)
        if not m:
            raise SourceError(f"{where}: expected  <id> = \"<text>\"")
        ident = int(m.group(1))
        if not -(2**31) <= ident < 2**31:
            raise SourceError(f"{where}: id {ident} is not a signed 32-bit number")
        if ident in entries:
            raise SourceError(f"{where}: id {ident} given twice")
        entries[ident] = parse_text(m.group(2), where)
    return entries


def build_table(entries):
    ids = sorted(entries)  # Python ints compare as signed numbers
    count = len(ids)
    offset = 8 + 12 * count
    index = bytearray()
    texts = bytearray()
    for ident in ids:
        encoded = entries[ident].encode("utf-16-le")
        units = len(encoded) // 2
        index += struct.pack("<iII", ident, offset + len(texts), units)
        texts += encoded
    return b"STR0" + struct.pack("<I", count) + bytes(index) + bytes(texts)


def main(argv):
    if len(argv) != 3:
        sys.stderr.write("usage: mkstrtable.py <input.txt> <output.bin>\n")
        return 2
    try:
        table = build_table(read_source(argv[1]))
    except (SourceError, OSError) as e:
        sys.stderr.write(f"mkstrtable: {e}\n")
        return 1
    with open(argv[2], "wb") as f:
        f.write(table)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
