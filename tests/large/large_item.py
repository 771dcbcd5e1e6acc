#!/usr/bin/env python3
"""An item of 3 GB, made at test time, tested and extracted by qunzip.

    large_item.py --qunzip EXE --work DIR [--actions t,x]

A sparse file of 3 GB (2^31 + 2^30 bytes) holding a few stretches of bytes (at its start,
across 2^31, just below 2^32 - 2^30, at its end) is zipped by Info-ZIP zip, deflated. zip writes
such a file, below 4 GB and read from a file, with plain 32-bit sizes and no Zip64 fields; that
is checked, since an archive with Zip64 fields would test something else. Then, on a pseudo
terminal so that the progress line shows:

  t   qunzip t tests the archive: exit 0;
  x   qunzip x extracts it: exit 0, and the file has the original's size and bytes (cmp).

Both must show the item's progress rising to at least 50% and never above 100. The work folder
(3 GB for a while after x) is removed at the end, whatever happened. Each step's wall time is
printed.
"""

import argparse
import os
import pty
import re
import select
import shutil
import struct
import subprocess
import sys
import time
import zipfile

SIZE = 3 << 30
# Where the file holds bytes other than zeros: offset and length. The stretches cross the places
# where a signed or a 32-bit count goes wrong.
STRETCHES = [(0, 4096), ((1 << 31) - 70000, 140000), ((1 << 31) + (1 << 30) - 5000, 4000), (SIZE - 3000, 3000)]


def stretch_bytes(offset, length):
    """Bytes that tell their place: a counter mixed with the offset, not compressible to nothing."""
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


def check_plain_sizes(archive):
    """The archive's one item has 32-bit sizes and no Zip64 field, locally and centrally."""
    with zipfile.ZipFile(archive) as z:
        infos = z.infolist()
        if len(infos) != 1:
            return "expected one item, found %d" % len(infos)
        info = infos[0]
        central_extra = info.extra
        header_offset = info.header_offset
        if info.file_size != SIZE or info.compress_type != zipfile.ZIP_DEFLATED:
            return "item size %d, method %d" % (info.file_size, info.compress_type)
    with open(archive, "rb") as f:
        f.seek(header_offset)
        local = f.read(30)
        (sig, version, _flags, _method, _time, _date, _crc, packed, size, name_len,
         extra_len) = struct.unpack("<IHHHHHIIIHH", local)
        f.seek(name_len, os.SEEK_CUR)
        local_extra = f.read(extra_len)
        f.seek(0)
        whole_tail = f.read()[-1024:]
    if sig != 0x04034B50:
        return "no local header at the item's offset"
    if version >= 45 or size != SIZE or packed == 0xFFFFFFFF:
        return "local header: version needed %d, size %d, packed %d" % (version, size, packed)
    for where, extra in (("local", local_extra), ("central", central_extra)):
        at = 0
        while at + 4 <= len(extra):
            field_id, length = struct.unpack("<HH", extra[at:at + 4])
            if field_id == 0x0001:
                return "a Zip64 field in the %s extra field" % where
            at += 4 + length
    if b"PK\x06\x06" in whole_tail or b"PK\x06\x07" in whole_tail:
        return "a Zip64 end record"
    return None


def run_on_terminal(cmd, timeout):
    """Runs cmd on a pseudo terminal; returns (exit status, everything it showed)."""
    master, slave = pty.openpty()
    env = dict(os.environ, QUNZIP_PROGRESS_DELAY_MS="0")
    p = subprocess.Popen(cmd, stdin=slave, stdout=slave, stderr=slave, env=env, close_fds=True)
    os.close(slave)
    shown = b""
    deadline = time.time() + timeout
    while time.time() < deadline:
        ready, _, _ = select.select([master], [], [], 0.5)
        if ready:
            try:
                chunk = os.read(master, 65536)
            except OSError:
                break
            if not chunk:
                break
            shown += chunk
        elif p.poll() is not None:
            break
    else:
        p.kill()
        shown += b"\n<timed out>"
    p.wait(timeout=30)
    os.close(master)
    return p.returncode, shown.decode(errors="replace")


METERS = re.compile(r"\[[#.]{10}\] +(\d+)%  \[[#.]{10}\] +(\d+)%")


def progress_problem(shown):
    """What is wrong with the item progress the line showed, or None. The meter shows a
    finished item (100) as 0 again, so only the values before the zeros at the end must rise."""
    item = [int(m.group(2)) for m in METERS.finditer(shown)]
    if not item:
        return "no progress line"
    if max(item) > 100:
        return "item progress above 100: %s" % item
    rising = list(item)
    while len(rising) > 1 and rising[-1] == 0:
        rising.pop()
    if any(b < a for a, b in zip(rising, rising[1:])):
        return "item progress went back: %s" % item
    if max(item) < 50:
        return "item progress never reached 50%%: %s" % item
    return None


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--qunzip", required=True)
    ap.add_argument("--work", required=True)
    ap.add_argument("--actions", default="t,x")
    ap.add_argument("--timeout", type=int, default=600, help="seconds for each qunzip run")
    a = ap.parse_args()
    actions = a.actions.split(",")
    failures = []

    def step(what, started):
        print("%-44s %7.1f s" % (what, time.time() - started), flush=True)

    shutil.rmtree(a.work, ignore_errors=True)
    os.makedirs(a.work)
    try:
        source_dir = os.path.join(a.work, "src")
        os.makedirs(source_dir)
        source = os.path.join(source_dir, "big.bin")
        archive = os.path.join(a.work, "big.zip")
        t0 = time.time()
        make_source(source)
        subprocess.run(["zip", "-q", "-j", archive, source], check=True)
        step("zip of the 3 GB sparse file (%d bytes)" % os.path.getsize(archive), t0)
        problem = check_plain_sizes(archive)
        if problem:
            print("FAIL archive: " + problem)
            return 1

        if "t" in actions:
            t0 = time.time()
            rc, shown = run_on_terminal([a.qunzip, "t", archive], a.timeout)
            step("qunzip t", t0)
            if rc != 0:
                failures.append("qunzip t: exit %s\n%s" % (rc, shown[-3000:]))
            problem = progress_problem(shown)
            if problem:
                failures.append("qunzip t: " + problem)

        if "x" in actions:
            out = os.path.join(a.work, "out")
            t0 = time.time()
            rc, shown = run_on_terminal([a.qunzip, "x", archive, "-d", out], a.timeout)
            step("qunzip x", t0)
            if rc != 0:
                failures.append("qunzip x: exit %s\n%s" % (rc, shown[-3000:]))
            problem = progress_problem(shown)
            if problem:
                failures.append("qunzip x: " + problem)
            extracted = os.path.join(out, "big.bin")
            if not os.path.isfile(extracted):
                failures.append("qunzip x: no file big.bin")
            else:
                size = os.path.getsize(extracted)
                if size != SIZE:
                    failures.append("extracted size %d, not %d" % (size, SIZE))
                else:
                    t0 = time.time()
                    r = subprocess.run(["cmp", source, extracted], stdout=subprocess.PIPE,
                                       stderr=subprocess.STDOUT)
                    step("cmp with the original", t0)
                    if r.returncode != 0:
                        failures.append("extracted bytes differ: " + r.stdout.decode(errors="replace"))
    finally:
        shutil.rmtree(a.work, ignore_errors=True)

    for f in failures:
        print("FAIL " + f)
    print("large item: %s" % ("failed" if failures else "passed"))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
