#!/usr/bin/env python3
"""Times qunzip's salvage on archives that made it slow: local headers with the data-descriptor
flag (bit 3) whose descriptor never comes, so that each one's data has no end to be found.

Usage: salvage_bench.py QUNZIP [QUNZIP...] [--runs N] [--work DIR]

Makes, in DIR (default a temporary folder, removed at the end):
  headers-40k.zip     40,000 such headers one after the other (about 1.5 MB)
  zeros-100m.zip      1,000 such headers, each followed by 100 KB of zeros (100 MB)
  sound-then-cut.zip  2,000 sound stored items of 50 KB with data descriptors, cut before the
                      central directory (100 MB): what salvage is for, every item recovered
and runs `QUNZIP t --salvage -q ARCHIVE` for each program given, RUNS times (default 3) after
one untimed run, printing the median wall time and the largest peak resident set size that
/usr/bin/time reports. The first two archives recover nothing (exit 1, every header named); the
third recovers every item (exit 0). Times mean little on a busy machine; compare programs in one
run.
"""

import argparse
import os
import shutil
import statistics
import struct
import subprocess
import sys
import tempfile
import time
import zlib


def local_header(name, flags, crc=0, size=0):
    return struct.pack("<IHHHHHIIIHH", 0x04034B50, 20, flags, 0, 0x6000, 0x5A21, crc, size, size, len(name),
                       0) + name


def make(work):
    paths = {}
    p = os.path.join(work, "headers-40k.zip")
    with open(p, "wb") as f:
        for i in range(40000):
            f.write(local_header(b"h%05d.bin" % i, 0x0008))
    paths["40,000 headers, no descriptor"] = (p, 1)
    p = os.path.join(work, "zeros-100m.zip")
    zeros = bytes(100 * 1024)
    with open(p, "wb") as f:
        for i in range(1000):
            f.write(local_header(b"z%04d.bin" % i, 0x0008))
            f.write(zeros)
    paths["1,000 headers and 100 MB of zeros"] = (p, 1)
    p = os.path.join(work, "sound-then-cut.zip")
    data = bytes(range(256)) * 200
    crc = zlib.crc32(data)
    with open(p, "wb") as f:
        for i in range(2000):
            # Stored with a descriptor, as a streaming writer makes them; the sizes in the
            # local header are zero.
            f.write(local_header(b"s%04d.bin" % i, 0x0008))
            f.write(data)
            f.write(struct.pack("<IIII", 0x08074B50, crc, len(data), len(data)))
    paths["2,000 sound items, cut before the directory"] = (p, 0)
    return paths


def run_once(cmd):
    t = time.monotonic()
    r = subprocess.run(["/usr/bin/time", "-f", "%M"] + cmd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    wall = time.monotonic() - t
    kb = int(r.stderr.decode(errors="replace").strip().splitlines()[-1])
    return r.returncode, wall, kb


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("programs", nargs="+")
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--work")
    a = ap.parse_args()
    work = a.work or tempfile.mkdtemp(prefix="salvage-bench-")
    os.makedirs(work, exist_ok=True)
    try:
        cases = make(work)
        print("%-46s %-40s %9s %9s %4s" % ("archive", "program", "seconds", "peak MB", "exit"))
        for label, (path, want_rc) in cases.items():
            for prog in a.programs:
                cmd = [prog, "t", "--salvage", "-q", path]
                rc, _, _ = run_once(cmd)
                if rc != want_rc:
                    print("%-46s %-40s failed: exit %d, not %d" % (label, prog, rc, want_rc))
                    continue
                walls, peak = [], 0
                for _ in range(a.runs):
                    rc, wall, kb = run_once(cmd)
                    walls.append(wall)
                    peak = max(peak, kb)
                print("%-46s %-40s %9.3f %9.1f %4d" % (label, prog[-40:], statistics.median(walls), peak / 1024, rc),
                      flush=True)
    finally:
        if not a.work:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
