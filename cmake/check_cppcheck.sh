#!/usr/bin/env bash
# Fails when cppcheck finds something in the project's C++ sources, and names each finding.
#   check_cppcheck.sh CPPCHECK SOURCE_DIR WORK_DIR
#
# The checks: cppcheck's errors (always on) and its warning, performance and portability
# groups: undefined behaviour, uninitialised and out-of-bounds use, leaks, wrong use of the
# standard library, needless copies, code that differs between platforms. Its style group is
# left off: it is mostly taste (const, names, shadowing) and would bury the findings that matter.
#
# A finding that is not a fault is suppressed where it stands, with the reason beside it
# ("// cppcheck-suppress ID" on the line before). The Windows sources are checked with _WIN32
# set, the others without; the test sources know GoogleTest's macros.
set -uo pipefail
cppcheck="$1"
source_dir="$2"
work="$3"
cd "$source_dir" || exit 2
mkdir -p "$work"

common=(--quiet --error-exitcode=1 --inline-suppr --std=c++17 --language=c++ -I .
        "--enable=warning,performance,portability" --library=googletest
        --suppress=missingIncludeSystem --suppress=unmatchedSuppression
        "--template={file}:{line}: {severity} {id}: {message}" -j 4)
list() { git ls-files -- "$@" 2>/dev/null || find "$@" -name '*.cpp' 2>/dev/null; }

status=0
mapfile -t portable < <(list '*.cpp' | grep -Ev '^(platform/win32|launcher|tests/e2e)/')
mapfile -t windows < <(list 'platform/win32/*.cpp' 'launcher/*.cpp' 'launcher/**/*.cpp' 'tests/e2e/*.cpp' | sort -u)
"$cppcheck" "${common[@]}" --cppcheck-build-dir="$work" --library=posix "${portable[@]}" || status=1
mkdir -p "$work/windows"
"$cppcheck" "${common[@]}" --cppcheck-build-dir="$work/windows" --library=windows -D_WIN32 -DWIN32 -DAB_E2E_PAYLOAD_DIR='"payloads"' -DAB_E2E_OUTPUT_DIR='"screenshots"' \
    "${windows[@]}" || status=1
((status == 0)) && echo "check_cppcheck: no findings in ${#portable[@]} portable and ${#windows[@]} Windows sources"
exit $status
