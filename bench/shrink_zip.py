#!/usr/bin/env python3
"""Writes a zip archive whose items are shrunk (method 1), for the benchmark of the older methods.

The fixtures hold only a few kilobytes of shrunk data, too little to time a decoder by; this
makes larger archives from any originals.

Shrinking is LZW with codes of 9 to 13 bits written from the lowest bit up. Codes 0-255 are
the bytes; 256 is the escape: 256 then 1 widens the codes by one bit, 256 then 2 frees the
table's leaves (strings no other string extends); new strings take the lowest free code of 257
and up, one per code written after the first. The encoder is the textbook one: it extends the
current string while the table knows it, otherwise writes its code and enters the string plus
the next byte. It widens the codes only when a code to be written needs it. Unshrinkers refuse
to run on with a full table, so when few codes are left the encoder clears the leaves, at a
code that is no leaf itself: the decoder enters its next string under the code written just
before the clear, which therefore must survive it. PKZIP clears when the ratio falls instead,
and widens as soon as the next free code needs another bit; both are the same format.

Usage: shrink_zip.py OUT.zip --zip IN.zip          (every item of IN.zip, read by zipfile)
       shrink_zip.py OUT.zip --files ROOT --limit MB (files under ROOT in name order, up to MB)
"""

import argparse
import os
import struct
import sys
import zipfile
import zlib

MAX_BITS = 13
TABLE_SIZE = 1 << MAX_BITS
CLEAR_MARGIN = 256  # free codes left when the encoder starts looking for a point to clear


def shrink(data: bytes) -> bytes:
    out = bytearray()
    acc = 0  # bits not yet written, lowest first
    nacc = 0
    bits = 9

    def put(code, width):
        nonlocal acc, nacc
        acc |= code << nacc
        nacc += width
        while nacc >= 8:
            out.append(acc & 0xFF)
            acc >>= 8
            nacc -= 8

    def put_code(code):
        nonlocal bits
        while code >= (1 << bits):
            put(256, bits)
            put(1, bits)
            bits += 1
        put(code, bits)

    if not data:
        return b""
    table = {}                      # (prefix code << 8 | byte) -> code
    children = [0] * TABLE_SIZE     # how many strings extend the code's string
    free = list(range(257, TABLE_SIZE))
    free.reverse()                  # lowest code last: pop() takes it
    w = data[0]
    for c in data[1:]:
        key = (w << 8) | c
        code = table.get(key)
        if code is not None:
            w = code
            continue
        put_code(w)
        # With few codes left, clear the leaves at the first code that is no leaf itself: the
        # decoder enters the next string under that code, so it must survive the clear.
        if len(free) < CLEAR_MARGIN and (w < 257 or children[w]):
            put(256, bits)
            put(2, bits)
            parents = set()
            for k in table:
                if k >> 8 > 256:
                    parents.add(k >> 8)
            for k, v in list(table.items()):
                if v not in parents:
                    del table[k]
                    if k >> 8 > 256:
                        children[k >> 8] -= 1
            free = sorted(set(range(257, TABLE_SIZE)) - set(table.values()), reverse=True)
        if not free:
            # Unshrinkers refuse a stream that runs on with a full table.
            raise RuntimeError("shrink: table full with no point to clear it")
        table[key] = free.pop()
        if w > 256:
            children[w] += 1
        w = c
    put_code(w)
    if nacc:
        out.append(acc & 0xFF)
    return bytes(out)


def write_zip(path, items):
    """items: (name, data) pairs; writes every one shrunk, with a fixed time stamp."""
    dos_time, dos_date = 0, (2000 - 1980) << 9 | 1 << 5 | 1
    central = bytearray()
    tmp = path + ".part"
    with open(tmp, "wb") as f:
        for name, data in items:
            packed = shrink(data)
            crc = zlib.crc32(data) & 0xFFFFFFFF
            raw = name.encode("utf-8")
            offset = f.tell()
            f.write(struct.pack("<IHHHHHIIIHH", 0x04034B50, 10, 0, 1, dos_time, dos_date,
                                crc, len(packed), len(data), len(raw), 0))
            f.write(raw)
            f.write(packed)
            central += struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, 20, 10, 0, 1, dos_time, dos_date,
                                   crc, len(packed), len(data), len(raw), 0, 0, 0, 0, 0, offset)
            central += raw
        start = f.tell()
        f.write(central)
        f.write(struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, len(items), len(items), len(central), start, 0))
    os.replace(tmp, path)


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("out")
    p.add_argument("--zip", help="take the items of this archive")
    p.add_argument("--files", help="take the files under this folder")
    p.add_argument("--limit", type=float, default=16, help="MB of originals taken with --files")
    a = p.parse_args()
    items = []
    if a.zip:
        with zipfile.ZipFile(a.zip) as z:
            for info in z.infolist():
                if not info.is_dir():
                    items.append((info.filename, z.read(info)))
    elif a.files:
        budget = int(a.limit * 1e6)
        for root, dirs, files in os.walk(a.files):
            dirs.sort()
            for name in sorted(files):
                full = os.path.join(root, name)
                if budget <= 0 or not os.path.isfile(full):
                    continue
                with open(full, "rb") as f:
                    data = f.read()
                items.append((os.path.relpath(full, a.files).replace(os.sep, "/"), data))
                budget -= len(data)
    else:
        p.error("give --zip or --files")
    if len(items) > 65535:
        sys.exit("shrink_zip: too many items for a plain zip end record")
    write_zip(a.out, items)


if __name__ == "__main__":
    main()
