#!/usr/bin/env bash
# A long fuzzing campaign on both cores: every target in turn for MINUTES each, two jobs with
# two workers, over the corpora of build/fuzz (kept between campaigns).
#   tests/fuzz/campaign.sh MINUTES [TARGET...]
# Builds the fuzz preset first. Findings land in build/fuzz/findings/<target>/.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
repo="$(cd "$here/../.." && pwd)"
minutes="${1:?minutes per target}"
shift
targets=("$@")
((${#targets[@]})) || targets=(fuzz_load fuzz_decoders fuzz_extract fuzz_mask fuzz_span fuzz_bzip2_threads fuzz_inflate_threads)
cd "$repo"
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz --target ab_fuzzers
build="$repo/build/fuzz"
"$here/make_seeds.sh" "$build/seeds"
declare -A seeds=(
    [fuzz_load]=archives [fuzz_extract]=archives [fuzz_decoders]=decoders [fuzz_mask]=masks [fuzz_span]=spans
    [fuzz_bzip2_threads]=bzip2 [fuzz_inflate_threads]=inflate)
for target in "${targets[@]}"; do
    mkdir -p "$build/corpus/$target" "$build/findings/$target"
    echo "==== $target for $minutes minutes"
    (cd "$build/findings/$target" &&
        "$build/bin/$target" "$build/corpus/$target" "$build/seeds/${seeds[$target]}" \
            -jobs=2 -workers=2 -max_total_time=$((minutes * 60)) -max_len=65536 -timeout=10 \
            -rss_limit_mb=2048 -artifact_prefix="$build/findings/$target/" -print_final_stats=1) || true
    found=0
    for f in "$build/findings/$target"/{crash,leak,timeout,oom,slow-unit}-*; do
        [[ -e "$f" ]] || continue
        basename "$f"
        found=1
    done
    ((found)) || echo "$target: no findings"
done
