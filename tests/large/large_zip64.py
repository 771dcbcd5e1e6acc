#!/usr/bin/env python3
"""Items past 4 GB, made at test time, listed, tested and extracted by qunzip.

    large_zip64.py --qunzip EXE --work DIR

1. A sparse file of 4.25 GB holding a few stretches of bytes (at its start, across 2^32, at its
   end) is zipped by Info-ZIP zip, deflated: zip writes Zip64 blocks for it (checked). Not
   larger: zip spends most of the test's time deflating it.
   qunzip l shows its full size, qunzip t tests it, qunzip x extracts it: the file has the
   original's size and CRC-32.
2. An archive whose second item lies past 4 GB: a stored item of 4.25 GB of zeros, then a small
   one. It is written here as a sparse file (Info-ZIP would write the gigabytes of zeros out),
   with the Zip64 blocks and the Zip64 end record zip writes; Python's zipfile and unzip read
   it first (the oracle). qunzip t and x of the small item give its bytes.

The work folder is removed at the end, whatever happened. Each step's wall time is printed.
"""

import argparse
import os
import shutil
import struct
import subprocess
import sys
import time
import zipfile
import zlib

FOUR_GB = 1 << 32
SIZE = FOUR_GB + (1 << 28)
# Where the file holds bytes other than zeros: offset and length.
STRETCHES = [(0, 4096), (FOUR_GB - 5000, 10000), (SIZE - 3000, 3000)]


def stretch_bytes(offset, length):
    out = bytearray(length)
    x = (offset * 2654435761) & 0xFFFFFFFF
    for i in range(length):
        x = (x * 1103515245 + 12345) & 0xFFFFFFFF
        out[i] = (x >> 16) & 0xFF
    return bytes(out)


def make_source(path):
    with open(path, "wb") as f:
        f.truncate(SIZE)
        for offset, length in STRETCHES:
            f.seek(offset)
            f.write(stretch_bytes(offset, length))


def crc_of_file(path):
    crc = 0
    with open(path, "rb") as f:
        while True:
            block = f.read(1 << 24)
            if not block:
                return crc & 0xFFFFFFFF
            crc = zlib.crc32(block, crc)


def crc_of_zeros(count):
    block = bytes(1 << 24)
    crc = 0
    while count > 0:
        n = min(count, len(block))
        crc = zlib.crc32(block[:n] if n < len(block) else block, crc)
        count -= n
    return crc & 0xFFFFFFFF


def has_zip64_block(extra):
    at = 0
    while at + 4 <= len(extra):
        field_id, length = struct.unpack("<HH", extra[at:at + 4])
        if field_id == 0x0001:
            return True
        at += 4 + length
    return False


def zip64_problem(archive):
    """Why the archive of the large file is not what the case needs, or None."""
    with zipfile.ZipFile(archive) as z:
        infos = z.infolist()
        if len(infos) != 1 or infos[0].file_size != SIZE:
            return "expected one item of %d bytes: %s" % (SIZE, [(i.filename, i.file_size) for i in infos])
        info = infos[0]
    with open(archive, "rb") as f:
        f.seek(info.header_offset)
        local = f.read(30)
        name_len, extra_len = struct.unpack("<HH", local[26:30])
        f.seek(name_len, os.SEEK_CUR)
        local_extra = f.read(extra_len)
    if not has_zip64_block(info.extra) or not has_zip64_block(local_extra):
        return "no Zip64 block in the central record or the local header"
    return None


def put_far_archive(path, small):
    """A stored item of SIZE zeros, then the small item past 4 GB, as zip writes them."""
    crc0 = crc_of_zeros(SIZE)
    crc1 = zlib.crc32(small) & 0xFFFFFFFF
    stamp = (0x6000, 0x5A21)  # 12:00, 2025-01-01

    def local(name, crc, size):
        extra = struct.pack("<HHQQ", 1, 16, size, size)
        return struct.pack("<IHHHHHIIIHH", 0x04034B50, 45, 0, 0, stamp[0], stamp[1], crc, 0xFFFFFFFF,
                           0xFFFFFFFF, len(name), len(extra)) + name + extra

    def central(name, crc, size, offset):
        extra = struct.pack("<HHQQQ", 1, 24, size, size, offset)
        return struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, 0x031E, 45, 0, 0, stamp[0], stamp[1], crc,
                           0xFFFFFFFF, 0xFFFFFFFF, len(name), len(extra), 0, 0, 0, 0x81A40000,
                           0xFFFFFFFF) + name + extra

    first = local(b"zeros.bin", crc0, SIZE)
    second_at = len(first) + SIZE
    second = local(b"after.txt", crc1, len(small)) + small
    directory = central(b"zeros.bin", crc0, SIZE, 0) + central(b"after.txt", crc1, len(small), second_at)
    directory_at = second_at + len(second)
    end64_at = directory_at + len(directory)
    tail = (struct.pack("<IQHHIIQQQQ", 0x06064B50, 44, 0x031E, 45, 0, 0, 2, 2, len(directory), directory_at) +
            struct.pack("<IIQI", 0x07064B50, 0, end64_at, 1) +
            struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, 2, 2, len(directory), 0xFFFFFFFF, 0))
    with open(path, "wb") as f:
        f.write(first)
        f.seek(second_at)  # the zeros are a hole
        f.write(second + directory + tail)
    return second_at


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--qunzip", required=True)
    ap.add_argument("--work", required=True)
    ap.add_argument("--timeout", type=int, default=600, help="seconds for each qunzip run")
    a = ap.parse_args()
    failures = []

    def step(what, started):
        print("%-50s %7.1f s" % (what, time.time() - started), flush=True)

    def qunzip(*args):
        return subprocess.run([a.qunzip] + list(args), stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, timeout=a.timeout)

    shutil.rmtree(a.work, ignore_errors=True)
    os.makedirs(a.work)
    try:
        # ---- 1. The 4.25 GB item, zipped by zip.
        source_dir = os.path.join(a.work, "src")
        os.makedirs(source_dir)
        source = os.path.join(source_dir, "big.bin")
        archive = os.path.join(a.work, "big.zip")
        t0 = time.time()
        make_source(source)
        subprocess.run(["zip", "-q", "-1", "-j", archive, source], check=True)
        step("zip -1 of the 4.25 GB sparse file (%d bytes)" % os.path.getsize(archive), t0)
        problem = zip64_problem(archive)
        if problem:
            print("FAIL archive: " + problem)
            return 1
        with zipfile.ZipFile(archive) as z:
            want_crc = z.infolist()[0].CRC

        r = qunzip("l", archive)
        if r.returncode != 0 or not any(l.split()[:1] == [str(SIZE)] for l in r.stdout.decode().splitlines()):
            failures.append("qunzip l does not show the size %d:\n%s" % (SIZE, r.stdout.decode()[-2000:]))

        t0 = time.time()
        r = qunzip("t", archive)
        step("qunzip t", t0)
        if r.returncode != 0:
            failures.append("qunzip t: exit %d\n%s" % (r.returncode, r.stderr.decode()[-2000:]))

        out = os.path.join(a.work, "out")
        t0 = time.time()
        r = qunzip("x", archive, "-d", out)
        step("qunzip x", t0)
        extracted = os.path.join(out, "big.bin")
        if r.returncode != 0:
            failures.append("qunzip x: exit %d\n%s" % (r.returncode, r.stderr.decode()[-2000:]))
        elif not os.path.isfile(extracted) or os.path.getsize(extracted) != SIZE:
            failures.append("qunzip x: big.bin missing or of the wrong size")
        else:
            t0 = time.time()
            got_crc = crc_of_file(extracted)
            step("CRC-32 of the extracted file", t0)
            if got_crc != want_crc:
                failures.append("extracted CRC-32 %08x, the archive's %08x" % (got_crc, want_crc))
        shutil.rmtree(out, ignore_errors=True)
        os.remove(source)
        os.remove(archive)

        # ---- 2. An item whose local header lies past 4 GB.
        far = os.path.join(a.work, "far.zip")
        small = b"the item after the first 4.25 GB\n" * 3
        t0 = time.time()
        offset = put_far_archive(far, small)
        step("sparse archive with an item at %d" % offset, t0)
        with zipfile.ZipFile(far) as z:
            oracle = [(i.filename, i.header_offset, i.file_size) for i in z.infolist()]
            python_reads = z.read("after.txt") == small
        peer = subprocess.run(["unzip", "-p", far, "after.txt"], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        if oracle != [("zeros.bin", 0, SIZE), ("after.txt", offset, len(small))] or not python_reads or \
                peer.stdout != small:
            print("FAIL the far archive as the peers read it: %s, unzip -p gave %r" % (oracle, peer.stdout[:80]))
            return 1

        r = qunzip("l", far)
        rows = [l.split() for l in r.stdout.decode().splitlines()]
        if r.returncode != 0 or not any(row[:2] == [str(SIZE), str(SIZE)] for row in rows):
            failures.append("qunzip l of the far archive:\n%s" % r.stdout.decode()[-2000:])
        r = qunzip("t", far, "after.txt")
        if r.returncode != 0:
            failures.append("qunzip t of the item past 4 GB: exit %d\n%s" % (r.returncode, r.stderr.decode()))
        out = os.path.join(a.work, "out-far")
        r = qunzip("x", far, "after.txt", "-d", out)
        got = os.path.join(out, "after.txt")
        if r.returncode != 0 or not os.path.isfile(got) or open(got, "rb").read() != small:
            failures.append("qunzip x of the item past 4 GB: exit %d\n%s" % (r.returncode, r.stderr.decode()))
    finally:
        shutil.rmtree(a.work, ignore_errors=True)

    for f in failures:
        print("FAIL " + f)
    print("large_zip64: %s" % ("failed" if failures else "passed"))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
