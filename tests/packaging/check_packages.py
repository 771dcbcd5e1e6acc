#!/usr/bin/env python3
"""check_packages.py ROOT: the packages ./package.sh made, and `cmake --install` of the native
build, hold what they should and work where they are put.

- the Debian package: its files (dpkg-deb -c), lintian with no error or warning, unpacked into a
  scratch folder its qunzip runs (--version, a small extraction checked byte for byte) and its
  manual page renders;
- the vendor's kit (.zip): the programs, the signing script and the manuals;
- cmake --install of build/native under a scratch prefix: bin/qunzip and its manual page.
Ends with "packages: N checks, N failed"."""
import glob
import os
import shutil
import subprocess
import sys
import tempfile
import zipfile

checks = []


def expect(ok, what, detail=""):
    checks.append(ok)
    print(("ok   " if ok else "FAIL ") + what + ("" if ok or not detail else ": %s" % (detail,)))


def run(cmd, **kw):
    return subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, stdin=subprocess.DEVNULL,
                          **kw)


def small_extraction(qunzip, scratch, env=None):
    """qunzip x of a small archive made here: the files come out as they went in."""
    originals = {"a.txt": b"hello\n" * 100, "sub/b.bin": bytes(range(256)) * 40}
    os.makedirs(scratch, exist_ok=True)
    archive = os.path.join(scratch, "small.zip")
    with zipfile.ZipFile(archive, "w", zipfile.ZIP_DEFLATED) as z:
        for name, data in originals.items():
            z.writestr(name, data)
    out = os.path.join(scratch, "out")
    r = run([qunzip, "x", archive, "-q", "-d", out], env=env)
    got = {}
    for name in originals:
        p = os.path.join(out, name)
        got[name] = open(p, "rb").read() if os.path.exists(p) else None
    return r.returncode == 0 and got == originals, (r.returncode, r.stderr)


def main():
    root = os.path.abspath(sys.argv[1])
    scratch = tempfile.mkdtemp(prefix="ab-packages-")
    try:
        debs = glob.glob(os.path.join(root, "build/package/packages/qunzip_*.deb"))
        expect(len(debs) == 1, "one Debian package of qunzip", debs)
        if debs:
            deb = debs[0]
            listed = run(["dpkg-deb", "-c", deb]).stdout
            for path in ("./usr/bin/qunzip", "./usr/share/man/man1/qunzip.1.gz", "./usr/share/doc/qunzip/copyright",
                         "./usr/share/doc/qunzip/changelog.gz"):
                expect(path in listed, "the package holds " + path)
            depends = run(["dpkg-deb", "-f", deb, "Depends"]).stdout
            expect("libgcrypt20" in depends and "libc6" in depends,
                   "the package depends on what qunzip links (libgcrypt20, libc6)", depends.strip())
            lint = run(["lintian", "--no-tag-display-limit", deb])
            bad = [line for line in lint.stdout.splitlines() if line.startswith(("E:", "W:"))]
            expect(lint.returncode == 0 and not bad, "lintian: no error or warning", bad or lint.stderr)
            unpacked = os.path.join(scratch, "unpacked")
            run(["dpkg-deb", "-x", deb, unpacked])
            qunzip = os.path.join(unpacked, "usr/bin/qunzip")
            version = run([qunzip, "--version"])
            expect(version.returncode == 0 and version.stdout.startswith("qunzip "),
                   "the unpacked qunzip runs: --version", (version.returncode, version.stdout, version.stderr))
            ok, detail = small_extraction(qunzip, scratch)
            expect(ok, "the unpacked qunzip extracts a small archive byte for byte", detail)
            page = run(["man", "--warnings", "-l", os.path.join(unpacked, "usr/share/man/man1/qunzip.1.gz")],
                       env=dict(os.environ, MANWIDTH="80"))
            expect(page.returncode == 0 and "qunzip" in page.stdout and not page.stderr.strip(),
                   "the packaged manual page renders", page.stderr)

        kits = glob.glob(os.path.join(root, "build/windows/packages/install-launcher-*-windows-x64.zip"))
        expect(len(kits) == 1, "one vendor's kit of the Windows programs", kits)
        if kits:
            with zipfile.ZipFile(kits[0]) as z:
                names = {n.split("/", 1)[1] for n in z.namelist() if "/" in n}
                bad = z.testzip()
            for name in ("Install.exe", "InstallPack.exe", "qunzip.exe", "pack-and-sign.sh", "README-launcher.md",
                         "README-qunzip.md", "qunzip.1"):
                expect(name in names, "the kit holds " + name, sorted(names))
            expect(bad is None, "the kit's items test good", bad)

        prefix = os.path.join(scratch, "prefix")
        inst = run(["cmake", "--install", os.path.join(root, "build/native"), "--prefix", prefix])
        expect(inst.returncode == 0, "cmake --install of the native build", inst.stderr)
        expect(os.access(os.path.join(prefix, "bin/qunzip"), os.X_OK), "cmake --install puts bin/qunzip")
        expect(os.path.exists(os.path.join(prefix, "share/man/man1/qunzip.1.gz")),
               "cmake --install puts share/man/man1/qunzip.1.gz")
        if os.path.exists(os.path.join(prefix, "bin/qunzip")):
            ok, detail = small_extraction(os.path.join(prefix, "bin/qunzip"), os.path.join(scratch, "installed"))
            expect(ok, "the installed qunzip extracts a small archive byte for byte", detail)
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    passed = sum(checks)
    print("packages: %d checks, %d failed" % (len(checks), len(checks) - passed))
    return 0 if all(checks) else 1


if __name__ == "__main__":
    sys.exit(main())
