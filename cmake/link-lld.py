#!/usr/bin/env python3
"""Runs a mingw-w64 g++ link command with LLVM's linker (ld.lld) in place of GNU ld.

Usage: link-lld.py LD_LLD COMPILER ARGS...

GNU ld keeps every input section that has unwind data: its linker script keeps all of .pdata,
and each .pdata entry points at its function, so --gc-sections drops almost nothing of an
object once the object is linked (a whole instantiation file of the C++ library comes with
one string function). ld.lld ties each function's .pdata and .xdata to the function itself
and drops the three together, for the functions the compiler puts in COMDAT sections (inline
functions and template instantiations, the C++ library's among them); it keeps the plain
sections in which GCC puts every other function, so what an object holds besides still comes
with it. The Debian compiler driver always runs GNU ld (-fuse-ld=lld
looks for a linker named after the target that the lld package does not install), so this
asks the driver for the linker's command line (-###) and runs ld.lld with it: the same
startup files, libraries and options as the driver would pass GNU ld, without the LTO plugin.
"""

import shlex
import subprocess
import sys


def linker_arguments(driver_command):
    probe = subprocess.run(driver_command + ["-###"], capture_output=True, text=True)
    if probe.returncode != 0:
        sys.stderr.write(probe.stderr)
        raise SystemExit(probe.returncode)
    lines = [line for line in probe.stderr.splitlines() if "collect2" in line and line.startswith(" ")]
    if len(lines) != 1:
        sys.stderr.write(probe.stderr)
        raise SystemExit("link-lld.py: the driver named no single link step")
    words = shlex.split(lines[0])[1:]
    out = []
    skip = False
    for word in words:
        if skip:
            skip = False
        elif word == "-plugin":
            skip = True
        elif not word.startswith("-plugin-opt"):
            out.append(word)
    return out


def main():
    if len(sys.argv) < 3:
        raise SystemExit(__doc__)
    lld = sys.argv[1]
    args = linker_arguments(sys.argv[2:])
    return subprocess.run([lld] + args).returncode


if __name__ == "__main__":
    sys.exit(main())
