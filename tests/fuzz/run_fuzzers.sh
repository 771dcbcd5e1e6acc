#!/usr/bin/env bash
# Runs every fuzz target for a bounded time over fresh seeds, as a regression check.
#   run_fuzzers.sh BUILD_DIR SECONDS_PER_TARGET [extra libFuzzer options...]
# The corpora grow in BUILD_DIR/corpus/<target> (seeds stay in BUILD_DIR/seeds); a crash, leak
# or hang leaves its input in BUILD_DIR/findings/<target>/ and makes the script fail.
set -uo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
build="$(cd "${1:?build dir}" && pwd)"
seconds="${2:-15}"
shift 2 || true
"$here/make_seeds.sh" "$build/seeds" >/dev/null
declare -A seeds=(
    [fuzz_load]=archives [fuzz_extract]=archives [fuzz_decoders]=decoders [fuzz_mask]=masks [fuzz_span]=spans
    [fuzz_bzip2_threads]=bzip2 [fuzz_inflate_threads]=inflate)
status=0
for target in fuzz_load fuzz_decoders fuzz_extract fuzz_mask fuzz_span fuzz_bzip2_threads fuzz_inflate_threads; do
    corpus="$build/corpus/$target"
    findings="$build/findings/$target"
    mkdir -p "$corpus" "$findings"
    log="$build/findings/$target.log"
    # Seeds larger than a few kilobytes would make -max_len large and every run slow.
    "$build/bin/$target" "$corpus" "$build/seeds/${seeds[$target]}" \
        -max_total_time="$seconds" -max_len=65536 -timeout=10 -rss_limit_mb=2048 \
        -artifact_prefix="$findings/" -print_final_stats=1 "$@" >"$log" 2>&1
    rc=$?
    runs="$(grep -E '^stat::number_of_executed_units' "$log" | awk '{print $2}' | tail -1)"
    speed="$(grep -E '^stat::average_exec_per_sec' "$log" | awk '{print $2}' | tail -1)"
    if ((rc == 0)); then
        echo "$target: ok, ${runs:-?} runs in ${seconds}s (${speed:-?}/s)"
    else
        echo "$target: FAILED (exit $rc), see $log and $findings"
        grep -E 'ERROR|SUMMARY|==[0-9]+==' "$log" | head -5
        status=1
    fi
done
exit $status
