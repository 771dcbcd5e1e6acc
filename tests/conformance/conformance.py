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

With --wine-run the Windows build runs under Wine, on a sample of the families.
"""

import argparse
import os
import pty
import random
import re
import select
import shutil
import struct
import subprocess
import sys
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

# The families the Windows build runs on (by file name of the archive).
WINDOWS_SAMPLE = {"izip-0.zip", "izip-9.zip", "izip-P.zip", "izip-P-X.zip", "7z-zipcrypto-mtm.zip", "izip-sfx-MZ.exe", "x.zip", "7z-mx9.zip",
                  "7z-zipcrypto.zip", "py-pipe.zip", "py-utf8.zip", "bsdtar.zip", "PKZ80B4.ZIP", "PKZ110EI.ZIP",
                  "HWREDUCE.ZIP", "example-r.zip"}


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
        # Names come out in the ANSI code page: UTF-8 on POSIX, 1252 under Wine's default locale.
        self.ansi = "cp1252" if self.windows else "utf-8"
        if self.windows:
            subprocess.run(self.prefix_cmd() + ["--init"], check=True)

    def prefix_cmd(self):
        return [self.wine_run, "--prefix=" + self.wine_prefix]

    def path(self, p):
        """A path as the program takes it (Wine maps the Unix tree to drive Z:)."""
        p = os.path.abspath(p)
        return "Z:" + p.replace("/", "\\") if self.windows else p

    def run(self, args, cwd=None, stdin=None, env=None):
        """stdin: a file, or bytes fed through a pipe; none by default."""
        cmd = (self.prefix_cmd() + [self.exe] if self.windows else [self.exe]) + args
        e = dict(os.environ)
        e.update(env or {})
        feed = {"input": stdin} if isinstance(stdin, bytes) else \
            {"stdin": stdin if stdin is not None else subprocess.DEVNULL}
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

    # -j on a family with folders: one flat folder.
    for fam in families:
        if os.path.basename(fam["archive"]) in ("izip-9.zip", "7z-mx9.zip"):
            entries = zf.read_entries(fam["parts"], q.ansi)
            out = fresh(os.path.join(scratch, "junk-" + os.path.basename(fam["archive"])))
            r = q.run(["x", q.path(fam["archive"]), "-j", "-d", q.path(out)])
            if c.expect(r.rc == 0, fam["name"] + " -j: ends with 0", r):
                files, folders = expected_tree(fam, entries, junk=True)
                check_extracted(c, fam["name"] + " -j", out, files, folders)


# ---- list -------------------------------------------------------------------------------------

ZIPINFO_METHODS = {"none (stored)": 0, "shrunk": 1, "imploded": 6, "tokenized": 7, "deflated": 8,
                   "enhanced deflated": 9, "DCL imploded": 10}
QUNZIP_METHODS = {"Stored": 0, "Shrunk": 1, "Imploded": 6, "Tokenized": 7, "Deflated": 8, "Deflate64": 9,
                  "DCL Imploded": 10}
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

    def outrun(raw):
        """A stored item's sizes, in both headers, claim more bytes than its image holds after
        the item, so that reading it asks for the absent disk in the middle of its data."""
        def edit(images):
            pos, disk, offset = central_records(images[-1])[raw]
            if by_raw[raw].method != 0 or disk != len(images) - 1:
                raise RuntimeError("%s is no stored item on the last image" % raw)
            claim = len(images[-1])
            for image, at in ((images[-1], pos + 20), (images[-1], pos + 24), (images[disk], offset + 18),
                              (images[disk], offset + 22)):
                struct.pack_into("<I", image, at, claim)
            return [raw]
        return edit

    cases = (
        ("the items of the first image name a disk that is not there", redirect(lambda raw, disk: disk == 0)),
        ("one item names a disk that is not there", redirect(lambda raw, disk: raw == b"a.txt")),
        ("an item's data runs past the last image", outrun(b"empty.txt")),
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
        r = q.run(["t", q.path(paths[0])])
        c.expect(r.rc == 1 and failures(r, names) == want,
                 label + ": qunzip t fails those items with the system's text, exit 1", (want, r))
        tested = [l[len("tested: "):] for l in r.out_lines if l.startswith("tested: ")]
        c.expect(sorted(tested) == sorted(n for n in names if n not in broken),
                 label + ": qunzip t finds every other item sound", r.out)
        out = fresh(os.path.join(scratch, "x-set-%d" % i))
        r = q.run(["x", q.path(paths[0]), "-d", q.path(out)])
        c.expect(r.rc == 1 and failures(r, names) == want,
                 label + ": qunzip x reports those items with the system's text, exit 1", (want, r))
        files, folders = expected_tree(fam, [e for e in entries if e.display not in broken], junk=False)
        check_extracted(c, label + ": qunzip x", out, files, folders)

    # An image file deleted outright: finding the end record needs every image up to the last,
    # so the set cannot be opened at all.
    folder = fresh(os.path.join(scratch, "set-deleted"))
    paths = [shutil.copy(p, folder) for p in fam["parts"]]
    os.remove(paths[1])
    out = os.path.join(scratch, "x-set-deleted")
    for cmd in (["t", q.path(paths[0])], ["x", q.path(paths[0]), "-d", q.path(out)]):
        r = q.run(cmd)
        c.expect(r.rc == 2 and len(r.err_lines) == 1 and T_NOT_FOUND in r.err and "are missing" in r.err,
                 "an image file deleted: qunzip %s ends with 2 and one line naming the cause" % cmd[0], r)
    c.expect(not os.path.exists(out), "an image file deleted: x made no folder")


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


# ---- cli --------------------------------------------------------------------------------------

def group_cli(q, families, scratch, c):
    by_file = {os.path.basename(f["archive"]): f for f in families}
    good = by_file["py-deflated.zip"]
    gpath = q.path(good["archive"])
    src = good["originals"]

    # Bad usage: 3 and one line with the hint.
    for args in ([], ["z", gpath], ["x"], ["x", gpath, "--bogus"], ["x", gpath, "-Z"], ["x", gpath, "-o", "-n"],
                 ["t", gpath, "-d", "somewhere"], ["x", gpath, "-d"], ["x", gpath, "--dir="], ["x", gpath, "-x"],
                 ["l", gpath, "-x", "-q"]):
        r = q.run(args)
        c.expect(r.rc == 3 and len(r.err_lines) == 1 and "qunzip --help" in r.err and not r.out,
                 "usage %s: exit 3, one line with the hint" % args, r)
    r = q.run(["--help"])
    c.expect(r.rc == 0 and "usage: qunzip" in r.out, "--help", r)
    r = q.run(["--version"])
    c.expect(r.rc == 0 and r.out.startswith("qunzip "), "--version", r)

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

    big = by_file["PKZ110EI.ZIP"]
    out = fresh(os.path.join(scratch, "tty-progress"))
    rc, shown = converse([q.exe, "x", big["archive"], "-d", out], [], env={"QUNZIP_PROGRESS_DELAY_MS": "0"})
    c.expect(rc == 0 and re.search(r"\[[#.]{10}\] +\d+%", shown) is not None and "\r" in shown,
             "a progress line on a terminal", shown[-2000:])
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


GROUPS = {"extract": group_extract, "list": group_list, "test": group_test, "damage": group_damage,
          "hostile": group_hostile, "replace": group_replace, "spanned": group_spanned, "cli": group_cli,
          "terminal": group_terminal, "unix": group_unix, "aes": group_aes}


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
    # The unix and aes groups make their own archives.
    families = [] if a.group in ("unix", "aes") else zf.load(a.work)
    q = Qunzip(a.qunzip, a.wine_run, a.wine_prefix)
    if q.windows:
        if a.group in ("terminal", "unix"):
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
            f["archive"] = f["parts"][0]
    c = Checks()
    GROUPS[a.group](q, families, scratch, c)
    return c.finish(a.group)


if __name__ == "__main__":
    sys.exit(main())
