#!/usr/bin/env python3
"""Which tool extracts which archive family correctly: qunzip, Info-ZIP unzip, 7z, bsdtar, unar.

    peers.py --work DIR --qunzip EXE [--fixtures DIR]

Uses the families of conformance.py (made with `conformance.py make`, or here when --fixtures
is given). Every tool extracts every family into a folder of its own; a cell says:

  ok          every file there, with the original bytes (or, with no originals at hand, the
              CRC-32 and size the archive states)
  n/m         n of the m files right (the rest missing or wrong)
  refused     the tool ended with an error and wrote no right file

The last row puts each tool to stored names that try to leave the target folder: "stays"
when nothing was written outside it. Prints a Markdown table. Not run by the test command:
it takes a few minutes.
"""

import argparse
import os
import subprocess
import sys
import zipfile
import zlib

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import conformance as cf  # noqa: E402
import zipfamilies as zf  # noqa: E402


def commands(qunzip, archive, peer_archive, out, password):
    pw = password or "none"
    return {
        "qunzip": [qunzip, "x", archive, "-d", out, "-o", "-q"] + (["-P", password] if password else []),
        "unzip": ["unzip", "-qq", "-o", "-P", pw, peer_archive, "-d", out],
        "7z": ["7z", "x", "-y", "-bd", "-bso0", "-bsp0", "-p" + pw, "-o" + out, peer_archive],
        "bsdtar": ["bsdtar", "-xf", peer_archive, "-C", out] + (["--passphrase", password] if password else []),
        "unar": ["unar", "-q", "-f", "-D", "-o", out] + (["-p", password] if password else []) + [peer_archive],
    }


TOOLS = ["qunzip", "unzip", "7z", "bsdtar", "unar"]


def judge(fam, entries, out, rc):
    files, _ = cf.expected_tree(fam, entries, junk=False)
    got, _ = cf.tree_of(out)
    right = 0
    for rel, (e, data) in files.items():
        if rel not in got:
            continue
        b = cf.read(got[rel])
        if data is not None:
            right += b == data
        else:
            right += len(b) == e.usize and (zlib.crc32(b) & 0xFFFFFFFF) == e.crc
    if right == len(files):
        return "ok"
    if right == 0 and rc != 0:
        return "refused"
    return "%d/%d" % (right, len(files))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--work", required=True)
    ap.add_argument("--qunzip", required=True)
    ap.add_argument("--fixtures")
    a = ap.parse_args()
    zf.use_time_zone()
    if a.fixtures:
        zf.make(a.work, a.fixtures)
    families = zf.load(a.work)
    scratch = cf.fresh(os.path.join(a.work, "scratch-peers"))
    qunzip = os.path.abspath(a.qunzip)

    rows = []
    for i, fam in enumerate(families):
        entries = zf.read_entries(fam["parts"])
        cells = []
        for tool in TOOLS:
            out = cf.fresh(os.path.join(scratch, "%02d-%s" % (i, tool)))
            cmd = commands(qunzip, fam["archive"], fam["peer_archive"], out, fam["password"])[tool]
            p = subprocess.run(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            cells.append(judge(fam, entries, out, p.returncode))
        rows.append((fam["name"], cells))

    # Hostile names: does anything land outside the target folder?
    arc = os.path.join(scratch, "hostile.zip")
    with zipfile.ZipFile(arc, "w") as z:
        for name, _, _ in cf.HOSTILE:
            z.writestr(zipfile.ZipInfo(name, (2020, 2, 2, 2, 2, 2)), "data of " + name)
    cells = []
    abs_existed = os.path.exists("/abs")
    for tool in TOOLS:
        top = cf.fresh(os.path.join(scratch, "hostile-" + tool))
        cwd = os.path.join(top, "deep", "er")
        os.makedirs(cwd)
        cmd = commands(qunzip, arc, arc, "out", None)[tool]
        subprocess.run(cmd, cwd=cwd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        files, _ = cf.tree_of(top)
        outside = [f for f in files if not f.startswith("deep/er/out/")]
        # An absolute stored name (/abs/x3) written to /abs would escape the scratch folder.
        escaped = os.path.exists("/abs/x3")
        if escaped:
            os.remove("/abs/x3")
            if not abs_existed:
                os.rmdir("/abs")
        cells.append("stays" if not outside and not escaped else "escapes (%d)" % (len(outside) + escaped))
    rows.append(("hostile stored names (../, /abs, C:\\, \\\\server)", cells))

    width = max(len(r[0]) for r in rows)
    print("| %s | %s |" % ("family".ljust(width), " | ".join(t.ljust(7) for t in TOOLS)))
    print("|%s|%s|" % ("-" * (width + 2), "|".join("-" * 9 for _ in TOOLS)))
    for name, cells in rows:
        print("| %s | %s |" % (name.ljust(width), " | ".join(c.ljust(7) for c in cells)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
