#!/usr/bin/env python3
"""Makes the payload archives of the launcher's end-to-end tests.

Usage: make_payloads.py SETUP_EXE OUT_DIR [PLANTED_EXE]

Writes into OUT_DIR:
  full.zip          the road a real payload takes: Setup.exe, files at the top and in
                    sub-folders, folder entries, a name without a dot, two items with the
                    same last name component (the later one must win), stored and deflated,
                    and an item of each later method (bzip2, LZMA, Zstandard, xz with a SHA-256
                    check, PPMd)
  full/             the bytes each file of full.zip must end up with, by its last name
  nosetup-bad.zip   no Setup.exe; an item with a wrong CRC-32 and an item of method 97
                    (WavPack, a method the launcher cannot unpack) between two good ones, and last a
                    second central record of the first item's local header (overlap.txt)
  badsetup.zip      Setup.exe plus an item with a wrong CRC-32 (the packer must refuse it)
  nosetup.zip       good items but no Setup.exe (the packer must refuse it)
  notazip.bin       text, no zip archive
  large.zip         Setup.exe and 40 items of 1 MiB each that do not compress: a payload
                    that takes the launcher a moment to unpack, so it shows its progress
  large/            the bytes of those items, by their last name
  onebig.zip        Setup.exe and one item of 48 MiB (deflated, half of it redundant): the bar
                    must move while that one item is unpacked
  onebig/           the bytes of that item
  intl.zip          Setup.exe and files named in Japanese, Greek, Cyrillic and accented Latin,
                    at the top and in a folder (names no single ANSI code page holds)
  swapped.zip       (with PLANTED_EXE) what someone else swaps in for the launcher's archive:
                    the planted program as Setup.exe, and swapped.txt
  damagedsetup.zip  a Setup.exe item of 8 MiB whose CRC-32 is wrong, then two good items,
                    one of 8 MiB: the damaged item's file is there, then gone, for a while
                    before the extraction ends

Python's zipfile is the writer: a peer tool, not our engine.
"""

import lzma
import os
import random
import struct
import subprocess
import sys
import tempfile
import zipfile
import zlib


def deep_bytes():
    # Compressible but not trivial: lines with a counter, so a decoder that drops or
    # repeats a block shows up as a mismatch.
    return b"".join(b"line %06d of the deep file in data/sub\r\n" % i for i in range(6000))


def corrupt_crc(path, name):
    """Flips the CRC-32 of item `name` in its local and its central header."""
    data = bytearray(open(path, "rb").read())
    with zipfile.ZipFile(path) as z:
        info = z.getinfo(name)
    local = info.header_offset
    assert data[local:local + 4] == b"PK\x03\x04"
    crc = struct.unpack_from("<I", data, local + 14)[0] ^ 0x5A5A5A5A
    struct.pack_into("<I", data, local + 14, crc)
    eocd = data.rfind(b"PK\x05\x06")
    count, size, offset = struct.unpack_from("<HII", data, eocd + 10)
    pos = offset
    for _ in range(count):
        assert data[pos:pos + 4] == b"PK\x01\x02"
        name_len, extra_len, comment_len = struct.unpack_from("<HHH", data, pos + 28)
        if data[pos + 46:pos + 46 + name_len] == name.encode("ascii"):
            struct.pack_into("<I", data, pos + 16, crc)
        pos += 46 + name_len + extra_len + comment_len
    open(path, "wb").write(bytes(data))


def set_method(path, name, method):
    """Sets the compression method of item `name` in its local and its central header."""
    data = bytearray(open(path, "rb").read())
    with zipfile.ZipFile(path) as z:
        local = z.getinfo(name).header_offset
    struct.pack_into("<H", data, local + 8, method)
    central = data.find(b"PK\x01\x02")
    while central >= 0:
        name_len = struct.unpack_from("<H", data, central + 28)[0]
        if data[central + 46:central + 46 + name_len] == name.encode("ascii"):
            struct.pack_into("<H", data, central + 10, method)
        central = data.find(b"PK\x01\x02", central + 46)
    open(path, "wb").write(data)


def add_overlapping_record(path, name, copy):
    """Adds a central record named `copy` for the local header of item `name`: an item whose
    bytes are another's."""
    data = bytearray(open(path, "rb").read())
    eocd = data.rfind(b"PK\x05\x06")
    count, size, offset = struct.unpack_from("<HII", data, eocd + 10)
    pos = offset
    for _ in range(count):
        name_len, extra_len, comment_len = struct.unpack_from("<HHH", data, pos + 28)
        if data[pos + 46:pos + 46 + name_len] == name.encode("ascii"):
            record = bytearray(data[pos:pos + 46]) + copy.encode("ascii")
            struct.pack_into("<HHH", record, 28, len(copy), 0, 0)
        pos += 46 + name_len + extra_len + comment_len
    end = bytearray(data[eocd:])
    struct.pack_into("<HHI", end, 8, count + 1, count + 1, size + len(record))
    open(path, "wb").write(bytes(data[:eocd]) + bytes(record) + bytes(end))


def as_method(path, name, data, method):
    """Item `name`, stored with the bytes of a frame, stream or item data of `data` (zstd's,
    xz's, 7-Zip's PPMd), becomes an item of `method` (93 Zstandard, 95 xz, 98 PPMd) of `data`:
    method, CRC-32 and size set in both headers. (This Python's zipfile does not write those
    methods.)"""
    raw = open(path, "rb").read()
    crc = zlib.crc32(data) & 0xFFFFFFFF
    with zipfile.ZipFile(path) as z:
        local = z.getinfo(name).header_offset
    out = bytearray(raw)
    struct.pack_into("<HHHI", out, local + 8, method, *struct.unpack_from("<HH", out, local + 10), crc)
    struct.pack_into("<I", out, local + 22, len(data))
    central = out.find(b"PK\x01\x02")
    while central >= 0:
        name_len = struct.unpack_from("<H", out, central + 28)[0]
        if out[central + 46:central + 46 + name_len] == name.encode("ascii"):
            struct.pack_into("<H", out, central + 10, method)
            struct.pack_into("<I", out, central + 16, crc)
            struct.pack_into("<I", out, central + 24, len(data))
        central = out.find(b"PK\x01\x02", central + 46)
    open(path, "wb").write(bytes(out))


def zstd_frame(data):
    return subprocess.run(["zstd", "-q", "-c", "-9"], input=data, stdout=subprocess.PIPE, check=True).stdout


def xz_stream(data):
    return lzma.compress(data, format=lzma.FORMAT_XZ, check=lzma.CHECK_SHA256)


def ppmd_data(data):
    """The item data 7-Zip writes for `data` as PPMd (method 98, order 6)."""
    with tempfile.TemporaryDirectory() as work:
        open(os.path.join(work, "item"), "wb").write(data)
        subprocess.run(["7z", "a", "-tzip", "-mm=PPMd:o=6:mem=1m", "-bd", "-bso0", "-bsp0", "item.zip", "item"],
                       cwd=work, stdin=subprocess.DEVNULL, check=True)
        raw = open(os.path.join(work, "item.zip"), "rb").read()
    method, _, _, _, packed = struct.unpack_from("<HHHII", raw, 8)
    assert method == 98, "7z did not write PPMd"
    name_len, extra_len = struct.unpack_from("<HH", raw, 26)
    return raw[30 + name_len + extra_len:30 + name_len + extra_len + packed]


def add(z, name, data, method=zipfile.ZIP_DEFLATED):
    info = zipfile.ZipInfo(name, date_time=(2024, 5, 17, 12, 30, 0))
    info.compress_type = method
    info.external_attr = 0x20  # archive bit, as DOS tools store it
    z.writestr(info, data)


def add_folder(z, name):
    info = zipfile.ZipInfo(name, date_time=(2024, 5, 17, 12, 30, 0))
    info.external_attr = 0x10
    z.writestr(info, b"")


def main():
    setup_exe, out = sys.argv[1], sys.argv[2]
    os.makedirs(os.path.join(out, "full"), exist_ok=True)
    setup = open(setup_exe, "rb").read()

    files = [
        ("Setup.exe", setup, zipfile.ZIP_DEFLATED),
        ("readme.txt", b"Read me first.\r\n", zipfile.ZIP_STORED),
        ("NODOT", b"a name without a dot\r\n", zipfile.ZIP_DEFLATED),
        ("docs/", None, None),
        ("docs/manual.txt", b"The manual, stored in docs/.\r\n" * 40, zipfile.ZIP_DEFLATED),
        ("data/", None, None),
        ("data/sub/", None, None),
        ("data/sub/deep.bin", deep_bytes(), zipfile.ZIP_DEFLATED),
        ("a/same.txt", b"first copy\r\n", zipfile.ZIP_STORED),
        ("b/same.txt", b"second copy\r\n", zipfile.ZIP_DEFLATED),
        ("replace.txt", b"new content\r\n", zipfile.ZIP_DEFLATED),
        ("data/bzip2.txt", b"packed with bzip2\r\n" * 50, zipfile.ZIP_BZIP2),
        ("data/lzma.txt", b"packed with LZMA\r\n" * 50, zipfile.ZIP_LZMA),
        ("data/zstd.txt", b"packed with Zstandard\r\n" * 50, "zstd"),
        ("data/xz.txt", b"packed with xz\r\n" * 50, "xz"),
        ("data/ppmd.txt", b"packed with PPMd\r\n" * 50, "ppmd"),
    ]
    raw_of = {"zstd": zstd_frame, "xz": xz_stream, "ppmd": ppmd_data}
    number_of = {"zstd": 93, "xz": 95, "ppmd": 98}
    with zipfile.ZipFile(os.path.join(out, "full.zip"), "w") as z:
        for name, data, method in files:
            if data is None:
                add_folder(z, name)
            elif method in raw_of:
                add(z, name, raw_of[method](data), zipfile.ZIP_STORED)
            else:
                add(z, name, data, method)
    for name, data, method in files:
        if method in raw_of:
            as_method(os.path.join(out, "full.zip"), name, data, number_of[method])
    for name, data, _ in files:
        if data is not None:
            # Later items overwrite earlier ones of the same last name, as on the target.
            open(os.path.join(out, "full", name.rsplit("/", 1)[-1]), "wb").write(data)

    path = os.path.join(out, "nosetup-bad.zip")
    with zipfile.ZipFile(path, "w") as z:
        add(z, "good.txt", b"extracted before the bad items\r\n")
        add(z, "bad-crc.txt", b"these bytes do not match the stored CRC-32\r\n" * 20)
        add(z, "wavpack.txt", b"WavPack is a method the launcher cannot unpack\r\n" * 20, zipfile.ZIP_STORED)
        add_folder(z, "folder/")
        add(z, "folder/after.txt", b"extracted after the bad items\r\n", zipfile.ZIP_STORED)
    corrupt_crc(path, "bad-crc.txt")
    set_method(path, "wavpack.txt", 97)
    add_overlapping_record(path, "good.txt", "overlap.txt")

    path = os.path.join(out, "badsetup.zip")
    with zipfile.ZipFile(path, "w") as z:
        add(z, "Setup.exe", setup)
        add(z, "bad-crc.txt", b"these bytes do not match the stored CRC-32\r\n" * 20)
    corrupt_crc(path, "bad-crc.txt")

    with zipfile.ZipFile(os.path.join(out, "nosetup.zip"), "w") as z:
        add(z, "readme.txt", b"Read me first.\r\n")
        add(z, "bin/Setup.txt", b"not the setup program\r\n")

    with zipfile.ZipFile(os.path.join(out, "intl.zip"), "w") as z:
        add(z, "Setup.exe", setup)
        add(z, "\u65e5\u672c\u8a9e.txt", "日本語\r\n".encode("utf-8"))
        add(z, "\u0395\u03bb\u03bb\u03b7\u03bd\u03b9\u03ba\u03ac.txt", b"ellinika\r\n", zipfile.ZIP_STORED)
        add(z, "\u041a\u0438\u0440\u0438\u043b\u043b\u0438\u0446\u0430/\u00c4rger.txt", b"aerger\r\n")
        add(z, "ma\u00f1ana d\u00e9j\u00e0.txt", b"manana\r\n")

    open(os.path.join(out, "notazip.bin"), "wb").write(b"This is no zip archive, only text.\r\n" * 8)

    # Seeded, so that every build makes the same bytes.
    rng = random.Random(20240517)
    os.makedirs(os.path.join(out, "large"), exist_ok=True)
    with zipfile.ZipFile(os.path.join(out, "large.zip"), "w") as z:
        add(z, "Setup.exe", setup)
        for i in range(40):
            data = rng.randbytes(1 << 20)
            name = "part%02d.bin" % i
            add(z, "data/" + name, data, zipfile.ZIP_DEFLATED if i % 2 else zipfile.ZIP_STORED)
            open(os.path.join(out, "large", name), "wb").write(data)

    path = os.path.join(out, "damagedsetup.zip")
    with zipfile.ZipFile(path, "w") as z:
        add(z, "Setup.exe", setup + rng.randbytes(8 << 20), zipfile.ZIP_STORED)
        add(z, "after.bin", rng.randbytes(8 << 20), zipfile.ZIP_STORED)
        add(z, "readme.txt", b"Read me first.\r\n")
    corrupt_crc(path, "Setup.exe")

    if len(sys.argv) > 3:
        with zipfile.ZipFile(os.path.join(out, "swapped.zip"), "w") as z:
            add(z, "Setup.exe", open(sys.argv[3], "rb").read())
            add(z, "swapped.txt", b"from the archive someone else put there\r\n")

    # Sixteen letters at random: it packs to about half, so inflating it takes a while.
    letters = bytes(ord("a") + (b & 15) for b in range(256))
    big = rng.randbytes(48 << 20).translate(letters)
    os.makedirs(os.path.join(out, "onebig"), exist_ok=True)
    with zipfile.ZipFile(os.path.join(out, "onebig.zip"), "w") as z:
        add(z, "Setup.exe", setup)
        add(z, "big.bin", big)
    open(os.path.join(out, "onebig", "big.bin"), "wb").write(big)


if __name__ == "__main__":
    main()
