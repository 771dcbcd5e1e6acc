"""Archive families for the conformance of qunzip: archives made on this machine by the zip
tools people use, plus the fixture archives of old DOS programs, each with its oracle.

`make(work, fixtures)` builds every family into `work` and writes `work/families.json`;
`load(work)` reads it back. A family records:

  archive       what qunzip opens (for a spanned set: its last part x.zip)
  peer_archive  what the other tools open
  info_archive  what zipinfo and unzip -t read (for a spanned set: the same files zipped whole)
  parts         the files of the archive in disk order (one, except for a spanned set)
  password      for encrypted items, or None
  originals     the folder holding the original files under their stored names, or None
  oracle        "originals", "unzip" (Info-ZIP unzip's extraction stands in for originals
                that are not at hand; it is made here into originals) or "crc" (nothing
                extracts it here: the CRC-32 and size in the archive decide)
  unzip_sound   whether `unzip -t` is expected to judge the archive sound (reduced items are
                refused by this machine's unzip: there the originals decide)

The module also holds the small zip reader the checks use to compute what this system's rules
predict (names as the engine converts them, where an item lands, whether its local header
agrees with its central record).
"""

import json
import os
import random
import shutil
import struct
import subprocess
import sys
import time
import zipfile

# Every archive and check runs in one fixed time zone without daylight saving, east of UTC,
# so that a file date taken as UTC instead of local time shows.
TIME_ZONE = "QZT-3"
PASSWORD = "secret"


def use_time_zone():
    os.environ["TZ"] = TIME_ZONE
    os.environ["LC_ALL"] = "C.UTF-8"
    time.tzset()


def run(cmd, cwd=None, stdin=None, check=True):
    p = subprocess.run(cmd, cwd=cwd, stdin=stdin if stdin is not None else subprocess.DEVNULL,
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    if check and p.returncode != 0:
        raise RuntimeError("%s failed (%d): %s" % (" ".join(map(str, cmd)), p.returncode,
                                                     p.stderr.decode(errors="replace")))
    return p


def need_tools(*names):
    missing = [n for n in names if shutil.which(n) is None]
    if missing:
        raise RuntimeError("peer tools missing: %s (see the README's apt-get line)" % ", ".join(missing))


# ---- Sources ----------------------------------------------------------------------------------

# name -> (bytes, local date and time); folders end in "/" and have no bytes.
def _tree():
    r = random.Random(6)
    words = [b"alpha", b"beta", b"gamma", b"delta", b"zip", b"inflate", b"window", b"\n"]
    text = b" ".join(r.choice(words) for _ in range(40000))
    return {
        "a.txt": (b"hello\n" * 50, (2019, 12, 31, 23, 59, 58)),
        "README": (b"no dot in this name\n", (2001, 7, 15, 12, 34, 56)),
        "empty.txt": (b"", (1999, 1, 1, 0, 0, 0)),
        "with space.txt": (b"a name with a blank\r\n", (2010, 6, 30, 18, 0, 2)),
        "text.txt": (text, (2021, 3, 4, 5, 6, 8)),
        "big.bin": (bytes(r.getrandbits(8) for _ in range(200000)), (2022, 2, 28, 13, 14, 16)),
        "dir/": (None, (2020, 1, 1, 1, 1, 2)),
        "dir/b.txt": (b"second file\r\n" * 3, (2018, 8, 8, 8, 8, 8)),
        "dir/sub/": (None, (2020, 1, 1, 1, 1, 2)),
        "dir/sub/c.dat": (bytes(range(256)) * 40, (2015, 5, 5, 5, 5, 4)),
        "dir/empty/": (None, (2020, 1, 1, 1, 1, 2)),
    }


def _utf8_tree(cjk):
    if cjk:
        names = {"日本.txt": b"nihon\n", "中文/説明.txt": b"setsumei\n", "plain.txt": b"ascii\n"}
    else:
        # Names the Windows ANSI code page (1252) can hold, so the Windows build shows them too.
        names = {"grüße.txt": "Grüße\n".encode(), "café/menü.txt": b"menu\n", "Ærø.txt": b"island\n"}
    return {n: (d, (2020, 10, 11, 12, 13, 14)) for n, d in names.items()}


# Scripts no single ANSI code page holds: Japanese, Greek, Cyrillic and Latin letters side by
# side, in names of files and of a folder.
INTL_TREE = {
    "日本語.txt": b"nihongo\n",
    "Ελληνικά.txt": b"ellinika\n",
    "Кириллица/Ärger.txt": b"aerger\n",
    "Кириллица/mañana déjà.txt": b"manana\n",
    "plain.txt": b"ascii\n",
}

# Names as a DOS zip program stores them: code page 437 bytes, no UTF-8 mark, host 0 (MS-DOS).
DOS_437_NAMES = ["GR\u00dc\u00dfE.TXT", "MEN\u00dc/\u00c4RGER.TXT", "caf\u00e9.txt", "\u00bdPREIS.TXT"]


def _write_dos_437(path):
    """A Python zipfile archive whose names are code page 437 bytes without the UTF-8 flag."""
    write_raw_names(path, [(name.encode("cp437"), ("data of " + name + "\n").encode("utf-8"))
                           for name in DOS_437_NAMES])


def write_raw_names(path, items):
    """A Python zipfile archive of items (raw name bytes, data) whose names are those bytes
    without the UTF-8 flag, in records marked as made on MS-DOS (as minizip writes them).
    zipfile itself writes such names only as UTF-8, so each item is written under an ASCII
    stand-in of the same length, which then gives way to the raw bytes."""
    stand_ins = []
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
        for i, (raw, data) in enumerate(items):
            stand_in = ("%03d" % i + "x" * len(raw))[:len(raw)]
            stand_ins.append((stand_in.encode("ascii"), raw))
            info = zipfile.ZipInfo(stand_in, (2020, 10, 11, 12, 13, 14))
            info.create_system = 0
            info.create_version = 20
            z.writestr(info, data)
    with open(path, "rb") as f:
        data = f.read()
    for stand_in, raw in stand_ins:
        if data.count(stand_in) != 2:
            raise RuntimeError("stand-in name not unique: %r" % stand_in)
        data = data.replace(stand_in, raw)
    with open(path, "wb") as f:
        f.write(data)


def _write_tree(root, tree):
    if os.path.exists(root):
        shutil.rmtree(root)
    os.makedirs(root)
    stamps = []
    for name, (data, stamp) in tree.items():
        path = os.path.join(root, name)
        if name.endswith("/"):
            os.makedirs(path, exist_ok=True)
        else:
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "wb") as f:
                f.write(data)
        stamps.append((path, stamp))
    # Folders last: writing their files changed their times.
    for path, stamp in sorted(stamps, key=lambda s: -len(s[0])):
        t = time.mktime(stamp + (0, 0, -1))
        os.utime(path, (t, t))


def _members(tree):
    """Top-level members, as a shell glob would give them, sorted."""
    return sorted({n.split("/")[0] for n in tree})


# ---- Families ---------------------------------------------------------------------------------

def _family(work, name, archive, originals, oracle="originals", password=None, unzip_sound=True,
            parts=None, peer_archive=None, info_archive=None, note=""):
    return {
        "name": name,
        "archive": archive,
        "peer_archive": peer_archive or archive,
        "info_archive": info_archive or archive,
        "parts": parts or [archive],
        "password": password,
        "originals": originals,
        "oracle": oracle,
        "unzip_sound": unzip_sound,
        "note": note,
    }


def make(work, fixtures):
    use_time_zone()
    need_tools("zip", "zipnote", "unzip", "zipinfo", "7z", "bsdtar")
    work = os.path.abspath(work)
    os.makedirs(work, exist_ok=True)
    arc = os.path.join(work, "archives")
    if os.path.exists(arc):
        shutil.rmtree(arc)
    os.makedirs(arc)
    src = os.path.join(work, "src")
    src8 = os.path.join(work, "src-utf8")
    src8cjk = os.path.join(work, "src-utf8-cjk")
    tree = _tree()
    _write_tree(src, tree)
    _write_tree(src8, _utf8_tree(False))
    _write_tree(src8cjk, _utf8_tree(True))
    src_intl = os.path.join(work, "src-intl")
    _write_tree(src_intl, {n: (d, (2020, 10, 11, 12, 13, 14)) for n, d in INTL_TREE.items()})
    src_dos = os.path.join(work, "src-dos437")
    _write_tree(src_dos, {n: (("data of " + n + "\n").encode("utf-8"), (2020, 10, 11, 12, 13, 14))
                          for n in DOS_437_NAMES})
    members = _members(tree)
    families = []

    def out(name):
        return os.path.join(arc, name)

    # Info-ZIP zip, every level, folders included.
    for level in range(10):
        a = out("izip-%d.zip" % level)
        run(["zip", "-q", "-r", "-%d" % level, a] + members, cwd=src)
        families.append(_family(work, "Info-ZIP zip -%d" % level, a, src))

    # Encrypted (traditional zip encryption).
    a = out("izip-P.zip")
    run(["zip", "-q", "-r", "-P", PASSWORD, a] + members, cwd=src)
    families.append(_family(work, "Info-ZIP zip -P", a, src, password=PASSWORD))

    # Without extra fields (-X): Info-ZIP otherwise writes other extra fields into the local
    # header than into the central record, which this system's item test refuses.
    a = out("izip-X.zip")
    run(["zip", "-q", "-r", "-X", a] + members, cwd=src)
    families.append(_family(work, "Info-ZIP zip -X", a, src))
    a = out("izip-P-X.zip")
    run(["zip", "-q", "-r", "-X", "-P", PASSWORD, a] + members, cwd=src)
    families.append(_family(work, "Info-ZIP zip -P -X", a, src, password=PASSWORD))

    # Comments: one for the archive, one for an item.
    a = out("izip-comment.zip")
    subprocess.run(["zip", "-q", "-r", "-z", a] + members, cwd=src, input=b"An archive comment\nover two lines\n",
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, check=True)
    notes = run(["zipnote", a]).stdout.decode()
    notes = notes.replace("@ a.txt\n", "@ a.txt\nA comment on a.txt\n", 1)
    subprocess.run(["zipnote", "-w", a], input=notes.encode(), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                   check=True)
    families.append(_family(work, "Info-ZIP zip with comments", a, src))

    # Self-extracting: a stub in front, offsets adjusted by zip -A.
    part = out("sfx-part.zip")
    run(["zip", "-q", "-r", part] + members, cwd=src)
    stubs = {"MZ": b"MZ" + bytes(range(256)) * 16}
    unzipsfx = shutil.which("unzipsfx")
    if unzipsfx:
        with open(unzipsfx, "rb") as f:
            stubs["unzipsfx"] = f.read()
    for label, stub in stubs.items():
        a = out("izip-sfx-%s.exe" % label)
        with open(a, "wb") as f, open(part, "rb") as p:
            f.write(stub + p.read())
        run(["zip", "-q", "-A", a])
        families.append(_family(work, "Info-ZIP zip -A (%s stub)" % label, a, src))
    os.remove(part)

    # A spanned set of 64 KB parts as Info-ZIP writes it: x.z01, x.z02, ... for disks 0, 1, ...
    # and x.zip, the last disk, holding the directory and the end record; qunzip opens x.zip.
    peer_dir = out("split-izip")
    os.makedirs(peer_dir)
    run(["zip", "-q", "-r", "-s", "64k", os.path.join(peer_dir, "x.zip")] + members, cwd=src)
    # zip -s 0 does not join this set soundly (unzip -t finds overlapping data in the result),
    # so the tools that read no spanned sets look at the same files zipped in one piece.
    joined = out("split-whole.zip")
    run(["zip", "-q", "-r", joined] + members, cwd=src)
    parts = split_parts(os.path.join(peer_dir, "x.zip"))
    families.append(_family(work, "Info-ZIP zip -s 64k (%d parts)" % len(parts), parts[-1], src, parts=parts,
                            info_archive=joined))

    # 7-Zip.
    for level in (1, 9):
        a = out("7z-mx%d.zip" % level)
        run(["7z", "a", "-tzip", "-mm=Deflate", "-mx=%d" % level, "-bd", "-bso0", "-bsp0", a] + members, cwd=src)
        families.append(_family(work, "7z deflate -mx=%d" % level, a, src))
    a = out("7z-zipcrypto.zip")
    run(["7z", "a", "-tzip", "-p" + PASSWORD, "-mem=ZipCrypto", "-bd", "-bso0", "-bsp0", a] + members, cwd=src)
    families.append(_family(work, "7z ZipCrypto", a, src, password=PASSWORD))
    # -mtm=off: no time extra fields, which 7-Zip otherwise writes differently into the two headers.
    a = out("7z-mx9-mtm.zip")
    run(["7z", "a", "-tzip", "-mm=Deflate", "-mx=9", "-mtm=off", "-bd", "-bso0", "-bsp0", a] + members, cwd=src)
    families.append(_family(work, "7z deflate -mx=9 -mtm=off", a, src))
    a = out("7z-zipcrypto-mtm.zip")
    run(["7z", "a", "-tzip", "-p" + PASSWORD, "-mem=ZipCrypto", "-mtm=off", "-bd", "-bso0", "-bsp0", a] + members,
        cwd=src)
    families.append(_family(work, "7z ZipCrypto -mtm=off", a, src, password=PASSWORD))

    # Python's zipfile.
    def py_zip(path, root, compression, names=None):
        with zipfile.ZipFile(path, "w", compression) as z:
            for dirpath, dirnames, filenames in os.walk(root):
                dirnames.sort()
                rel = os.path.relpath(dirpath, root)
                if rel != ".":
                    z.write(dirpath, rel + "/")
                for fn in sorted(filenames):
                    z.write(os.path.join(dirpath, fn), os.path.normpath(os.path.join(rel, fn)))

    a = out("py-stored.zip")
    py_zip(a, src, zipfile.ZIP_STORED)
    families.append(_family(work, "Python zipfile stored", a, src))
    a = out("py-deflated.zip")
    py_zip(a, src, zipfile.ZIP_DEFLATED)
    families.append(_family(work, "Python zipfile deflated", a, src))
    # Written to a pipe: no seeking back, so every item has a data descriptor (flag bit 3)
    # and zero CRC-32 and sizes in its local header.
    a = out("py-pipe.zip")
    writer = ("import os, sys, zipfile\n"
              "root = sys.argv[1]\n"
              "with zipfile.ZipFile(sys.stdout.buffer, 'w', zipfile.ZIP_DEFLATED) as z:\n"
              "    for dp, dn, fn in os.walk(root):\n"
              "        dn.sort()\n"
              "        for f in sorted(fn):\n"
              "            p = os.path.join(dp, f)\n"
              "            z.write(p, os.path.relpath(p, root))\n")
    with open(a, "wb") as f:
        w = subprocess.Popen([sys.executable, "-c", writer, src], stdout=subprocess.PIPE)
        c = subprocess.Popen(["cat"], stdin=w.stdout, stdout=f)
        w.stdout.close()
        c.wait()
        if w.wait() != 0 or c.returncode != 0:
            raise RuntimeError("writing the pipe archive failed")
    families.append(_family(work, "Python zipfile to a pipe (data descriptors)", a, src))
    a = out("py-utf8.zip")
    py_zip(a, src8, zipfile.ZIP_DEFLATED)
    families.append(_family(work, "Python zipfile UTF-8 names", a, src8))
    a = out("py-utf8-cjk.zip")
    py_zip(a, src8cjk, zipfile.ZIP_DEFLATED)
    families.append(_family(work, "Python zipfile UTF-8 names (CJK)", a, src8cjk))
    a = out("py-intl.zip")
    py_zip(a, src_intl, zipfile.ZIP_DEFLATED)
    families.append(_family(work, "Python zipfile: Japanese, Greek, Cyrillic and accented names", a, src_intl))
    a = out("izip-intl.zip")
    run(["zip", "-q", "-r", "-X", a] + _members(INTL_TREE), cwd=src_intl)
    families.append(_family(work, "Info-ZIP zip on Linux: Japanese, Greek, Cyrillic and accented names", a,
                            src_intl))
    a = out("py-dos437.zip")
    _write_dos_437(a)
    families.append(_family(work, "code page 437 names of a DOS host", a, src_dos))

    # libarchive.
    a = out("bsdtar.zip")
    run(["bsdtar", "--format", "zip", "-cf", a] + members, cwd=src)
    families.append(_family(work, "bsdtar --format zip", a, src))
    a = out("bsdtar-store.zip")
    run(["bsdtar", "--format", "zip", "--options", "zip:compression=store", "-cf", a] + members, cwd=src)
    families.append(_family(work, "bsdtar --format zip (stored)", a, src))

    # The fixtures of old DOS programs, with their originals.
    orig = os.path.join(work, "originals")
    if os.path.exists(orig):
        shutil.rmtree(orig)
    pk = os.path.join(fixtures, "pkzip")
    pk_orig = os.path.join(orig, "pkzip")
    os.makedirs(pk_orig)
    # PKZ204E0.ZIP stores every file: Info-ZIP unzip's extraction of it is the originals of all four.
    run(["unzip", "-qq", os.path.join(pk, "PKZ204E0.ZIP"), "-d", pk_orig])
    for n, label, sound in (("PKZ204E0.ZIP", "PKZIP 2.04 stored", True), ("PKZ204EX.ZIP", "PKZIP 2.04 deflated", True),
                            ("PKZ80B4.ZIP", "PKZIP 0.8 reduced/shrunk", False),
                            ("PKZ110EI.ZIP", "PKZIP 1.1 imploded", True)):
        families.append(_family(work, label, os.path.join(pk, n), pk_orig, unzip_sound=sound))
    lg = os.path.join(fixtures, "legacy")
    for n, label, sound in (("HWSHRINK.ZIP", "legacy shrunk", True), ("HWREDUCE.ZIP", "legacy reduced", False),
                            ("HWIMPODE.ZIP", "legacy imploded 8K/3 trees", True)):
        families.append(_family(work, label, os.path.join(lg, n), lg, unzip_sound=sound))
    for n, label in (("example-s.zip", "example shrunk"), ("example-i.zip", "example imploded")):
        o = os.path.join(orig, n)
        os.makedirs(o)
        run(["unzip", "-qq", os.path.join(lg, n), "-d", o])
        families.append(_family(work, label, os.path.join(lg, n), o, oracle="unzip"))
    families.append(_family(work, "example reduced", os.path.join(lg, "example-r.zip"), None, oracle="crc",
                            unzip_sound=False))

    with open(os.path.join(work, "families.json"), "w") as f:
        json.dump(families, f, indent=1)
    return families


def load(work):
    with open(os.path.join(work, "families.json")) as f:
        return json.load(f)


# ---- A small zip reader for the predictions ---------------------------------------------------

class Entry:
    """One central directory record with its local header."""

    def __init__(self, **kw):
        self.__dict__.update(kw)

    @property
    def is_folder(self):
        return self.display.endswith("/") or self.display.endswith("\\")


def _cut0(b):
    return b.split(b"\0", 1)[0]


def _valid_utf8(b):
    try:
        b.decode("utf-8")
        return True
    except UnicodeDecodeError:
        return False


def engine_name(raw, flag, made_by, ansi="utf-8"):
    """The name as the engine reports it: UTF-8 when flag bit 11 says so, a Unix tool stored
    valid UTF-8, or the name is valid UTF-8 beyond ASCII, else OEM code page 437; given in the
    ANSI code page (UTF-8 on POSIX)."""
    raw = _cut0(raw)
    beyond_ascii = any(b >= 0x80 for b in raw)
    if flag & 0x800 or (((made_by >> 8) == 3 or beyond_ascii) and _valid_utf8(raw)):
        text = raw.decode("utf-8")
    else:
        text = raw.decode("cp437")
    if ansi != "utf-8":
        text = text.encode(ansi, errors="replace").decode(ansi)
    return text


def split_parts(last):
    """The parts of a split set as Info-ZIP, WinZip and PKZip name them, in disk order: x.z01,
    x.z02, ... and last, x.zip."""
    folder, name = os.path.split(last)
    stem = os.path.splitext(name)[0]
    numbered = sorted((n for n in os.listdir(folder) if n.startswith(stem + ".z") and n[len(stem) + 2:].isdigit()),
                      key=lambda n: int(n[len(stem) + 2:]))
    return [os.path.join(folder, n) for n in numbered] + [last]


def has_zip64_block(extra):
    at = 0
    while at + 4 <= len(extra):
        tag, size = struct.unpack_from("<HH", extra, at)
        if tag == 1:
            return True
        at += 4 + size
    return False


def zip64_values(extra, usize, csize, off, disk):
    """The values of a central record, those whose fields are all ones from its Zip64 block."""
    at = 0
    while at + 4 <= len(extra):
        tag, size = struct.unpack_from("<HH", extra, at)
        if tag == 1:
            body, i = extra[at + 4:at + 4 + size], 0
            values = []
            for value, width in ((usize, 8), (csize, 8), (off, 8), (disk, 4)):
                if value == (0xFFFF if width == 4 else 0xFFFFFFFF) and i + width <= len(body):
                    value = int.from_bytes(body[i:i + width], "little")
                    i += width
                values.append(value)
            return tuple(values)
        at += 4 + size
    return usize, csize, off, disk


def headers_agree(central, local):
    """Whether qunzip t takes a local header for its central record's: (version needed, flag,
    method, time, date, crc, csize, usize, name, extra) each. Version 4.5 may stand on the side
    that carries a Zip64 block alone; flag bits 1 and 2 (compression hints) may differ but for
    implode and LZMA, whose decoding they change; with a data descriptor the local CRC-32 and
    sizes may be zero, and a local header may set bit 3 that the central record leaves out."""
    need, flag, method, mtime, mdate, crc, csize, usize, name, extra = central
    lneed, lflag, _, ltime, ldate, lcrc, lcsize, lusize, lname, lextra = local
    # A local header may say bit 3 alone (a streaming writer): its values follow the data.
    deferred = bool((flag | lflag) & 8)

    def differs(a, b):
        return not (deferred and a == 0) and a != b

    def explained(high, high_block, low):
        return high_block and high & 0xFF == 45 and low & 0xFF < 45 and low >> 8 == high >> 8

    version_ok = (lneed == need or explained(need, has_zip64_block(extra), lneed) or
                  explained(lneed, has_zip64_block(lextra), need))
    ignored = (0 if method in (6, 14) else 6) | (lflag & 8)
    return (version_ok and (lflag ^ flag) & ~ignored == 0 and ltime == mtime and ldate == mdate
            and not differs(lcrc, crc) and not differs(lcsize, csize) and not differs(lusize, usize)
            and _cut0(lname) == _cut0(name))


def read_entries(parts, ansi="utf-8"):
    """The items of an archive (its parts in disk order), central and local header side by side."""
    datas = []
    for p in parts:
        with open(p, "rb") as f:
            datas.append(f.read())
    starts = [0]
    for d in datas[:-1]:
        starts.append(starts[-1] + len(d))
    data = b"".join(datas)
    last = datas[-1]
    e = last.rfind(b"PK\x05\x06")
    if e < 0:
        raise ValueError("no end record")
    disk, cd_disk, n_disk, n_total, cd_size, cd_off, clen = struct.unpack("<HHHHIIH", last[e + 4:e + 22])
    z = last.rfind(b"PK\x06\x06", 0, e)
    if z >= 0 and last[e - 20:e - 16] == b"PK\x06\x07":
        # The Zip64 end record of the last part (zip -fz writes one beside the end record).
        cd_disk, = struct.unpack_from("<I", last, z + 20)
        n_total, cd_size, cd_off = struct.unpack_from("<QQQ", last, z + 32)
    pos = starts[cd_disk] + cd_off
    entries = []
    for _ in range(n_total):
        (sig, made_by, need, flag, method, mtime, mdate, crc, csize, usize, nlen, elen, klen, dstart, iattr,
         eattr, off) = struct.unpack("<IHHHHHHIIIHHHHHII", data[pos:pos + 46])
        if sig != 0x02014B50:
            raise ValueError("bad central record")
        name = data[pos + 46:pos + 46 + nlen]
        extra = data[pos + 46 + nlen:pos + 46 + nlen + elen]
        pos += 46 + nlen + elen + klen
        usize, csize, off, dstart = zip64_values(extra, usize, csize, off, dstart)
        lp = starts[dstart] + off
        (lsig, lneed, lflag, lmethod, ltime, ldate, lcrc, lcsize, lusize, lnlen, lelen) = struct.unpack(
            "<IHHHHHIIIHH", data[lp:lp + 30])
        lname = data[lp + 30:lp + 30 + lnlen]
        lextra = data[lp + 30 + lnlen:lp + 30 + lnlen + lelen]
        lfh_agrees = lsig == 0x04034B50 and headers_agree(
            (need, flag, method, mtime, mdate, crc, csize, usize, name, extra),
            (lneed, lflag, lmethod, ltime, ldate, lcrc, lcsize, lusize, lname, lextra))
        entries.append(Entry(raw=name, display=engine_name(name, flag, made_by, ansi), flag=flag, method=method,
                             time=mtime, date=mdate, crc=crc, csize=csize, usize=usize, encrypted=bool(flag & 1),
                             lfh_agrees=lfh_agrees))
    return entries


def dos_date_time(entry):
    d, t = entry.date, entry.time
    return ((d >> 9) + 1980, (d >> 5) & 15, d & 31, t >> 11, (t >> 5) & 63, (t & 31) * 2)


def restored_path(name):
    """Where the engine puts a stored name below the base folder with its folders restored:
    drive or \\\\server\\share, leading backslashes and ".." steps removed."""
    n = name.replace("/", "\\")
    if len(n) >= 2 and n[0].isalpha() and n[0].isascii() and n[1] == ":":
        n = n[2:]
    elif n.startswith("\\\\"):
        server_end = n.find("\\", 2)
        share_end = -1 if server_end < 0 else n.find("\\", server_end + 1)
        n = "" if share_end < 0 else n[share_end:]
    steps = [s for s in n.split("\\") if s and s != ".."]
    return "/".join(steps)


def last_component(name):
    n = name.replace("/", "\\")
    i = max(n.rfind("\\"), n.rfind(":"))
    return n[i + 1:]
