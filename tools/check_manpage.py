#!/usr/bin/env python3
"""check_manpage.py PAGE QUNZIP: the manual page renders with man -l without a warning, and the
rendered text names every command and option that `qunzip --help` names."""
import os
import re
import subprocess
import sys


def main():
    page, qunzip = sys.argv[1], sys.argv[2]
    env = dict(os.environ, MANWIDTH="100", LC_ALL="C.UTF-8")
    env.pop("MAN_KEEP_FORMATTING", None)
    shown = subprocess.run(["man", "--warnings", "-l", page], env=env, stdin=subprocess.DEVNULL,
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    failed = []
    if shown.returncode != 0 or shown.stderr.strip():
        failed.append("man -l: exit %d, %r" % (shown.returncode, shown.stderr.strip()))
    # man hyphenates at the line's end and may use a Unicode hyphen or minus: undo both.
    text = re.sub(r"[\u2010\u2011\u2212]", "-", shown.stdout)
    text = re.sub(r"-\n\s+", "", text)
    helped = subprocess.run([qunzip, "--help"], stdout=subprocess.PIPE, text=True, check=True).stdout
    options = sorted(set(re.findall(r"(?<![\w-])(--?[A-Za-z][\w-]*)", helped)))
    commands = re.findall(r"^(?:usage:)?\s*qunzip (\w) ARCHIVE", helped, re.M)
    if len(commands) < 4 or len(options) < 10:
        failed.append("--help named too little to check: %s %s" % (commands, options))
    for c in commands:
        if not re.search(r"(?m)^\s+%s ARCHIVE" % c, text):
            failed.append("the command %s has no entry" % c)
    for o in options:
        if not re.search(r"(?<![\w-])%s(?![\w-])" % re.escape(o), text):
            failed.append("the option %s is not named" % o)
    for f in failed:
        print("FAIL " + f)
    print("manpage: %d commands and %d options checked, %d failed" % (len(commands), len(options), len(failed)))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
