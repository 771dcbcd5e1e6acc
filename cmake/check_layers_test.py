#!/usr/bin/env python3
"""The layer check on small trees of one file each: every rule it has must catch its fault and
let the allowed include through."""
import os
import subprocess
import sys
import tempfile

CHECK = os.path.join(os.path.dirname(os.path.abspath(__file__)), "check_layers.py")

# (file, include line, a piece of the fault it must report, or None where none is due)
CASES = [
    ("unzip/AbNewCodec.cpp", '#include "zip/Abziptyp.h"', "the codec may not include zip/Abziptyp.h"),
    ("unzip/AbNewCodec.cpp", '#include "archive/AbArcTyp.h"', "the codec may not include archive/AbArcTyp.h"),
    ("unzip/AbNewCodec.cpp", '#include "unzip/AbUnZPrc.h"', "the codec may not include unzip/AbUnZPrc.h"),
    ("unzip/AbNewCodec.cpp", '#include "unzip/AbDecodeIO.h"', None),
    ("unzip/AbNewCodec.cpp", '#include "common/Classes.h"', None),
    ("unzip/AbUnzipItem.cpp", '#include "zip/Abziptyp.h"', None),
    ("unzip/AbUnzipItem.cpp", '#include "component/AbZipKit.h"', "unzip/ may not include component/AbZipKit.h"),
    ("zip/AbNew.cpp", '#include "unzip/AbDecompress.h"', "zip/ may not include unzip/AbDecompress.h"),
    ("tools/new.cpp", '#include "launcher/InstallPack.h"', "tools/ may not include launcher/InstallPack.h"),
    ("common/AbNew.cpp", "#include <unistd.h>", "<unistd.h> is a system header"),
    ("platform/posix/New.cpp", "#include <unistd.h>", None),
]


def main():
    failed = 0
    for path, line, fault in CASES:
        with tempfile.TemporaryDirectory() as root:
            os.makedirs(os.path.join(root, os.path.dirname(path)))
            with open(os.path.join(root, path), "w") as f:
                f.write(line + "\n")
            run = subprocess.run([sys.executable, CHECK, root], capture_output=True, text=True)
            ok = (run.returncode == 0) if fault is None else (run.returncode == 1 and fault in run.stdout)
            if not ok:
                failed += 1
                print(f"FAIL {path}: {line}: expected {fault or 'no fault'}, got (exit {run.returncode}) {run.stdout.strip()}")
    print(f"check_layers_test: {len(CASES)} cases, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
