#!/usr/bin/env python3
"""Runs the engine and its peers side by side over the benchmark corpus and prints one table.

Called by bench/run.sh after it has built the programs and the corpus; see README.md
("Benchmarks"). Every extraction goes into a new empty folder that is removed afterwards
(removing is not timed); each command runs once untimed first, so the page cache holds the
archive, then RUNS times, the tools of a row taking turns run by run with the file system's
pending writes flushed (sync) before each run, all pinned to the same processors (--cpus, by
default 0 and 1); the table shows medians. Wall time is
measured here around the child process, peak memory is the child's maximum resident set size
as /usr/bin/time reports it.

The first extraction of each tool is checked before its times count: qunzip's tree is compared
file by file with the originals, every peer's by file count and bytes, and the test commands of
the older methods must exit with 0. A tool that fails is reported, not timed.
"""

import argparse
import filecmp
import os
import platform
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from datetime import datetime, timezone


def log(msg):
    print(msg, flush=True)


class Failed(Exception):
    pass


TIME = "/usr/bin/time"
# The password of the AES archive of the corpus (make_corpus.sh).
AES_PASSWORD = "bench"

# The prefix that pins every timed command to the processors of --cpus (taskset), so that the
# tools compete for the same processors whatever the machine has; empty with --cpus all.
PIN = []


def run_once(argv, cwd=None):
    """Runs argv with its output discarded; returns (seconds, peak RSS in KB).

    The peak comes from /usr/bin/time, not from wait4() here: the kernel carries a process's
    peak over exec, so a child forked from this interpreter would start from its 20 MB.
    """
    fd, rss_file = tempfile.mkstemp(prefix="bench-rss-")
    os.close(fd)
    try:
        t0 = time.perf_counter()
        p = subprocess.run(PIN + [TIME, "-o", rss_file, "-f", "%M"] + argv, cwd=cwd, stdin=subprocess.DEVNULL,
                           stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        seconds = time.perf_counter() - t0
        with open(rss_file) as f:
            lines = f.read().split()
    finally:
        os.unlink(rss_file)
    if p.returncode != 0:
        raise Failed(f"{' '.join(argv)}: exit code {p.returncode}: {p.stderr.decode(errors='replace').strip()[:300]}")
    return seconds, int(lines[-1])


def time_once(argv):
    """Seconds of one run of argv, output discarded; raises Failed on a non-zero exit. No
    /usr/bin/time in between, so that short runs measure the program rather than the harness."""
    t0 = time.perf_counter()
    p = subprocess.run(PIN + argv, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    seconds = time.perf_counter() - t0
    if p.returncode != 0:
        raise Failed(f"{' '.join(argv)}: exit code {p.returncode}: {p.stderr.decode(errors='replace').strip()[:300]}")
    return seconds


def tree_stats(root, follow=False):
    """(files, bytes) below root; links are followed with follow, otherwise not counted."""
    files = 0
    size = 0
    for d, _, names in os.walk(root, followlinks=follow):
        for n in names:
            if n == ".complete":
                continue
            p = os.path.join(d, n)
            if os.path.isfile(p) and (follow or not os.path.islink(p)):
                files += 1
                size += os.path.getsize(p)
    return files, size


def same_tree(a, b):
    """True when the trees hold the same files with the same bytes; lists what differs."""
    problems = []

    def walk(cmp, rel):
        for n in cmp.left_only + cmp.right_only:
            problems.append(f"only on one side: {os.path.join(rel, n)}")
        for n in cmp.common_files:
            if not filecmp.cmp(os.path.join(cmp.left, n), os.path.join(cmp.right, n), shallow=False):
                problems.append(f"differs: {os.path.join(rel, n)}")
        for n, sub in cmp.subdirs.items():
            walk(sub, os.path.join(rel, n))

    walk(filecmp.dircmp(a, b, ignore=[".complete"]), "")
    for p in problems[:10]:
        log(f"    {p}")
    return not problems


class Bench:
    def __init__(self, args):
        self.a = args
        self.work = os.path.join(args.build, "work")
        self.rows = []  # (section, measure, ours, peer, ratio, goal, verdict)
        self.notes = []
        shutil.rmtree(self.work, ignore_errors=True)
        os.makedirs(self.work)

    # ---- helpers -----------------------------------------------------------------------
    def fresh(self, name):
        d = os.path.join(self.work, name)
        shutil.rmtree(d, ignore_errors=True)
        os.makedirs(d)
        return d

    def extract_cmd(self, tool, archive, dest, password=None):
        q = self.a.qunzip
        if password is not None:
            return {
                "qunzip": [q, "x", archive, "-d", dest, "-q", "-P", password],
                "bsdtar": ["bsdtar", "-xf", archive, "-C", dest, "--passphrase", password],
                "7z": ["7z", "x", "-y", "-p" + password, "-o" + dest, archive],
            }[tool]
        return {
            "qunzip": [q, "x", archive, "-d", dest, "-q"],
            "qunzip-before": [self.a.before or "", "x", archive, "-d", dest, "-q"],
            # The extracted tree copied from the page cache: what the file system's share of an
            # extraction costs at least.
            "cp -r": ["cp", "-r", os.path.join(self.a.corpus, "tree") + "/.", dest],
            "bsdtar": ["bsdtar", "-xf", archive, "-C", dest],
            "unzip": ["unzip", "-q", archive, "-d", dest],
            "7z": ["7z", "x", "-y", "-o" + dest, archive],
            "python": [sys.executable, "-c",
                       "import sys, zipfile; zipfile.ZipFile(sys.argv[1]).extractall(sys.argv[2])",
                       archive, dest],
            "unar": ["unar", "-q", "-D", "-o", dest, archive],
        }[tool]

    def have(self, tool):
        if tool == "qunzip-before" and not self.a.before:
            return False
        exe = {"python": sys.executable, "qunzip": self.a.qunzip, "qunzip-before": self.a.before,
               "cp -r": "cp"}.get(tool, tool)
        return shutil.which(exe) is not None

    def extract(self, tools, archive, runs, check=None, warm=True, password=None):
        """{tool: (median wall time, median peak RSS in KB) or None} of extracting archive.

        The tools take turns run by run, and the file system's pending writes are flushed
        (sync, not timed) before each run, so that no run pays for the writes of the one
        before it and a slow spell of the machine falls on every tool alike. With warm, one
        untimed run of each comes first; check looks at each tool's first tree."""
        res, times, rss = {}, {}, {}
        active = []
        for tool in tools:
            if self.have(tool):
                active.append(tool)
                times[tool], rss[tool] = [], []
            else:
                log(f"  {tool}: not installed, not measured")
                res[tool] = None
        for i in range(0 if warm else 1, runs + 1):
            for tool in list(active):
                try:
                    dest = self.fresh(tool)
                    subprocess.run(["sync"])
                    t, m = run_once(self.extract_cmd(tool, archive, dest, password))
                    checked = ""
                    if check and i == (0 if warm else 1):
                        if not check(tool, dest):
                            raise Failed(f"{tool} extracted a wrong tree from {os.path.basename(archive)}")
                        checked = ", checked"
                    if i == 0:
                        log(f"  {tool}: warm-up {t:.2f} s{checked}")
                    else:
                        times[tool].append(t)
                        rss[tool].append(m)
                        log(f"  {tool}: run {i}: {t:.2f} s, {m / 1024:.0f} MB{checked}")
                    shutil.rmtree(dest)
                except Failed as e:
                    log(f"  {tool}: FAILED: {e}")
                    self.notes.append(f"{tool} on {os.path.basename(archive)} failed: {e}")
                    shutil.rmtree(os.path.join(self.work, tool), ignore_errors=True)
                    active.remove(tool)
                    res[tool] = None
        for tool in active:
            res[tool] = (statistics.median(times[tool]), statistics.median(rss[tool]))
        return res

    def row(self, section, measure, ours, peer, ratio, goal, verdict):
        self.rows.append((section, measure, ours, peer, ratio, goal, verdict))

    def time_row(self, section, measure, ours, peer, goal=None):
        """ours/peer are seconds or None; goal is the highest ratio of ours to peer that passes."""
        if ours is None or peer is None:
            self.row(section, measure, fmt_s(ours), fmt_s(peer), "-", fmt_goal(goal, "<="), "not measured")
            return
        r = ours / peer
        verdict = "info" if goal is None else ("PASS" if r <= goal else "MISS")
        self.row(section, measure, fmt_s(ours), fmt_s(peer), f"{r:.2f}", fmt_goal(goal, "<="), verdict)

    def mem_row(self, section, measure, ours, peer, goal=1.0):
        if ours is None or peer is None:
            self.row(section, measure, fmt_mb(ours), fmt_mb(peer), "-", fmt_goal(goal, "<="), "not measured")
            return
        r = ours / peer
        self.row(section, measure, fmt_mb(ours), fmt_mb(peer), f"{r:.2f}",
                 fmt_goal(goal, "<="), "PASS" if r <= goal else "MISS")

    # ---- the corpus ----------------------------------------------------------------------
    def corpus_checker(self, tree_name="tree", compare=True):
        """Checks a tree by file count and bytes against the originals (tree10's links
        followed), and qunzip's file by file with compare."""
        tree = os.path.join(self.a.corpus, tree_name)
        expected = tree_stats(tree, follow=True)

        def check(tool, dest):
            got = tree_stats(dest)
            if got != expected:
                log(f"    {tool}: {got[0]} files, {got[1]} bytes; the originals: {expected[0]} files, {expected[1]} bytes")
                return False
            if tool == "qunzip" and compare:
                return same_tree(tree, dest)
            return True
        return check

    def deflate_corpus(self):
        archive = os.path.join(self.a.corpus, "deflate.zip")
        log(f"\n== Extracting the deflate corpus ({size_mb(archive)}), {self.a.runs} runs each")
        check = self.corpus_checker()
        res = self.extract(["qunzip", "cp -r", "bsdtar", "unzip", "7z", "python", "unar", "qunzip-before"], archive,
                           self.a.runs, check)
        ours = res["qunzip"]
        sec = "deflate corpus"
        goals = {"cp -r": 1.15, "bsdtar": 0.35, "unzip": 0.30}
        for peer in ["cp -r", "bsdtar", "unzip", "7z", "python", "unar", "qunzip-before"]:
            if peer == "qunzip-before" and not self.a.before:
                continue
            self.time_row(sec, f"qunzip x vs {peer}: wall", ours and ours[0], res[peer] and res[peer][0],
                          goals.get(peer))
        self.mem_row(sec, "qunzip x vs bsdtar: peak RSS", ours and ours[1], res["bsdtar"] and res["bsdtar"][1])

    def stored_corpus(self):
        archive = os.path.join(self.a.corpus, "stored.zip")
        log(f"\n== Extracting the stored corpus ({size_mb(archive)}), {self.a.runs} runs each")
        check = self.corpus_checker()
        res = self.extract(["qunzip", "cp -r", "bsdtar", "qunzip-before"], archive, self.a.runs, check)
        ours = res["qunzip"]
        for peer, goal in [("cp -r", 1.00), ("bsdtar", 0.55), ("qunzip-before", None)]:
            if peer == "qunzip-before" and not self.a.before:
                continue
            self.time_row("stored corpus", f"qunzip x vs {peer}: wall", ours and ours[0], res[peer] and res[peer][0],
                          goal)
        self.mem_row("stored corpus", "qunzip x vs bsdtar: peak RSS", ours and ours[1],
                     res["bsdtar"] and res["bsdtar"][1])

    def aes_corpus(self):
        archive = os.path.join(self.a.corpus, "aes256.zip")
        log(f"\n== Extracting the AES-256 corpus ({size_mb(archive)}), {self.a.runs} runs each")
        check = self.corpus_checker()
        res = self.extract(["qunzip", "7z", "bsdtar"], archive, self.a.runs, check, password=AES_PASSWORD)
        ours = res["qunzip"]
        for peer in ["7z", "bsdtar"]:
            self.time_row("aes-256 corpus", f"qunzip x vs {peer}: wall", ours and ours[0], res[peer] and res[peer][0])
        self.mem_row("aes-256 corpus", "qunzip x vs bsdtar: peak RSS", ours and ours[1],
                     res["bsdtar"] and res["bsdtar"][1])

    def big_archive(self):
        archive = os.path.join(self.a.corpus, "big10.zip")
        log(f"\n== The ten-times archive ({size_mb(archive)}), up to three runs each")
        free = shutil.disk_usage(self.work).free
        if free < 3.5e9:
            log(f"  only {free / 1e9:.1f} GB free: not measured")
            self.mem_row("10x archive", "qunzip x vs bsdtar: peak RSS", None, None)
            return
        check = self.corpus_checker("tree10", compare=False)
        # No untimed run (each writes 2.4 GB), but three timed ones, so that a first run that
        # reads the archive from the disk is not the median.
        res = self.extract(["qunzip", "bsdtar"], archive, max(1, min(3, self.a.runs)), check, warm=False)
        ours, peer = res["qunzip"], res["bsdtar"]
        self.mem_row("10x archive", "qunzip x vs bsdtar: peak RSS", ours and ours[1], peer and peer[1])
        self.time_row("10x archive", "qunzip x vs bsdtar: wall", ours and ours[0], peer and peer[0], 0.50)

    # ---- replacing a tree ---------------------------------------------------------------------
    def replace_cmd(self, tool, archive, dest):
        q = self.a.qunzip
        return {
            "qunzip": [q, "x", archive, "-d", dest, "-q", "-o"],
            "qunzip-before": [self.a.before or "", "x", archive, "-d", dest, "-q", "-o"],
            "bsdtar": ["bsdtar", "-xf", archive, "-C", dest],
            "unzip": ["unzip", "-q", "-o", archive, "-d", dest],
        }[tool]

    def replace(self):
        """Extraction over the same tree, as an update or the launcher's second run meets it.

        Each tool has a folder of its own holding the tree (extracted untimed); the timed runs
        extract the archive over it again. The tools take turns run by run, and the file
        system's pending writes are flushed (sync) before each run, so that no run pays for
        the one before it."""
        tools = [t for t in ["qunzip", "bsdtar", "unzip", "qunzip-before"] if self.have(t)]
        goals = {("deflate", "bsdtar"): 0.55, ("deflate", "unzip"): 0.45, ("stored", "bsdtar"): 0.70}
        for kind in ["deflate", "stored"]:
            archive = os.path.join(self.a.corpus, f"{kind}.zip")
            log(f"\n== Replacing the {kind} corpus's tree ({size_mb(archive)}), {self.a.runs} runs each")
            check = self.corpus_checker()
            dests, times, ok = {}, {t: [] for t in tools}, set(tools)
            for t in tools:
                dests[t] = self.fresh(f"replace-{t}")
                try:
                    run_once(self.extract_cmd(t, archive, dests[t]))
                    if not check(t, dests[t]):
                        raise Failed(f"{t} extracted a wrong tree")
                except Failed as e:
                    log(f"  {t}: FAILED: {e}")
                    ok.discard(t)
            for i in range(1, self.a.runs + 1):
                for t in [t for t in tools if t in ok]:
                    subprocess.run(["sync"])
                    try:
                        s, _ = run_once(self.replace_cmd(t, archive, dests[t]))
                    except Failed as e:
                        log(f"  {t}: FAILED: {e}")
                        ok.discard(t)
                        continue
                    times[t].append(s)
                    log(f"  {t}: run {i}: {s:.2f} s")
            for t in ok:
                if not check(t, dests[t]):
                    log(f"  {t}: the replaced tree is wrong")
                    ok.discard(t)
            for t in tools:
                shutil.rmtree(dests[t], ignore_errors=True)
            med = {t: statistics.median(times[t]) for t in ok if times[t]}
            for peer in tools[1:]:
                self.time_row(f"replacing, {kind}", f"qunzip x -o vs {peer}: wall", med.get("qunzip"), med.get(peer),
                              goals.get((kind, peer)))

    # ---- inflate from memory ----------------------------------------------------------------
    def inflate(self):
        archive = os.path.join(self.a.corpus, "deflate.zip")
        log(f"\n== inflate_bench --zip over the deflate corpus, {self.a.runs} rounds")
        sec = "inflate, items in memory"
        zl, ld = None, None
        out = ""
        if os.access(self.a.inflate_bench, os.X_OK):
            p = subprocess.run([self.a.inflate_bench, "--zip", archive, "--rounds", str(self.a.runs)],
                               capture_output=True, text=True)
            out = p.stdout
            for line in (p.stdout + p.stderr).splitlines():
                log("  " + line)
            m = re.search(r"^RATIO zlib=([\d.]+) libdeflate=([\d.]+)", p.stdout, re.M)
            if p.returncode == 0 and m:
                zl, ld = float(m.group(1)), float(m.group(2))
            else:
                log(f"  no RATIO line (exit code {p.returncode}): not measured")
        else:
            log("  inflate_bench was not built: not measured")
        # The "all" line holds the milliseconds of engine, zlib and libdeflate.
        m = re.search(r"^all\s+\d+\s+[\d.]+\s+([\d.]+)\s+([\d.]+)\s+([\d.]+)", out, re.M)
        ms = [float(x) for x in m.groups()] if m else [None, None, None]
        for name, ratio, goal, peer_ms in [("zlib inflate+crc32", zl, 2.0, ms[1]),
                                           ("libdeflate decompress+crc32", ld, 1.0, ms[2])]:
            ours_s = f"{ms[0]:.0f} ms" if ms[0] is not None else "-"
            peer_s = f"{peer_ms:.0f} ms" if peer_ms is not None else "-"
            if ratio is None:
                self.row(sec, f"engine vs {name}: speed", ours_s, peer_s, "-", fmt_goal(goal, ">="), "not measured")
            else:
                self.row(sec, f"engine vs {name}: speed", ours_s, peer_s, f"{ratio:.2f}", fmt_goal(goal, ">="),
                         "PASS" if ratio >= goal else "MISS")

    # ---- the older methods ------------------------------------------------------------------
    def test_cmd(self, tool, archive):
        return {
            "qunzip": [self.a.qunzip, "t", archive, "-q"],
            "unzip": ["unzip", "-tq", archive],
            "7z": ["7z", "t", archive],
        }[tool]

    def test_times(self, runs, archive):
        """Median seconds of one run of each command of runs, a dict name -> argv.

        The commands take turns run by run (A B C A B C ...), so a change in the machine's
        load during the measurement falls on all of them alike instead of on whichever ran
        then. Small archives are tested many times per sample. Commands that fail their
        warm-up are left out (None)."""
        cmds = {}
        for name, argv in runs.items():
            if not self.have(argv[0]) and not os.path.isfile(argv[0]):
                cmds[name] = None
                continue
            try:
                time_once(argv)  # warm-up, and must pass
                cmds[name] = argv
            except Failed as e:
                log(f"  {name}: FAILED: {e}")
                self.notes.append(f"{name} failed: {e}")
                cmds[name] = None
        live = {n: a for n, a in cmds.items() if a is not None}
        small = os.path.getsize(archive) < 200_000
        reps = 50 if small else 5
        samples = {n: [] for n in live}
        try:
            for _ in range(self.a.runs):
                totals = {n: 0.0 for n in live}
                for _ in range(reps):
                    for n, argv in live.items():
                        totals[n] += time_once(argv)
                for n in live:
                    samples[n].append(totals[n] / reps)
        except Failed as e:
            log(f"  FAILED: {e}")
            self.notes.append(str(e))
            return {n: None for n in cmds}
        res = {n: (statistics.median(samples[n]) if n in live else None) for n in cmds}
        for n, v in res.items():
            if v is not None:
                log(f"  {n}: {v * 1e3:.2f} ms (median of {self.a.runs} x {reps})")
        return res

    def legacy(self):
        fx = self.a.fixtures
        gen = self.a.corpus
        log(f"\n== Older methods: test (decode and check CRC-32) of each archive, {self.a.runs} samples")
        shrunk = [
            ("shrunk", os.path.join(fx, "legacy", "HWSHRINK.ZIP")),
            ("shrunk", os.path.join(fx, "legacy", "example-s.zip")),
            ("shrunk", os.path.join(gen, "shrunk-pkz.zip")),
            ("shrunk", os.path.join(gen, "shrunk-headers.zip")),
            ("imploded", os.path.join(fx, "legacy", "HWIMPODE.ZIP")),
            ("imploded", os.path.join(fx, "legacy", "example-i.zip")),
            ("imploded", os.path.join(fx, "pkzip", "PKZ110EI.ZIP")),
        ]
        timed = {}
        for kind, archive in shrunk:
            name = os.path.basename(archive)
            if not os.path.isfile(archive):
                log(f"  {name}: missing, not measured")
                self.row("shrunk/imploded", f"qunzip t {name} ({kind})", "-", "-", "-", "<= 1.00", "not measured")
                continue
            res = self.test_times({t: self.test_cmd(t, archive) for t in ["qunzip", "unzip", "7z"]}, archive)
            timed[name] = res["qunzip"]
            peers = {t: v for t, v in res.items() if t != "qunzip" and v is not None}
            best = min(peers, key=peers.get) if peers else None
            self.time_row("shrunk/imploded", f"qunzip t {name} ({kind}, {size_kb(archive)}) vs {best or 'peers'}",
                          res["qunzip"], peers.get(best), 1.0)

        log("\n== Reduced items: qunzip on reduced vs qunzip on the shrunk originals (taking turns)")
        pairs = [
            (os.path.join(fx, "legacy", "HWREDUCE.ZIP"), os.path.join(fx, "legacy", "HWSHRINK.ZIP")),
            (os.path.join(fx, "pkzip", "PKZ80B4.ZIP"), os.path.join(gen, "shrunk-pkz.zip")),
        ]
        for reduced, shrunk_one in pairs:
            rn, sn = os.path.basename(reduced), os.path.basename(shrunk_one)
            if not (os.path.isfile(reduced) and os.path.isfile(shrunk_one)):
                self.time_row("reduced", f"qunzip t {rn} vs qunzip t {sn}", None, None, 1.0)
                continue
            res = self.test_times({"reduced": self.test_cmd("qunzip", reduced),
                                   "shrunk": self.test_cmd("qunzip", shrunk_one)}, reduced)
            self.time_row("reduced", f"qunzip t {rn} vs qunzip t {sn}", res["reduced"], res["shrunk"], 1.0)

    # ---- the methods whose benchmark sets the engine against one peer library ----------------
    def peer_bench_row(self, sec, label, exe, archive, peer, measure):
        """Runs EXE --zip ARCHIVE (bench/BenchZip.h's archive mode) and writes its row: the
        engine's and the peer's times over the archive, and the peer's over the engine's."""
        name, prog = os.path.basename(archive), os.path.basename(exe)
        log(f"\n== {label}: {prog} --zip {name}, {self.a.runs} rounds")
        ratio, ms = None, (None, None)
        if os.access(exe, os.X_OK) and os.path.isfile(archive):
            p = subprocess.run([exe, "--zip", archive, "--rounds", str(self.a.runs)], capture_output=True, text=True)
            for line in (p.stdout + p.stderr).splitlines():
                log("  " + line)
            m = re.search(rf"^RATIO {peer}=([\d.]+)", p.stdout, re.M)
            t = re.search(rf"^engine ([\d.]+) ms .*, {peer} ([\d.]+) ms", p.stdout, re.M)
            if p.returncode == 0 and m and t:
                ratio, ms = float(m.group(1)), (float(t.group(1)), float(t.group(2)))
            else:
                log(f"  no RATIO line (exit code {p.returncode}): not measured")
        else:
            log(f"  {prog} or {name} missing: not measured")
        ours_s = f"{ms[0]:.0f} ms" if ms[0] is not None else "-"
        peer_s = f"{ms[1]:.0f} ms" if ms[1] is not None else "-"
        if ratio is None:
            self.row(sec, measure, ours_s, peer_s, "-", ">= 1.00", "not measured")
        else:
            self.row(sec, measure, ours_s, peer_s, f"{ratio:.2f}", ">= 1.00", "PASS" if ratio >= 1.0 else "MISS")

    def test_vs_7z(self, sec, label, archive, goal=None):
        """qunzip t against 7z t on one archive of the corpus, taking turns."""
        name = os.path.basename(archive)
        log(f"\n== {label}: qunzip t {name} vs 7z t {name} (taking turns), {self.a.runs} samples")
        if os.path.isfile(archive):
            res = self.test_times({t: self.test_cmd(t, archive) for t in ["qunzip", "7z"]}, archive)
            self.time_row(sec, f"qunzip t {name} ({size_kb(archive)}) vs 7z t", res["qunzip"], res["7z"], goal)
        else:
            self.time_row(sec, f"qunzip t {name} vs 7z t", None, None, goal)

    # ---- xz ------------------------------------------------------------------------------------
    def xz(self):
        archive = os.path.join(self.a.corpus, "xz.zip")
        sec = "xz (method 95)"
        self.peer_bench_row(sec, "xz", self.a.xz_bench, archive, "liblzma",
                            "engine vs liblzma decode+checks+crc32, items in memory: speed")
        self.test_vs_7z(sec, "xz", archive, 1.0)

    # ---- LZMA ----------------------------------------------------------------------------------
    def lzma(self):
        archive = os.path.join(self.a.corpus, "lzma.zip")
        sec = "lzma (method 14)"
        self.peer_bench_row(sec, "LZMA", self.a.lzma_bench, archive, "liblzma",
                            "engine vs liblzma decode+crc32, items in memory: speed")
        self.test_vs_7z(sec, "LZMA", archive)

        if not self.a.callgrind:
            return
        small = os.path.join(self.a.corpus, "lzma-small.zip")
        log(f"\n== callgrind: lzma_bench --zip {small} --rounds 1, engine and liblzma in turn")
        irs = {}
        for who in ("engine", "liblzma"):
            if not (shutil.which("valgrind") and os.access(self.a.lzma_bench, os.X_OK) and os.path.isfile(small)):
                break
            out = os.path.join(self.a.build, f"callgrind-lzma-{who}.out")
            p = subprocess.run(["valgrind", "--tool=callgrind", f"--callgrind-out-file={out}", self.a.lzma_bench,
                                "--zip", small, "--rounds", "1", "--only", who], capture_output=True, text=True)
            m = re.search(r"Collected : (\d+)", p.stderr)
            if p.returncode == 0 and m:
                irs[who] = int(m.group(1))
                log(f"  {who}: {irs[who]:,} instructions (the whole program: reading the archive, then decoding)")
        if len(irs) == 2:
            self.row("callgrind, lzma-small.zip", "Ir engine vs liblzma (whole program, one decoder each)",
                     f"{irs['engine'] / 1e6:.0f} M", f"{irs['liblzma'] / 1e6:.0f} M",
                     f"{irs['engine'] / irs['liblzma']:.2f}", "info", "info")
        else:
            self.row("callgrind, lzma-small.zip", "Ir engine vs liblzma", "-", "-", "-", "info", "not measured")
    # ---- the newer methods ----------------------------------------------------------------------
    def method_archive(self, part, archive, peers_t, peers_x):
        """qunzip t against the peers' test commands (taking turns), then qunzip x against the
        peers' extraction, on one archive of the corpus."""
        name = os.path.basename(archive)
        log(f"\n== {part}: {name} ({size_mb(archive)}), test then extract, {self.a.runs} samples")
        res = self.test_times({t: self.test_cmd(t, archive) for t in ["qunzip"] + peers_t}, archive)
        for peer in peers_t:
            self.time_row(part, f"qunzip t vs {peer} t: wall", res["qunzip"], res[peer], 1.0)
        tree = os.path.join(self.a.corpus, "tree")
        with open(os.path.join(self.a.corpus, "methods.list")) as f:
            listed = [l.strip() for l in f if l.strip()]
        expected = (len(listed), sum(os.path.getsize(os.path.join(tree, l)) for l in listed))

        def check(tool, dest):
            got = tree_stats(dest)
            if got != expected:
                log(f"    {tool}: {got[0]} files, {got[1]} bytes; the originals: {expected[0]} files, {expected[1]} bytes")
            return got == expected
        res = self.extract(["qunzip"] + peers_x, archive, self.a.runs, check)
        ours = res["qunzip"]
        for peer in peers_x:
            self.time_row(part, f"qunzip x vs {peer} x: wall", ours and ours[0], res[peer] and res[peer][0], 1.0)

    # ---- Zstandard ------------------------------------------------------------------------------
    def zstd(self):
        archive = os.path.join(self.a.corpus, "zstd.zip")
        sec = "zstd (method 93)"
        exe = os.path.join(self.a.build, "bin", "zstd_bench")
        self.peer_bench_row(sec, "Zstandard", exe, archive, "libzstd",
                            "engine vs libzstd decode+crc32, items in memory: speed")
        # This 7-Zip reads Zstandard items of zip (it does not write them).
        self.test_vs_7z(sec, "Zstandard", archive, 1.0)

    def bzip2(self):
        log(f"\n== bzip2_bench: the engine's bzip2 decoder against libbz2 in memory, {self.a.runs} rounds")
        sec = "bzip2"
        ratio, out = None, ""
        exe = os.path.join(self.a.build, "bin", "bzip2_bench")
        if os.access(exe, os.X_OK):
            p = subprocess.run([exe, "--rounds", str(self.a.runs)], capture_output=True, text=True)
            out = p.stdout
            for line in (p.stdout + p.stderr).splitlines():
                log("  " + line)
            m = re.search(r"^RATIO libbz2=([\d.]+)", out, re.M)
            if p.returncode == 0 and m:
                ratio = float(m.group(1))
        else:
            log("  bzip2_bench was not built: not measured")
        m = re.search(r"^all\s+([\d.]+)\s+([\d.]+)", out, re.M)
        ours_s, peer_s = (f"{float(m.group(1)):.0f} ms", f"{float(m.group(2)):.0f} ms") if m else ("-", "-")
        self.row(sec, "engine vs libbz2 BZ2_bzBuffToBuffDecompress+crc32: processor time", ours_s, peer_s,
                 f"{ratio:.2f}" if ratio else "-", fmt_goal(1.0, ">="),
                 ("PASS" if ratio >= 1.0 else "MISS") if ratio else "not measured")
        self.method_archive(sec, os.path.join(self.a.corpus, "bzip2.zip"), ["7z", "unzip"], ["7z", "unzip"])

    def bzip2_one(self):
        """qunzip t of one large bzip2 item, its blocks decoded on the threads qunzip plans for
        the processors it is given, against the same with QUNZIP_THREADS=1, both pinned to the
        same processors (taking turns); 7z t pinned alike for comparison."""
        archive = os.path.join(self.a.corpus, "bzip2-one.zip")
        sec = "bzip2, one item"
        log(f"\n== bzip2, one item: qunzip t bzip2-one.zip ({size_mb(archive)}) on 2, 4 and 8 processors, "
            f"default threads against QUNZIP_THREADS=1, {self.a.runs} samples")
        cpus = sorted(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else []
        if not os.path.isfile(archive) or not shutil.which("taskset") or len(cpus) < 2:
            self.time_row(sec, "qunzip t, 2 processors: threads vs one thread", None, None, 0.55)
            return
        for n in (2, 4, 8):
            if len(cpus) < n:
                break
            pin = ["taskset", "-c", ",".join(str(c) for c in cpus[:n])]
            runs = {"threads": ["env", "QUNZIP_INFLATE_CHUNKS=2"] + pin + [self.a.qunzip, "t", archive, "-q"],
                    "one": ["env", "QUNZIP_THREADS=1"] + pin + [self.a.qunzip, "t", archive, "-q"]}
            if n == 2 and self.have("7z"):
                runs["7z"] = pin + ["7z", "t", archive]
            res = self.test_times(runs, archive)
            self.time_row(sec, f"qunzip t, {n} processors: threads vs QUNZIP_THREADS=1", res["threads"], res["one"],
                          0.55 if n == 2 else None)
            if "7z" in res:
                self.time_row(sec, f"qunzip t vs 7z t, {n} processors", res["threads"], res["7z"])

    def deflate_one(self):
        """qunzip t of one large deflated item, its chunks inflated on the threads qunzip plans
        for the processors it is given (2, 4, 8; QUNZIP_INFLATE_CHUNKS=2 turns that on), against libdeflate's time for the same item in
        memory on one processor (inflate_bench, CRC-32 included), and against qunzip t with
        QUNZIP_THREADS=1 pinned alike (taking turns); peak memory against bsdtar -xOf, on 2 and 4."""
        archive = os.path.join(self.a.corpus, "deflate-one.zip")
        sec = "deflate, one item"
        log(f"\n== deflate, one item: qunzip t deflate-one.zip ({size_mb(archive)}) on 2, 4 and 8 processors "
            f"against libdeflate on one, {self.a.runs} samples")
        cpus = sorted(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else []
        if not os.path.isfile(archive) or not shutil.which("taskset") or len(cpus) < 2:
            self.time_row(sec, "qunzip t, 2 processors vs libdeflate, 1 processor", None, None, 0.60)
            return
        libdeflate = None
        if os.access(self.a.inflate_bench, os.X_OK):
            p = subprocess.run(["taskset", "-c", str(cpus[0]), self.a.inflate_bench, "--zip", archive, "--rounds",
                                str(self.a.runs)], capture_output=True, text=True)
            for line in (p.stdout + p.stderr).splitlines():
                log("  " + line)
            m = re.search(r"^all\s+\d+\s+[\d.]+\s+([\d.]+)\s+([\d.]+)\s+([\d.]+)", p.stdout, re.M)
            if p.returncode == 0 and m:
                libdeflate = float(m.group(3)) / 1e3
        for n in (2, 4, 8):
            if len(cpus) < n:
                break
            pin = ["taskset", "-c", ",".join(str(c) for c in cpus[:n])]
            runs = {"threads": ["env", "QUNZIP_INFLATE_CHUNKS=2"] + pin + [self.a.qunzip, "t", archive, "-q"],
                    "one": ["env", "QUNZIP_THREADS=1"] + pin + [self.a.qunzip, "t", archive, "-q"]}
            res = self.test_times(runs, archive)
            self.time_row(sec, f"qunzip t, {n} processors vs libdeflate, 1 processor", res["threads"], libdeflate,
                          0.60 if n == 2 else None)
            self.time_row(sec, f"qunzip t, {n} processors: threads vs QUNZIP_THREADS=1", res["threads"], res["one"],
                          1.0)
        for n in (2, 4):
            if len(cpus) < n:
                break
            pin = ["taskset", "-c", ",".join(str(c) for c in cpus[:n])]
            mem = {}
            for name, argv in (("qunzip", ["env", "QUNZIP_INFLATE_CHUNKS=2"] + pin + [self.a.qunzip, "t", archive, "-q"]),
                               ("bsdtar", pin + ["bsdtar", "-xOf", archive])):
                if name != "qunzip" and not self.have(argv[len(pin)]):
                    continue
                with tempfile.NamedTemporaryFile("r") as out:
                    p = subprocess.run(["/usr/bin/time", "-f", "%M", "-o", out.name] + argv,
                                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                    text = out.read().strip().splitlines()
                    if p.returncode == 0 and text:
                        mem[name] = int(text[-1])
            self.mem_row(sec, f"peak memory, qunzip t vs bsdtar -xO, {n} processors", mem.get("qunzip"),
                         mem.get("bsdtar"))

    def ppmd(self):
        """qunzip t against 7z t (taking turns) on 7-Zip's PPMd archives of the headers: 3,000
        items (the decoding threads take them) and the same bytes as one item (one thread
        decodes it: the decoder against 7-Zip's)."""
        sec = "ppmd (method 98)"
        for name in ("ppmd.zip", "ppmd-one.zip"):
            archive = os.path.join(self.a.corpus, name)
            log(f"\n== PPMd: qunzip t {name} vs 7z t {name} (taking turns), {self.a.runs} samples")
            if os.path.isfile(archive):
                res = self.test_times({t: self.test_cmd(t, archive) for t in ["qunzip", "7z"]}, archive)
                self.time_row(sec, f"qunzip t {name} ({size_mb(archive)}) vs 7z t: wall", res["qunzip"], res["7z"],
                              1.0)
            else:
                self.time_row(sec, f"qunzip t {name} vs 7z t: wall", None, None, 1.0)

    def deflate64(self):
        self.method_archive("deflate64", os.path.join(self.a.corpus, "deflate64.zip"), ["7z", "unzip"], ["7z", "unzip"])

    # ---- callgrind ----------------------------------------------------------------------------
    def callgrind(self):
        archive = os.path.join(self.a.fixtures, "pkzip", "PKZ204EX.ZIP")
        log(f"\n== callgrind: inflate_bench --zip {archive} --rounds 1")
        sec = "callgrind, PKZ204EX.ZIP"
        names = ["zlib (inflate + crc32)", "libdeflate (decompress + crc32)"]
        if not (shutil.which("valgrind") and os.access(self.a.inflate_bench, os.X_OK)):
            log("  valgrind or inflate_bench missing: not measured")
            for name in names:
                self.row(sec, f"Ir engine vs {name}", "-", "-", "-", "-", "not measured")
            return
        out = os.path.join(self.a.build, "callgrind.out")
        p = subprocess.run(["valgrind", "--tool=callgrind", f"--callgrind-out-file={out}",
                            self.a.inflate_bench, "--zip", archive, "--rounds", "1"],
                           capture_output=True, text=True)
        if p.returncode != 0:
            log(f"  failed (exit code {p.returncode}): {p.stderr[-500:]}")
            for name in names:
                self.row(sec, f"Ir engine vs {name}", "-", "-", "-", "-", "not measured")
            return
        a = subprocess.run(["callgrind_annotate", "--inclusive=yes", out], capture_output=True, text=True).stdout
        total = re.search(r"^\s*([\d,]+)\s+\(100\.0%\)\s+PROGRAM TOTALS", a, re.M)

        def incl(pattern):
            s = 0
            for line in a.splitlines():
                m = re.match(r"^\s*([\d,]+)\s+\([\d. %]+\)\s+[^:\s]*:(.+?)\s*(\[.*\])?$", line)
                if m and re.fullmatch(pattern, m.group(2)):
                    s += int(m.group(1).replace(",", ""))
            return s or None

        figures = [
            ("engine (TAbUnzipHelper::Execute)", incl(r"TAbUnzipHelper::Execute\(\)")),
            (names[0], add(incl(r"inflate"), incl(r"crc32"))),
            # libdeflate_crc32 does not show under its name (it dispatches to the CPU's variant);
            # the bench's wrapper around both calls does.
            (names[1], incl(r"\(anonymous namespace\)::LibdeflateInflateCrc\(.*\)")),
        ]
        log(f"  program total Ir: {total.group(1) if total else '?'}")
        for name, ir in figures:
            log(f"  {name}: {ir:,} Ir" if ir else f"  {name}: not found in the profile")
        ours = figures[0][1]
        for name, ir in figures[1:]:
            if ours and ir:
                self.row(sec, f"Ir engine vs {name}", f"{ours / 1e6:.1f} M", f"{ir / 1e6:.1f} M",
                         f"{ir / ours:.2f}", "-", "info")
            else:
                self.row(sec, f"Ir engine vs {name}", "-", "-", "-", "-", "not measured")

    # ---- the table ------------------------------------------------------------------------------
    def table(self, started, elapsed):
        head = ("section", "measure", "ours", "peer", "ratio", "goal", "result")
        rows = [head] + [tuple(r) for r in self.rows]
        w = [max(len(str(r[i])) for r in rows) for i in range(len(head))]
        lines = [
            f"Benchmark of {started:%Y-%m-%d %H:%M} UTC on {platform.node()}, {cpu_model()}, "
            f"{os.cpu_count()} CPUs, timed commands on processors {self.a.cpus}; {self.a.runs} runs each, medians; "
            f"took {elapsed / 60:.1f} min; "
            f"load average at the end {os.getloadavg()[0]:.2f}",
            "ratio: ours / peer for times and memory (goal: at most); peer / ours for inflate speed "
            "(goal: at least) and instruction counts",
            "",
        ]
        for i, r in enumerate(rows):
            lines.append("  ".join(str(c).ljust(w[j]) for j, c in enumerate(r)).rstrip())
            if i == 0:
                lines.append("  ".join("-" * x for x in w))
        if self.notes:
            lines.append("")
            lines += [f"note: {n}" for n in self.notes]
        return "\n".join(lines) + "\n"


def add(a, b):
    return None if a is None or b is None else a + b


def fmt_s(s):
    return "-" if s is None else (f"{s * 1e3:.2f} ms" if s < 1 else f"{s:.2f} s")


def fmt_mb(kb):
    return "-" if kb is None else f"{kb / 1024:.1f} MB"


def fmt_goal(g, op):
    return "-" if g is None else f"{op} {g:.2f}"


def size_mb(path):
    return f"{os.path.getsize(path) / 1e6:.0f} MB" if os.path.exists(path) else "missing"


def size_kb(path):
    return f"{os.path.getsize(path) / 1e3:.0f} KB"


def cpu_model():
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.machine()


def main():
    p = argparse.ArgumentParser(description="Side-by-side benchmark of qunzip and the engine")
    p.add_argument("--build", required=True, help="the bench build folder (build/bench)")
    p.add_argument("--corpus", required=True)
    p.add_argument("--fixtures", required=True)
    p.add_argument("--runs", type=int, default=5)
    p.add_argument("--callgrind", action="store_true")
    p.add_argument("--cpus", default="0,1",
                   help="the processors every timed command is pinned to (taskset -c), or 'all' (default 0,1)")
    p.add_argument("--before", default=None,
                   help="another qunzip (say, the build before a change), measured beside this one")
    p.add_argument("--only", default="deflate,stored,aes,replace,big,inflate,legacy,lzma,xz,zstd,bzip2,bzip2-one,deflate-one,"
                                     "deflate64,ppmd",
                   help="comma-separated parts: deflate, stored, aes, replace, big, inflate, legacy, lzma, xz, zstd, "
                        "bzip2, bzip2-one, deflate-one, deflate64, ppmd")
    a = p.parse_args()
    global PIN
    if a.cpus != "all":
        if shutil.which("taskset") is None:
            p.error("--cpus needs taskset (util-linux)")
        PIN = ["taskset", "-c", a.cpus]
    a.qunzip = os.path.join(a.build, "bin", "qunzip")
    a.inflate_bench = os.path.join(a.build, "bin", "inflate_bench")
    a.lzma_bench = os.path.join(a.build, "bin", "lzma_bench")
    a.xz_bench = os.path.join(a.build, "bin", "xz_bench")
    started = datetime.now(timezone.utc)
    t0 = time.monotonic()
    if a.runs < 1:
        p.error("--runs must be 1 or more")
    parts = [x for x in a.only.split(",") if x]
    unknown = set(parts) - {"deflate", "stored", "aes", "replace", "big", "inflate", "legacy", "lzma", "xz", "zstd",
                            "bzip2", "bzip2-one", "deflate-one", "deflate64", "ppmd"}
    if unknown:
        p.error(f"unknown parts: {', '.join(sorted(unknown))}")
    b = Bench(a)
    steps = [("deflate", b.deflate_corpus), ("stored", b.stored_corpus), ("aes", b.aes_corpus), ("replace", b.replace),
             ("big", b.big_archive),
             ("inflate", b.inflate), ("legacy", b.legacy), ("lzma", b.lzma), ("xz", b.xz), ("zstd", b.zstd),
             ("bzip2", b.bzip2), ("bzip2-one", b.bzip2_one), ("deflate-one", b.deflate_one),
             ("deflate64", b.deflate64), ("ppmd", b.ppmd)]
    for name, step in steps:
        if name in parts:
            step()
    if a.callgrind:
        b.callgrind()
    shutil.rmtree(b.work, ignore_errors=True)
    text = b.table(started, time.monotonic() - t0)
    log("\n" + text)
    with open(os.path.join(a.build, "results.txt"), "w") as f:
        f.write(text)
    log(f"written to {os.path.join(a.build, 'results.txt')}")


if __name__ == "__main__":
    main()
