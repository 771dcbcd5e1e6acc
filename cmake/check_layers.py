#!/usr/bin/env python3
"""Checks that the source folders include one another only downwards.

The layers, lowest first: platform, common, archive, zip, unzip, component, and on top the
launcher and the tools (neither includes the other). A folder includes only its own layer and
those below it. Only platform/ and launcher/ reach the operating system: anywhere else an
include in angle brackets must name a C++ standard header or a compiler's intrinsics header,
never <windows.h>, <unistd.h>, <sys/...> and the like.

Inside unzip/ the codec knows nothing of archives: every file of unzip/ but the zip side
named in ZIP_SIDE (the extraction entries, the request from an item's records, decoding
ahead, files made ahead and the place they are made in, folder entries, the hooks' wiring) includes only platform/, common/ and the codec's own
files, so that a decoder compiles against no part of the zip model.

Prints each offending line as FILE:LINE: REASON and exits 1 if there is any. Tests and
benchmarks sit outside the layers and may include anything.
"""
import os
import re
import sys

LAYERS = ["platform", "common", "archive", "zip", "unzip", "component", "launcher", "tools"]
RANK = {"platform": 0, "common": 1, "archive": 2, "zip": 3, "unzip": 4, "component": 5, "launcher": 6, "tools": 6}
SYSTEM_ALLOWED = {"platform", "launcher"}
# Compiler-provided headers that name processor instructions, not operating-system services.
INTRINSICS = {"immintrin.h", "x86intrin.h", "cpuid.h", "arm_neon.h", "arm_acle.h", "intrin.h"}
# The files of unzip/ that stand on the zip model; all others there are the codec.
ZIP_SIDE = {"AbUnZPrc.h", "AbUnzipItem.cpp", "AbUnzipToFile.cpp", "AbDecodeAhead.h", "AbDecodeAhead.cpp",
            "AbWriteAhead.h", "AbWriteAhead.cpp", "AbOutputPlace.h",
            "AbFolderEntries.h", "AbFolderEntries.cpp", "AbUnzipHooks.h", "AbUnzipHooks.cpp"}
INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]')


def is_standard(name):
    # C++ standard headers have no extension (<cstdint>, <vector>); intrinsics are listed.
    return "." not in name and "/" not in name or name in INTRINSICS


def check(root):
    faults = []
    for layer in LAYERS:
        base = os.path.join(root, layer)
        for folder, _, files in os.walk(base):
            for file in sorted(files):
                if not file.endswith((".h", ".hpp", ".cpp", ".cc", ".inc")):
                    continue
                path = os.path.join(folder, file)
                rel = os.path.relpath(path, root)
                with open(path, encoding="utf-8", errors="replace") as f:
                    for number, line in enumerate(f, 1):
                        m = INCLUDE.match(line)
                        if not m:
                            continue
                        kind, name = m.groups()
                        if kind == "<":
                            if layer not in SYSTEM_ALLOWED and not is_standard(name):
                                faults.append(f"{rel}:{number}: <{name}> is a system header; only platform/ and launcher/ reach the system")
                            continue
                        target = name.split("/", 1)[0]
                        if target not in RANK:
                            continue  # generated or test-support headers are not layers
                        if RANK[target] > RANK[layer] or (RANK[target] == RANK[layer] and target != layer):
                            faults.append(f"{rel}:{number}: {layer}/ may not include {name} (layer order: {' <- '.join(LAYERS[:6])} <- launcher, tools)")
                        elif layer == "unzip" and file not in ZIP_SIDE and RANK[target] >= RANK["archive"]:
                            if target != "unzip" or os.path.basename(name) in ZIP_SIDE:
                                faults.append(f"{rel}:{number}: the codec may not include {name}: only the zip side of unzip/ stands on the zip model (ZIP_SIDE)")
    return faults


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
    faults = check(root)
    for fault in faults:
        print(fault)
    if faults:
        print(f"check_layers: {len(faults)} include(s) against the layer order")
        return 1
    print("check_layers: every include follows the layer order")
    return 0


if __name__ == "__main__":
    sys.exit(main())
