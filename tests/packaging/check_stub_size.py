#!/usr/bin/env python3
"""Checks the launcher stub as the build made it: stripped (no symbol table, no debugging
sections) and, without its payload, no larger than LIMIT bytes.

Usage: check_stub_size.py INSTALL_EXE PAYLOAD LIMIT [PACKER...]

The payload resource holds the payload's bytes as they are, so the stub's own size is the
file's size less the payload's (the resource's alignment is a few bytes at most, counted to
the stub). With PACKER (InstallPack.exe, after the command that runs it), the launcher the
packer writes from INSTALL_EXE and PAYLOAD is checked the same way: what a vendor ships.
"""

import os
import struct
import subprocess
import sys
import tempfile


def sections(data):
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    if data[pe:pe + 4] != b"PE\0\0":
        raise SystemExit("not a PE file")
    count = struct.unpack_from("<H", data, pe + 6)[0]
    symbols, nsymbols = struct.unpack_from("<II", data, pe + 12)
    optional = struct.unpack_from("<H", data, pe + 20)[0]
    table = pe + 24 + optional
    names = []
    for i in range(count):
        raw = data[table + 40 * i:table + 40 * i + 8].rstrip(b"\0").decode("ascii", "replace")
        if raw.startswith("/"):  # a long name, in the string table after the symbols
            strings = symbols + 18 * nsymbols
            offset = strings + int(raw[1:])
            raw = data[offset:data.index(b"\0", offset)].decode("ascii", "replace")
        names.append(raw)
    return names, symbols, nsymbols


def check(exe, payload, limit):
    data = open(exe, "rb").read()
    names, symbols, nsymbols = sections(data)
    failed = False
    debug = [n for n in names if n.startswith(".debug") or n.startswith(".zdebug")]
    if debug or symbols or nsymbols:
        print("FAIL %s is not stripped: sections %s, %d symbols" % (exe, ", ".join(debug) or "-", nsymbols))
        failed = True
    stub = len(data) - os.path.getsize(payload)
    print("%s: %d bytes, %d without the payload (limit %d); sections %s"
          % (os.path.basename(exe), len(data), stub, limit, " ".join(names)))
    if stub > limit:
        print("FAIL the stub without its payload is %d bytes, past the limit of %d" % (stub, limit))
        failed = True
    return failed


def main():
    exe, payload, limit, packer = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4:]
    failed = check(exe, payload, limit)
    if packer:
        with tempfile.TemporaryDirectory() as work:
            packed = os.path.join(work, "Install-packed.exe")
            run = subprocess.run(packer + [exe, payload, packed], capture_output=True, text=True)
            if run.returncode != 0 or not os.path.exists(packed):
                print("FAIL the packer wrote nothing (exit %d): %s" % (run.returncode, run.stdout + run.stderr))
                return 1
            failed = check(packed, payload, limit) or failed
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
