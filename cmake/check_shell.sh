#!/usr/bin/env bash
# Fails when shellcheck finds something in the project's shell scripts (every *.sh, and .ci/run),
# and names each finding. All of shellcheck's checks, down to its notes (info); a script that
# means what a check doubts says so where it does, with the reason ("# shellcheck disable=SCnnnn").
#   check_shell.sh SHELLCHECK SOURCE_DIR
set -uo pipefail
shellcheck="$1"
cd "$2" || exit 2
mapfile -t scripts < <({ git ls-files -- '*.sh' 2>/dev/null || find . -path ./build -prune -o -name '*.sh' -print; } |
                       sed 's|^\./||' | sort -u)
scripts+=(.ci/run)
"$shellcheck" --severity=info --format=gcc "${scripts[@]}" || exit 1
echo "check_shell: no findings in ${#scripts[@]} scripts"
