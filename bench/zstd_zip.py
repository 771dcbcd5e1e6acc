#!/usr/bin/env python3
"""Writes a zip of Zstandard items (method 93) of the files under a folder, each the zstd
tool's frame of the file (level 3, with the content checksum, as the tool writes by default).
No zip writer on this machine makes the method, so the frames are wrapped here.

Usage: zstd_zip.py ARCHIVE FOLDER PATH...   (paths relative to FOLDER, files or folders)
"""

import os
import struct
import subprocess
import sys
import tempfile
import zlib


def main():
    archive, folder, paths = sys.argv[1], sys.argv[2], sys.argv[3:]
    files = []
    for p in paths:
        full = os.path.join(folder, p)
        if os.path.isdir(full):
            for root, _, names in os.walk(full):
                files += [os.path.relpath(os.path.join(root, n), folder) for n in names]
        else:
            files.append(p)
    files.sort()
    with tempfile.TemporaryDirectory() as frames:
        # One run of the tool for all the files: a frame each, in a mirror of the folders.
        listed = os.path.join(frames, "list")
        with open(listed, "w") as f:
            f.write("".join(n + "\n" for n in files))
        subprocess.run(["zstd", "-q", "-3", "-T0", "--filelist", listed, "--output-dir-mirror",
                        os.path.join(frames, "out")], cwd=folder, check=True)
        with open(archive, "wb") as out:
            central, at = b"", 0
            for name in files:
                data = open(os.path.join(folder, name), "rb").read()
                packed = open(os.path.join(frames, "out", name + ".zst"), "rb").read()
                n = name.encode()
                fields = struct.pack("<HHHHHIIIH", 63, 0x800, 93, 0x6000, 0x5A21, zlib.crc32(data), len(packed),
                                     len(data), len(n))
                central += struct.pack("<IH", 0x02014B50, 63) + fields + struct.pack("<HHHHII", 0, 0, 0, 0, 0, at) + n
                head = struct.pack("<I", 0x04034B50) + fields + struct.pack("<H", 0) + n
                out.write(head + packed)
                at += len(head) + len(packed)
            out.write(central + struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, len(files), len(files), len(central), at, 0))


if __name__ == "__main__":
    main()
