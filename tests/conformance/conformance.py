#!/usr/bin/env python3
"""Conformance of qunzip with the zip tools people use.

    conformance.py make  --work DIR --fixtures DIR
    conformance.py check GROUP --work DIR --qunzip EXE [--wine-run SCRIPT --wine-prefix DIR]

`make` builds the archive families (zipfamilies.py) with the peer tools of this machine.
`check` runs one group of checks against them:

  extract   qunzip x gives the originals' tree, bytes and file dates (-j: one flat folder)
  list      qunzip l agrees with zipinfo on names, sizes, methods, CRC-32 and encryption
  test      qunzip t agrees with unzip -t on which archives are sound, except where this
            system's own rules say otherwise (the local header check; reduced items)
  damage    archives damaged here: a flipped data byte, a cut-off end, a wrong CRC-32,
            a wrong password; every failure named with the system's text
  hostile   stored names that try to leave the target folder
  spanned   a spanned set with an image file gone, or whose directory names a disk that is not
            there: the other items still test and extract, those that need it fail
  cli       exit statuses and one-line errors for bad input, masks, overwriting, passwords,
            quiet output, and no progress line on a pipe; archives without items, files that
            are none, masks for l and t, -x, masks that match nothing
  terminal  (native only) on a terminal: the overwrite question, the password prompt
            without echo, the progress line
  aes       AES-encrypted items (7-Zip's, 128, 192 and 256 bits, deflated and stored) against
            7z x; a wrong password, a flipped data byte, AE-1 copies that keep the CRC-32
  unix      (native only) Unix modes (0777 bits only, under the umask) and the UTC times of
            the extended timestamp and NTFS extra fields, read in another time zone
  zip64     Zip64 archives made here: zip from a pipe (Zip64 local headers, data descriptors
            with 8-byte sizes), zip -fz, more than 65,535 items, a spanned set with Zip64
            records, an archive behind a stub; qunzip l, t and x against zipinfo, unzip and 7z
  lzma      LZMA items (method 14) of 7z, with and without the end marker and with other
            properties, and of Python's lzma behind a zip written here, with and without the
            marker bit: qunzip x gives 7z's files, qunzip t passes them; damaged items fail by
            name
  messages  names with control characters shown escaped, names changed to stay inside the
            target folder, the system's reason of a refused file, methods by name, and
            (native) a full disk on a small tmpfs, which ends the run
  pipes     p writes the items' bytes and nothing else; archives from standard input, a FIFO
            and /dev/stdin
  salvage   --salvage on cut-off archives (zip's, and Python's with data descriptors) and a
            damaged directory: the whole items as the cut says, the cut one named, bsdtar's files
  links     (native only) stored symbolic links: made when they stay inside the target
            folder, otherwise files with a warning; never written through
  deflate64 archives 7z makes with Deflate64 (method 9), files with matches beyond 32 KB:
            qunzip x gives the originals, as 7z x and unzip do, qunzip t passes them, and a
            damaged item fails as damaged
  bzip2     the same for bzip2 (method 12), archives by 7z -mm=BZip2 and Info-ZIP zip -Z bzip2,
            compared with unzip and 7z
  zstd      Zstandard (method 93): the zstd tool's frames at several levels, with and without
            checksum and content size, long windows, several and skippable frames, wrapped into
            zip here, and AES-256 over them: qunzip x gives the originals (zstd -d the oracle),
            qunzip t passes them, a flipped byte fails its item alone

With --wine-run the Windows build runs under Wine, on a sample of the families.
"""

import argparse
import ctypes
import io
import os
import pty
import random
import re
import resource
import select
import signal
import shutil
import struct
import subprocess
import sys
import threading
import time
import zipfile
import zlib

# The tests run from the source tree: leave no compiled module behind in it.
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import zipfamilies as zf  # noqa: E402

# Texts of the system's message table that the checks expect byte for byte.
T_CRC = "Failed CRC Check"
T_INFLATE = "Cannot inflate block"
T_READ = "Error reading archive"
T_PASSWORD = "Cannot extract file - invalid password"
T_LFH = "Invalid Local File Header entry"
T_NOT_ZIP = "Invalid file - not a PKZip file"
T_NOT_FOUND = "File not found"
T_STREAM_READ = "Stream read error"
T_OVERLAP = "Cannot extract file - its bytes overlap another item or the central directory (possible zip bomb)"

# The families the Windows build runs on (by file name of the archive).
WINDOWS_SAMPLE = {"izip-0.zip", "izip-9.zip", "izip-P.zip", "izip-P-X.zip", "7z-zipcrypto-mtm.zip", "izip-sfx-MZ.exe", "x.zip", "7z-mx9.zip",
                  "7z-zipcrypto.zip", "py-pipe.zip", "py-utf8.zip", "bsdtar.zip", "PKZ80B4.ZIP", "PKZ110EI.ZIP",
                  "HWREDUCE.ZIP", "example-r.zip", "z64-pipe.zip", "z64-fz.zip", "z64-sfx.exe", "z64-split",
                  "py-utf8-cjk.zip", "py-intl.zip", "izip-intl.zip", "py-dos437.zip",
                  # the deflate64, bzip2 and ppmd groups' own archives
                  "7z-deflate64-mx9.zip", "izip-bzip2.zip", "7z-ppmd-o6.zip", "7z-ppmd-o16-cut.zip"}


# ---- Running qunzip -----------------------------------------------------------------------------

class Result:
    def __init__(self, rc, out, err):
        self.rc, self.out, self.err = rc, out, err

    @property
    def out_lines(self):
        return [l for l in self.out.split("\n") if l]

    @property
    def err_lines(self):
        return [l for l in self.err.split("\n") if l]

    def __repr__(self):
        return "rc=%d\n--- stdout\n%s--- stderr\n%s" % (self.rc, self.out, self.err)


class Qunzip:
    def __init__(self, exe, wine_run=None, wine_prefix=None):
        self.exe = os.path.abspath(exe)
        self.wine_run = wine_run
        self.wine_prefix = wine_prefix
        self.windows = wine_run is not None
        # Names come out in UTF-8 on both systems: a pipe or a file gets the program's own text.
        self.ansi = "utf-8"
        if self.windows:
            subprocess.run(self.prefix_cmd() + ["--init"], check=True)

    def prefix_cmd(self):
        return [self.wine_run, "--prefix=" + self.wine_prefix]

    def path(self, p):
        """A path as the program takes it (Wine maps the Unix tree to drive Z:)."""
        p = os.path.abspath(p)
        return "Z:" + p.replace("/", "\\") if self.windows else p

    def run(self, args, cwd=None, stdin=None, env=None, address_space_kb=None):
        """stdin: a file, or bytes fed through a pipe; none by default. address_space_kb: the
        process's address space limit (ulimit -v), natively."""
        cmd = (self.prefix_cmd() + [self.exe] if self.windows else [self.exe]) + args
        e = dict(os.environ)
        e.update(env or {})
        feed = {"input": stdin} if isinstance(stdin, bytes) else \
            {"stdin": stdin if stdin is not None else subprocess.DEVNULL}
        if address_space_kb:
            limit = address_space_kb * 1024
            feed["preexec_fn"] = lambda: resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
        p = subprocess.run(cmd, cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=e, timeout=600,
                           **feed)

        def text(b):
            return b.decode(self.ansi, errors="replace").replace("\r\n", "\n")
        err = text(p.stderr)
        if self.windows:
            # What the Wine runner itself says is not the program's output.
            runner = (self.wine_run + ":", os.path.basename(self.wine_run) + ":")
            err = "".join(l for l in err.splitlines(keepends=True) if not l.startswith(runner))
        return Result(p.returncode, text(p.stdout), err)


def failures(result, names):
    """name -> text of the "NAME: TEXT" lines on standard error (the longest known name wins)."""
    found = {}
    by_length = sorted(names, key=len, reverse=True)
    for line in result.err_lines:
        for n in by_length:
            if line.startswith(n + ": "):
                found[n] = line[len(n) + 2:]
                break
    return found


# ---- Reporting ----------------------------------------------------------------------------------

class Checks:
    def __init__(self):
        self.failed = []
        self.count = 0

    def expect(self, cond, what, detail=None):
        self.count += 1
        if not cond:
            self.failed.append(what + ("" if detail is None else "\n      " + str(detail).replace("\n", "\n      ")))
        return cond

    def finish(self, group):
        for f in self.failed:
            print("FAIL " + f)
        print("%s: %d checks, %d failed" % (group, self.count, len(self.failed)))
        return 1 if self.failed else 0


def fresh(path):
    if os.path.exists(path):
        for dp, dn, fn in os.walk(path):
            for n in fn:
                if not os.path.islink(os.path.join(dp, n)):
                    os.chmod(os.path.join(dp, n), 0o644)
        shutil.rmtree(path)
    os.makedirs(path)
    return path


def tree_of(root):
    """(files: rel -> path, folders: set of rel) below root, with "/" separators."""
    files, folders = {}, set()
    for dp, dn, fn in os.walk(root):
        rel = os.path.relpath(dp, root).replace(os.sep, "/")
        if rel != ".":
            folders.add(rel)
        for n in fn:
            r = n if rel == "." else rel + "/" + n
            files[r] = os.path.join(dp, n)
    return files, folders


def parents(rel):
    parts = rel.split("/")[:-1]
    return {"/".join(parts[:i + 1]) for i in range(len(parts))}


def valid_dos(dt):
    y, mo, d, h, mi, s = dt
    return 1 <= mo <= 12 and 1 <= d <= 31 and h < 24 and mi < 60 and s < 60


def read(path):
    with open(path, "rb") as f:
        return f.read()


def family_args(fam, q):
    return ["-P", fam["password"]] if fam["password"] else []


# ---- extract ----------------------------------------------------------------------------------

def expected_tree(fam, entries, junk):
    """rel -> (entry, expected bytes or None for a CRC-only oracle), folders."""
    files, folders = {}, set()
    for e in entries:
        if e.is_folder:
            if not junk:
                rel = zf.restored_path(e.display)
                if rel:
                    folders.add(rel)
                    folders |= parents(rel + "/x")
            continue
        rel = zf.last_component(e.display) if junk else zf.restored_path(e.display)
        data = None
        if fam["originals"]:
            data = read(os.path.join(fam["originals"], e.display))
        files[rel] = (e, data)
        folders |= parents(rel)
    return files, folders


def packed_zip(path, method, items, flag=0):
    """Writes a zip of items already packed by method, items: (name, data, packed), each with
    general purpose bits flag, the same stamp and made by version 6.3."""
    local, central = b"", b""
    for name, data, packed in items:
        crc = zlib.crc32(data) & 0xFFFFFFFF
        n = name.encode()
        fields = struct.pack("<HHHHHIIIH", 63, flag, method, 0x6000, 0x5A21, crc, len(packed), len(data), len(n))
        central += struct.pack("<IH", 0x02014B50, 63) + fields + struct.pack("<HHHHII", 0, 0, 0, 0, 0, len(local)) + n
        local += struct.pack("<I", 0x04034B50) + fields + struct.pack("<H", 0) + n + packed
    end = struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, len(items), len(items), len(central), len(local), 0)
    with open(path, "wb") as f:
        f.write(local + central + end)


def check_x_originals(c, q, scratch, name, archive, files):
    """qunzip x of archive into a fresh folder: it ends with 0 and gives exactly files (name: bytes)."""
    out = fresh(os.path.join(scratch, "x-" + name))
    r = q.run(["x", q.path(archive), "-d", q.path(out)])
    if c.expect(r.rc == 0, name + ": qunzip x ends with 0", r):
        got, _ = tree_of(out)
        c.expect(sorted(got) == sorted(files), name + ": the files extracted", sorted(got))
        for rel, data in files.items():
            if rel in got:
                c.expect(read(got[rel]) == data, "%s: %s has the original bytes" % (name, rel))


def check_aes_originals(c, q, scratch, aes, files):
    """qunzip x -P of the AES archive aes gives exactly files (name: bytes); a wrong password
    fails every encrypted item as such."""
    name = os.path.basename(aes)
    out = fresh(os.path.join(scratch, "x-aes"))
    res = q.run(["x", "-P", AES_PASSWORD, q.path(aes), "-d", q.path(out)])
    if c.expect(res.rc == 0, name + ": qunzip x -P ends with 0", res):
        got, _ = tree_of(out)
        c.expect(sorted(got) == sorted(files) and all(read(got[k]) == v for k, v in files.items()),
                 name + ": every file has the original bytes", sorted(got))
    res = q.run(["t", "-P", "not " + AES_PASSWORD, q.path(aes)])
    c.expect(res.rc == 1 and set(failures(res, sorted(files)).values()) == {T_PASSWORD},
             name + ": a wrong password fails every encrypted item as such", res)


def check_extracted(c, label, root, files, folders):
    got_files, got_folders = tree_of(root)
    c.expect(set(got_files) == set(files), label + ": the files extracted",
             "missing %s, unexpected %s" % (sorted(set(files) - set(got_files)), sorted(set(got_files) - set(files))))
    c.expect(got_folders == folders, label + ": the folders made",
             "missing %s, unexpected %s" % (sorted(folders - got_folders), sorted(got_folders - folders)))
    for rel, (e, data) in files.items():
        if rel not in got_files:
            continue
        got = read(got_files[rel])
        if data is not None:
            c.expect(got == data, "%s: %s has the original bytes" % (label, rel))
        else:
            c.expect(len(got) == e.usize and (zlib.crc32(got) & 0xFFFFFFFF) == e.crc,
                     "%s: %s has the size and CRC-32 the archive states" % (label, rel))
        dt = zf.dos_date_time(e)
        if valid_dos(dt):
            stamp = tuple(time.localtime(os.stat(got_files[rel]).st_mtime)[:6])
            c.expect(stamp == dt, "%s: %s is dated as in the archive" % (label, rel), "%s, archive %s" % (stamp, dt))


def group_extract(q, families, scratch, c):
    for i, fam in enumerate(families):
        entries = zf.read_entries(fam["parts"], q.ansi)
        out = fresh(os.path.join(scratch, "x%02d" % i))
        r = q.run(["x", q.path(fam["archive"]), "-d", q.path(out)] + family_args(fam, q))
        label = fam["name"]
        if not c.expect(r.rc == 0, label + ": qunzip x ends with 0", r):
            continue
        files, folders = expected_tree(fam, entries, junk=False)
        check_extracted(c, label, out, files, folders)
        said = [l[len("extracted: "):] for l in r.out_lines if l.startswith("extracted: ")]
        c.expect(sorted(said) == sorted(e.display for e in entries if not e.is_folder),
                 label + ": one 'extracted:' line per file", r.out)

    # A target folder named outside any ANSI code page: the command line reaches it whole (the
    # locale tells Wine how the Unix arguments are written).
    for fam in families:
        if os.path.basename(fam["archive"]) == "py-intl.zip":
            entries = zf.read_entries(fam["parts"], q.ansi)
            out = fresh(os.path.join(scratch, "Ziel-\u65e5\u672c-\u0416"))
            r = q.run(["x", q.path(fam["archive"]), "-d", q.path(out)], env={"LC_ALL": "C.UTF-8"})
            if c.expect(r.rc == 0, fam["name"] + " into a folder named outside the ANSI code page", r):
                files, folders = expected_tree(fam, entries, junk=False)
                check_extracted(c, fam["name"] + " into a folder named outside the ANSI code page", out, files,
                                folders)

    # -j on a family with folders: one flat folder.
    for fam in families:
        if os.path.basename(fam["archive"]) in ("izip-9.zip", "7z-mx9.zip"):
            entries = zf.read_entries(fam["parts"], q.ansi)
            out = fresh(os.path.join(scratch, "junk-" + os.path.basename(fam["archive"])))
            r = q.run(["x", q.path(fam["archive"]), "-j", "-d", q.path(out)])
            if c.expect(r.rc == 0, fam["name"] + " -j: ends with 0", r):
                files, folders = expected_tree(fam, entries, junk=True)
                check_extracted(c, fam["name"] + " -j", out, files, folders)
    names_without_flag(q, scratch, c)


# Names of DOS and Windows users in code page 437: none is well-formed UTF-8, so none is taken
# for UTF-8 without the flag.
CP437_NAMES = ["M\u00dcLLER.TXT", "\u00c4RGER.DOC", "caf\u00e9.txt", "ni\u00f1o.txt", "STRA\u00dfE.TXT",
               "\u00bdPREIS.TXT", "r\u00e9sum\u00e9.doc", "Gr\u00f6\u00dfe.txt", "\u00e7a va.txt", "\u00c5SE.TXT",
               "\u00c9T\u00c9.TXT", "\u00a3UK.TXT", "\u00fcber\u00e4ll.txt", "\u00d1AND\u00dc.TXT", "\u00e6\u00c6.txt",
               "\u2592\u2593\u2588.TXT", "\u255aBOX\u255d.TXT", "\u03b1\u00df\u03c0.TXT", "\u00b5F.TXT"]
# Names as made on systems of other code pages, without the flag: the code page, the names.
FOREIGN_NAMES = [
    ("932", ["\u65e5\u672c\u8a9e.txt", "\u30c6\u30b9\u30c8/\u8cc7\u6599.txt", "\u8868.txt"]),
    ("866", ["\u041f\u0440\u0438\u0432\u0435\u0442.txt", "\u0434\u043e\u043a\u0443\u043c\u0435\u043d\u0442\u044b/\u043e\u0442\u0447\u0451\u0442.txt"]),
    ("936", ["\u4e2d\u6587.txt", "\u6587\u4ef6\u5939/\u62a5\u544a.txt"]),
]


def names_without_flag(q, scratch, c):
    """Names stored without the UTF-8 flag: UTF-8 names as minizip and npm's uzip store them
    extract under their names; code page 437 names stay code page 437; names of another
    code page read right with --names, and under Wine in that system's locale without it."""
    folder = fresh(os.path.join(scratch, "names"))
    cases = []  # (label, archive, {name as meant: its file's bytes}, options, environment)
    utf8 = ["\u00c4rger.txt", "\u65e5\u672c\u8a9e.txt", "d\u00eer/\u00d1and\u00fa.txt", "plain.txt"]
    utf8_zip = os.path.join(folder, "utf8-no-flag.zip")
    zf.write_raw_names(utf8_zip, [(n.encode("utf-8"), n.encode("utf-8")) for n in utf8])
    cases.append(("UTF-8 names without the flag (minizip, uzip)", utf8_zip, {n: n.encode("utf-8") for n in utf8}, [],
                  None))
    for n in CP437_NAMES:
        c.expect(zf.engine_name(n.encode("cp437"), 0, 20) == n, "the code page 437 name %s is not taken for UTF-8" % n)
    a = os.path.join(folder, "cp437.zip")
    zf.write_raw_names(a, [(n.encode("cp437"), n.encode("utf-8")) for n in CP437_NAMES])
    cases.append(("code page 437 names", a, {n: n.encode("utf-8") for n in CP437_NAMES}, [], None))
    for cp, names in FOREIGN_NAMES:
        a = os.path.join(folder, "cp%s.zip" % cp)
        zf.write_raw_names(a, [(n.encode("cp" + cp), n.encode("utf-8")) for n in names])
        meant = {n: n.encode("utf-8") for n in names}
        for spelling in (cp, "CP" + cp):
            cases.append(("code page %s names, --names %s" % (cp, spelling), a, meant, ["--names", spelling], None))
        if cp == "932" and q.windows:
            # Wine takes the OEM code page from the host's locale, made here for this run (the
            # checks run under LC_ALL=C.UTF-8, which LANG alone would not override).
            locales = fresh(os.path.join(scratch, "locales"))
            made = subprocess.run(["localedef", "-i", "ja_JP", "-f", "UTF-8", os.path.join(locales, "ja_JP.UTF-8")],
                                  stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
            if c.expect(made.returncode == 0, "localedef makes the Japanese locale (package locales)", made.stdout):
                cases.append(("code page 932 names under a Japanese locale", a, meant, [],
                              {"LANG": "ja_JP.UTF-8", "LC_ALL": "ja_JP.UTF-8", "LOCPATH": locales}))
    # --names utf-8 reads every name so, --names 437 every name as code page 437, the guess aside.
    cases.append(("UTF-8 names, --names 437", utf8_zip,
                  {n.encode("utf-8").decode("cp437"): n.encode("utf-8") for n in utf8}, ["--names", "437"], None))
    cases.append(("UTF-8 names, --names utf-8", utf8_zip, {n: n.encode("utf-8") for n in utf8}, ["--names", "utf-8"],
                  None))
    for i, (label, archive, meant, options, env) in enumerate(cases):
        r = q.run(["l", q.path(archive)] + options, env=env)
        c.expect(r.rc == 0 and all(n in r.out for n in meant), label + ": qunzip l names them", (sorted(meant), r))
        out = fresh(os.path.join(scratch, "names-x%02d" % i))
        r = q.run(["x", q.path(archive), "-d", q.path(out)] + options, env=env)
        got, _ = tree_of(out)
        c.expect(r.rc == 0 and sorted(got) == sorted(meant), label + ": qunzip x makes them", (sorted(got), sorted(meant), r))
        c.expect(all(read(got[n]) == data for n, data in meant.items() if n in got),
                 label + ": each file has its item's bytes")
    r = q.run(["l", q.path(utf8_zip), "--names", "no-such-code-page"])
    c.expect(r.rc == 3 and "--names" in r.err, "--names with an unknown code page: bad usage naming the option", r)


# ---- list -------------------------------------------------------------------------------------

ZIPINFO_METHODS = {"none (stored)": 0, "shrunk": 1, "imploded": 6, "tokenized": 7, "deflated": 8,
                   "enhanced deflated": 9, "DCL imploded": 10}
QUNZIP_METHODS = {"Stored": 0, "Shrunk": 1, "Imploded": 6, "Tokenized": 7, "Deflated": 8, "Deflate64": 9,
                  "DCL Imploded": 10, "BZip2": 12, "LZMA": 14, "Reference": 92, "Zstd": 93, "XZ": 95, "JPEG": 96,
                  "WavPack": 97, "PPMd": 98, "AES": 99}
for _f in range(1, 5):
    ZIPINFO_METHODS["reduced (factor %d)" % _f] = 1 + _f
    QUNZIP_METHODS["Reduced (factor %d)" % _f] = 1 + _f


def zipinfo(archive):
    """Items as zipinfo shows them: name (zipinfo -1), method, crc, csize, usize, encrypted (-v)."""
    env = dict(os.environ, LC_ALL="C.UTF-8")
    names = subprocess.run(["zipinfo", "-1", archive], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                           env=env).stdout.decode("utf-8", errors="replace").split("\n")
    p = subprocess.run(["zipinfo", "-v", archive], stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
    lines = p.stdout.decode("utf-8", errors="replace").split("\n")
    items, cur = [], None
    i = 0
    while i < len(lines):
        l = lines[i]
        if l.startswith("Central directory entry #"):
            cur = {"name": names[len(items)]}
            items.append(cur)
            i += 1
            continue
        if cur is not None:
            m = re.match(r"\s+([^:]+):\s+(.*)$", l)
            if m:
                key, val = m.group(1).strip(), m.group(2).strip()
                if key == "compression method":
                    cur["method"] = ZIPINFO_METHODS.get(val, val)
                elif key == "32-bit CRC value (hex)":
                    cur["crc"] = int(val, 16)
                elif key == "compressed size":
                    cur["csize"] = int(val.split()[0])
                elif key == "uncompressed size":
                    cur["usize"] = int(val.split()[0])
                elif key == "file security status":
                    cur["encrypted"] = val == "encrypted"
        i += 1
    return items


def parse_listing(out):
    lines = out.split("\n")
    head = lines[0]
    name_at = head.rindex("Name")
    rows = []
    pat = re.compile(r"^\s*(\d+)\s+(\d+)\s+(.+?)\s+(\d{4}-\d\d-\d\d)\s+(\d\d:\d\d:\d\d)\s+([0-9a-f]{8})\s+(yes|no)\s")
    body = lines[2:]
    for l in body:
        if l.startswith("-"):
            break
        m = pat.match(l)
        if not m:
            rows.append({"bad": l})
            continue
        rows.append({"usize": int(m.group(1)), "csize": int(m.group(2)), "method": QUNZIP_METHODS.get(m.group(3), m.group(3)),
                     "date": m.group(4), "time": m.group(5), "crc": int(m.group(6), 16),
                     "encrypted": m.group(7) == "yes", "name": l[name_at:]})
    total = [l for l in body if l and not l.startswith("-") and not pat.match(l)]
    return rows, total[-1] if total else ""


def group_list(q, families, scratch, c):
    for fam in families:
        label = fam["name"]
        r = q.run(["l", q.path(fam["archive"])])
        if not c.expect(r.rc == 0, label + ": qunzip l ends with 0", r):
            continue
        rows, total = parse_listing(r.out)
        info = zipinfo(fam["info_archive"])
        entries = zf.read_entries(fam["parts"], q.ansi)
        if not c.expect(len(rows) == len(info), label + ": as many items as zipinfo lists", r.out):
            continue
        for row, zi, e in zip(rows, info, entries):
            zname = zi["name"].encode(q.ansi, errors="replace").decode(q.ansi)
            if "\ufffd" in zname:
                # zipinfo on Linux prints code page 437 bytes as they are, which are no UTF-8:
                # the name is then the stored bytes read as code page 437.
                zname = e.display
            c.expect(row.get("name") == zname, label + ": name", (row, zname))
            for key in ("usize", "csize", "method", "crc", "encrypted"):
                c.expect(row.get(key) == zi.get(key), "%s: %s of %s" % (label, key, zname), (row.get(key), zi.get(key)))
            y, mo, d, h, mi, s = zf.dos_date_time(e)
            c.expect((row.get("date"), row.get("time")) == ("%04d-%02d-%02d" % (y, mo, d), "%02d:%02d:%02d" % (h, mi, s)),
                     "%s: date and time of %s" % (label, zname), row)
        want_total = "%d  %d" % (sum(zi["usize"] for zi in info), sum(zi["csize"] for zi in info))
        count = "%d item%s" % (len(info), "" if len(info) == 1 else "s")
        c.expect(re.sub(r"\s+", "  ", total.strip()).startswith(want_total) and total.endswith(" " + count),
                 label + ": totals line", (total, want_total))


# ---- test -------------------------------------------------------------------------------------

def unzip_t(archive, password):
    cmd = ["unzip", "-t", "-qq"] + (["-P", password] if password else []) + [archive]
    return subprocess.run(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE).returncode


def group_test(q, families, scratch, c):
    table = []
    for fam in families:
        label = fam["name"]
        entries = zf.read_entries(fam["parts"], q.ansi)
        # What this system's rules predict: an item whose local header disagrees with its
        # central record (extra fields aside, which the tools write differently into the two)
        # fails the header comparison; every other item of these sound archives passes.
        predicted = {e.display: T_LFH for e in entries if not e.lfh_agrees}
        unzip_rc = unzip_t(fam["info_archive"], fam["password"])
        c.expect((unzip_rc == 0) == fam["unzip_sound"], label + ": unzip -t judges as expected (the oracle)", unzip_rc)
        r = q.run(["t", q.path(fam["archive"])] + family_args(fam, q))
        got = failures(r, [e.display for e in entries])
        c.expect(got == predicted, label + ": the items qunzip t finds failing", (got, predicted, r))
        c.expect(r.rc == (1 if predicted else 0), label + ": exit status of qunzip t", r.rc)
        passed = [l[len("tested: "):] for l in r.out_lines if l.startswith("tested: ")]
        c.expect(sorted(passed) == sorted(e.display for e in entries if e.display not in predicted),
                 label + ": one 'tested:' line per sound item", r.out)
        table.append((label, "sound" if unzip_rc == 0 else "refused (%d)" % unzip_rc,
                      "sound" if r.rc == 0 else "%d of %d items: %s" % (len(got), len(entries),
                                                                        "; ".join(sorted(set(got.values()))))))
    print("%-45s %-18s %s" % ("family", "unzip -t", "qunzip t"))
    for row in table:
        print("%-45s %-18s %s" % row)
    other_writers(q, scratch, c)


def rebuild_zip(data, edit):
    """The archive data with every item passed through edit(name, local, payload, central),
    which returns the three new parts (a local header and central record as bytearrays of
    their fixed fields, name and extra; the payload the item's bytes): the offsets are laid
    anew. For archives of one part without Zip64 records."""
    e = data.rfind(b"PK\x05\x06")
    total, _, cd_off = struct.unpack_from("<HII", data, e + 10)
    pos, out, central = cd_off, bytearray(), bytearray()
    for _ in range(total):
        nlen, elen, klen = struct.unpack_from("<HHH", data, pos + 28)
        csize, = struct.unpack_from("<I", data, pos + 20)
        off, = struct.unpack_from("<I", data, pos + 42)
        rec = bytearray(data[pos:pos + 46 + nlen + elen + klen])
        lnlen, lelen = struct.unpack_from("<HH", data, off + 26)
        local = bytearray(data[off:off + 30 + lnlen + lelen])
        payload = data[off + len(local):off + len(local) + csize]
        local, payload, rec = edit(bytes(rec[46:46 + nlen]), local, payload, rec)
        struct.pack_into("<I", rec, 42, len(out))
        out += local + payload
        central += rec
        pos += 46 + nlen + elen + klen
    end = bytearray(data[e:])
    struct.pack_into("<II", end, 12, len(central), len(out))
    return bytes(out + central + end)


def other_writers(q, scratch, c):
    """Sound archives of other writers, and of what they do that the two headers of an item may
    show apart: qunzip t finds every item sound (as unzip -t does) and qunzip x gives the
    originals. A writer this machine lacks is said skipped."""
    src = fresh(os.path.join(scratch, "writers-src"))
    os.makedirs(os.path.join(src, "dir", "sub"))
    os.makedirs(os.path.join(src, "empty"))
    rng = random.Random(5)
    for rel, data in (("a.txt", b"hello world\n" * 2000), ("dir/b.bin", bytes(rng.getrandbits(8) for _ in range(30000))),
                      ("dir/sub/c.txt", b"nested " * 500), ("zero.txt", b"")):
        with open(os.path.join(src, rel), "wb") as f:
            f.write(data)
    out = fresh(os.path.join(scratch, "writers"))
    made = []  # (label, archive, password, originals)

    def perl_zip(label, level):
        a = os.path.join(out, "perl-%s.zip" % level)
        script = ("use Archive::Zip qw(:ERROR_CODES :CONSTANTS); my $z = Archive::Zip->new(); $z->addTree('.', '');"
                  "for my $m ($z->members) { $m->desiredCompressionLevel(%s) } $z->writeToFileNamed('%s') == AZ_OK or die;"
                  % (level, a))
        subprocess.run(["perl", "-e", script], cwd=src, check=True)
        made.append((label, a, None, src))

    if subprocess.run(["perl", "-MArchive::Zip", "-e1"], stderr=subprocess.DEVNULL).returncode == 0:
        # Level 9 sets flag bit 1 and level 1 bit 2 in the central records, not in the local headers.
        perl_zip("Perl Archive::Zip, deflate level 9", 9)
        perl_zip("Perl Archive::Zip, deflate level 1", 1)
    else:
        print("other writers: Perl's Archive::Zip is not installed: skipped")
    if shutil.which("jar"):
        a = os.path.join(out, "jar.zip")
        subprocess.run(["jar", "cfM", a, "."], cwd=src, check=True)
        made.append(("Java jar cfM", a, None, src))
    else:
        print("other writers: jar is not installed: skipped")

    # zip -P with its folder entries encrypted as archiver-zip-encrypted (an npm plugin for
    # traditional encryption) writes them: flag bit 0 set, a compressed size of 12 for an
    # encryption header that is not there; and with 12 bytes there whose check byte fits no
    # password.
    plain = os.path.join(out, "zip-P.zip")
    zf.run(["zip", "-q", "-r", "-P", zf.PASSWORD, plain, "."], cwd=src)

    def folders_encrypted(header):
        def edit(name, local, payload, rec):
            if name.endswith(b"/"):
                for record, at in ((local, 6), (rec, 8)):
                    struct.pack_into("<H", record, at, struct.unpack_from("<H", record, at)[0] | 1)
                struct.pack_into("<I", local, 18, 12)
                struct.pack_into("<I", rec, 20, 12)
                payload = header
            return local, payload, rec
        return edit

    for label, header in (("folders encrypted, no encryption header", b""),
                          ("folders encrypted, a header that fits no password", bytes(range(200, 212)))):
        a = os.path.join(out, "enc-folders-%d.zip" % len(header))
        with open(a, "wb") as f:
            f.write(rebuild_zip(read(plain), folders_encrypted(header)))
        made.append(("zip -P, " + label, a, zf.PASSWORD, src))

    # A streaming writer (fflate's Zip) sets bit 3 in the local header, with zero CRC-32 and
    # sizes and a data descriptor after the data, and leaves it out of the central record.
    stream_src = os.path.join(out, "zip-plain.zip")
    zf.run(["zip", "-q", "-r", stream_src, "."], cwd=src)

    def local_deferred(name, local, payload, rec):
        struct.pack_into("<H", local, 6, struct.unpack_from("<H", local, 6)[0] | 8)
        crc, csize, usize = struct.unpack_from("<III", local, 14)
        struct.pack_into("<III", local, 14, 0, 0, 0)
        return local, payload + struct.pack("<IIII", 0x08074B50, crc, csize, usize), rec

    a = os.path.join(out, "local-bit3.zip")
    with open(a, "wb") as f:
        f.write(rebuild_zip(read(stream_src), local_deferred))
    made.append(("bit 3 in the local headers alone", a, None, src))

    for i, (label, a, password, originals) in enumerate(made):
        pw = ["-P", password] if password else []
        c.expect(unzip_t(a, password) == 0 or "fits no password" in label or "no encryption header" in label,
                 label + ": unzip -t finds it sound (the oracle)")
        r = q.run(["t", q.path(a)] + pw)
        c.expect(r.rc == 0, label + ": qunzip t finds every item sound", r)
        dest = fresh(os.path.join(scratch, "writers-x%02d" % i))
        r = q.run(["x", q.path(a), "-d", q.path(dest)] + pw)
        c.expect(r.rc == 0, label + ": qunzip x ends with 0", r)
        got, got_folders = tree_of(dest)
        want, want_folders = tree_of(originals)
        c.expect(set(got) == set(want) and all(read(got[k]) == read(want[k]) for k in want),
                 label + ": qunzip x gives the originals", (sorted(got), sorted(want)))
        c.expect(got_folders == want_folders, label + ": qunzip x makes the folders", (got_folders, want_folders))


# ---- damage -----------------------------------------------------------------------------------

def local_data_offset(data, name):
    """Start of an item's data and its local header's position, found through the central record."""
    import struct
    e = data.rfind(b"PK\x05\x06")
    n_total, cd_size, cd_off = struct.unpack("<HII", data[e + 10:e + 20])
    pos = cd_off
    for _ in range(n_total):
        nlen, elen, klen = struct.unpack("<HHH", data[pos + 28:pos + 34])
        off = struct.unpack("<I", data[pos + 42:pos + 46])[0]
        n = data[pos + 46:pos + 46 + nlen].decode("cp437")
        if n == name:
            lnlen, lelen = struct.unpack("<HH", data[off + 26:off + 30])
            return off + 30 + lnlen + lelen, off, pos
        pos += 46 + nlen + elen + klen
    raise KeyError(name)


def group_damage(q, families, scratch, c):
    by_file = {os.path.basename(f["archive"]): f for f in families}
    cases = []

    def damaged(base, name, fn):
        data = bytearray(read(by_file[base]["archive"]))
        fn(data)
        path = os.path.join(scratch, name)
        with open(path, "wb") as f:
            f.write(data)
        return path

    def flip(base, item):
        size = [e for e in zf.read_entries([by_file[base]["archive"]]) if e.display == item][0].csize

        def fn(data):
            start, _, _ = local_data_offset(bytes(data), item)
            data[start + size // 2] ^= 0x55
        return fn

    def wrong_crc(item):
        def fn(data):
            _, lh, ch = local_data_offset(bytes(data), item)
            for at in (lh + 14, ch + 16):
                data[at] ^= 0x01
        return fn

    cases.append(("flipped byte in stored data",
                  damaged("py-stored.zip", "flip-stored.zip", flip("py-stored.zip", "a.txt")), {"a.txt": {T_CRC}}))
    cases.append(("flipped byte in deflated data",
                  damaged("py-deflated.zip", "flip-deflated.zip", flip("py-deflated.zip", "text.txt")),
                  {"text.txt": {T_INFLATE, T_CRC, T_READ}}))
    cases.append(("wrong CRC-32 in both headers", damaged("py-deflated.zip", "wrong-crc.zip", wrong_crc("README")),
                  {"README": {T_CRC}}))

    for label, path, want in cases:
        entries = zf.read_entries([path], q.ansi)
        c.expect(unzip_t(path, None) != 0, label + ": unzip -t finds the damage too")
        r = q.run(["t", q.path(path)])
        got = failures(r, [e.display for e in entries])
        c.expect(set(got) == set(want) and all(got[n] in want[n] for n in got),
                 label + ": qunzip t names the damaged item with the system's text", (got, want, r))
        c.expect(r.rc == 1, label + ": qunzip t ends with 1", r.rc)
        # Extraction: the damaged item leaves no file behind, the others are whole.
        out = fresh(os.path.join(scratch, "x-" + os.path.basename(path)))
        r = q.run(["x", q.path(path), "-d", q.path(out)])
        c.expect(r.rc == 1 and set(failures(r, [e.display for e in entries])) == set(want),
                 label + ": qunzip x reports the item and ends with 1", r)
        files, _ = tree_of(out)
        sound = {e.display for e in entries if not e.is_folder} - set(want)
        c.expect(set(files) == sound, label + ": x writes every sound item and nothing of the damaged one",
                 sorted(set(files) ^ sound))
        src = by_file["py-stored.zip"]["originals"]
        c.expect(all(read(files[n]) == read(os.path.join(src, n)) for n in sound & set(files)),
                 label + ": the sound items are whole")

    # A cut-off end: the end record is gone, so the archive cannot be opened at all.
    whole = read(by_file["py-deflated.zip"]["archive"])
    for label, size in (("cut 10 bytes short", len(whole) - 10), ("cut to half", len(whole) // 2)):
        path = os.path.join(scratch, "cut-%d.zip" % size)
        with open(path, "wb") as f:
            f.write(whole[:size])
        c.expect(unzip_t(path, None) != 0, label + ": unzip -t refuses it too")
        for cmd in (["t", q.path(path)], ["x", q.path(path), "-d", q.path(os.path.join(scratch, "cut-out"))]):
            r = q.run(cmd)
            # Cut inside the end record, the record is found but cannot be read whole; cut
            # before it, it is not found and the engine looks for further parts of a set.
            c.expect(r.rc == 2 and len(r.err_lines) == 1 and "cut short" in r.err and
                     (T_NOT_FOUND in r.err or T_STREAM_READ in r.err),
                     "%s: qunzip %s ends with 2 and one line naming the cause" % (label, cmd[0]), r)
        c.expect(not os.path.exists(os.path.join(scratch, "cut-out")), label + ": x made no folder")

    # A wrong password, and none at all without a terminal to ask. Traditional encryption
    # checks a password by one byte of the item's encryption header, so about one wrong
    # password in 128 passes that check and the item then fails in decoding instead.
    decoding = {T_INFLATE, T_CRC, T_READ}
    for base in ("izip-P.zip", "izip-P-X.zip", "7z-zipcrypto.zip", "7z-zipcrypto-mtm.zip"):
        fam = by_file.get(base)
        if fam is None:
            continue
        entries = zf.read_entries(fam["parts"], q.ansi)
        encrypted = {e.display for e in entries if e.encrypted}
        c.expect(len(encrypted) > 3, fam["name"] + ": the archive has encrypted items")
        c.expect(unzip_t(fam["info_archive"], "wrong") != 0, fam["name"] + ": unzip -t refuses a wrong password too")
        # The item test compares the headers first; only items that pass it are decrypted.
        want = {}
        for e in entries:
            if not e.lfh_agrees:
                want[e.display] = {T_LFH}
            elif e.encrypted:
                want[e.display] = {T_PASSWORD} | decoding
        # An empty encrypted item has no data to fail on: when a wrong password passes the
        # one-byte check (once in 256 archives, whose encryption headers are random), the item
        # is sound, as it is for unzip.
        lucky = {e.display for e in entries if e.encrypted and e.lfh_agrees and e.usize == 0}
        for label, args in (("a wrong password", ["-P", "wrong"]), ("no password and no terminal", [])):
            r = q.run(["t", q.path(fam["archive"])] + args)
            got = failures(r, [e.display for e in entries])
            c.expect(set(got) - lucky == set(want) - lucky and all(got[n] in want[n] for n in got) and r.rc == 1,
                     "%s, %s: qunzip t fails the items with the system's texts" % (fam["name"], label),
                     (sorted(set(got) ^ set(want)), got, r.rc))
            said = [got[n] for n in got if want.get(n) != {T_LFH}]
            c.expect(said.count(T_PASSWORD) * 2 >= len(said),
                     "%s, %s: mostly 'invalid password'" % (fam["name"], label), said)
        out = fresh(os.path.join(scratch, "pw-" + base))
        r = q.run(["x", q.path(fam["archive"]), "-d", q.path(out)])
        files, _ = tree_of(out)
        got = failures(r, [e.display for e in entries])
        c.expect(r.rc == 1 and set(got) - lucky == encrypted - lucky and
                 set(got.values()) <= {T_PASSWORD} | decoding and not (set(files) & encrypted - lucky),
                 fam["name"] + ": x without a password writes none of the encrypted files", r)


# ---- spanned ----------------------------------------------------------------------------------

def central_records(last):
    """raw name -> (position of its central record, disk it starts on, local header offset), read
    from the last image of a set whose whole directory lies in that image."""
    e = last.rfind(b"PK\x05\x06")
    disk, cd_disk, _, total, _, pos = struct.unpack("<HHHHII", last[e + 4:e + 20])
    if cd_disk != disk:
        raise RuntimeError("the directory of the spanned set does not lie in its last image alone")
    records = {}
    for _ in range(total):
        nlen, elen, klen, start = struct.unpack("<HHHH", last[pos + 28:pos + 36])
        offset = struct.unpack("<I", last[pos + 42:pos + 46])[0]
        records[bytes(last[pos + 46:pos + 46 + nlen])] = (pos, start, offset)
        pos += 46 + nlen + elen + klen
    return records


def group_spanned(q, families, scratch, c):
    fam = next(f for f in families if len(f["parts"]) > 1)
    entries = zf.read_entries(fam["parts"], q.ansi)
    names = [e.display for e in entries]
    by_raw = {e.raw: e for e in entries}
    # The disk after the last: no image file carries its name.
    absent = len(fam["parts"])

    def redirect(which):
        """The items that `which` picks (by raw name and disk) name the absent disk."""
        def edit(images):
            last = images[-1]
            picked = [raw for raw, (_, disk, _) in central_records(last).items() if which(raw, disk)]
            for raw in picked:
                struct.pack_into("<H", last, central_records(last)[raw][0] + 34, absent)
            return picked
        return edit

    def outrun(images):
        """The last stored item of the last image: its sizes, in both headers, claim more bytes
        than the image holds after it, so that reading it asks for the absent disk in the middle
        of its data. (The last one: a claim over the items after it would overlap them.)"""
        records = central_records(images[-1])
        on_last = [(offset, raw) for raw, (_, disk, offset) in records.items()
                   if disk == len(images) - 1 and by_raw[raw].method == 0]
        if not on_last:
            raise RuntimeError("no stored item on the last image")
        offset, raw = max(on_last)
        pos = records[raw][0]
        claim = len(images[-1])
        for at in (pos + 20, pos + 24, offset + 18, offset + 22):
            struct.pack_into("<I", images[-1], at, claim)
        return [raw]

    cases = (
        ("the items of the first image name a disk that is not there", redirect(lambda raw, disk: disk == 0)),
        ("one item names a disk that is not there", redirect(lambda raw, disk: raw == b"a.txt")),
        ("an item's data runs past the last image", outrun),
    )
    for i, (label, edit) in enumerate(cases):
        images = [bytearray(read(p)) for p in fam["parts"]]
        broken = {by_raw[raw].display for raw in edit(images)}
        folder = fresh(os.path.join(scratch, "set-%d" % i))
        paths = []
        for p, data in zip(fam["parts"], images):
            paths.append(os.path.join(folder, os.path.basename(p)))
            with open(paths[-1], "wb") as f:
                f.write(data)
        want = {n: T_NOT_FOUND for n in broken}
        r = q.run(["t", q.path(paths[-1])])
        c.expect(r.rc == 1 and failures(r, names) == want,
                 label + ": qunzip t fails those items with the system's text, exit 1", (want, r))
        tested = [l[len("tested: "):] for l in r.out_lines if l.startswith("tested: ")]
        c.expect(sorted(tested) == sorted(n for n in names if n not in broken),
                 label + ": qunzip t finds every other item sound", r.out)
        out = fresh(os.path.join(scratch, "x-set-%d" % i))
        r = q.run(["x", q.path(paths[-1]), "-d", q.path(out)])
        c.expect(r.rc == 1 and failures(r, names) == want,
                 label + ": qunzip x reports those items with the system's text, exit 1", (want, r))
        files, folders = expected_tree(fam, [e for e in entries if e.display not in broken], junk=False)
        check_extracted(c, label + ": qunzip x", out, files, folders)

    # A part deleted outright: the directory lies in x.zip, so the set opens, and the items whose
    # bytes lie in that part fail as not found; the others test and extract.
    folder = fresh(os.path.join(scratch, "set-deleted"))
    paths = [shutil.copy(p, folder) for p in fam["parts"]]
    os.remove(paths[1])
    gone = {by_raw[raw].display for raw in items_touching(fam["parts"], 1)}
    want = {n: T_NOT_FOUND for n in gone}
    r = q.run(["t", q.path(paths[-1])])
    c.expect(gone and r.rc == 1 and failures(r, names) == want,
             "a part deleted: qunzip t fails the items in it as not found, exit 1", (want, r))
    out = fresh(os.path.join(scratch, "x-set-deleted"))
    r = q.run(["x", q.path(paths[-1]), "-d", q.path(out)])
    c.expect(r.rc == 1 and failures(r, names) == want, "a part deleted: qunzip x the same", (want, r))
    files, folders = expected_tree(fam, [e for e in entries if e.display not in gone], junk=False)
    check_extracted(c, "a part deleted: qunzip x", out, files, folders)

    # The same set in this system's own order of images, x.zip the first disk and x.z01, x.z02,
    # ... after it, the last holding the end record.
    own = fresh(os.path.join(scratch, "own-order"))
    ordered = [os.path.join(own, "x.zip" if i == 0 else "x.z%02d" % i) for i in range(len(fam["parts"]))]
    for p, o in zip(fam["parts"], ordered):
        shutil.copyfile(p, o)
    r = q.run(["t", q.path(ordered[0])])
    tested = [l[len("tested: "):] for l in r.out_lines if l.startswith("tested: ")]
    c.expect(r.rc == 0 and sorted(tested) == sorted(names), "images in this system's order: qunzip t", r)
    out = fresh(os.path.join(scratch, "x-own-order"))
    r = q.run(["x", q.path(ordered[0]), "-d", q.path(out)])
    c.expect(r.rc == 0, "images in this system's order: qunzip x ends with 0", r)
    files, folders = expected_tree(fam, entries, junk=False)
    check_extracted(c, "images in this system's order: qunzip x", out, files, folders)
    # There, an image deleted: finding the end record needs every image up to the last, so the
    # set cannot be opened at all.
    os.remove(ordered[1])
    out = os.path.join(scratch, "x-own-deleted")
    for cmd in (["t", q.path(ordered[0])], ["x", q.path(ordered[0]), "-d", q.path(out)]):
        r = q.run(cmd)
        c.expect(r.rc == 2 and len(r.err_lines) == 1 and T_NOT_FOUND in r.err and "are missing" in r.err,
                 "an image file deleted: qunzip %s ends with 2 and one line naming the cause" % cmd[0], r)
    c.expect(not os.path.exists(out), "an image file deleted: x made no folder")

    split_sets(q, scratch, c)


class _Unseekable:
    """A file that cannot tell or seek, so that zipfile writes data descriptors."""
    def __init__(self, f):
        self.f = f

    def write(self, b):
        return self.f.write(b)

    def flush(self):
        self.f.flush()


def resplit(whole, cuts, last, own=False, end_disk_where_it_begins=False):
    """Writes the archive whole (one file, offsets in the records' own fields) as a split set
    cut at the given offsets of whole, which may fall inside any record, the end records
    included: the set marker first, then the records with their disks and offsets laid anew.
    The parts are named as zip -s names them (last: x.zip; x.z01, ... before it) or, with own,
    as this system names its images (last: x.zip, the first disk; x.z01, ... after it). The
    end record's disk is the last one, or with end_disk_where_it_begins the one where a cut
    end record begins; a Zip64 end record's is where it begins, as its locator says."""
    data = bytearray(b"PK\x07\x08" + whole)
    starts = [0] + [c + 4 for c in cuts]
    last_disk = len(starts) - 1
    e = data.rfind(b"PK\x05\x06")

    def place(at):
        disk = max(i for i, st in enumerate(starts) if st <= at)
        return disk, at - starts[disk]

    total, _, cd_off = struct.unpack_from("<HII", data, e + 10)
    loc = e - 20 if data[e - 20:e - 16] == b"PK\x06\x07" else -1
    if loc >= 0:
        z = struct.unpack_from("<Q", data, loc + 8)[0] + 4
        total, _, cd_off = struct.unpack_from("<QQQ", data, z + 32)
    pos = cd_off + 4
    on_last = 0
    for _ in range(total):
        nlen, elen, klen = struct.unpack_from("<HHH", data, pos + 28)
        off, = struct.unpack_from("<I", data, pos + 42)
        disk, rel = place(off + 4)
        struct.pack_into("<H", data, pos + 34, disk)
        struct.pack_into("<I", data, pos + 42, rel)
        on_last += place(pos)[0] == last_disk
        pos += 46 + nlen + elen + klen
    cd_disk, cd_rel = place(cd_off + 4)
    end_disk = place(e)[0] if end_disk_where_it_begins else last_disk
    struct.pack_into("<HHH", data, e + 4, end_disk, cd_disk, on_last)
    if struct.unpack_from("<I", data, e + 16)[0] != 0xFFFFFFFF:
        struct.pack_into("<I", data, e + 16, cd_rel)
    if loc >= 0:
        z_disk, z_rel = place(z)
        struct.pack_into("<II", data, z + 16, z_disk, cd_disk)
        struct.pack_into("<Q", data, z + 24, on_last)
        struct.pack_into("<Q", data, z + 48, cd_rel)
        struct.pack_into("<IQI", data, loc + 4, z_disk, z_rel, last_disk + 1)
    folder = os.path.dirname(last)
    bounds = starts + [len(data)]
    for i in range(len(starts)):
        if own:
            name = last if i == 0 else os.path.join(folder, "x.z%02d" % i)
        else:
            name = last if i == last_disk else os.path.join(folder, "x.z%02d" % (i + 1))
        with open(name, "wb") as f:
            f.write(data[bounds[i]:bounds[i + 1]])


def resplit_sets(q, scratch, c, src):
    """Split sets whose parts end inside a local header, a data descriptor, a central record's
    fixed part and its name: zip -s never cuts a record, but nothing in the format keeps a
    writer from it."""
    members = sorted(os.path.relpath(os.path.join(d, n), src) for d, _, ns in os.walk(src) for n in ns)
    whole = os.path.join(scratch, "resplit-whole.zip")
    with open(whole, "wb") as f, zipfile.ZipFile(_Unseekable(f), "w", zipfile.ZIP_DEFLATED) as z:
        for rel in members:
            z.write(os.path.join(src, rel), rel)
    data = read(whole)
    spans = sorted(local_spans(data, [0, len(data)]).values())
    e = data.rfind(b"PK\x05\x06")
    cd_off, = struct.unpack_from("<I", data, e + 16)
    second_record = cd_off + 46 + struct.unpack_from("<H", data, cd_off + 28)[0] + \
        sum(struct.unpack_from("<HH", data, cd_off + 30))
    big = next(lp + n for lp, n in spans if n > 1000)  # the data descriptor after a large item
    # The last part must hold more than the end record: no reader looks for one in the first
    # 28 bytes of a file.
    cuts = [spans[3][0] + 10, spans[7][0] + 29, big + 6, cd_off + 20, second_record + 50, e - 40]
    cases = [("cut inside local headers, a data descriptor and central records", sorted(cuts))]
    if not q.windows:
        cases.append(("cut inside the first local header only", [spans[0][0] + 2]))
    for i, (label, cut) in enumerate(cases):
        folder = fresh(os.path.join(scratch, "resplit-%d" % i))
        last = os.path.join(folder, "x.zip")
        resplit(data, cut, last)
        parts = zf.split_parts(last)
        # 7-Zip reads a central record cut by a part's end, not a local header: the originals
        # are the oracle here.
        entries = zf.read_entries(parts, q.ansi)
        r = q.run(["t", q.path(last)])
        tested = [l[len("tested: "):] for l in r.out_lines if l.startswith("tested: ")]
        c.expect(r.rc == 0 and sorted(tested) == sorted(e.display for e in entries),
                 label + ": qunzip t finds every item sound", (r.rc, r.err[-800:]))
        out = fresh(os.path.join(scratch, "x-resplit-%d" % i))
        r = q.run(["x", q.path(last), "-d", q.path(out)])
        got, _ = tree_of(out)
        want, _ = tree_of(src)
        c.expect(r.rc == 0 and set(got) == set(want) and all(read(got[k]) == read(want[k]) for k in want),
                 label + ": qunzip x gives the originals", (r.rc, r.err[-800:]))


def end_record_sets(q, scratch, c):
    """Split sets whose last part boundary falls at and inside the end records: the end record
    alone in the last part, cut in its signature, its fixed part and its comment; with Zip64
    records (zip -fz) the Zip64 end record starting the last part or cut, the locator alone
    with the end record or cut, the end record alone or cut. zip -s never cuts there (it moves
    the records whole, see zip_s_moving_end), nothing in the format keeps a writer from it.
    Named as zip -s names parts and as this system names its images; qunzip t finds every item
    sound and qunzip x gives the originals."""
    src = fresh(os.path.join(scratch, "endcut-src"))
    split_tree(src, 16, 28)
    members = sorted(os.path.relpath(os.path.join(d, n), src) for d, _, ns in os.walk(src) for n in ns)
    plain = os.path.join(scratch, "endcut-plain.zip")
    with zipfile.ZipFile(plain, "w", zipfile.ZIP_DEFLATED) as z:
        for rel in members:
            z.write(os.path.join(src, rel), rel)
        z.comment = b"the end record's comment, cut with it"
    z64 = os.path.join(scratch, "endcut-z64.zip")
    if os.path.exists(z64):
        os.remove(z64)
    subprocess.run(["zip", "-q", "-fz", "-X", "-z", z64] + members, cwd=src, input=b"a comment\n.\n",
                   stdout=subprocess.DEVNULL, check=True)
    wholes = {"plain": read(plain), "zip64": read(z64)}
    c.expect(has_zip64_end(z64), "zip -fz: the archive cut at its end records has Zip64 ones")

    def marks(data):
        e = data.rfind(b"PK\x05\x06")
        return e, data.rfind(b"PK\x06\x06", 0, e), e - 20

    # (label, archive, where the last part begins, given the end record, Zip64 end record and
    # locator's offsets; the end record numbered where it begins). A first cut inside an item's
    # data makes items and directory span parts too, but in the last case, whose two parts are
    # the first disk and the last.
    cases = [
        ("the end record alone in the last part", "plain", lambda e, z, l: e, False),
        ("the end record cut in its signature", "plain", lambda e, z, l: e + 2, False),
        ("the end record cut in its fixed part", "plain", lambda e, z, l: e + 12, False),
        ("the end record cut in its comment, numbered where it begins", "plain", lambda e, z, l: e + 30, True),
        ("Zip64: the end records alone in the last part", "zip64", lambda e, z, l: z, False),
        ("Zip64: the Zip64 end record cut", "zip64", lambda e, z, l: z + 30, False),
        ("Zip64: the locator and end record alone in the last part", "zip64", lambda e, z, l: l, False),
        ("Zip64: the locator cut", "zip64", lambda e, z, l: l + 9, False),
        ("Zip64: the end record alone in the last part", "zip64", lambda e, z, l: e, False),
        ("Zip64: the end record cut", "zip64", lambda e, z, l: e + 7, True),
        ("two parts, the end record cut in its fixed part", "plain", lambda e, z, l: e + 12, False),
    ]
    sample = {0, 3, 5, 7, 10}
    want, _ = tree_of(src)
    for own in (False, True):
        for i, (label, kind, cut_at, begins) in enumerate(cases):
            if q.windows and i not in sample:
                continue
            label = ("images in this system's order: " if own else "zip -s names: ") + label
            data = wholes[kind]
            e, z, l = marks(data)
            cuts = [cut_at(e, z, l)] if "two parts" in label else [len(data) // 3, cut_at(e, z, l)]
            folder = fresh(os.path.join(scratch, "endcut-%d-%d" % (own, i)))
            last = os.path.join(folder, "x.zip")
            resplit(data, cuts, last, own=own, end_disk_where_it_begins=begins)
            r = q.run(["t", q.path(last)])
            tested = [l_[len("tested: "):] for l_ in r.out_lines if l_.startswith("tested: ")]
            c.expect(r.rc == 0 and sorted(tested) == sorted(members), label + ": qunzip t finds every item sound",
                     (r.rc, r.err[-800:]))
            out = fresh(os.path.join(scratch, "x-endcut-%d-%d" % (own, i)))
            r = q.run(["x", q.path(last), "-d", q.path(out)])
            got, _ = tree_of(out)
            c.expect(r.rc == 0 and set(got) == set(want) and all(read(got[k]) == read(want[k]) for k in want),
                     label + ": qunzip x gives the originals", (r.rc, r.err[-800:]))
            shutil.rmtree(out)

    # Such sets made hostile or broken: end records that name disks the set does not have, a
    # Zip64 locator pointing into another part at a bogus offset, parts swapped or gone. Each
    # fails as a whole with one line naming the cause, never a crash or a hang.
    def patch(fmt, where, *values):
        def edit(data, e, z, l):
            struct.pack_into(fmt, data, where(e, z, l), *values)
        return edit

    hostile = [
        ("the cut end record claims more disks than there are parts", "plain", lambda e, z, l: e + 12,
         patch("<H", lambda e, z, l: e + 4, 7), None),
        ("the cut end record's directory on a disk after the last", "plain", lambda e, z, l: e + 2,
         patch("<H", lambda e, z, l: e + 6, 9), None),
        ("the cut locator names a disk after the last", "zip64", lambda e, z, l: l + 9,
         patch("<I", lambda e, z, l: l + 4, 9), None),
        ("the locator points past the end of the part before", "zip64", lambda e, z, l: z + 30,
         patch("<Q", lambda e, z, l: l + 8, 1 << 20), None),
        ("the locator points into the first part, at no Zip64 end record", "zip64", lambda e, z, l: e + 7,
         patch("<IQ", lambda e, z, l: l + 4, 0, 100), None),
        ("the parts before the last swapped", "plain", lambda e, z, l: e + 12, None, "swap"),
        ("the part before the last gone", "zip64", lambda e, z, l: l + 9, None, "remove"),
    ]
    for i, (label, kind, cut_at, edit, parts_edit) in enumerate(hostile):
        if q.windows and i % 2:
            continue
        data = bytearray(wholes[kind])
        e, z, l = marks(data)
        folder = fresh(os.path.join(scratch, "endcut-hostile-%d" % i))
        last = os.path.join(folder, "x.zip")
        resplit(data, [len(data) // 3, cut_at(e, z, l)], last)
        parts = zf.split_parts(last)
        if edit:
            joined = bytearray(b"".join(read(p) for p in parts))
            # the set marker moved every offset by 4
            edit(joined, e + 4, z + 4, l + 4)
            at = 0
            for p in parts:
                n = os.path.getsize(p)
                with open(p, "wb") as f:
                    f.write(joined[at:at + n])
                at += n
        if parts_edit == "swap":
            os.rename(parts[0], last + ".tmp")
            os.rename(parts[1], parts[0])
            os.rename(last + ".tmp", parts[1])
        elif parts_edit == "remove":
            os.remove(parts[-2])
        for cmd in (["t", q.path(last)], ["x", q.path(last), "-d", q.path(os.path.join(folder, "out"))]):
            r = q.run(cmd)
            c.expect(r.rc == 2 and len(r.err_lines) == 1 and r.err.startswith("qunzip: "),
                     "%s: qunzip %s ends with 2 and one line naming the cause" % (label, cmd[0]), r)
        c.expect(not os.path.exists(os.path.join(folder, "out")), label + ": qunzip x made no folder")


def zip_s_moving_end(q, scratch, c, src):
    """zip -s keeps a record that does not fit in what is left of a part whole for the next
    one: the end record, or with -fz the Zip64 end record, locator and end record together.
    A stored file of a chosen length puts them where they do not fit, so that the last part
    holds them alone. zip 3.0 then numbers them for the part before (their disk, and with -fz
    the locator's offset at that part's end and a count of disks one short), which zip itself,
    7-Zip and Python's zipfile do not read: qunzip reads the set they belong to."""
    members = sorted(os.path.relpath(os.path.join(d, n), src) for d, _, ns in os.walk(src) for n in ns)
    rng = random.Random(29)
    cases = [("64k", ""), ("64k", "-fz"), ("100k", "-0"), ("100k", "-fz")]
    if q.windows:
        cases = cases[:2]
    want, _ = tree_of(src)
    covered = set()
    for size, mode in cases:
        label = "zip -s %s %s(end records moved to a part of their own)" % (size, mode + " " if mode else "")
        ends = 98 if mode == "-fz" else 22
        part = int(size[:-1]) * 1024
        folder = fresh(os.path.join(scratch, "endmove-%s%s" % (size, mode)))
        tree = os.path.join(scratch, "endmove-tree")
        if os.path.exists(tree):
            shutil.rmtree(tree)
        shutil.copytree(src, tree)
        pad = os.path.join(tree, "pad.stored")
        last = os.path.join(folder, "x.zip")
        length = 1000
        for _ in range(8):
            for n in os.listdir(folder):
                os.remove(os.path.join(folder, n))
            with open(pad, "wb") as f:
                f.write(bytes(rng.getrandbits(8) for _ in range(length)))
            cmd = ["zip", "-q", "-X", "-s", size, "-n", ".stored"] + ([mode] if mode else []) + [last, "pad.stored"]
            subprocess.run(cmd + members, cwd=tree, stdout=subprocess.DEVNULL, check=True)
            in_last = os.path.getsize(last)
            if in_last == ends:
                break
            # The end records begin in_last - ends bytes into the last part: a pad shorter by
            # that and half their length pulls them back over the start of that part, one
            # longer by what fills the part but as much pushes them over its end.
            pull = (in_last - ends) + ends // 2
            length += -pull if length > pull + 100 else part - pull
        parts = zf.split_parts(last)
        if not c.expect(os.path.getsize(last) == ends and len(parts) > 2,
                        label + ": the last part holds the end records alone", [os.path.getsize(p) for p in parts]):
            continue
        covered |= boundary_kinds(parts)
        r = q.run(["t", q.path(last)])
        tested = {l[len("tested: "):] for l in r.out_lines if l.startswith("tested: ")}
        c.expect(r.rc == 0 and tested == set(members) | {"pad.stored"}, label + ": qunzip t finds every item sound",
                 (r.rc, r.err[-800:]))
        out = fresh(os.path.join(scratch, "x-endmove"))
        r = q.run(["x", q.path(last), "-d", q.path(out)])
        got, _ = tree_of(out)
        c.expect(r.rc == 0 and set(got) == set(want) | {"pad.stored"} and
                 all(read(got[k]) == read(want[k]) for k in want) and read(got["pad.stored"]) == read(pad),
                 label + ": qunzip x gives the originals", (r.rc, r.err[-800:]))
        shutil.rmtree(out)
    return covered


SPLIT_ZIP_JAVA = """
import java.io.*;
import java.nio.file.*;
import org.apache.commons.compress.archivers.zip.*;

// SplitZip OUT.zip PART_SIZE ZIP64_MODE ROOT NAME...: the files stored, split as Commons Compress splits.
public class SplitZip {
    public static void main(String[] a) throws Exception {
        try (ZipArchiveOutputStream z = new ZipArchiveOutputStream(new File(a[0]), Long.parseLong(a[1]))) {
            z.setUseZip64(Zip64Mode.valueOf(a[2]));
            z.setMethod(ZipArchiveEntry.STORED);
            for (int i = 4; i < a.length; i++) {
                Path p = Paths.get(a[3], a[i]);
                byte[] b = Files.readAllBytes(p);
                java.util.zip.CRC32 c = new java.util.zip.CRC32();
                c.update(b);
                ZipArchiveEntry e = new ZipArchiveEntry(p.toFile(), a[i]);
                e.setCrc(c.getValue());
                e.setSize(b.length);
                z.putArchiveEntry(e);
                z.write(b);
                z.closeArchiveEntry();
            }
        }
    }
}
"""


def commons_compress_sets(q, scratch, c):
    """Split sets of Apache Commons Compress (ZipArchiveOutputStream with a part size), whose
    parts end wherever the bytes reach the size: inside central records and, with Zip64
    records, inside the Zip64 end record (numbered with the disk it ends on); the end record,
    with the locator before it, it keeps whole, moving them to a part of their own. A pad of
    chosen length puts a part boundary at each place of the end."""
    jar = "/usr/share/java/commons-compress.jar"
    work = fresh(os.path.join(scratch, "commons"))
    with open(os.path.join(work, "SplitZip.java"), "w") as f:
        f.write(SPLIT_ZIP_JAVA)
    subprocess.run(["javac", "-cp", jar, "SplitZip.java"], cwd=work, check=True)
    tree = os.path.join(work, "tree")
    split_tree(tree, 12, 30)
    members = sorted(os.path.relpath(os.path.join(d, n), tree) for d, _, ns in os.walk(tree) for n in ns)
    part = 65536
    rng = random.Random(31)

    def make(mode, length, folder):
        with open(os.path.join(tree, "pad.bin"), "wb") as f:
            f.write(bytes(rng.getrandbits(8) for _ in range(length)))
        fresh(folder)
        last = os.path.join(folder, "x.zip")
        subprocess.run(["java", "-cp", jar + os.pathsep + work, "SplitZip", last, str(part), mode, tree, "pad.bin"] +
                       members, check=True)
        return last

    # (label, Zip64 mode, where a part boundary is put and where the last part then begins,
    # from the joined set's end records)
    cases = [
        ("inside the last central record", "Never", lambda e, z, l: e - 9, lambda e, z, l: e - 9),
        ("inside the end record, moved to a part of its own", "Never", lambda e, z, l: e + 11, lambda e, z, l: e),
        ("inside the Zip64 end record", "Always", lambda e, z, l: z + 12, lambda e, z, l: z + 12),
        ("inside the Zip64 end record's fixed part", "Always", lambda e, z, l: z + 40, lambda e, z, l: z + 40),
        ("inside the locator, moved with the end record to a part of their own", "Always", lambda e, z, l: l + 6,
         lambda e, z, l: l),
    ]
    if q.windows:
        cases = cases[1:3]
    for i, (label, mode, boundary_at, start_at) in enumerate(cases):
        label = "Commons Compress split at 64 KB, %s" % label
        # The set once to find where its end records lie, then with the pad changed by as much
        # as moves that place onto the next part boundary.
        length = 1000
        last = make(mode, length, os.path.join(work, "probe"))
        whole = b"".join(read(p) for p in zf.split_parts(last))
        e = whole.rfind(b"PK\x05\x06")
        z = whole.rfind(b"PK\x06\x06", 0, e)
        target = boundary_at(e, z, e - 20)
        length += (-target) % part
        last = make(mode, length, os.path.join(work, "set-%d" % i))
        parts = zf.split_parts(last)
        whole = b"".join(read(p) for p in parts)
        e = whole.rfind(b"PK\x05\x06")
        z = whole.rfind(b"PK\x06\x06", 0, e)
        c.expect(len(parts) > 1 and len(whole) - os.path.getsize(last) == start_at(e, z, e - 20),
                 label + ": the last part begins where it should", [os.path.getsize(p) for p in parts])
        r = q.run(["t", q.path(last)])
        tested = {l_[len("tested: "):] for l_ in r.out_lines if l_.startswith("tested: ")}
        c.expect(r.rc == 0 and tested == set(members) | {"pad.bin"}, label + ": qunzip t finds every item sound",
                 (r.rc, r.err[-800:]))
        out = fresh(os.path.join(work, "out"))
        r = q.run(["x", q.path(last), "-d", q.path(out)])
        got, _ = tree_of(out)
        want, _ = tree_of(tree)
        c.expect(r.rc == 0 and set(got) == set(want) and all(read(got[k]) == read(want[k]) for k in want),
                 label + ": qunzip x gives the originals", (r.rc, r.err[-800:]))


def items_touching(parts, disk):
    """The raw names of the items whose local header or data lie, wholly or in part, in the
    given disk of a set (its parts in disk order)."""
    datas = [read(p) for p in parts]
    starts = [0]
    for d in datas:
        starts.append(starts[-1] + len(d))
    whole = b"".join(datas)
    touching = []
    for raw, (lp, csize) in local_spans(whole, starts).items():
        if lp < starts[disk + 1] and lp + csize > starts[disk]:
            touching.append(raw)
    return touching


def local_spans(whole, starts):
    """raw name -> (start, length) of each item's local header and data in the joined parts."""
    e = whole.rfind(b"PK\x05\x06")
    disk, cd_disk, _, total, _, cd_off = struct.unpack("<HHHHII", whole[e + 4:e + 20])
    z = whole.rfind(b"PK\x06\x06", 0, e)
    if z >= 0 and whole[e - 20:e - 16] == b"PK\x06\x07":
        cd_disk, = struct.unpack_from("<I", whole, z + 20)
        total, _, cd_off = struct.unpack_from("<QQQ", whole, z + 32)
    pos = starts[cd_disk] + cd_off
    spans = {}
    for _ in range(total):
        csize, usize, nlen, elen, klen, dstart = struct.unpack("<IIHHHH", whole[pos + 20:pos + 36])
        off = struct.unpack("<I", whole[pos + 42:pos + 46])[0]
        raw = bytes(whole[pos + 46:pos + 46 + nlen])
        extra = whole[pos + 46 + nlen:pos + 46 + nlen + elen]
        _, csize, off, dstart = zf.zip64_values(extra, usize, csize, off, dstart)
        lp = starts[dstart] + off
        lnlen, lelen = struct.unpack("<HH", whole[lp + 26:lp + 30])
        spans[raw] = (lp, 30 + lnlen + lelen + csize)
        pos += 46 + nlen + elen + klen
    return spans


def boundary_kinds(parts):
    """Where the ends of the parts but the last fall: 'data' (inside an item's local header or
    data), 'between items', 'directory' (between or inside central records), 'end records'."""
    datas = [read(p) for p in parts]
    starts = [0]
    for d in datas:
        starts.append(starts[-1] + len(d))
    whole = b"".join(datas)
    spans = sorted(local_spans(whole, starts).values())
    directory = whole.find(b"PK\x01\x02", spans[-1][0] + spans[-1][1])
    ends = min(x for x in (whole.rfind(b"PK\x06\x06"), whole.rfind(b"PK\x05\x06")) if x >= 0)
    kinds = set()
    for b in starts[1:-1]:
        if b >= ends:
            kinds.add("end records")
        elif directory >= 0 and b > directory:
            kinds.add("directory")
        elif any(lp < b < lp + n for lp, n in spans):
            kinds.add("data")
        else:
            kinds.add("between items")
    return kinds


def split_tree(root, count, seed):
    """A tree of count files for the split sets: text that deflates well, random bytes that
    do not, empty files, in three levels of folders."""
    rng = random.Random(seed)
    words = [b"alpha", b"beta", b"gamma", b"delta", b"split", b"zip", b"disk", b"\n"]
    for i in range(count):
        folder = os.path.join(root, ["", "d", "d/e"][i % 3])
        os.makedirs(folder, exist_ok=True)
        size = rng.choice([0, 7, 300, 5000, 20000, 90000])
        if i % 2:
            data = bytes(rng.getrandbits(8) for _ in range(size))
        else:
            data = b" ".join(rng.choice(words) for _ in range(size // 5))[:size]
        with open(os.path.join(folder, "f%03d.bin" % i), "wb") as f:
            f.write(data)


def split_sets(q, scratch, c):
    """Split sets as Info-ZIP's zip -s makes them, at sizes whose part ends fall in different
    places, plain, with Zip64 records (-fz), stored (-0) and with data descriptors (-sp, which
    writes them as it pauses between parts): qunzip t finds every item sound and qunzip x gives
    the originals, opened from x.zip as every other tool opens them."""
    src = fresh(os.path.join(scratch, "split-src"))
    split_tree(src, 120, 27)
    many = fresh(os.path.join(scratch, "split-many"))
    for i in range(1500):
        with open(os.path.join(many, "a_rather_long_name_of_a_small_file_%05d.txt" % i), "w") as f:
            f.write("x" * (i % 50))
    cases = [(size, mode, src) for size in ("64k", "70k", "100k", "129k", "200k") for mode in ("", "-fz", "-0", "-sp")]
    cases.append(("64k", "", many))
    if q.windows:
        cases = [case for case in cases if case[0] in ("64k", "129k") and case[1] in ("", "-fz")]
    covered = set()
    for i, (size, mode, tree) in enumerate(cases):
        label = "zip -s %s %s%s" % (size, mode + " " if mode else "", "(1,500 items)" if tree == many else "")
        folder = fresh(os.path.join(scratch, "split-%02d" % i))
        last = os.path.join(folder, "x.zip")
        cmd = ["zip", "-q", "-r", "-s", size] + ([mode] if mode else []) + [last, "."]
        # -sp asks for a key at each part's end.
        subprocess.run(cmd, cwd=tree, input=b"\n" * 1000, stdout=subprocess.DEVNULL, check=True)
        parts = zf.split_parts(last)
        if not c.expect(len(parts) > 2, label + ": makes a set of several parts", parts):
            continue
        covered |= boundary_kinds(parts)
        entries = zf.read_entries(parts, q.ansi)
        if mode == "-sp":
            c.expect(all(e.flag & 8 for e in entries if e.usize), label + ": the items have data descriptors")
        files = [e.display for e in entries if not e.is_folder]
        r = q.run(["t", q.path(last)])
        tested = [l[len("tested: "):] for l in r.out_lines if l.startswith("tested: ")]
        c.expect(r.rc == 0 and sorted(tested) == sorted(e.display for e in entries),
                 label + ": qunzip t finds every item sound", (r.rc, r.err[-800:]))
        out = fresh(os.path.join(scratch, "x-split-%02d" % i))
        r = q.run(["x", q.path(last), "-d", q.path(out)])
        c.expect(r.rc == 0, label + ": qunzip x ends with 0", (r.rc, r.err[-800:]))
        got, _ = tree_of(out)
        want, _ = tree_of(tree)
        c.expect(set(got) == set(want) == set(files), label + ": the files extracted",
                 (sorted(set(want) - set(got))[:5], sorted(set(got) - set(want))[:5]))
        differ = [rel for rel in want if rel in got and read(got[rel]) != read(want[rel])]
        c.expect(not differ, label + ": the originals' bytes", differ[:5])
        shutil.rmtree(out)
    resplit_sets(q, scratch, c, src)
    end_record_sets(q, scratch, c)
    covered |= zip_s_moving_end(q, scratch, c, src)
    commons_compress_sets(q, scratch, c)
    # zip keeps every record whole within a part, so ends fall in items' data, between items,
    # between central records and before the end records, not inside a header.
    wanted = {"data", "directory", "end records"} if q.windows else {"data", "between items", "directory",
                                                                     "end records"}
    c.expect(wanted <= covered, "the part ends fell inside items' data, between items, in the directory and before the end records",
             sorted(covered))


# ---- replace ----------------------------------------------------------------------------------

def group_replace(q, families, scratch, c):
    """x -o over a tree of older files: a failing item leaves its old file as it was."""
    by_file = {os.path.basename(f["archive"]): f for f in families}
    good = by_file["py-deflated.zip"]
    entries = [e for e in zf.read_entries([good["archive"]], q.ansi) if not e.is_folder]
    names = [e.display for e in entries]

    def old_tree(label):
        out = fresh(os.path.join(scratch, label))
        for n in names:
            os.makedirs(os.path.dirname(os.path.join(out, n)), exist_ok=True)
            with open(os.path.join(out, n), "wb") as f:
                f.write(b"old " + n.encode())
        return out

    def same_files(out, label):
        files, _ = tree_of(out)
        c.expect(set(files) == set(names), label + ": no file more, none less", sorted(set(files) ^ set(names)))
        return files

    # The README's CRC-32 made wrong in both headers: it decodes whole and fails the check.
    data = bytearray(read(good["archive"]))
    _, lh, ch = local_data_offset(bytes(data), "README")
    for at in (lh + 14, ch + 16):
        data[at] ^= 0x01
    bad = os.path.join(scratch, "wrong-crc.zip")
    with open(bad, "wb") as f:
        f.write(data)

    out = old_tree("crc")
    r = q.run(["x", q.path(bad), "-o", "-d", q.path(out)])
    c.expect(r.rc == 1 and failures(r, names) == {"README": T_CRC}, "failed CRC: x -o reports the item, ends with 1", r)
    files = same_files(out, "failed CRC")
    c.expect("README" in files and read(files["README"]) == b"old README",
             "failed CRC: the old file is kept byte for byte")
    c.expect(all(read(files[n]) == read(os.path.join(good["originals"], n)) for n in names if n != "README" and n in files),
             "failed CRC: the sound items replaced their old files")

    # A wrong password: every encrypted item fails and keeps its old file.
    fam = by_file["izip-P.zip"]
    enc = [e for e in zf.read_entries(fam["parts"], q.ansi) if not e.is_folder]
    out = fresh(os.path.join(scratch, "password"))
    for e in enc:
        os.makedirs(os.path.dirname(os.path.join(out, e.display)), exist_ok=True)
        with open(os.path.join(out, e.display), "wb") as f:
            f.write(b"old " + e.display.encode())
    r = q.run(["x", q.path(fam["archive"]), "-o", "-P", "wrong", "-d", q.path(out)])
    got = failures(r, [e.display for e in enc])
    # An empty item has no data to fail on when the wrong password passes the one-byte check.
    lucky = {e.display for e in enc if e.usize == 0}
    c.expect(r.rc == 1 and set(got) - lucky == {e.display for e in enc if e.encrypted} - lucky,
             "wrong password: every encrypted item fails, exit 1", r)
    files, _ = tree_of(out)
    c.expect(set(files) == {e.display for e in enc}, "wrong password: no file more, none less",
             sorted(set(files) ^ {e.display for e in enc}))
    c.expect(all(n in files and read(files[n]) == b"old " + n.encode() for n in got),
             "wrong password: the old files are kept byte for byte")

    # A write-protected old file is still refused, and kept.
    out = old_tree("protected")
    os.chmod(os.path.join(out, "README"), 0o444)
    r = q.run(["x", q.path(good["archive"]), "-o", "-d", q.path(out)])
    fails = failures(r, names)
    c.expect(r.rc == 1 and list(fails) == ["README"] and fails["README"].startswith("Cannot create file"),
             "write-protected: the item is refused as before", r)
    c.expect(read(os.path.join(out, "README")) == b"old README", "write-protected: the old file is kept")
    os.chmod(os.path.join(out, "README"), 0o644)

    if q.windows:
        return
    # A link where an item lands is replaced; what it names is not touched.
    out = old_tree("link")
    elsewhere = os.path.join(scratch, "elsewhere.txt")
    with open(elsewhere, "wb") as f:
        f.write(b"not yours")
    link = os.path.join(out, "README")
    os.remove(link)
    os.symlink(elsewhere, link)
    r = q.run(["x", q.path(bad), "-o", "-d", q.path(out)])
    c.expect(r.rc == 1 and os.path.islink(link), "link: a failing item leaves the link", r)
    r = q.run(["x", q.path(good["archive"]), "-o", "-d", q.path(out)])
    c.expect(r.rc == 0 and not os.path.islink(link) and
             read(link) == read(os.path.join(good["originals"], "README")), "link: the link is replaced", r)
    c.expect(read(elsewhere) == b"not yours", "link: what it named is untouched")


# ---- hostile ----------------------------------------------------------------------------------

HOSTILE = [  # stored name, where it lands with folders, where with -j
    ("../../x1", "x1", "x1"),
    ("..\\..\\x2", "x2", "x2"),
    ("/abs/x3", "abs/x3", "x3"),
    ("C:\\x4", "x4", "x4"),
    ("\\\\server\\share\\x5", "x5", "x5"),
    ("a/../../x6", "a/x6", "x6"),
    ("C:/temp/x7", "temp/x7", "x7"),
    ("ok/../../../x8", "ok/x8", "x8"),
    ("..\\../x9", "x9", "x9"),
]


def group_hostile(q, families, scratch, c):
    arc = os.path.join(scratch, "hostile.zip")
    with zipfile.ZipFile(arc, "w") as z:
        for name, _, _ in HOSTILE:
            z.writestr(zipfile.ZipInfo(name, (2020, 2, 2, 2, 2, 2)), "data of " + name)
        # A name that is nothing but "..": it has no place below the folder and must fail.
        z.writestr(zipfile.ZipInfo("..", (2020, 2, 2, 2, 2, 2)), "dots")
    for junk in (False, True):
        label = "hostile names" + (" -j" if junk else "")
        top = fresh(os.path.join(scratch, "h-junk" if junk else "h"))
        cwd = os.path.join(top, "deep", "er")
        os.makedirs(cwd)
        # A relative -d, from two folders down: "../.." would reach top.
        r = q.run(["x", q.path(arc), "-d", "out"] + (["-j"] if junk else []), cwd=cwd)
        out = os.path.join(cwd, "out")
        files, _ = tree_of(top)
        outside = [f for f in files if not f.startswith("deep/er/out/")]
        c.expect(not outside, label + ": nothing lands outside the target folder", outside)
        got, _ = tree_of(out)
        want = {(j if junk else f): n for n, f, j in HOSTILE}
        c.expect(set(got) == set(want), label + ": each name lands where the rule puts it",
                 (sorted(got), sorted(want)))
        c.expect(all(read(got[f]) == ("data of " + want[f]).encode() for f in set(got) & set(want)),
                 label + ": contents")
        fails = failures(r, [".."])
        c.expect(r.rc == 1 and list(fails) == [".."] and fails[".."].startswith("Cannot create file"),
                 label + ": the bare '..' item fails and nothing else", r)


    group_unholdable(q, scratch, c)
    group_overlaps(q, scratch, c)

    # An item whose stored name is empty: no file can be made for it, nor a line name it by
    # its name; t and x report it by its place and fail, the other items go on.
    arc = os.path.join(scratch, "nameless.zip")
    with zipfile.ZipFile(arc, "w") as z:
        z.writestr(zipfile.ZipInfo("a.txt", (2020, 2, 2, 2, 2, 2)), "alpha")
        z.writestr(zipfile.ZipInfo("", (2020, 2, 2, 2, 2, 2)), "no name")
        z.writestr(zipfile.ZipInfo("b.txt", (2020, 2, 2, 2, 2, 2)), "beta")
    nameless = "(no name): item 2 of the archive has an empty name"
    r = q.run(["t", q.path(arc)])
    c.expect(r.rc == 1 and r.err_lines == [nameless] and {"tested: a.txt", "tested: b.txt"} <= set(r.out_lines),
             "an empty name: t reports it and fails, tests the others", r)
    out = fresh(os.path.join(scratch, "x-nameless"))
    r = q.run(["x", q.path(arc), "-d", q.path(out)])
    files, _ = tree_of(out)
    c.expect(r.rc == 1 and r.err_lines == [nameless] and sorted(files) == ["a.txt", "b.txt"],
             "an empty name: x reports it and fails, extracts the others", (sorted(files), r))


# ---- items that share bytes --------------------------------------------------------------------

def zip_header(sig, name, crc, csize, usize, method, offset=None):
    """A local header (offset None) or central record of a plain item, its name included."""
    common = struct.pack("<HHHHHIIIHH", 20, 0, method, 0x6000, 0x5A21, crc, csize, usize, len(name), 0)
    if offset is None:
        return struct.pack("<I", sig) + common + name
    return (struct.pack("<IH", sig, 20) + common + struct.pack("<HHHII", 0, 0, 0, 0x20, offset) + name)


def zip_end(directory, count, at):
    return directory + struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, count, count, len(directory), at, 0)


def quoted_overlap_bomb(count, kernel_size):
    """Fifield's bomb: item i's deflate data quotes item i+1's local header in a stored block and
    goes on with item i+1's data; the last holds kernel_size zeros."""
    co = zlib.compressobj(9, zlib.DEFLATED, -15)
    kernel = co.compress(bytes(kernel_size)) + co.flush()
    headers = [None] * count
    records = [None] * count
    packed, out_tail, quoted = len(kernel), bytes(kernel_size), b""
    for i in reversed(range(count)):
        name = b"bomb%04d.bin" % i
        if i < count - 1:
            packed += 5 + len(headers[i + 1])
        crc = zlib.crc32(out_tail, zlib.crc32(quoted))
        records[i] = (name, crc, packed, len(quoted) + kernel_size)
        headers[i] = zip_header(0x04034B50, name, crc, packed, len(quoted) + kernel_size, 8)
        quoted = headers[i] + quoted
    body, directory = b"", b""
    for i in range(count):
        name, crc, csize, usize = records[i]
        directory += zip_header(0x02014B50, name, crc, csize, usize, 8, len(body))
        body += headers[i]
        if i < count - 1:
            n = len(headers[i + 1])
            body += struct.pack("<BHH", 0, n, n ^ 0xFFFF)
    body += kernel
    return body + zip_end(directory, count, len(body))


def group_overlaps(q, scratch, c):
    """An item whose bytes overlap an earlier item's fails with its own text in t, x and p;
    the other items go on."""
    # Fifield's bomb, small: 1,000 items whose data quote the next item's local header.
    bomb = os.path.join(scratch, "overlap-bomb.zip")
    with open(bomb, "wb") as f:
        f.write(quoted_overlap_bomb(1000, 1 << 20))
    names = ["bomb%04d.bin" % i for i in range(1000)]
    r = q.run(["t", q.path(bomb)])
    fails = failures(r, names)
    c.expect(r.rc == 1 and set(fails) == set(names[1:]) and set(fails.values()) == {T_OVERLAP},
             "quoted-overlap bomb: t fails every item after the first as overlapping", (len(fails), r.rc, r.err[:300]))
    c.expect(("tested: " + names[0]) in r.out_lines, "quoted-overlap bomb: t tests the first item", r.out[:300])
    out = fresh(os.path.join(scratch, "x-overlap-bomb"))
    r = q.run(["x", q.path(bomb), "-d", q.path(out), "-q"])
    files, _ = tree_of(out)
    c.expect(r.rc == 1 and sorted(files) == [names[0]] and len(failures(r, names)) == 999,
             "quoted-overlap bomb: x writes the first item only", (r.rc, sorted(files)[:3], r.err[:300]))

    # One local header under several central records, between two sound items.
    first, shared, last = b"first data\n", b"shared data\n", b"last data\n"
    body, directory, count = b"", b"", 0
    for name, data in ((b"first.txt", first), (b"shared.txt", shared), (b"last.txt", last)):
        at = len(body)
        body += zip_header(0x04034B50, name, zlib.crc32(data), len(data), len(data), 0) + data
        directory += zip_header(0x02014B50, name, zlib.crc32(data), len(data), len(data), 0, at)
        count += 1
        if name == b"shared.txt":
            for copy in (b"copy1.txt", b"copy2.txt"):
                directory += zip_header(0x02014B50, copy, zlib.crc32(data), len(data), len(data), 0, at)
                count += 1
    arc = os.path.join(scratch, "overlap-records.zip")
    with open(arc, "wb") as f:
        f.write(body + zip_end(directory, count, len(body)))
    copies = ["copy1.txt", "copy2.txt"]
    want = {n: T_OVERLAP for n in copies}
    r = q.run(["t", q.path(arc)])
    c.expect(r.rc == 1 and failures(r, copies) == want and
             {"tested: first.txt", "tested: shared.txt", "tested: last.txt"} <= set(r.out_lines),
             "records of one local header: t fails the later records, tests the others", r)
    out = fresh(os.path.join(scratch, "x-overlap-records"))
    r = q.run(["x", q.path(arc), "-d", q.path(out)])
    files, _ = tree_of(out)
    c.expect(r.rc == 1 and failures(r, copies) == want and sorted(files) == ["first.txt", "last.txt", "shared.txt"],
             "records of one local header: x fails the later records, extracts the others", (sorted(files), r))
    r = q.run(["p", q.path(arc)])
    c.expect(r.rc == 1 and failures(r, copies) == want and r.out == (first + shared + last).decode(),
             "records of one local header: p prints each item's bytes once", r)


# Names Windows cannot hold, and a path longer than its classic limit of 260 characters. On
# Windows each item lands under the name the zip tools there give it -- a '_' before a device
# name, for each refused character, for each trailing dot or space -- and its line says so;
# nothing is ever written to a device. Elsewhere every name stays as it is stored.
LONG_PATH = "/".join(("long%02d" % i).ljust(49, "x") for i in range(6)) + "/file-at-the-end.txt"  # 318
UNHOLDABLE = [  # stored name, name on Windows, on Windows only
    ("CON.txt", "_CON.txt", False),
    ("aux", "_aux", False),
    ("sub/nul.log", "sub/_nul.log", False),
    ("Lpt1", "_Lpt1", False),
    ("com9.tar.gz", "_com9.tar.gz", False),
    ("CONSOLE.txt", "CONSOLE.txt", False),
    ("what?.txt", "what_.txt", False),
    ('a<b>c:d"e|f*.txt', "a_b_c_d_e_f_.txt", False),
    ("trailing dot.", "trailing dot_", False),
    ("trailing space ", "trailing space_", False),
    ("folder. /in.txt", "folder__/in.txt", False),
    ("ctl\x01.txt", "ctl_.txt", True),
    ("日本/AUX.md", "日本/_AUX.md", False),
    (LONG_PATH, LONG_PATH, False),
]


def group_unholdable(q, scratch, c):
    arc = os.path.join(scratch, "unholdable.zip")
    items = [(n, w) for n, w, only in UNHOLDABLE if q.windows or not only]
    with zipfile.ZipFile(arc, "w") as z:
        for name, _ in items:
            z.writestr(zipfile.ZipInfo(name, (2020, 2, 2, 2, 2, 2)), "data of " + name)
    c.expect(len(LONG_PATH) >= 300, "the long path is longer than 300 characters")
    out = fresh(os.path.join(scratch, "unholdable"))
    for over in ([], ["-o"]):  # the second time every name exists: -o replaces it
        label = "names Windows cannot hold" + (" " + over[0] if over else "")
        r = q.run(["x", q.path(arc), "-d", q.path(out)] + over)
        c.expect(r.rc == 0 and not r.err_lines, label + ": qunzip x ends with 0", r)
        got, _ = tree_of(out)
        want = {(w if q.windows else n): n for n, w in items}
        c.expect(set(got) == set(want), label + ": each name lands where it is held",
                 (sorted(set(got) - set(want)), sorted(set(want) - set(got))))
        c.expect(all(read(got[f]) == ("data of " + want[f]).encode() for f in set(got) & set(want)),
                 label + ": contents")
        lines = set(r.out_lines)
        for name, win in items:
            line = "extracted: " + name + (" as " + win if q.windows and win != name else "")
            if "\x01" in name:
                # How a control character is printed is the listing's business; the new name is not.
                ok = any(l.startswith("extracted: ") and l.endswith(" as " + win) for l in lines)
            else:
                ok = line in lines
            c.expect(ok, "%s: the line of %r" % (label, name), r.out)


# ---- cli --------------------------------------------------------------------------------------

def group_cli(q, families, scratch, c):
    by_file = {os.path.basename(f["archive"]): f for f in families}
    good = by_file["py-deflated.zip"]
    gpath = q.path(good["archive"])
    src = good["originals"]

    # Bad usage: 3 and one line with the hint.
    for args in ([], ["z", gpath], ["x"], ["x", gpath, "--bogus"], ["x", gpath, "-Z"], ["x", gpath, "-o", "-n"],
                 ["t", gpath, "-d", "somewhere"], ["x", gpath, "-d"], ["x", gpath, "--dir="], ["x", gpath, "-x"],
                 ["l", gpath, "-x", "-q"], ["x", gpath, "-v"], ["p", gpath, "-d", "somewhere"], ["p", gpath, "-o"],
                 ["t", gpath, "--salvage=yes"]):
        r = q.run(args)
        c.expect(r.rc == 3 and len(r.err_lines) == 1 and "qunzip --help" in r.err and not r.out,
                 "usage %s: exit 3, one line with the hint" % args, r)
    r = q.run(["--help"])
    c.expect(r.rc == 0 and "usage: qunzip" in r.out, "--help", r)
    r = q.run(["--version"])
    c.expect(r.rc == 0 and r.out.startswith("qunzip "), "--version", r)
    # It tells what the build reads: the release of the sources, methods that Python's zipfile
    # writes (and qunzip extracts) and none it cannot, both encryptions, the library behind them
    # with the version the system's libgcrypt reports (natively) or CNG (on Windows).
    fields = dict(line.split(":", 1) for line in r.out.splitlines()[1:] if ":" in line)
    fields = {k.strip(): v.strip() for k, v in fields.items()}
    base_h = open(os.path.join(os.path.dirname(__file__), "..", "..", "component", "AbBase.h")).read()
    release = re.search(r'AbVersionS = "([0-9.]+)"', base_h).group(1)
    c.expect(r.out.splitlines()[0] == "qunzip " + release, "--version: the release first", r)
    methods = [m.strip() for m in fields.get("Methods", "").split(",")]
    c.expect(all(m in methods for m in ("Stored", "Deflated", "Deflate64", "BZip2", "LZMA", "XZ", "Imploded", "Shrunk", "Zstd",
                                        "PPMd"))
             and not any(m in methods for m in ("AES",)), "--version: the methods read", r)
    c.expect("ZipCrypto" in fields.get("Encryption", "") and "AES-256" in fields.get("Encryption", ""),
             "--version: the encryption", r)
    if q.windows:
        c.expect(fields.get("Library", "").startswith("Windows CNG"), "--version: CNG on Windows", r)
    else:
        gcrypt = ctypes.CDLL("libgcrypt.so.20")
        gcrypt.gcry_check_version.restype = ctypes.c_char_p
        want = "libgcrypt " + gcrypt.gcry_check_version(None).decode()
        c.expect(fields.get("Library") == want, "--version: the library, " + want, r)
    for method, name in ((zipfile.ZIP_STORED, "Stored"), (zipfile.ZIP_DEFLATED, "Deflated"),
                         (zipfile.ZIP_BZIP2, "BZip2"), (zipfile.ZIP_LZMA, "LZMA")):
        one = os.path.join(scratch, "version-%s.zip" % name)
        with zipfile.ZipFile(one, "w", method) as z:
            z.writestr("one.txt", b"read by the method --version names\n" * 20)
        t = q.run(["t", one])
        c.expect(t.rc == 0 and name in methods, "--version names %s, which qunzip tests cleanly" % name, t)

    # Inputs qunzip cannot use: 2 and one line naming the cause.
    notzip = os.path.join(scratch, "notes.txt")
    with open(notzip, "w") as f:
        f.write("just some text, not an archive\n" * 10)
    empty = os.path.join(scratch, "empty.zip")
    zipfile.ZipFile(empty, "w").close()
    afile = os.path.join(scratch, "a-file")
    with open(afile, "w") as f:
        f.write("x")
    for label, args, words in (
            ("missing archive", ["l", q.path(os.path.join(scratch, "nope.zip"))], "no such file"),
            ("a folder", ["t", q.path(scratch)], "is a folder"),
            ("not a zip", ["l", q.path(notzip)], T_NOT_ZIP),
            ("DIR is a file", ["x", gpath, "-d", q.path(afile)], "is a file"),
            ("DIR below a file", ["x", gpath, "-d", q.path(os.path.join(afile, "sub"))], "cannot create the folder"),
            # sysfs takes no new files, not even from root.
            ("DIR that takes no files", ["x", gpath, "-d", q.path("/sys/kernel")], "cannot write into the folder")):
        r = q.run(args)
        c.expect(r.rc == 2 and len(r.err_lines) == 1 and words in r.err and r.err.startswith("qunzip: "),
                 label + ": exit 2, one line", r)

    entries = zf.read_entries(good["parts"], q.ansi)
    allfiles = {e.display for e in entries if not e.is_folder}

    # Masks: the system's matching (case-insensitive, a mask without folder matches in any
    # folder, "*.*" also names without a dot), several masks, exclusions. A mask that matches no
    # item is named on standard error and makes the exit status 1.
    for masks, excludes, want, unmatched in (
            (["*.TXT"], [], {n for n in allfiles if n.lower().endswith(".txt")}, []),
            (["dir/*"], [], {n for n in allfiles if n.startswith("dir/") and n.count("/") == 1}, []),
            (["dir/sub/*", "README"], [], {"dir/sub/c.dat", "README"}, []),
            (["*.*"], [], allfiles, []),
            ([], ["*.txt"], {n for n in allfiles if not n.endswith(".txt")}, []),
            (["*.txt"], ["dir/*", "e*"], {n for n in allfiles if n.endswith(".txt") and not n.startswith("dir/")
                                          and not n.split("/")[-1].startswith("e")}, []),
            (["?.txt"], [], {"a.txt", "dir/b.txt"}, []),
            (["nothing*"], [], set(), ["nothing*"])):
        out = fresh(os.path.join(scratch, "mask"))
        r = q.run(["x", gpath, "-d", q.path(out)] + masks + sum((["--exclude", e] for e in excludes), []))
        files, _ = tree_of(out)
        c.expect(r.rc == (1 if unmatched else 0) and set(files) == want and
                 r.err_lines == ["qunzip: no item matches '%s'" % m for m in unmatched],
                 "masks %s excluding %s" % (masks, excludes), (sorted(files), sorted(want), r))

    # Masks and -x for every command, and masks that match nothing. What each command worked
    # on: the names l lists, t reports tested, x writes (and whether it made the target folder).
    def worked_on(cmd, r, out):
        if cmd == "l":
            return {row.get("name", row.get("bad")) for row in parse_listing(r.out)[0]} if r.out else set()
        if cmd == "t":
            return {l[len("tested: "):] for l in r.out_lines if l.startswith("tested: ")}
        return set(tree_of(out)[0]) if os.path.isdir(out) else None

    txt = {n for n in allfiles if n.endswith(".txt")}
    in_dir = {n for n in allfiles if n.startswith("dir/") and n.count("/") == 1}
    no_match = ["qunzip: no item matches '%s'"]
    for cmd, args, rc, err, want in (
            ("l", ["*.txt"], 0, [], txt),
            ("l", ["*.txt", "nomatch"], 1, ["nomatch"], txt),
            ("l", ["-x", "dir/*", "*.bin"], 0, [], {e.display for e in entries} - in_dir - {"big.bin"}),
            ("l", ["nomatch"], 1, ["nomatch"], set()),
            ("t", ["*.txt"], 0, [], txt),
            ("t", ["dir/*", "no*match", "README"], 1, ["no*match"], in_dir | {"README"}),
            ("t", ["*.txt", "-x", "dir/*"], 0, [], txt - in_dir),
            ("t", ["nomatch", "-q"], 1, ["nomatch"], set()),
            ("x", ["nomatch"], 1, ["nomatch"], None),
            ("x", ["nomatch", "nothing?"], 1, ["nomatch", "nothing?"], None),
            ("x", ["*.txt", "nomatch"], 1, ["nomatch"], txt),
            ("x", ["*.txt", "-x", "*"], 0, [], None),
            # -x takes every argument up to the next option: here two masks, then -q.
            ("x", ["-x", "*.txt", "*.bin", "-q"], 0, [], allfiles - txt - {"big.bin"}),
            ("x", ["-jx", "dir/*", "README"], 0, [], {n.split("/")[-1] for n in allfiles - in_dir - {"README"}}),
            ("x", ["-x", "*.txt", "--exclude=*.bin"], 0, [], allfiles - txt - {"big.bin"})):
        out = os.path.join(scratch, "masks-" + cmd)
        if os.path.exists(out):
            shutil.rmtree(out)
        r = q.run([cmd, gpath] + args + (["-d", q.path(out)] if cmd == "x" else []))
        got = worked_on(cmd, r, out)
        c.expect(r.rc == rc and got == want and r.err_lines == [no_match[0] % m for m in err],
                 "%s %s: exit %d, works on %s, names %s" % (cmd, args, rc, sorted(want or []), err),
                 (sorted(got or []), r))

    # Archives without items, and files that are no archive: an empty archive lists, tests and
    # extracts as one (exit 0, no target folder made); a file of no bytes or of text is not one
    # (exit 2 with the system's text). An end record alone that counts an item is no empty archive.
    py_comment = os.path.join(scratch, "py-empty-comment.zip")
    with zipfile.ZipFile(py_comment, "w") as z:
        z.comment = b"hello!"
    one_item = os.path.join(scratch, "end-record-one-item.zip")
    with open(one_item, "wb") as f:
        f.write(struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, 1, 1, 46, 0, 0))
    zero = os.path.join(scratch, "zero.zip")
    open(zero, "wb").close()
    empties = [empty, py_comment]
    if shutil.which("bsdtar"):
        bsd_empty = os.path.join(scratch, "bsdtar-empty.zip")
        subprocess.run(["bsdtar", "--format", "zip", "-cf", bsd_empty, "-T", "/dev/null"], check=True)
        empties.append(bsd_empty)
    nothing = os.path.join(scratch, "nothing-made")
    rows = []
    for a in empties:
        name = os.path.basename(a)
        rows += [("%s: l" % name, ["l", q.path(a)], None, 0, [], "0 items"),
                 ("%s: t" % name, ["t", q.path(a)], None, 0, [], "(0 items tested)"),
                 ("%s: x" % name, ["x", q.path(a), "-d", q.path(nothing)], None, 0, [], ""),
                 ("%s: x a mask" % name, ["x", q.path(a), "*.txt", "-d", q.path(nothing)], None, 1,
                  [no_match[0] % "*.txt"], "")]
    for a, text in ((zero, T_NOT_ZIP), (notzip, T_NOT_ZIP), (one_item, T_NOT_FOUND)):
        for cmd in ("l", "t", "x"):
            args = [cmd, q.path(a)] + (["-d", q.path(nothing)] if cmd == "x" else [])
            rows.append(("%s: %s" % (os.path.basename(a), cmd), args, None, 2,
                         ["qunzip: %s: %s" % (q.path(a), text)], None))
    if not q.windows:
        for fed in (b"", b"hello, not an archive\n"):
            rows.append(("/dev/stdin fed %r: t" % fed, ["t", "/dev/stdin"], fed, 2,
                         ["qunzip: /dev/stdin: " + T_NOT_ZIP], None))
    for label, args, stdin, rc, err, out_has in rows:
        if os.path.exists(nothing):
            shutil.rmtree(nothing)
        r = q.run(args, stdin=stdin)
        # A load error's line may say more after the system's text.
        err_ok = len(r.err_lines) == len(err) and all(l.startswith(e) for l, e in zip(r.err_lines, err))
        c.expect(r.rc == rc and err_ok and (out_has is None or out_has in r.out) and not os.path.exists(nothing),
                 "%s: exit %d, errors %s, no target folder made" % (label, rc, err), r)

    # t with exclusions: the excluded items are neither tested nor reported.
    r = q.run(["t", gpath, "--exclude", "dir/*", "--exclude=*.bin"])
    tested = {l[len("tested: "):] for l in r.out_lines if l.startswith("tested: ")}
    # (A folder entry's last name component is empty, which only an empty mask matches.)
    want = {e.display for e in entries if e.is_folder or not (
        (e.display.startswith("dir/") and e.display.count("/") == 1) or e.display.endswith(".bin"))}
    c.expect(r.rc == 0 and tested == want, "t --exclude tests the other items only", (sorted(tested), sorted(want)))

    # Overwriting. A file changed after the first extraction shows whether it was replaced.
    out = fresh(os.path.join(scratch, "over"))
    q.run(["x", gpath, "-d", q.path(out)])
    marker = b"changed by the test\n"

    def mark():
        for n in ("a.txt", "dir/b.txt"):
            with open(os.path.join(out, n), "wb") as f:
                f.write(marker)

    mark()
    r = q.run(["x", gpath, "-d", q.path(out)])
    fails = failures(r, sorted(allfiles))
    c.expect(r.rc == 1 and set(fails) == allfiles and all(v.startswith("skipped") for v in fails.values()),
             "no terminal, no -o/-n: nothing replaced, every file reported skipped, exit 1", r)
    c.expect(read(os.path.join(out, "a.txt")) == marker, "no terminal: the existing file stays")
    r = q.run(["x", gpath, "-d", q.path(out), "-n"])
    c.expect(r.rc == 0 and not r.err and read(os.path.join(out, "a.txt")) == marker and
             sum(l.startswith("skipped: ") for l in r.out_lines) == len(allfiles), "-n keeps files, exit 0", r)
    r = q.run(["x", gpath, "-d", q.path(out), "-o", "dir/*"])
    c.expect(r.rc == 0 and read(os.path.join(out, "dir/b.txt")) == read(os.path.join(src, "dir/b.txt")) and
             read(os.path.join(out, "a.txt")) == marker, "-o replaces the files selected", r)

    # -q: nothing on standard output; failures still on standard error.
    out = fresh(os.path.join(scratch, "quiet"))
    for args in (["x", gpath, "-d", q.path(out), "-q"], ["t", gpath, "-q"]):
        r = q.run(args)
        c.expect(r.rc == 0 and not r.out and not r.err, "%s -q: silent" % args[0], r)
    r = q.run(["x", gpath, "-d", q.path(out), "-q"])
    c.expect(r.rc == 1 and not r.out and len(r.err_lines) == len(allfiles), "-q: failures still reported", r)

    # Passwords: the right one works; -P with an empty value is allowed.
    pw = by_file.get("izip-P.zip")
    if pw:
        out = fresh(os.path.join(scratch, "pw"))
        r = q.run(["x", q.path(pw["archive"]), "-d", q.path(out), "--password=" + pw["password"], "-q"])
        c.expect(r.rc == 0 and read(os.path.join(out, "a.txt")) == read(os.path.join(src, "a.txt")),
                 "--password=PW extracts the encrypted items", r)

    # No progress line on a pipe, even with no delay.
    out = fresh(os.path.join(scratch, "pipe"))
    r = q.run(["x", gpath, "-d", q.path(out)], env={"QUNZIP_PROGRESS_DELAY_MS": "0"})
    c.expect(r.rc == 0 and "\r" not in r.out + r.err and "[#" not in r.err and "%" not in r.err,
             "no progress line on a pipe", r)


# ---- terminal ---------------------------------------------------------------------------------

def converse(cmd, answers, env=None, timeout=60):
    """Runs cmd on a pseudo terminal; whenever the output so far ends with a pattern of
    answers (in turn), types the answer. Returns (exit status, everything shown)."""
    master, slave = pty.openpty()
    e = dict(os.environ)
    e.update(env or {})
    p = subprocess.Popen(cmd, stdin=slave, stdout=slave, stderr=slave, env=e, close_fds=True)
    os.close(slave)
    shown = b""
    pending = list(answers)
    deadline = time.time() + timeout
    while time.time() < deadline:
        r, _, _ = select.select([master], [], [], 0.2)
        if r:
            try:
                chunk = os.read(master, 65536)
            except OSError:
                break
            if not chunk:
                break
            shown += chunk
            while pending and re.search(pending[0][0], shown.decode(errors="replace")):
                os.write(master, pending[0][1].encode() + b"\n")
                shown += b"<typed>"
                pending.pop(0)
        elif p.poll() is not None:
            break
    else:
        p.kill()
        shown += b"\n<timed out waiting for %s>" % (pending[0][0].encode() if pending else b"the end")
    p.wait(timeout=10)
    os.close(master)
    return p.returncode, shown.decode(errors="replace")


def group_terminal(q, families, scratch, c):
    by_file = {os.path.basename(f["archive"]): f for f in families}
    good = by_file["py-deflated.zip"]
    src = good["originals"]
    out = fresh(os.path.join(scratch, "tty"))
    q.run(["x", good["archive"], "-d", out, "-q"])
    marker = b"changed\n"
    names = ["README", "a.txt", "big.bin"]  # the first three files in the archive's order
    for n in names:
        with open(os.path.join(out, n), "wb") as f:
            f.write(marker)
    # y for the first, n for the second, A for the rest.
    rc, shown = converse([q.exe, "x", good["archive"], "-d", out] + names,
                         [(r"replace .*README\? ", "y"), (r"replace .*a\.txt\? ", "n"), (r"replace .*big\.bin\? ", "A")])
    c.expect(rc == 0, "overwrite questions: exit 0", shown)
    c.expect(read(os.path.join(out, "README")) == read(os.path.join(src, "README")), "answer y replaces", shown)
    c.expect(read(os.path.join(out, "a.txt")) == marker, "answer n keeps", shown)
    c.expect(read(os.path.join(out, "big.bin")) == read(os.path.join(src, "big.bin")), "answer A replaces", shown)
    for n in names:
        with open(os.path.join(out, n), "wb") as f:
            f.write(marker)
    rc, shown = converse([q.exe, "x", good["archive"], "-d", out], [(r"replace .*README\? ", "N")])
    c.expect(rc == 0 and shown.count("replace ") == 1 and all(read(os.path.join(out, n)) == marker for n in names),
             "answer N keeps this and every later file without asking again", shown)

    pw = by_file.get("izip-P.zip")
    if pw:
        out = fresh(os.path.join(scratch, "tty-pw"))
        typed = "s3cret-typed"
        # A wrong password typed first, then the right one; later items use it without asking.
        rc, shown = converse([q.exe, "x", pw["archive"], "-d", out, "-P", "wrong"],
                             [(r"password: $", typed), (r"password: $", pw["password"])])
        c.expect(rc == 0 and read(os.path.join(out, "a.txt")) == read(os.path.join(src, "a.txt")),
                 "password typed on the terminal extracts the items", shown)
        c.expect(typed not in shown and pw["password"] not in shown, "the password is not echoed", shown)
        c.expect(shown.count("password: ") == 2, "asked only until a password worked", shown)
        c.expect(shown.count("the password is wrong; type it again") == 2,
                 "each question after a wrong password says it was wrong", shown)

    big = by_file["PKZ110EI.ZIP"]
    out = fresh(os.path.join(scratch, "tty-progress"))
    rc, shown = converse([q.exe, "x", big["archive"], "-d", out], [], env={"QUNZIP_PROGRESS_DELAY_MS": "0"})
    c.expect(rc == 0 and re.search(r"\[[#.]{10}\] +\d+%", shown) is not None and "\r" in shown,
             "a progress line on a terminal", shown[-2000:])
    # The archive bar goes by bytes: nine small items, then one of nearly all the bytes; while
    # that one is under way the archive bar stays close to the item bar, far below the 90% that
    # counting items would show.
    weighted = os.path.join(scratch, "weighted.zip")
    with zipfile.ZipFile(weighted, "w", zipfile.ZIP_DEFLATED) as z:
        for i in range(9):
            z.writestr("small%d.txt" % i, "small")
        z.writestr("huge.bin", b"\0" * (400 << 20))
    rc, shown = converse([q.exe, "t", weighted], [], env={"QUNZIP_PROGRESS_DELAY_MS": "0"})
    pairs = [(int(a), int(b)) for a, b, n in re.findall(r"\[[#.]{10}\] +(\d+)%  \[[#.]{10}\] +(\d+)%  (\S+)", shown)
             if n == "huge.bin"]
    pairs = [(a, b) for a, b in pairs if 0 < b < 100]
    c.expect(rc == 0 and pairs and all(abs(a - b) <= 1 for a, b in pairs),
             "the archive bar follows the bytes", (pairs, shown[-500:]))
    out = fresh(os.path.join(scratch, "tty-quiet"))
    rc, shown = converse([q.exe, "x", big["archive"], "-d", out, "-q"], [], env={"QUNZIP_PROGRESS_DELAY_MS": "0"})
    c.expect(rc == 0 and shown.strip() == "", "-q on a terminal shows nothing", shown)


# ---- unix -------------------------------------------------------------------------------------

# Files zipped on this host by Info-ZIP zip: name, mode given to the original.
UNIX_MODES = [("script.sh", 0o755), ("private.txt", 0o600), ("plain.txt", 0o644), ("setuid.bin", 0o4755),
              ("readonly.txt", 0o444)]
# A modification time with odd seconds, which no MS-DOS date/time can hold.
UNIX_MTIME = 1589180889  # 2020-05-11 07:08:09 UTC


def ntfs_extra(unix_time):
    """An NTFS extra field (0x000A) whose tag 1 holds the three FILETIMEs, all set to unix_time."""
    ft = (unix_time + 11644473600) * 10000000
    tag = struct.pack("<HH3Q", 1, 24, ft, ft, ft)
    body = struct.pack("<I", 0) + tag
    return struct.pack("<HH", 0x000A, len(body)) + body


def mktime_in(tz, stamp):
    """time.mktime of stamp in the time zone tz, the process's own zone left as it was."""
    old = os.environ["TZ"]
    try:
        os.environ["TZ"] = tz
        time.tzset()
        return time.mktime(stamp + (0, 0, -1))
    finally:
        os.environ["TZ"] = old
        time.tzset()


def group_unix(q, families, scratch, c):
    """(native only) Unix modes and UTC times of the items come back under the process umask."""
    src = fresh(os.path.join(scratch, "src"))
    for name, mode in UNIX_MODES:
        path = os.path.join(src, name)
        with open(path, "wb") as f:
            f.write(b"#!/bin/sh\necho " + name.encode() + b"\n")
        os.chmod(path, mode)
        os.utime(path, (UNIX_MTIME, UNIX_MTIME))
    izip = os.path.join(scratch, "unix.zip")
    subprocess.run(["zip", "-q", izip] + [n for n, _ in UNIX_MODES], cwd=src, env=dict(os.environ, TZ="UTC"),
                   stdin=subprocess.DEVNULL, check=True)
    with zipfile.ZipFile(izip) as z:
        stored = {i.filename: i for i in z.infolist()}
    c.expect(all(stored[n].create_system == 3 and (stored[n].external_attr >> 16) & 0o777 == m & 0o777
                 for n, m in UNIX_MODES), "zip stores the modes of a Unix host",
             {n: oct(i.external_attr >> 16) for n, i in stored.items()})
    setuid_kept = bool((stored["setuid.bin"].external_attr >> 16) & 0o4000)

    # Folders: dated after their contents are written, with their own UTC times.
    tree = fresh(os.path.join(scratch, "tree-src"))
    folder_times = {"tree": UNIX_MTIME - 3601, "tree/sub": UNIX_MTIME + 7, "tree/sub/deeper": UNIX_MTIME + 9}
    for rel in folder_times:
        os.makedirs(os.path.join(tree, rel), exist_ok=True)
        with open(os.path.join(tree, rel, "f.txt"), "wb") as f:
            f.write(rel.encode())
        os.utime(os.path.join(tree, rel, "f.txt"), (UNIX_MTIME, UNIX_MTIME))
    for rel, t in folder_times.items():
        os.utime(os.path.join(tree, rel), (t, t))
    tzip = os.path.join(scratch, "tree.zip")
    subprocess.run(["zip", "-q", "-r", tzip, "tree"], cwd=tree, env=dict(os.environ, TZ="UTC"),
                   stdin=subprocess.DEVNULL, check=True)

    # Items of other hosts: a FAT item keeps the DOS read-only meaning; an item with an NTFS
    # time gets that time, not its MS-DOS date/time.
    py = os.path.join(scratch, "ntfs.zip")
    with zipfile.ZipFile(py, "w") as z:
        for name, attr, extra in (("dos-ro.txt", 0x01, b""), ("dos-rw.txt", 0x20, b""),
                                  ("ntfs.txt", 0x20, ntfs_extra(UNIX_MTIME))):
            i = zipfile.ZipInfo(name, (1999, 1, 2, 3, 4, 6))
            i.create_system, i.external_attr, i.extra = 0, attr, extra
            z.writestr(i, name.encode())

    def extract(archive, umask, tz, over=None):
        """qunzip x under umask and tz into a fresh folder, or with -o over the files of over."""
        out = over or fresh(os.path.join(scratch, "out-%s-%03o" % (os.path.basename(archive), umask)))
        env = dict(os.environ, TZ=tz)
        p = subprocess.run([q.exe, "x", archive, "-d", out] + (["-o"] if over else []), stdin=subprocess.DEVNULL,
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env, timeout=600,
                           preexec_fn=lambda: os.umask(umask))
        return out, Result(p.returncode, p.stdout.decode(errors="replace"), p.stderr.decode(errors="replace"))

    for umask in (0o022, 0o077):
        out = None
        # New files, then the same again replacing them (through scratch files and a rename).
        for how in ("new", "replacing"):
            if how == "replacing":
                for name, _ in UNIX_MODES:
                    os.chmod(os.path.join(out, name), 0o666)
                    os.utime(os.path.join(out, name), (0, 0))
            out, r = extract(izip, umask, "America/New_York", out)
            label = "umask %03o, %s" % (umask, how)
            if not c.expect(r.rc == 0, label + ": qunzip x of the zip archive ends with 0", r):
                break
            for name, mode in UNIX_MODES:
                st = os.stat(os.path.join(out, name))
                want = mode & 0o777 & ~umask
                c.expect(st.st_mode & 0o7777 == want, "%s: %s has mode %03o" % (label, name, want),
                         oct(st.st_mode & 0o7777))
                c.expect(st.st_mtime == UNIX_MTIME, "%s: %s has the original's UTC time" % (label, name),
                         "%s, original %s" % (st.st_mtime, UNIX_MTIME))
            if setuid_kept:
                c.expect(not os.stat(os.path.join(out, "setuid.bin")).st_mode & 0o7000,
                         label + ": the set-user-id bit stored by zip does not come back")

        out, r = extract(tzip, umask, "America/New_York")
        if c.expect(r.rc == 0, "umask %03o: qunzip x of the folder tree ends with 0" % umask, r):
            got = {rel: os.stat(os.path.join(out, rel)).st_mtime for rel in folder_times}
            c.expect(got == folder_times, "umask %03o: the folders have their original UTC times" % umask,
                     "%s, originals %s" % (got, folder_times))

        out, r = extract(py, umask, "America/New_York")
        if not c.expect(r.rc == 0, "umask %03o: qunzip x of the FAT/NTFS archive ends with 0" % umask, r):
            continue
        for name, want in (("dos-ro.txt", 0o444), ("dos-rw.txt", 0o666), ("ntfs.txt", 0o666)):
            mode = os.stat(os.path.join(out, name)).st_mode & 0o7777
            c.expect(mode == want & ~umask, "umask %03o: FAT item %s has mode %03o" % (umask, name, want & ~umask),
                     oct(mode))
        c.expect(os.stat(os.path.join(out, "ntfs.txt")).st_mtime == UNIX_MTIME,
                 "umask %03o: the NTFS time is the item's time" % umask, os.stat(os.path.join(out, "ntfs.txt")).st_mtime)
        local = mktime_in("America/New_York", (1999, 1, 2, 3, 4, 6))
        c.expect(os.stat(os.path.join(out, "dos-rw.txt")).st_mtime == local,
                 "umask %03o: without a UTC time the MS-DOS date/time is local time" % umask)


# ---- zip64 ------------------------------------------------------------------------------------

def has_zip64_end(path):
    """Whether the archive ends in a Zip64 end record, its locator and the end record."""
    data = read(path)
    e = data.rfind(b"PK\x05\x06")
    if e < 20 or data[e - 20:e - 16] != b"PK\x06\x07":
        return False
    at = struct.unpack("<Q", data[e - 12:e - 4])[0]
    return data[at:at + 4] == b"PK\x06\x06"


def streamed_zip64_items(path):
    """How many local headers hold all-ones sizes, a Zip64 block, and flag bit 3, with a data
    descriptor of 8-byte sizes (24 bytes) right before the next record."""
    data = read(path)
    count = 0
    for i in zipfile.ZipFile(path).infolist():
        p = i.header_offset
        flag, csize, usize, nlen, elen = struct.unpack("<2xH10xIIHH", data[p + 4:p + 30])
        extra = data[p + 30 + nlen:p + 30 + nlen + elen]
        if flag & 8 and csize == usize == 0xFFFFFFFF and extra[:2] == b"\x01\x00":
            d = p + 30 + nlen + elen + i.compress_size
            if data[d:d + 4] == b"PK\x07\x08" and data[d + 24:d + 26] == b"PK":
                count += 1
    return count


def make_zip64_archives(scratch, windows):
    """(label, archive qunzip opens, originals folder, archive the peers read) for each kind."""
    src = fresh(os.path.join(scratch, "src"))
    r = zf.random.Random(64)
    files = {"a.txt": b"hello\n" * 40, "big.bin": bytes(r.getrandbits(8) for _ in range(300000)),
             "dir/c.txt": b"third\r\n" * 9, "empty.txt": b""}
    for rel, data in files.items():
        os.makedirs(os.path.dirname(os.path.join(src, rel)), exist_ok=True)
        with open(os.path.join(src, rel), "wb") as f:
            f.write(data)
    made = []
    out = lambda n: os.path.join(scratch, n)  # noqa: E731

    # zip reading standard input and writing to a pipe: sizes unknown when the local header is
    # written, so it holds a Zip64 block of zeros, and a descriptor with 8-byte sizes follows.
    piped = fresh(os.path.join(scratch, "piped"))
    shutil.copyfile(os.path.join(src, "big.bin"), os.path.join(piped, "-"))
    with open(os.path.join(src, "big.bin"), "rb") as fin, open(out("z64-pipe.zip"), "wb") as fout:
        z = subprocess.Popen(["zip", "-q", "-", "-"], stdin=fin, stdout=subprocess.PIPE)
        c = subprocess.Popen(["cat"], stdin=z.stdout, stdout=fout)
        z.stdout.close()
        c.wait()
        z.wait()
    made.append(("zip - - | cat", out("z64-pipe.zip"), piped, out("z64-pipe.zip")))

    # zip -fz: Zip64 blocks in the central records and the Zip64 end record.
    members = sorted(files)
    zf.run(["zip", "-q", "-fz", out("z64-fz.zip")] + members, cwd=src)
    made.append(("zip -fz", out("z64-fz.zip"), src, out("z64-fz.zip")))

    # A split set with Zip64 records, opened from its last part x.zip as zip -s names it.
    split_dir = fresh(os.path.join(scratch, "z64-split"))
    zf.run(["zip", "-q", "-fz", "-s", "100k", os.path.join(split_dir, "x.zip")] + members, cwd=src)
    parts = zf.split_parts(os.path.join(split_dir, "x.zip"))
    made.append(("zip -fz -s 100k (%d parts)" % len(parts), os.path.join(split_dir, "x.zip"), src, out("z64-fz.zip")))

    # Behind an executable stub, offsets counting from the file's start. Info-ZIP's zip -A
    # refuses Zip64 archives ("expected 4 entries but found 0"), so Python's zipfile appends
    # the archive to the stub, its Zip64 threshold lowered so that it writes Zip64 records.
    with open(out("z64-sfx.exe"), "wb") as f:
        f.write(b"MZ" + bytes(range(256)) * 6)
    limit = zipfile.ZIP64_LIMIT
    zipfile.ZIP64_LIMIT = 1000
    try:
        with zipfile.ZipFile(out("z64-sfx.exe"), "a", zipfile.ZIP_DEFLATED) as z:
            for rel in members:
                z.write(os.path.join(src, rel), rel)
    finally:
        zipfile.ZIP64_LIMIT = limit
    made.append(("python zipfile behind a stub", out("z64-sfx.exe"), src, out("z64-sfx.exe")))

    # More items than the end record's 16-bit count holds: zip writes the Zip64 end record.
    # Not under Wine: 70,000 files through it take minutes for what the native run shows.
    if not windows:
        many = fresh(os.path.join(scratch, "many"))
        for i in range(70000):
            open(os.path.join(many, "f%05d" % i), "wb").close()
        zf.run(["zip", "-q", "-r", out("z64-many.zip"), "."], cwd=many)
        made.append(("zip of 70,000 empty files", out("z64-many.zip"), many, out("z64-many.zip")))
    return made


def group_zip64(q, families, scratch, c):
    made = make_zip64_archives(scratch, q.windows)
    kinds = {label: (archive, originals, peer) for label, archive, originals, peer in made}
    # The archives are what they are meant to be.
    c.expect(streamed_zip64_items(kinds["zip - - | cat"][0]) == 1,
             "zip - - | cat: a Zip64 local header and a data descriptor with 8-byte sizes")
    for label in kinds:
        if label != "zip - - | cat" and not label.startswith("zip -fz -s"):
            c.expect(has_zip64_end(kinds[label][0]), label + ": has the Zip64 end record")
    split = next(a for l, (a, _, _) in kinds.items() if l.startswith("zip -fz -s"))
    c.expect(has_zip64_end(split), "zip -fz -s: its last part has the Zip64 end record")

    for i, (label, (archive, originals, peer)) in enumerate(kinds.items()):
        if q.windows and not (os.path.basename(archive) in WINDOWS_SAMPLE or
                              os.path.basename(os.path.dirname(archive)) in WINDOWS_SAMPLE):
            continue
        # The peers: sound for unzip and 7-Zip.
        c.expect(unzip_t(peer, None) == 0, label + ": unzip -t finds it sound (the oracle)")
        seven = subprocess.run(["7z", "t", peer], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE)
        c.expect(seven.returncode == 0, label + ": 7z t finds it sound (the oracle)", seven.stdout[-300:])
        with zipfile.ZipFile(peer) as z:
            infos = [x for x in z.infolist() if not x.is_dir()]

        # l: the rows zipinfo shows, sizes and totals in full.
        r = q.run(["l", q.path(archive)])
        if c.expect(r.rc == 0, label + ": qunzip l ends with 0", r):
            rows, total = parse_listing(r.out)
            info = zipinfo(peer)
            c.expect(len(rows) == len(info), label + ": as many rows as zipinfo lists", (len(rows), len(info)))
            bad = [(row, zi) for row, zi in zip(rows, info)
                   if any(row.get(k) != zi.get(k) for k in ("name", "usize", "csize", "crc", "method"))]
            c.expect(not bad, label + ": each row as zipinfo has it", bad[:3])
            count = "%d item%s" % (len(info), "" if len(info) == 1 else "s")
            want_total = "%d  %d" % (sum(zi["usize"] for zi in info), sum(zi["csize"] for zi in info))
            c.expect(re.sub(r"\s+", "  ", total.strip()).startswith(want_total) and total.endswith(" " + count),
                     label + ": totals line", (total, want_total))

        # t: every item sound.
        r = q.run(["t", q.path(archive)])
        tested = [l[len("tested: "):] for l in r.out_lines if l.startswith("tested: ")]
        c.expect(r.rc == 0 and len(tested) == len(infos), label + ": qunzip t finds every item sound",
                 (r.rc, len(tested), len(infos), r.err[-500:]))

        # x: the originals' bytes.
        dest = fresh(os.path.join(scratch, "x%02d" % i))
        r = q.run(["x", q.path(archive), "-d", q.path(dest)])
        if c.expect(r.rc == 0, label + ": qunzip x ends with 0", (r.rc, r.err[-500:])):
            got, _ = tree_of(dest)
            want, _ = tree_of(originals)
            c.expect(set(got) == set(want), label + ": the files extracted",
                     (sorted(set(want) - set(got))[:5], sorted(set(got) - set(want))[:5]))
            differ = [rel for rel in want if rel in got and read(got[rel]) != read(want[rel])]
            c.expect(not differ, label + ": the originals' bytes", differ[:5])
        shutil.rmtree(dest)


# ---- lzma -------------------------------------------------------------------------------------

def lzma_zip(path, items, end_marker_bit):
    """Writes a zip of LZMA items (method 14) made here from Python's raw LZMA1 streams, which
    always end with the end marker, behind zip's LZMA header (encoder version, properties size,
    properties). items: (name, data, (lc, lp, pb, dictionary size)). General purpose bit 1 is
    set as told: without it the marker stands right at the item's size."""
    import lzma
    packed_items = []
    for name, data, (lc, lp, pb, dict_size) in items:
        raw = lzma.compress(data, format=lzma.FORMAT_RAW,
                            filters=[{"id": lzma.FILTER_LZMA1, "lc": lc, "lp": lp, "pb": pb, "dict_size": dict_size}])
        packed = b"\x10\x02\x05\x00" + bytes([(pb * 5 + lp) * 9 + lc]) + struct.pack("<I", dict_size) + raw
        packed_items.append((name, data, packed))
    packed_zip(path, 14, packed_items, flag=2 if end_marker_bit else 0)


def lzma_items(path):
    """name -> (flag, method, offset of its data, compressed size), from the local headers."""
    data = read(path)
    items, at = {}, 0
    while data[at:at + 4] == b"PK\x03\x04":
        flag, method = struct.unpack_from("<HH", data, at + 6)
        csize, usize, nlen, xlen = struct.unpack_from("<IIHH", data, at + 18)
        name = data[at + 30:at + 30 + nlen].decode()
        items[name] = (flag, method, at + 30 + nlen + xlen, csize)
        at += 30 + nlen + xlen + csize
    return items


def group_lzma(q, families, scratch, c):
    """LZMA items (method 14): 7-Zip's, with and without the end marker and with other
    properties, and streams of Python's lzma behind a zip written here, with and without the
    marker bit; qunzip must extract what 7z extracts, and refuse damaged items by name."""
    r = random.Random(14)
    words = [b"range", b"coder", b"literal", b"match", b"window", b"zip", b"\n"]
    text = b" ".join(r.choice(words) for _ in range(80000))
    block = bytes(r.getrandbits(8) for _ in range(5000))
    repeats = bytearray()
    while len(repeats) < 1500000:  # far repeats: a 64 KB dictionary goes round many times
        repeats += block[r.randrange(4000):] + bytes(r.getrandbits(8) for _ in range(r.randrange(1, 300)))
    tree = {"text.txt": text, "random.bin": bytes(r.getrandbits(8) for _ in range(100000)), "empty.txt": b"",
            "one.txt": b"x", "zeros.bin": bytes(2000000), "dir/repeats.bin": bytes(repeats),
            "dir/sub/table.dat": bytes(range(256)) * 300}
    src = fresh(os.path.join(scratch, "src"))
    for name, data in tree.items():
        os.makedirs(os.path.dirname(os.path.join(src, name)), exist_ok=True)
        with open(os.path.join(src, name), "wb") as f:
            f.write(data)

    archives = {}  # name -> end-marker bit its LZMA items must carry
    for name, method, bit in (("7z-lzma.zip", "LZMA", True), ("7z-lzma-noeos.zip", "LZMA:eos=off", False),
                              ("7z-lzma-d64k-lc0-lp2-pb0.zip", "LZMA:d=64k:lc=0:lp=2:pb=0", True)):
        zf.run(["7z", "a", "-bd", "-tzip", "-mm=" + method, os.path.abspath(os.path.join(scratch, name)), "."], cwd=src)
        archives[name] = bit
    small = [(n, tree[n]) for n in ("text.txt", "empty.txt", "one.txt", "dir/sub/table.dat")]
    props = [(3, 0, 2, 1 << 20), (0, 4, 0, 4096), (4, 0, 4, 1 << 16), (1, 2, 1, 8192)]
    small_items = [(n, d, p) for (n, d), p in zip(small, props)] + [("dir/repeats.bin", tree["dir/repeats.bin"],
                                                                    (3, 0, 2, 1 << 16))]
    for name, bit in (("py-lzma-marker.zip", True), ("py-lzma-marker-nobit.zip", False)):
        lzma_zip(os.path.join(scratch, name), small_items, bit)
        archives[name] = bit
    if q.windows:  # a sample: 7-Zip's with and without the marker, and the marker the bit does not announce
        archives = {n: b for n, b in archives.items()
                    if n in ("7z-lzma.zip", "7z-lzma-noeos.zip", "py-lzma-marker-nobit.zip")}

    for name, bit in sorted(archives.items()):
        path = os.path.join(scratch, name)
        items = lzma_items(path)
        lz = {n: v for n, v in items.items() if v[1] == 14}
        # 7-Zip stores what does not shrink; the big items are LZMA.
        c.expect(len(lz) >= 3, name + ": holds LZMA items", items)
        c.expect(all(bool(v[0] & 2) == bit for v in lz.values()),
                 name + ": general purpose bit 1 (end marker) is %s" % ("set" if bit else "clear"), lz)
        # 7-Zip decodes a marker that bit 1 does not announce, but calls it a header error; this
        # system takes it, as the marker stands right at the item's size.
        unannounced = name.endswith("-nobit.zip")
        c.expect((zf.run(["7z", "t", path], check=False).returncode == 0) != unannounced,
                 name + ": 7z t judges it %s (the oracle)" % ("damaged" if unannounced else "sound"))
        ref = fresh(os.path.join(scratch, "7z-" + name))
        zf.run(["7z", "x", "-bd", "-y", "-o" + ref, path], check=False)
        out = fresh(os.path.join(scratch, "q-" + name))
        res = q.run(["x", q.path(path), "-d", q.path(out)])
        if c.expect(res.rc == 0, name + ": qunzip x ends with 0", res):
            want, _ = tree_of(ref)
            got, _ = tree_of(out)
            c.expect(sorted(got) == sorted(want), name + ": the files extracted are 7z's", (sorted(got), sorted(want)))
            for rel in sorted(set(got) & set(want)):
                c.expect(read(got[rel]) == read(want[rel]) == tree[rel], "%s: %s has 7z's bytes, the original's" % (name, rel))
        res = q.run(["t", q.path(path)])
        c.expect(res.rc == 0 and failures(res, list(items)) == {}, name + ": qunzip t finds every item sound", res)

    # Damage in the largest LZMA item of two archives; the other items still pass.
    for name in ("7z-lzma.zip", "py-lzma-marker.zip"):
        if name not in archives:
            continue
        base = read(os.path.join(scratch, name))
        items = lzma_items(os.path.join(scratch, name))
        victim = max((n for n, v in items.items() if v[1] == 14), key=lambda n: items[n][3])
        start, size = items[victim][2], items[victim][3]

        def with_bytes(at, value):
            data = bytearray(base)
            data[at:at + len(value)] = value
            return bytes(data)
        cases = [("a flipped byte in the middle", with_bytes(start + size // 2, bytes([base[start + size // 2] ^ 0x10])),
                  (T_CRC, T_NOT_ZIP)),
                 ("a flipped byte near the end", with_bytes(start + size - 3, bytes([base[start + size - 3] ^ 0x01])),
                  (T_CRC, T_NOT_ZIP)),
                 ("properties byte 225", with_bytes(start + 4, b"\xe1"), (T_NOT_ZIP,)),
                 ("lc 4 with lp 1", with_bytes(start + 4, bytes([13])), (T_NOT_ZIP,)),
                 ("properties size 6", with_bytes(start + 2, b"\x06"), (T_NOT_ZIP,)),
                 ("range coder's first byte not 0", with_bytes(start + 9, b"\x01"), (T_NOT_ZIP,))]
        for what, data, texts in cases:
            bad = os.path.join(scratch, "bad-" + name)
            with open(bad, "wb") as f:
                f.write(data)
            label = "%s, %s in %s" % (name, what, victim)
            c.expect(zf.run(["7z", "t", bad], check=False).returncode != 0, label + ": 7z t refuses it (the oracle)")
            res = q.run(["t", q.path(bad)])
            got = failures(res, list(items))
            c.expect(res.rc == 1 and set(got) == {victim} and got[victim] in texts,
                     label + ": qunzip t fails that item alone, with %s" % " or ".join(texts), res)


# ---- messages ---------------------------------------------------------------------------------

def set_method(data, name, method, extra=None):
    """The archive bytes with the method of item name set in both headers (the data is left)."""
    data = bytearray(data)
    for sig, name_at, method_at in ((b"PK\x03\x04", 26, 8), (b"PK\x01\x02", 28, 10)):
        pos = 0
        while True:
            j = data.find(sig, pos)
            if j < 0:
                break
            n = struct.unpack_from("<H", data, j + name_at)[0]
            start = j + (30 if sig == b"PK\x03\x04" else 46)
            if bytes(data[start:start + n]) == name:
                struct.pack_into("<H", data, j + method_at, method)
            pos = j + 4
    return bytes(data)


# Methods that nothing here decodes, by number: the name l shows, and the failure of t and x.
UNDECODED_METHODS = [(92, "Reference"), (20, "Zstd"), (96, "JPEG"), (97, "WavPack"), (7, "Tokenized")]
# Methods l names whether or not a decoder is there.
NAMED_METHODS = [(9, "Deflate64"), (12, "BZip2"), (14, "LZMA"), (95, "XZ"), (98, "PPMd"), (99, "AES"),
                 (42, "Unknown method (42)")]


def group_messages(q, families, scratch, c):
    """Names with control characters shown escaped; names that landed elsewhere; the system's
    reason of a failed file; methods by name; a full disk (native) ends the run with 2."""
    ctl = os.path.join(scratch, "control.zip")
    names = [("esc\x1b[2Jclear.txt", "esc^[[2Jclear.txt"), ("new\nline.txt", "new^Jline.txt"),
             ("tab\tbell\x07.txt", "tab^Ibell^G.txt"), ("del\x7f.txt", "del^?.txt")]
    with zipfile.ZipFile(ctl, "w") as z:
        for raw, _ in names:
            z.writestr(zipfile.ZipInfo(raw, (2020, 2, 2, 2, 2, 2)), raw)
        z.writestr(zipfile.ZipInfo("plain.txt", (2020, 2, 2, 2, 2, 2)), "plain")
        z.comment = b"comment with \x1b[31m colour"
    raw_bytes = re.compile("[\x00-\x08\x0b-\x1f\x7f]")
    for label, args in (("l", ["l", q.path(ctl)]), ("l -v", ["l", "-v", q.path(ctl)]), ("t", ["t", q.path(ctl)]),
                        ("x", ["x", q.path(ctl), "-d", q.path(fresh(os.path.join(scratch, "ctl")))])):
        r = q.run(args)
        shown = r.out + r.err
        c.expect(not raw_bytes.search(shown), label + ": no control character reaches the output", repr(shown))
        # Windows takes no control characters in file names: there the items fail, named so.
        fails = failures(r, [e for _, e in names])
        bad_on_windows = {e for raw, e in names if re.search("[\x00-\x1f]", raw)}
        c.expect(all(e in shown for _, e in names) and (r.rc == 0 or (q.windows and args[0] == "x" and
                                                                     set(fails) == bad_on_windows)),
                 label + ": each name shown escaped as unzip does", r)
    r = q.run(["l", "-v", q.path(ctl)])
    c.expect(r.out_lines[0] == "comment with ^[[31m colour" and " Ratio " in r.out_lines[1],
             "l -v: the archive comment first, then a ratio column", r)

    # l -v against unzip -v: ratio of each item and of the totals, item comments.
    verbose = os.path.join(scratch, "verbose.zip")
    with zipfile.ZipFile(verbose, "w", zipfile.ZIP_DEFLATED) as z:
        for name, body, comment in (("zeros.bin", b"\0" * 10000, b"all zeros"), ("text.txt", b"abcabc" * 100, b""),
                                    ("random.bin", os.urandom(3000), b"no \x1b luck"), ("empty", b"", b"")):
            i = zipfile.ZipInfo(name, (2020, 2, 2, 2, 2, 2))
            i.compress_type, i.comment = zipfile.ZIP_DEFLATED, comment
            z.writestr(i, body)
        z.comment = b"first line\nsecond line"
    r = q.run(["l", "-v", q.path(verbose)])
    uv = subprocess.run(["unzip", "-v", verbose], stdout=subprocess.PIPE).stdout.decode().splitlines()
    want_ratio = {l.split()[-1]: l.split()[3] for l in uv if re.match(r"^\s*\d+\s+Defl", l)}
    got_ratio = {l.split()[-1]: l.split()[2] for l in r.out_lines if re.match(r"^\s*\d+\s+\d+\s+-?\d+%\s+Defl", l)}
    totals = [l for l in uv if re.match(r"^\s*\d+\s+\d+\s+-?\d+%\s+\d+ files", l)][0].split()
    c.expect(r.rc == 0 and r.out_lines[:2] == ["first line", "second line"] and got_ratio == want_ratio and
             r.out_lines[-1].split()[:3] == totals[:3] and "    all zeros" in r.out_lines and "    no ^[ luck" in r.out_lines,
             "l -v: the archive comment, each item's ratio as unzip -v, item comments, the totals' ratio",
             (want_ratio, totals, r))

    # Bytes glued in front without zip -A: read with a warning, as unzip does.
    good_arc = {os.path.basename(f["archive"]): f for f in families}["py-deflated.zip"]
    glued = os.path.join(scratch, "glued.zip")
    with open(glued, "wb") as f:
        f.write(b"#!/bin/sh\necho stub\nexit 0\n" + bytes(range(256)) * 20 + read(good_arc["archive"]))
    stub = len(read(glued)) - len(read(good_arc["archive"]))
    warning = "qunzip: %s: warning: %d bytes in front of the archive that its offsets do not count" % (q.path(glued), stub)
    for cmd in ("l", "t", "x"):
        out = fresh(os.path.join(scratch, "glued-out"))
        r = q.run([cmd, q.path(glued)] + (["-d", q.path(out)] if cmd == "x" else []))
        c.expect(r.rc == 0 and len(r.err_lines) == 1 and r.err_lines[0].startswith(warning),
                 "glued %s: read, with one warning naming the bytes" % cmd, r)
        if cmd == "x":
            entries = zf.read_entries(good_arc["parts"], q.ansi)
            files, folders = expected_tree(good_arc, entries, junk=False)
            check_extracted(c, "glued x", out, files, folders)

    # A stored name changed to stay inside the target folder says where it landed.
    arc = os.path.join(scratch, "landed.zip")
    with zipfile.ZipFile(arc, "w") as z:
        for name in ("../x.txt", "a/../../y.txt", "C:/temp/z.txt", "ok/fine.txt"):
            z.writestr(zipfile.ZipInfo(name, (2020, 2, 2, 2, 2, 2)), name)
    sep = "\\" if q.windows else "/"
    r = q.run(["x", q.path(arc), "-d", q.path(fresh(os.path.join(scratch, "landed")))])
    want = ["extracted: ../x.txt (landed as x.txt, inside the target folder)",
            "extracted: a/../../y.txt (landed as a%sy.txt, inside the target folder)" % sep,
            "extracted: C:/temp/z.txt (landed as temp%sz.txt, inside the target folder)" % sep,
            "extracted: ok/fine.txt"]
    c.expect(r.rc == 0 and r.out_lines == want, "each name that was changed says where it landed", (want, r))

    # Methods: l names them; t, x and p name the method an item cannot be decoded with. One
    # stored item for each method of the table, its method number then set in both headers.
    table = UNDECODED_METHODS + NAMED_METHODS
    plain = os.path.join(scratch, "methods-stored.zip")
    with zipfile.ZipFile(plain, "w") as z:
        for method, _ in table:
            z.writestr(zipfile.ZipInfo("method-%d.txt" % method, (2020, 2, 2, 2, 2, 2)), "method %d\n" % method)
    entries = zf.read_entries([plain], q.ansi)
    c.expect(len(entries) == len(table), "one item for each method of the table", len(entries))
    data = read(plain)
    for (method, _), e in zip(table, entries):
        data = set_method(data, e.raw, method)
    meth = os.path.join(scratch, "methods.zip")
    with open(meth, "wb") as f:
        f.write(data)
    r = q.run(["l", q.path(meth)])
    rows = {row.get("name"): row for row in parse_listing(r.out)[0]}
    for (method, text), e in zip(table, entries):
        c.expect(rows.get(e.display, {}).get("method") == QUNZIP_METHODS.get(text, text),
                 "l names method %d %s" % (method, text), r)
    for cmd in ("t", "x", "p"):
        args = [cmd, q.path(meth)] + (["-d", q.path(fresh(os.path.join(scratch, "meth")))] if cmd == "x" else [])
        r = q.run(args)
        fails = failures(r, [e.display for e in entries])
        c.expect(r.rc == 1 and all(fails.get(e.display) == "method %d (%s) is not supported" % (m, t)
                                   for (m, t), e in zip(UNDECODED_METHODS, entries)),
                 "%s: an item of a method without a decoder fails naming it" % cmd, r)

    # The system's reason follows a file the system refused: a name too long for any file system.
    long_zip = os.path.join(scratch, "long-name.zip")
    long_name = "n" * 300 + ".txt"
    with zipfile.ZipFile(long_zip, "w") as z:
        z.writestr(zipfile.ZipInfo(long_name, (2020, 2, 2, 2, 2, 2)), "long")
        z.writestr(zipfile.ZipInfo("short.txt", (2020, 2, 2, 2, 2, 2)), "short")
    out = fresh(os.path.join(scratch, "long"))
    r = q.run(["x", q.path(long_zip), "-d", q.path(out)])
    fails = failures(r, [long_name])
    reason = os.strerror(36) if not q.windows else ""
    c.expect(r.rc == 1 and long_name in fails and
             re.match(r"Cannot create file .*\.txt: \S", fails[long_name]) is not None and
             fails[long_name].endswith(reason) and os.path.exists(os.path.join(out, "short.txt")),
             "a name too long fails with the system's reason, the others go on", r)

    disk_full(q, scratch, c)


def disk_full(q, scratch, c):
    """A full disk: the item that found it fails with the system's reason, nothing after it is
    tried, exit 2. On a small tmpfs when this user may mount one (under Wine through its drive
    Z:, which maps the root); natively a file size limit stands in where none can be mounted."""
    src = fresh(os.path.join(scratch, "full-src"))
    sizes = [("first.txt", 10), ("big1.bin", 600000), ("big2.bin", 600000), ("after.txt", 10)]
    for n, size in sizes:
        with open(os.path.join(src, n), "wb") as f:
            f.write(os.urandom(size))
    arc = os.path.join(scratch, "full.zip")
    subprocess.run(["zip", "-q0", os.path.abspath(arc)] + [n for n, _ in sizes], cwd=src, check=True)
    mnt = fresh(os.path.join(scratch, "full-mnt"))
    mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=1m", "tmpfs", mnt],
                             stderr=subprocess.DEVNULL).returncode == 0
    if not mounted and q.windows:
        print("SKIP full disk under Wine: no tmpfs can be mounted here")
        return
    if not mounted:
        # No mount here: a file size limit stands in for the full disk. Its error (EFBIG) is no
        # full disk, so the run goes on; the reason must still be named.
        p = subprocess.run(["sh", "-c", 'trap "" XFSZ; ulimit -f 1000; exec "$@"', "sh", q.exe, "x", arc, "-d", mnt],
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        err = p.stderr.decode(errors="replace")
        c.expect(p.returncode == 1 and "big1.bin: Stream write error: " + os.strerror(27) in err,
                 "file size limit (no tmpfs): the item fails with the system's reason", err)
        return
    # The system's words for a full disk: Wine's for ERROR_DISK_FULL.
    reason = "Disk full" if q.windows else os.strerror(28)
    try:
        r = q.run(["x", q.path(arc), "-d", q.path(mnt)])
        files, _ = tree_of(mnt)
        fails = failures(r, [n for n, _ in sizes])
        c.expect(r.rc == 2 and fails == {"big2.bin": "Stream write error: " + reason},
                 "full disk: the item that found it fails with the system's reason", r)
        c.expect(r.err_lines[-1:] == ["qunzip: %s: %s - the extraction stopped at big2.bin; the items after it "
                                      "were not extracted" % (q.path(mnt), reason)],
                 "full disk: the run ends, exit 2", r)
        c.expect(set(files) == {"first.txt", "big1.bin"}, "full disk: the items before it, nothing of it or after",
                 sorted(files))

        # Many small deflated items, decoded ahead by the threads: Wine's WriteFile took part
        # of a write and said nothing of why, and every later item failed alike, exit 1.
        for n in list(files):
            os.remove(files[n])
        many = fresh(os.path.join(scratch, "full-many"))
        names = ["f%03d.txt" % i for i in range(120)]
        rnd = random.Random(28)
        for n in names:
            with open(os.path.join(many, n), "w") as f:
                f.write("".join(rnd.choice("abcdefghijklmnopqrstuvwxyz \n") for _ in range(20000)))
        arc = os.path.join(scratch, "full-many.zip")
        subprocess.run(["zip", "-q", os.path.abspath(arc)] + names, cwd=many, check=True)
        r = q.run(["x", q.path(arc), "-d", q.path(mnt)])
        fails = failures(r, names)
        stopped = next(iter(fails), None)
        c.expect(r.rc == 2 and len(fails) == 1 and fails[stopped] == "Stream write error: " + reason,
                 "full disk, many small items: one item fails with the system's reason", r)
        c.expect(r.err_lines[-1:] == ["qunzip: %s: %s - the extraction stopped at %s; the items after it "
                                      "were not extracted" % (q.path(mnt), reason, stopped)],
                 "full disk, many small items: the run ends there, exit 2", r)
    finally:
        subprocess.run(["umount", mnt])


# ---- pipes ----------------------------------------------------------------------------------

def group_pipes(q, families, scratch, c):
    """p writes the items' bytes to standard output and nothing else; an archive comes from
    standard input ("-") or a pipe named by its path."""
    by_file = {os.path.basename(f["archive"]): f for f in families}

    def p_bytes(args):
        r = subprocess.run((q.prefix_cmd() + [q.exe] if q.windows else [q.exe]) + ["p"] + args,
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, stdin=subprocess.DEVNULL, timeout=600)
        err = r.stderr.decode(errors="replace")
        if q.windows:
            # What the Wine runner itself says is not the program's output.
            runner = (q.wine_run + ":", os.path.basename(q.wine_run) + ":")
            err = "".join(l for l in err.splitlines(keepends=True) if not l.startswith(runner))
        return r.returncode, r.stdout, err

    for name in ("py-deflated.zip", "izip-P.zip", "PKZ110EI.ZIP", "HWSHRINK.ZIP", "example-r.zip", "7z-mx9.zip"):
        fam = by_file.get(name)
        if fam is None:
            continue
        entries = [e for e in zf.read_entries(fam["parts"], q.ansi) if not e.is_folder]
        rc, got, err = p_bytes([q.path(fam["archive"])] + family_args(fam, q))
        if fam["unzip_sound"]:
            want = subprocess.run(["unzip", "-p"] + (["-P", fam["password"]] if fam["password"] else []) +
                                  [fam["archive"]], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL).stdout
            c.expect(rc == 0 and got == want and not err, name + ": p gives the items' bytes exactly, nothing else",
                     (rc, len(got), len(want), err[-500:]))
        else:
            # unzip does not decode these (reduced items), and qunzip x is the same decoder as p:
            # the output cut by the sizes of the directory, in the archive's order, each part
            # with the CRC-32 of its item.
            parts, at = [], 0
            for e in entries:
                parts.append(got[at:at + e.usize])
                at += e.usize
            wrong = [e.display for e, part in zip(entries, parts) if len(part) != e.usize or zlib.crc32(part) != e.crc]
            c.expect(rc == 0 and at == len(got) and not wrong and not err,
                     name + ": p gives each item's bytes (its size and CRC-32), nothing else",
                     (rc, len(got), at, wrong[:5], err[-500:]))
        if name == "py-deflated.zip":
            rc, got, err = p_bytes([q.path(fam["archive"]), "*.txt", "-x", "dir/*"])
            want = b"".join(read(os.path.join(fam["originals"], e.display)) for e in entries
                            if e.display.endswith(".txt") and not e.display.startswith("dir/"))
            c.expect(rc == 0 and got == want and not err, "p with masks and -x", (rc, got[:200], err))

    # A damaged item: its failure on standard error, exit 1; the other items still come out.
    good = by_file["py-deflated.zip"]
    data = bytearray(read(good["archive"]))
    _, lh, ch = local_data_offset(bytes(data), "README")
    for at in (lh + 14, ch + 16):
        data[at] ^= 0x01
    bad = os.path.join(scratch, "wrong-crc.zip")
    with open(bad, "wb") as f:
        f.write(data)
    rc, got, err = p_bytes([q.path(bad), "README", "a.txt"])
    c.expect(rc == 1 and err.replace("\r", "").splitlines() == ["README: " + T_CRC] and
             got.endswith(read(os.path.join(good["originals"], "a.txt"))), "p: a failed item, exit 1",
             (rc, got[-100:], err))

    # The archive from standard input: the same as from its file.
    for name in ("py-deflated.zip", "izip-sfx-MZ.exe", "7z-mx9.zip"):
        fam = by_file.get(name)
        if fam is None:
            continue
        plain = q.run(["l", q.path(fam["archive"])])
        with open(fam["archive"], "rb") as f:
            piped = q.run(["l", "-"], stdin=f)
        c.expect(piped.rc == 0 and piped.out == plain.out, name + ": l - from standard input lists as from the file",
                 piped)
        out = fresh(os.path.join(scratch, "stdin-x"))
        r = q.run(["x", "-", "-d", q.path(out)] + family_args(fam, q), stdin=read(fam["archive"]))
        files, folders = expected_tree(fam, zf.read_entries(fam["parts"], q.ansi), junk=False)
        if c.expect(r.rc == 0, name + ": x - from a pipe", r):
            check_extracted(c, name + " x -", out, files, folders)
    r = q.run(["t", "-"], stdin=b"not an archive at all\n" * 20)
    c.expect(r.rc == 2 and r.err_lines == ["qunzip: -: " + T_NOT_ZIP], "text on standard input is no archive", r)
    r = q.run(["t", "-"], stdin=b"")
    c.expect(r.rc == 2 and r.err_lines == ["qunzip: -: " + T_NOT_ZIP], "nothing on standard input is no archive", r)
    if q.windows:
        return
    # A FIFO named by its path, and /dev/stdin; the scratch copy is gone afterwards.
    tmp = fresh(os.path.join(scratch, "tmpdir"))
    fifo = os.path.join(scratch, "archive.fifo")
    if os.path.exists(fifo):
        os.remove(fifo)
    os.mkfifo(fifo)
    writer = subprocess.Popen(["sh", "-c", 'cat "$1" > "$2"', "sh", good["archive"], fifo])
    r = q.run(["t", fifo], env={"TMPDIR": tmp})
    writer.wait(timeout=60)
    c.expect(r.rc == 0 and "No errors detected" in r.out, "t of a FIFO", r)
    with open(good["archive"], "rb") as f:
        r = q.run(["t", "/dev/stdin"], stdin=f, env={"TMPDIR": tmp})
    c.expect(r.rc == 0 and "No errors detected" in r.out, "t /dev/stdin from a pipe", r)
    c.expect(os.listdir(tmp) == [], "the scratch copies are deleted", os.listdir(tmp))


# ---- links ------------------------------------------------------------------------------------

# Links zip -y stores: name, target, whether it becomes a link. A ".." is followed from where
# the steps before it really lead: through the folder d it comes back inside, after the missing
# x it is refused, as x may yet be made a link to anywhere inside.
LINKS = [("good", "a.txt", True), ("d/up", "../a.txt", True), ("d/back", "../d/../a.txt", True),
         ("d/self", "./x/../../d", False),
         ("escape", "../../etc/passwd", False), ("abs", "/etc/passwd", False), ("d/climb", "../../a.txt", False),
         ("dip", "d/../../a.txt", False), ("dangling", "missing/inside", True)]


def group_links(q, families, scratch, c):
    """(native only) Stored symbolic links: made when their target stays inside the target
    folder, otherwise files holding the target with a warning; never written through."""
    src = fresh(os.path.join(scratch, "links-src"))
    os.makedirs(os.path.join(src, "d"))
    with open(os.path.join(src, "a.txt"), "wb") as f:
        f.write(b"the file\n")
    for name, target, _ in LINKS:
        os.symlink(target, os.path.join(src, name))
    arc = os.path.join(scratch, "links.zip")
    if os.path.exists(arc):
        os.remove(arc)
    subprocess.run(["zip", "-qy", os.path.abspath(arc), "a.txt"] + [n for n, _, _ in LINKS], cwd=src, check=True)
    out = fresh(os.path.join(scratch, "links-out"))
    r = q.run(["x", q.path(arc), "-d", q.path(out)])
    c.expect(r.rc == 0 and not r.err, "x of links: exit 0", r)
    for name, target, made in LINKS:
        p = os.path.join(out, name)
        if made:
            c.expect(os.path.islink(p) and os.readlink(p) == target and "linked: %s -> %s" % (name, target) in r.out_lines,
                     "%s -> %s is made a link" % (name, target), r)
        else:
            c.expect(not os.path.islink(p) and os.path.isfile(p) and read(p) == target.encode() and
                     any(l.startswith("extracted: %s (not made a link: " % name) for l in r.out_lines),
                     "%s -> %s is a file holding its target, with a warning" % (name, target), r)
    r = q.run(["x", q.path(arc), "-d", q.path(fresh(os.path.join(scratch, "links-q"))), "-q"])
    c.expect(r.rc == 0 and not r.out and
             sorted(l.split(":")[0] for l in r.err_lines) == sorted(n for n, _, m in LINKS if not m),
             "-q: the warnings still on standard error", r)

    # What stands at a link's name: kept without -o, replaced with it, never written through.
    victim = os.path.join(scratch, "victim.txt")
    with open(victim, "wb") as f:
        f.write(b"not yours")
    out = fresh(os.path.join(scratch, "links-over"))
    os.symlink(victim, os.path.join(out, "good"))
    with open(os.path.join(out, "abs"), "wb") as f:
        f.write(b"old file")
    r = q.run(["x", q.path(arc), "good", "abs", "-d", q.path(out)])
    c.expect(r.rc == 1 and os.readlink(os.path.join(out, "good")) == victim and read(os.path.join(out, "abs")) == b"old file",
             "no -o and no terminal: what stands there is kept", r)
    r = q.run(["x", q.path(arc), "good", "abs", "-o", "-d", q.path(out)])
    c.expect(r.rc == 0 and os.readlink(os.path.join(out, "good")) == "a.txt" and
             read(os.path.join(out, "abs")) == b"/etc/passwd" and read(victim) == b"not yours",
             "-o: replaced by the link and the file, the old link's target untouched", r)
    # The link then a file below it: a refused link is a file, so nothing reaches through it.
    attack = os.path.join(scratch, "links-attack.zip")
    with zipfile.ZipFile(attack, "w") as z:
        i = zipfile.ZipInfo("out", (2020, 2, 2, 2, 2, 2))
        i.create_system, i.external_attr = 3, (0o120777 << 16)
        z.writestr(i, os.path.abspath(scratch))
        z.writestr(zipfile.ZipInfo("out/planted.txt", (2020, 2, 2, 2, 2, 2)), "planted")
        # A link to the target folder itself, then a link below it: nothing is made through a
        # link, however far inside it leads.
        for name, target in (("d/top", ".."), ("d/top/x/esc", "../../planted2")):
            i = zipfile.ZipInfo(name, (2020, 2, 2, 2, 2, 2))
            i.create_system, i.external_attr = 3, (0o120777 << 16)
            z.writestr(i, target)
    out = fresh(os.path.join(scratch, "links-attack"))
    r = q.run(["x", q.path(attack), "-d", q.path(out)])
    c.expect(r.rc == 1 and not os.path.exists(os.path.join(scratch, "planted.txt")) and
             read(os.path.join(out, "out")) == os.path.abspath(scratch).encode() and
             os.path.islink(os.path.join(out, "d/top")) and not os.path.lexists(os.path.join(out, "x")) and
             any(l.startswith("d/top/x/esc: ") and "is a link" in l for l in r.err_lines),
             "a file below a refused link lands nowhere outside; nothing is made through a link", r)
    # l and t see a link item as an item; t checks its data.
    r = q.run(["t", q.path(arc)])
    c.expect(r.rc == 0, "t of links", r)


# ---- race --------------------------------------------------------------------------------------

def group_race(q, families, scratch, c):
    """Another process swaps the folder being extracted into for a link to a folder outside, again
    and again, while x writes 3,000 files below it: nothing may land outside the target (an item
    lands in the real folder, wherever that was moved inside, or fails)."""
    arc = os.path.join(scratch, "race.zip")
    with zipfile.ZipFile(arc, "w") as z:
        for i in range(3000):
            z.writestr("sub/f%04d.txt" % i, "item %d\n" % i)
    out = fresh(os.path.join(scratch, "race-out"))
    outside = fresh(os.path.join(scratch, "race-outside"))
    sub = os.path.join(out, "sub")
    os.makedirs(sub)
    stop = threading.Event()
    swaps = [0]

    def swapper():
        while not stop.is_set():
            # A new name each time: where qunzip made sub anew meanwhile, the moved one stays aside.
            aside = os.path.join(out, "held%d" % swaps[0])
            try:
                os.rename(sub, aside)
            except OSError:
                time.sleep(0.0001)
                continue
            swaps[0] += 1
            try:
                os.symlink(os.path.abspath(outside), sub)
                time.sleep(0.0002)
                os.unlink(sub)
            except OSError:
                pass
            try:
                os.rename(aside, sub)
            except OSError:
                pass
            time.sleep(0.0002)

    t = threading.Thread(target=swapper)
    t.start()
    try:
        r = q.run(["x", q.path(arc), "-d", q.path(out)])
    finally:
        stop.set()
        t.join()
    landed = [os.path.join(dp, n) for dp, dn, fn in os.walk(outside) for n in dn + fn]
    c.expect(not landed, "nothing lands outside the target while its folder is swapped for a link",
             "%d names outside, e.g. %s" % (len(landed), landed[:3]))
    c.expect(swaps[0] > 0, "the folder was swapped while x ran", r)
    failed = [l for l in r.err_lines if l.startswith("sub/")]
    # A folder qunzip made at the free name may be replaced by the one moved back: an item made
    # in it then finds it gone.
    # (Wine once answered "Invalid handle" for such a folder, under load.)
    gone = ("No such file or directory", "The system cannot find", "File not found", "Invalid handle")
    other = [l for l in failed if "is a link" not in l and not any(g in l for g in gone)]
    c.expect(r.rc in (0, 1) and not other, "the items that met the link fail, saying so", other[:5])
    print("race: %d swaps, %d of 3000 items failed, %d names outside" % (swaps[0], len(failed), len(landed)))


# ---- salvage ----------------------------------------------------------------------------------

def whole_items(archive, cut):
    """Of an intact archive: the files whose local header, data and data descriptor all lie
    before byte cut, the names of those whose local header and name do but not all of the
    rest, and whether a local header is cut before the end of its name."""
    whole, broken, nameless = set(), set(), False
    with zipfile.ZipFile(archive) as z:
        data = read(archive)
        for i in z.infolist():
            lh = i.header_offset
            nlen, elen = struct.unpack_from("<HH", data, lh + 26)
            end = lh + 30 + nlen + elen + i.compress_size + (16 if i.flag_bits & 8 else 0)
            if end <= cut:
                if not i.filename.endswith("/"):
                    whole.add(i.filename)
            elif lh + 30 + nlen <= cut:
                broken.add(i.filename)
            elif lh < cut:
                nameless = True
    return whole, broken, nameless


def group_salvage(q, families, scratch, c):
    """x/t --salvage read the items from their local headers when the directory is missing
    (a cut-off archive) or damaged, and name each item they cannot recover."""
    src = fresh(os.path.join(scratch, "many"))
    for i in range(3000):
        d = os.path.join(src, "d%02d" % (i % 30))
        os.makedirs(d, exist_ok=True)
        with open(os.path.join(d, "f%04d.txt" % i), "w") as f:
            f.write(("line %d\n" % i) * (i % 50 + 1))
    izip = os.path.abspath(os.path.join(scratch, "many.zip"))
    if os.path.exists(izip):
        os.remove(izip)
    subprocess.run(["zip", "-qr", izip, "."], cwd=src, check=True)
    # Python writing to a stream it cannot seek in: every item with a data descriptor.
    stream = os.path.join(scratch, "descriptors.zip")

    class Unseekable(io.RawIOBase):
        def __init__(self, f):
            self.f = f

        def writable(self):
            return True

        def write(self, b):
            return self.f.write(b)

    with open(stream, "wb") as f:
        with zipfile.ZipFile(Unseekable(f), "w", zipfile.ZIP_DEFLATED) as z:
            for i in range(400):
                z.writestr("s/f%03d.txt" % i, ("x%d " % i) * (i + 1))
            # A stored item holding a descriptor-like run: only a matching size ends it.
            z.writestr(zipfile.ZipInfo("stored.bin"), b"PK\x07\x08" + bytes(range(256)) * 40)
            for i in range(400, 500):
                z.writestr("s/f%03d.txt" % i, ("y%d " % i) * (i + 1))

    cases = []
    for arc in (izip, stream):
        size = len(read(arc))
        for share in (3, 5):
            cut = size * share // 10
            name = "%s-cut%d.zip" % (os.path.splitext(os.path.basename(arc))[0], share)
            path = os.path.join(scratch, name)
            with open(path, "wb") as f:
                f.write(read(arc)[:cut])
            cases.append((name, path, arc, cut))
    # The directory overwritten in its middle, the end record left.
    data = bytearray(read(izip))
    e = data.rfind(b"PK\x05\x06")
    off = struct.unpack_from("<I", data, e + 16)[0]
    data[off + 5000:off + 5400] = b"\x55" * 400
    damaged = os.path.join(scratch, "many-damaged-directory.zip")
    with open(damaged, "wb") as f:
        f.write(data)
    cases.append(("many-damaged-directory.zip", damaged, izip, off))

    for name, path, orig, cut in cases:
        whole, broken, nameless = whole_items(orig, cut)
        r = q.run(["t", q.path(path)])
        c.expect(r.rc == 2, name + ": without --salvage it cannot be read", r)
        r = q.run(["t", "--salvage", q.path(path)])
        tested = {l[len("tested: "):] for l in r.out_lines if l.startswith("tested: ")}
        lost = {l.split(": not recovered: ")[0] for l in r.err_lines if ": not recovered: " in l}
        c.expect(r.rc == (1 if broken or nameless else 0) and {t for t in tested if not t.endswith("/")} == whole and
                 lost == broken | ({"(no name)"} if nameless else set()) and
                 ("%d items recovered" % len(tested)) in r.err,
                 name + ": t --salvage tests every whole item and names the one cut off", (len(whole), broken, r.err))
        out = fresh(os.path.join(scratch, "salvaged"))
        r = q.run(["x", "--salvage", q.path(path), "-d", q.path(out), "-q"])
        files, _ = tree_of(out)
        # The originals as Python's zipfile reads them from the intact archive, for zip's
        # archive and for the one with data descriptors alike.
        with zipfile.ZipFile(orig) as z:
            originals = {i.filename.lstrip("./"): z.read(i) for i in z.infolist() if not i.filename.endswith("/")}
        c.expect(set(files) == {n.lstrip("./") for n in whole} and
                 all(read(files[n]) == originals.get(n) for n in files),
                 name + ": x --salvage extracts the whole items, bytes as the originals",
                 (sorted(set(files) ^ whole)[:5], sorted(n for n in files if read(files[n]) != originals.get(n))[:5]))
        # The peers: bsdtar reads a cut archive by its local headers, 7-Zip a damaged directory;
        # they may leave the cut item's first bytes behind, which qunzip does not.
        peer_tool = "7z" if orig == izip and path == damaged else "bsdtar"
        if not q.windows and shutil.which(peer_tool):
            peer = fresh(os.path.join(scratch, "peer"))
            cmd = ["7z", "x", "-o" + os.path.abspath(peer), os.path.abspath(path)] if peer_tool == "7z" else \
                ["bsdtar", "xf", os.path.abspath(path)]
            subprocess.run(cmd, cwd=peer, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            theirs = set(tree_of(peer)[0])
            c.expect(set(files) <= theirs and theirs - set(files) <= broken,
                     "%s: the files %s recovers, but for the cut one" % (name, peer_tool),
                     sorted(theirs ^ set(files))[:5])
    # An intact archive: --salvage changes nothing.
    r = q.run(["t", "--salvage", q.path(izip), "-q"])
    c.expect(r.rc == 0 and not r.err, "an intact archive: --salvage says nothing", r)


# ---- deflate64, bzip2 ---------------------------------------------------------------------------

def method_sources(root):
    """Files that exercise the newer methods: text, far repeats (beyond 32 KB), long runs, all
    byte values, random bytes (which the tools may store), an empty file, folders."""
    import random
    r = random.Random(9)
    words = [b"zip", b"method", b"block", b"sort", b"window", b"the", b"of", b"and", b"\n"]
    block = bytes(r.getrandbits(8) for _ in range(48000))
    files = {
        "text.txt": b" ".join(r.choice(words) for _ in range(250000)),
        "far/repeats.bin": b"".join(block[:47000 + i] for i in range(5)),
        "far/runs.bin": b"".join(bytes([r.randrange(256)]) * r.randint(1, 700) for _ in range(3000)),
        "bytes.bin": bytes(range(256)) * 40 + bytes(range(255, -1, -1)) * 40,
        "random.bin": bytes(r.getrandbits(8) for _ in range(70000)),
        "empty.txt": b"",
        "one.txt": b"1",
    }
    for rel, data in files.items():
        os.makedirs(os.path.dirname(os.path.join(root, rel)) or root, exist_ok=True)
        with open(os.path.join(root, rel), "wb") as f:
            f.write(data)
    return files


def item_methods(archive):
    with zipfile.ZipFile(archive) as z:
        return {i.filename: i.compress_type for i in z.infolist() if not i.is_dir()}


def check_method_archives(q, scratch, c, method, archives, peers, damaged=(T_CRC, T_INFLATE), least=4):
    """archives: name -> command (run in the source folder) that makes it there; damaged: the
    failures a flipped byte may give; least: the items the writer gives the method at least."""
    src = fresh(os.path.join(scratch, "src"))
    files = method_sources(src)
    for name, cmd in archives.items():
        if q.windows and name not in WINDOWS_SAMPLE:
            continue
        archive = os.path.join(scratch, name)
        subprocess.run(cmd + [archive] + sorted(files), cwd=src, stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, check=True)
        methods = item_methods(archive)
        c.expect(sum(1 for m in methods.values() if m == method) >= least,
                 "%s: the writer used method %d for most items" % (name, method), methods)
        # qunzip x: the originals.
        check_x_originals(c, q, scratch, name, archive, files)
        # The peers agree on the same archive.
        for peer, argv in peers.items():
            pout = fresh(os.path.join(scratch, "%s-%s" % (peer, name)))
            p = subprocess.run(argv(archive, pout), stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE)
            if c.expect(p.returncode == 0, "%s: %s extracts it (the oracle)" % (name, peer), p.stderr[-300:]):
                pg, _ = tree_of(pout)
                c.expect(all(read(pg[rel]) == data for rel, data in files.items() if rel in pg) and
                         sorted(pg) == sorted(files), "%s: %s gives the same files" % (name, peer))
        # qunzip t passes every item.
        r = q.run(["t", q.path(archive)])
        c.expect(r.rc == 0 and not r.err_lines, name + ": qunzip t passes", r)
        # A flipped byte in the middle of the largest item of the method: that item fails as
        # damaged data, the others still pass.
        data = bytearray(read(archive))
        with zipfile.ZipFile(archive) as z:
            infos = [i for i in z.infolist() if i.compress_type == method]
        big = max(infos, key=lambda i: i.compress_size)
        at = local_data_offset(bytes(data), big.filename)[0] + big.compress_size // 2
        data[at] ^= 0x10
        bad = os.path.join(scratch, "bad-" + name)
        with open(bad, "wb") as f:
            f.write(data)
        r = q.run(["t", q.path(bad)])
        got = failures(r, sorted(files))
        c.expect(r.rc == 1 and set(got) == {big.filename} and got[big.filename] in damaged,
                 name + ": a flipped byte fails its item as damaged, and only it", (got, r))


def group_deflate64(q, families, scratch, c):
    archives = {
        "7z-deflate64-mx9.zip": ["7z", "a", "-tzip", "-mm=Deflate64", "-mx=9", "-bd", "-bso0", "-bsp0"],
        "7z-deflate64-mx1.zip": ["7z", "a", "-tzip", "-mm=Deflate64", "-mx=1", "-bd", "-bso0", "-bsp0"],
    }
    peers = {"7z": lambda a, out: ["7z", "x", "-bd", "-y", "-o" + out, a],
             "unzip": lambda a, out: ["unzip", "-qq", "-o", a, "-d", out]}
    check_method_archives(q, scratch, c, 9, archives, peers)


def group_bzip2(q, families, scratch, c):
    archives = {
        "7z-bzip2-mx9.zip": ["7z", "a", "-tzip", "-mm=BZip2", "-mx=9", "-bd", "-bso0", "-bsp0"],
        "7z-bzip2-mx1.zip": ["7z", "a", "-tzip", "-mm=BZip2", "-mx=1", "-bd", "-bso0", "-bsp0"],
        "izip-bzip2.zip": ["zip", "-q", "-X", "-Z", "bzip2"],
    }
    peers = {"7z": lambda a, out: ["7z", "x", "-bd", "-y", "-o" + out, a],
             "unzip": lambda a, out: ["unzip", "-qq", "-o", a, "-d", out]}
    check_method_archives(q, scratch, c, 12, archives, peers)


# ---- PPMd ---------------------------------------------------------------------------------------

def group_ppmd(q, families, scratch, c):
    """PPMd items (method 98) by 7-Zip at several orders and memory sizes, among them memories
    the model fills (started afresh, a=0, or cut down, a=1), checked against 7z's own
    extraction; a flipped byte fails its item alone; AES-256 over PPMd."""
    seven = ["7z", "a", "-tzip", "-bd", "-bso0", "-bsp0"]
    archives = {
        "7z-ppmd-o6.zip": seven + ["-mm=PPMd"],
        "7z-ppmd-o2.zip": seven + ["-mm=PPMd:o=2:mem=1m"],
        "7z-ppmd-o8-mem4.zip": seven + ["-mm=PPMd:o=8:mem=4m"],
        "7z-ppmd-o16-mem64.zip": seven + ["-mm=PPMd:o=16:mem=64m"],
        "7z-ppmd-o16-restart.zip": seven + ["-mm=PPMd:o=16:mem=1m:a=0"],
        "7z-ppmd-o16-cut.zip": seven + ["-mm=PPMd:o=16:mem=1m:a=1"],
        "7z-ppmd-o4-cut.zip": seven + ["-mm=PPMd:o=4:mem=1m:a=1"],
    }
    peers = {"7z": lambda a, out: ["7z", "x", "-bd", "-y", "-o" + out, a]}
    # PPMd finds no long repeats: 7z stores the random block repeated, as the random bytes.
    check_method_archives(q, scratch, c, 98, archives, peers, damaged=(T_CRC, T_NOT_ZIP), least=3)

    # AES-256 over the method: 7-Zip's items carry method 99, their AES block names 98.
    src = os.path.join(scratch, "src")
    files = method_sources(src)
    aes = os.path.join(scratch, "7z-ppmd-aes.zip")
    subprocess.run(seven + ["-mm=PPMd:o=8", "-mem=AES256", "-p" + AES_PASSWORD, aes] + sorted(files), cwd=src,
                   stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, check=True)
    c.expect(sum(1 for i in zipfile.ZipFile(aes).infolist() if i.compress_type == 99 and b"AE\x03\x62\x00" in i.extra)
             >= 3, "7z-ppmd-aes.zip: AES items whose method inside is 98")
    check_aes_originals(c, q, scratch, aes, files)


# ---- xz -----------------------------------------------------------------------------------------

def xz_zip(path, items, padding=b""):
    """Writes a zip of xz items (method 95) around the output of the xz command line tool.
    items: (name, data, xz options), or (name, data, list of (data, options)) for an item of
    several streams, padding (null bytes in fours) after each."""
    packed_items = []
    for name, data, options in items:
        streams = options if options and isinstance(options[0], tuple) else [(data, options)]
        packed = b"".join(subprocess.run(["xz", "-c", "--format=xz"] + o, input=d, stdout=subprocess.PIPE,
                                         check=True).stdout + padding for d, o in streams)
        packed_items.append((name, data, packed))
    packed_zip(path, 95, packed_items)


def group_xz(q, families, scratch, c):
    """xz items (method 95): 7-Zip's (-mm=XZ, also under AES-256) and the xz tool's streams with
    the x86 and delta filters, several blocks (also with their sizes in the block headers, as
    its threads write them), each check type and two streams (with stream padding too), in a zip
    written here; every file byte for byte, a flipped byte failing its item alone, a filter the
    decoder lacks named. (7z, the oracle, calls an empty xz stream in an item of no bytes
    trailing data: that case is in the decoder's tests.)"""
    src = fresh(os.path.join(scratch, "src"))
    files = method_sources(src)
    text = files["text.txt"]
    program = read("/usr/bin/ls")  # x86-64 code: calls and jumps for the x86 filter
    samples = bytes((i // 4) * (i % 4 + 1) // 7 & 0xFF for i in range(200000))
    cli_items = [
        ("default.txt", text, []),
        ("x86.bin", program, ["--x86", "--lzma2"]),
        ("x86-lc0-lp2.bin", program, ["--x86", "--lzma2=preset=6,lc=0,lp=2,pb=0"]),
        ("delta.bin", samples, ["--delta=dist=4", "--lzma2"]),
        ("delta-x86.bin", program, ["--delta=dist=2", "--x86", "--lzma2=preset=9"]),
        ("blocks.txt", text, ["--block-size=100000"]),
        ("blocks-threads.txt", text, ["-T2", "--block-size=150000"]),
        ("check-none.txt", text[:100000], ["--check=none"]),
        ("check-crc32.txt", text[:100000], ["--check=crc32"]),
        ("check-crc64.txt", text[:100000], ["--check=crc64"]),
        ("check-sha256.txt", text[:100000], ["--check=sha256"]),
        ("extreme.bin", files["far/repeats.bin"], ["-9e"]),
        ("random.bin", files["random.bin"], ["-0"]),
        ("two-streams.txt", text[:80000], [(text[:50000], []), (text[50000:80000], ["--check=sha256"])]),
    ]
    arcs = {}  # archive -> the files it holds
    for name, cmd in (("7z-xz.zip", ["7z", "a", "-tzip", "-mm=XZ", "-bd", "-bso0", "-bsp0"]),
                      ("7z-xz-mx9.zip", ["7z", "a", "-tzip", "-mm=XZ", "-mx=9", "-bd", "-bso0", "-bsp0"])):
        if q.windows and name != "7z-xz.zip":
            continue  # a sample under Wine
        archive = os.path.join(scratch, name)
        subprocess.run(cmd + [archive] + sorted(files), cwd=src, stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, check=True)
        methods = item_methods(archive)
        c.expect(sum(1 for m in methods.values() if m == 95) >= 4,
                 "%s: 7z used method 95 for most items" % name, methods)
        arcs[name] = files
    # The xz tool's streams, wrapped here; under Wine a sample of them.
    if q.windows:
        cli_items = [i for i in cli_items if i[0] in ("x86.bin", "delta.bin", "blocks-threads.txt",
                                                      "check-sha256.txt", "two-streams.txt")]
    xz_zip(os.path.join(scratch, "xz-cli.zip"), cli_items)
    arcs["xz-cli.zip"] = {name: d for name, d, _ in cli_items}
    xz_zip(os.path.join(scratch, "xz-padded.zip"), cli_items[-1:], padding=bytes(8))
    arcs["xz-padded.zip"] = {name: d for name, d, _ in cli_items[-1:]}

    for name, want in arcs.items():
        archive = os.path.join(scratch, name)
        c.expect(zf.run(["7z", "t", archive], check=False).returncode == 0, name + ": 7z t passes it (the oracle)")
        check_x_originals(c, q, scratch, name, archive, want)
        res = q.run(["t", q.path(archive)])
        c.expect(res.rc == 0 and not res.err_lines, name + ": qunzip t passes", res)
        # A flipped byte in the middle of the largest xz item: that item fails, the others pass.
        data = bytearray(read(archive))
        with zipfile.ZipFile(archive) as z:
            infos = [i for i in z.infolist() if i.compress_type == 95]
        big = max(infos, key=lambda i: i.compress_size)
        data[local_data_offset(bytes(data), big.filename)[0] + big.compress_size // 2] ^= 0x10
        bad = os.path.join(scratch, "bad-" + name)
        with open(bad, "wb") as f:
            f.write(data)
        c.expect(zf.run(["7z", "t", bad], check=False).returncode != 0, name + ": 7z t refuses the flipped byte")
        res = q.run(["t", q.path(bad)])
        got = failures(res, sorted(want))
        c.expect(res.rc == 1 and set(got) == {big.filename} and got[big.filename] in (T_CRC, T_NOT_ZIP),
                 name + ": a flipped byte fails its item as damaged, and only it", (got, res))

    # AES-256 over the method: 7-Zip's items carry method 99, their AES block names 95.
    aes = os.path.join(scratch, "7z-xz-aes.zip")
    subprocess.run(["7z", "a", "-tzip", "-mm=XZ", "-mem=AES256", "-p" + AES_PASSWORD, "-bd", "-bso0", "-bsp0", aes] +
                   sorted(files), cwd=src, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, check=True)
    raw = read(aes)
    c.expect(sum(1 for i in zipfile.ZipFile(aes).infolist() if i.compress_type == 99 and b"AE\x03\x5f\x00" in i.extra)
             >= 4, "7z-xz-aes.zip: AES items whose method inside is 95", raw[-200:])
    check_aes_originals(c, q, scratch, aes, files)

    # A filter this decoder lacks: the item fails naming it, the others pass.
    arm = os.path.join(scratch, "xz-arm64.zip")
    xz_zip(arm, [("arm64.bin", program[:20000], ["--arm64", "--lzma2"]), ("plain.txt", text[:5000], [])])
    res = q.run(["t", q.path(arm)])
    c.expect(res.rc == 1 and failures(res, ["arm64.bin", "plain.txt"]) ==
             {"arm64.bin": "xz: the ARM64 filter is not supported"}, "an ARM64 filter fails its item by name", res)


# ---- zstd ---------------------------------------------------------------------------------------

def zstd_frames(data, opts):
    """The zstd tool's frames of data; "stdin" in opts: read from a pipe, so the frame has no
    content size."""
    argv = ["zstd", "-q", "-c"] + [o for o in opts if o != "stdin"]
    return subprocess.run(argv, input=data, stdout=subprocess.PIPE, check=True).stdout


def zstd_zip(path, items):
    """Writes a zip of Zstandard items (method 93), items: (name, data, packed). Neither zip nor
    this 7-Zip writes the method, so the frames are wrapped here."""
    packed_zip(path, 93, items)


def zstd_aes_zip(path, scratch, items, password):
    """AES-256 over Zstandard: 7-Zip encrypts each item's frames as a stored file (its data is
    then the encrypted frames, their authentication code over them), and the headers are set
    to what the item is: method 93 in the AES block, the original's size (AE-2: no CRC-32)."""
    src = fresh(os.path.join(scratch, "aes-src"))
    for name, _, packed in items:
        os.makedirs(os.path.dirname(os.path.join(src, name)) or src, exist_ok=True)
        with open(os.path.join(src, name), "wb") as f:
            f.write(packed)
    zf.run(["7z", "a", "-tzip", "-mem=AES256", "-mx=0", "-p" + password, "-bd", "-bso0", "-bsp0",
            os.path.abspath(path)] + [n for n, _, _ in items], cwd=src)
    data = bytearray(read(path))
    sizes = {n: len(d) for n, d, _ in items}
    for name, (local, central) in aes_items(bytes(data)).items():
        for (_, body), size_at in zip(aes_fields(bytes(data), local, central), (local + 22, central + 24)):
            struct.pack_into("<H", data, body + 5, 93)
            struct.pack_into("<I", data, size_at, sizes[name])
    with open(path, "wb") as f:
        f.write(bytes(data))


def group_zstd(q, families, scratch, c):
    """Zstandard items (method 93): frames of the zstd tool at several levels, with and without
    the checksum and the content size, long-distance windows, several frames and a skippable
    one in an item, wrapped into zip here; qunzip x gives the originals, as zstd -d does with
    the frames, qunzip t passes them, a flipped byte fails its own item alone; and AES-256
    over the method."""
    scratch = os.path.abspath(scratch)
    files = method_sources(fresh(os.path.join(scratch, "src")))
    big = bytes(random.Random(93).getrandbits(8) for _ in range(1 << 20))
    files["far/long.bin"] = big + b"between" * 1000 + big  # 1 MB back: beyond the level's window

    def frames(data, opts):
        if "split" not in opts:
            return zstd_frames(data, opts)
        # Two frames, a skippable one between them and another at the end.
        half = len(data) // 2
        skip = struct.pack("<II", 0x184D2A53, 5) + b"skip!"
        return zstd_frames(data[:half], ["-3"]) + skip + zstd_frames(data[half:], ["-9"]) + skip

    kinds = {"zstd-3.zip": ["-3"], "zstd-1.zip": ["-1"], "zstd-19-nocheck.zip": ["-19", "--no-check"],
             "zstd-fast.zip": ["--fast=4"], "zstd-ultra-22.zip": ["--ultra", "-22"],
             "zstd-long.zip": ["-3", "--long=24"], "zstd-stdin.zip": ["-6", "stdin"], "zstd-frames.zip": ["split"]}
    if q.windows:  # a sample
        kinds = {n: o for n, o in kinds.items() if n in ("zstd-3.zip", "zstd-frames.zip", "zstd-long.zip")}
    for name, opts in kinds.items():
        archive = os.path.join(scratch, name)
        items = [(rel, data, frames(data, opts)) for rel, data in sorted(files.items())]
        # The oracle: the zstd tool turns each item's data back into the original.
        back = [subprocess.run(["zstd", "-q", "-d", "-c"], input=p, stdout=subprocess.PIPE).stdout for _, _, p in items]
        c.expect(all(b == d for b, (_, d, _) in zip(back, items)), name + ": zstd -d gives the originals (the oracle)")
        zstd_zip(archive, items)
        check_x_originals(c, q, scratch, name, archive, files)
        r = q.run(["t", q.path(archive)])
        c.expect(r.rc == 0 and not r.err_lines, name + ": qunzip t passes", r)
        # A flipped byte in the middle of the largest item: that item fails, the others pass.
        data = bytearray(read(archive))
        victim = max(items, key=lambda i: len(i[2]))[0]
        at = local_data_offset(bytes(data), victim)[0] + len(max(items, key=lambda i: len(i[2]))[2]) // 2
        data[at] ^= 0x10
        bad = os.path.join(scratch, "bad-" + name)
        with open(bad, "wb") as f:
            f.write(data)
        r = q.run(["t", q.path(bad)])
        got = failures(r, sorted(files))
        c.expect(r.rc == 1 and set(got) == {victim} and got[victim] in (T_CRC, T_NOT_ZIP),
                 name + ": a flipped byte fails its item as damaged, and only it", (got, r))

    # AES-256 over the method.
    archive = os.path.join(scratch, "zstd-aes256.zip")
    items = [(rel, data, zstd_frames(data, ["-5"])) for rel, data in sorted(files.items())]
    zstd_aes_zip(archive, scratch, items, AES_PASSWORD)
    out = fresh(os.path.join(scratch, "x-aes"))
    r = q.run(["x", q.path(archive), "-P", AES_PASSWORD, "-d", q.path(out)])
    if c.expect(r.rc == 0, "zstd-aes256.zip: qunzip x -P ends with 0", r):
        got, _ = tree_of(out)
        c.expect(sorted(got) == sorted(files) and all(read(got[rel]) == d for rel, d in files.items() if rel in got),
                 "zstd-aes256.zip: the originals' files and bytes", sorted(got))
    r = q.run(["t", q.path(archive), "-P", AES_PASSWORD])
    c.expect(r.rc == 0 and not r.err_lines, "zstd-aes256.zip: qunzip t -P passes", r)
    r = q.run(["t", q.path(archive), "-P", "wrong"])
    c.expect(r.rc == 1 and set(failures(r, sorted(files)).values()) == {T_PASSWORD},
             "zstd-aes256.zip: a wrong password fails every item by name", r)
    data = bytearray(read(archive))
    victim = max(items, key=lambda i: len(i[2]))[0]
    with zipfile.ZipFile(archive) as z:
        size = z.getinfo(victim).compress_size
    data[local_data_offset(bytes(data), victim)[0] + size // 2] ^= 0x01
    bad = os.path.join(scratch, "bad-zstd-aes256.zip")
    with open(bad, "wb") as f:
        f.write(data)
    r = q.run(["t", q.path(bad), "-P", AES_PASSWORD])
    got = failures(r, sorted(files))
    c.expect(r.rc == 1 and set(got) == {victim} and got[victim] in (T_CRC, T_NOT_ZIP),
             "zstd-aes256.zip: a flipped data byte fails its item alone", (got, r))


# ---- aes ----------------------------------------------------------------------------------------

AES_PASSWORD = "aes secret"


def aes_items(data):
    """name -> (local header offset, central header offset) of a zip archive's bytes."""
    eocd = data.rfind(b"PK\x05\x06")
    count, = struct.unpack_from("<H", data, eocd + 10)
    at, = struct.unpack_from("<I", data, eocd + 16)
    out = {}
    for _ in range(count):
        n, m, k = struct.unpack_from("<HHH", data, at + 28)
        local, = struct.unpack_from("<I", data, at + 42)
        out[data[at + 46:at + 46 + n].decode()] = (local, at)
        at += 46 + n + m + k
    return out


def aes_block(data, at, length):
    """Offset of the body of the AES block (0x9901) in the extra field at data[at:at+length]."""
    p = at
    while p + 4 <= at + length:
        tag, size = struct.unpack_from("<HH", data, p)
        if tag == 0x9901:
            return p + 4
        p += 4 + size
    return None


def aes_fields(data, local, central):
    """(CRC-32 field, AES block body) offsets of an item's local and central headers."""
    n, m = struct.unpack_from("<HH", data, local + 26)
    cn, cm = struct.unpack_from("<HH", data, central + 28)
    return [(local + 14, aes_block(data, local + 30 + n, m)), (central + 16, aes_block(data, central + 46 + cn, cm))]


def group_aes(q, families, scratch, c):
    # The families hold no AES archives (unzip and zipinfo, the oracles of the other groups, do
    # not read them): this group makes its own with 7-Zip, which also extracts the reference.
    scratch = os.path.abspath(scratch)
    src = fresh(os.path.join(scratch, "src"))
    rnd = random.Random(99)
    words = [b"alpha", b"beta", b"gamma", b"delta", b"key", b"salt", b"block", b"counter"]
    originals = {
        "text.txt": b"".join(b" ".join(rnd.choice(words) for _ in range(rnd.randint(2, 9))) + b"\n"
                             for _ in range(20000)),
        "random.bin": bytes(rnd.getrandbits(8) for _ in range(150000)),
        "empty.txt": b"",
        "small.txt": b"hello\n",
        "dir/nested.txt": b"nested line\n" * 3000,
    }
    for rel, data in originals.items():
        os.makedirs(os.path.dirname(os.path.join(src, rel)), exist_ok=True)
        with open(os.path.join(src, rel), "wb") as f:
            f.write(data)
    names = sorted(originals)
    archives = {}
    sizes = (256,) if q.windows else (128, 192, 256)
    for bits in sizes:
        for level, how in ((9, "deflated"), (0, "stored")):
            arc = os.path.join(scratch, "aes%d-%s.zip" % (bits, how))
            subprocess.run(["7z", "a", "-tzip", "-mem=AES%d" % bits, "-p" + AES_PASSWORD, "-mx=%d" % level,
                            "-bd", "-bso0", "-bsp0", arc] + names, cwd=src, check=True, stdout=subprocess.DEVNULL)
            archives[(bits, how)] = arc

    def seven_x(arc, label):
        out = fresh(os.path.join(scratch, "7z-" + label))
        p = subprocess.run(["7z", "x", "-p" + AES_PASSWORD, "-o" + out, "-y", arc],
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        return p.returncode, out

    def same_as(out, ref):
        got, _ = tree_of(out)
        want, _ = tree_of(ref)
        return set(got) == set(want) and all(read(got[r]) == read(want[r]) for r in want)

    for (bits, how), arc in sorted(archives.items()):
        label = "AES-%d %s" % (bits, how)
        data = read(arc)
        items = aes_items(data)
        versions = set()
        for name, (local, central) in items.items():
            method, = struct.unpack_from("<H", data, central + 10)
            fields = aes_fields(data, local, central)
            c.expect(method == 99 and all(b is not None for _, b in fields), "%s: %s is an AES item" % (label, name))
            if fields[1][1] is not None:
                versions.add(struct.unpack_from("<H", data, fields[1][1])[0])
        # 7-Zip writes version 2 (AE-2: no CRC-32) for every item; the AE-1 copies below are
        # made from its archives.
        c.expect(versions == {2}, label + ": 7-Zip wrote AE-2 items", versions)

        rc7, ref = seven_x(arc, label.replace(" ", "-"))
        c.expect(rc7 == 0, label + ": 7z x extracts the archive")
        out = fresh(os.path.join(scratch, "out-%d-%s" % (bits, how)))
        r = q.run(["x", q.path(arc), "-d", q.path(out), "-P", AES_PASSWORD, "-q"])
        c.expect(r.rc == 0 and same_as(out, ref), label + ": qunzip x gives 7z x's tree byte for byte", r)
        r = q.run(["t", q.path(arc), "-P", AES_PASSWORD])
        c.expect(r.rc == 0 and not r.err, label + ": qunzip t passes every item", r)
        r = q.run(["l", q.path(arc)])
        rows = [l for l in r.out_lines if any(l.endswith("  " + n) for n in names)]
        c.expect(r.rc == 0 and len(rows) == len(names) and
                 all(("AES-%d" % bits) in l and " yes " in l for l in rows),
                 label + ": qunzip l shows every item encrypted, with its key length", r.out)

        # A wrong password: the two-byte verification value refuses it (or, once in 65536,
        # lets it through and the authentication code fails the item); no file is left.
        out = fresh(os.path.join(scratch, "wrong-%d-%s" % (bits, how)))
        r = q.run(["x", q.path(arc), "-d", q.path(out), "-P", "wrong"])
        got = failures(r, names)
        files, _ = tree_of(out)
        c.expect(r.rc == 1 and set(got) == set(names) and set(got.values()) <= {T_PASSWORD, T_CRC} and
                 T_PASSWORD in got.values() and not files,
                 label + ": a wrong password fails every item, exit 1, no file left", (r, files))
        r = q.run(["t", q.path(arc)])
        c.expect(r.rc == 1 and set(failures(r, names)) == set(names),
                 label + ": without a password and no terminal every item fails", r)

        # One flipped bit of the data, in the middle of an item: the authentication code does
        # not fit; the item fails as a CRC error, and leaves no file; the others extract.
        for name in ("text.txt", "random.bin"):
            bad = bytearray(data)
            local, central = items[name]
            n, m = struct.unpack_from("<HH", bad, local + 26)
            packed, = struct.unpack_from("<I", bad, central + 20)
            bad[local + 30 + n + m + packed // 2] ^= 0x10
            flipped = os.path.join(scratch, "flipped-%d-%s-%s.zip" % (bits, how, name))
            with open(flipped, "wb") as f:
                f.write(bad)
            rc7, _ = seven_x(flipped, "flipped")
            out = fresh(os.path.join(scratch, "out-flipped"))
            r = q.run(["x", q.path(flipped), "-d", q.path(out), "-P", AES_PASSWORD])
            files, _ = tree_of(out)
            c.expect(rc7 != 0 and r.rc == 1 and failures(r, names) == {name: T_CRC} and
                     set(files) == set(names) - {name} and all(read(files[f]) == originals[f] for f in files),
                     "%s: a flipped byte in %s fails that item as a CRC error, as 7z does too" % (label, name),
                     (r, sorted(files)))

        # AE-1 copies: version 1 in the AES blocks and the CRC-32 in the headers, which is then
        # checked; AE-2 leaves the CRC-32 unchecked whatever the field holds.
        for version, wrong_crc, ok in ((1, False, True), (1, True, False), (2, True, True)):
            copy = bytearray(data)
            for name, (local, central) in items.items():
                crc = zlib.crc32(originals[name]) ^ (1 if wrong_crc else 0)
                for crc_at, block in aes_fields(copy, local, central):
                    struct.pack_into("<I", copy, crc_at, crc)
                    struct.pack_into("<H", copy, block, version)
            what = "AE-%d with %s CRC-32" % (version, "a wrong" if wrong_crc else "the right")
            patched = os.path.join(scratch, "ae%d-%s-%d-%s.zip" % (version, wrong_crc, bits, how))
            with open(patched, "wb") as f:
                f.write(copy)
            rc7, ref = seven_x(patched, "patched")
            out = fresh(os.path.join(scratch, "out-patched"))
            r = q.run(["x", q.path(patched), "-d", q.path(out), "-P", AES_PASSWORD])
            files, _ = tree_of(out)
            if ok:
                c.expect(rc7 == 0 and r.rc == 0 and same_as(out, ref),
                         "%s, %s: qunzip x extracts every item, as 7z x does" % (label, what), r)
            else:
                # The empty item's CRC-32 is 0; flipped, it no longer fits that either.
                c.expect(rc7 != 0 and r.rc == 1 and failures(r, names) == {n: T_CRC for n in names} and not files,
                         "%s, %s: every item fails its CRC check, as in 7z x, no file left" % (label, what),
                         (r, sorted(files)))


def group_limits(q, families, scratch, c):
    """(native only) In an address space of 30 MB (ulimit -v 30000), where starting a few
    threads with the system's default stacks once used it up and ended the program with an
    abort, t and x come out exactly as without the limit."""
    for i, fam in enumerate(families):
        label = fam["name"] + " under ulimit -v 30000"
        for cmd in ("t", "x"):
            outs = []
            for limit in (None, 30000):
                out = fresh(os.path.join(scratch, "%s%02d-%s" % (cmd, i, limit or "free")))
                args = [cmd, q.path(fam["archive"])] + (["-d", q.path(out)] if cmd == "x" else [])
                r = q.run(args + family_args(fam, q), address_space_kb=limit)
                outs.append((r.rc, r.out.replace(out, "OUT"), r.err.replace(out, "OUT"),
                             {rel: read(p) for rel, p in tree_of(out)[0].items()}))
            c.expect(outs[1][3] == outs[0][3], "%s: %s makes the same files" % (label, cmd), sorted(outs[1][3]))
            c.expect(outs[1][:3] == outs[0][:3], "%s: %s says the same and ends the same" % (label, cmd),
                     (outs[1][:3], outs[0][:3]))


def wait_for(predicate, seconds):
    """Polls predicate until it holds or the seconds have passed; its last answer."""
    deadline = time.monotonic() + seconds
    while not predicate() and time.monotonic() < deadline:
        time.sleep(0.005)
    return predicate()


def group_interrupts(q, families, scratch, c):
    """(native only) What a run leaves when it is cut short: standard input is spooled up to a
    limit, past which qunzip stops with a message; ended by SIGINT, SIGTERM or SIGHUP it ends
    by that signal, and its scratch files (the spooled archive, an item's file being written
    beside the one it replaces) are gone, the replaced file as it was."""
    tmp = fresh(os.path.join(scratch, "tmp"))
    env = dict(os.environ, TMPDIR=tmp)

    def run(args, **kw):
        return subprocess.run([q.exe] + args, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              timeout=120, **kw)

    # A stream that never ends, and one a byte longer than the limit.
    with open("/dev/zero", "rb") as zero:
        r = run(["t", "-", "--spool-limit", "1M"], stdin=zero)
    c.expect(r.returncode == 2 and b"--spool-limit" in r.stderr, "t - of /dev/zero stops at the spool limit",
             (r.returncode, r.stderr))
    r = run(["t", "/dev/zero", "--spool-limit=64K"])
    c.expect(r.returncode == 2 and b"--spool-limit" in r.stderr, "t /dev/zero stops at the spool limit",
             (r.returncode, r.stderr))
    r = run(["t", "-", "--spool-limit", "1K"], input=bytes(1025))
    c.expect(r.returncode == 2, "t - of 1,025 bytes stops at a limit of 1K", (r.returncode, r.stderr))
    r = run(["t", "-", "--spool-limit", "1.5G"], input=b"")
    c.expect(r.returncode == 3, "a spool limit that is no size is bad usage", (r.returncode, r.stderr))
    c.expect(os.listdir(tmp) == [], "nothing left in the temporary folder after the limits", os.listdir(tmp))

    # A signal while the archive is being spooled from a pipe that has not ended.
    for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        p = subprocess.Popen([q.exe, "t", "-"], env=env, stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                             stderr=subprocess.PIPE)
        p.stdin.write(bytes(1 << 20))
        p.stdin.flush()
        spooled = wait_for(lambda: os.listdir(tmp) and os.path.getsize(os.path.join(tmp, os.listdir(tmp)[0])) > 0,
                           30)
        p.send_signal(sig)
        rc = p.wait(timeout=60)
        p.stdin.close()
        c.expect(spooled, "t -: the spool file was made before %s" % sig.name)
        c.expect(rc == -sig, "t - ends by %s" % sig.name, rc)
        c.expect(os.listdir(tmp) == [], "t -: no spool file left after %s" % sig.name, os.listdir(tmp))

    # A signal while x -o replaces a file with a large item: the item is written to a scratch
    # file beside it until it is complete.
    src = fresh(os.path.join(scratch, "big-src"))
    with open(os.path.join(src, "big.bin"), "wb") as f:
        f.truncate(400 << 20)
    big = os.path.abspath(os.path.join(scratch, "big.zip"))
    if not os.path.exists(big):
        subprocess.run(["zip", "-q", "-1", big, "big.bin"], cwd=src, check=True)
    for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        out = fresh(os.path.join(scratch, "big-out"))
        old = os.path.join(out, "big.bin")
        with open(old, "wb") as f:
            f.write(b"the old file\n")
        p = subprocess.Popen([q.exe, "x", big, "-o", "-q", "-d", out], env=env, stdin=subprocess.DEVNULL,
                             stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        started = wait_for(lambda: any(n.startswith("~ab") for n in os.listdir(out)) or p.poll() is not None, 60)
        p.send_signal(sig)
        rc = p.wait(timeout=60)
        c.expect(started and rc == -sig, "x -o ends by %s while it writes the item" % sig.name, rc)
        c.expect(sorted(os.listdir(out)) == ["big.bin"], "x -o: no scratch file left after %s" % sig.name,
                 os.listdir(out))
        c.expect(read(old) == b"the old file\n", "x -o: the replaced file is as it was after %s" % sig.name)
    shutil.rmtree(src)


GROUPS = {"extract": group_extract, "list": group_list, "test": group_test, "damage": group_damage,
          "hostile": group_hostile, "replace": group_replace, "spanned": group_spanned, "cli": group_cli,
          "terminal": group_terminal, "unix": group_unix, "zip64": group_zip64, "lzma": group_lzma,
          "messages": group_messages, "pipes": group_pipes, "links": group_links, "salvage": group_salvage,
          "deflate64": group_deflate64, "bzip2": group_bzip2, "aes": group_aes, "xz": group_xz, "zstd": group_zstd,
          "ppmd": group_ppmd, "limits": group_limits, "interrupts": group_interrupts, "race": group_race}
# The groups that make their own archives instead of reading the families.
SELF_MADE = {"unix", "zip64", "lzma", "deflate64", "bzip2", "aes", "interrupts", "race", "xz", "zstd", "ppmd"}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("action", choices=["make", "check"])
    ap.add_argument("group", nargs="?", choices=sorted(GROUPS))
    ap.add_argument("--work", required=True)
    ap.add_argument("--fixtures")
    ap.add_argument("--qunzip")
    ap.add_argument("--wine-run")
    ap.add_argument("--wine-prefix")
    a = ap.parse_args()
    zf.use_time_zone()
    if a.action == "make":
        zf.make(a.work, a.fixtures)
        return 0
    families = [] if a.group in SELF_MADE else zf.load(a.work)
    q = Qunzip(a.qunzip, a.wine_run, a.wine_prefix)
    if q.windows:
        if a.group in ("terminal", "unix", "links", "limits", "interrupts"):
            print("%s: not run under Wine" % a.group)
            return 0
        families = [f for f in families if os.path.basename(f["archive"]) in WINDOWS_SAMPLE or
                    os.path.basename(f["archive"]) in ("py-deflated.zip", "py-stored.zip")]
    scratch = fresh(os.path.join(a.work, "scratch-%s-%s" % ("windows" if q.windows else "native", a.group)))
    # The engine opens the further parts of a spanned set for reading without sharing, so two
    # groups running at once must not read the same set: each reads a copy of its own.
    for f in families:
        if len(f["parts"]) > 1:
            own = fresh(os.path.join(scratch, "spanned-" + os.path.basename(os.path.dirname(f["archive"]))))
            f["parts"] = [shutil.copy(p, own) for p in f["parts"]]
            f["archive"] = os.path.join(own, os.path.basename(f["archive"]))
    c = Checks()
    GROUPS[a.group](q, families, scratch, c)
    return c.finish(a.group)


if __name__ == "__main__":
    sys.exit(main())
