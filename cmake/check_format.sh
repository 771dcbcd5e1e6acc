#!/usr/bin/env bash
# Fails when a C++ source of the repository differs from what clang-format makes of it under
# the repository's .clang-format, and names each such file.
#   check_format.sh CLANG_FORMAT SOURCE_DIR
set -uo pipefail
clang_format="$1"
cd "$2" || exit 2
status=0
while IFS= read -r -d '' file; do
    if ! "$clang_format" --dry-run --Werror "$file" >/dev/null 2>&1; then
        echo "not formatted: $file (clang-format -i $file)"
        status=1
    fi
done < <(git ls-files -z -- '*.cpp' '*.h' 2>/dev/null || find . -path ./build -prune -o \( -name '*.cpp' -o -name '*.h' \) -print0)
((status == 0)) && echo "check_format: every source is formatted"
exit $status
