#!/usr/bin/env bash
# The benchmark in one command: builds the Release programs into build/bench, builds the corpus
# when it is missing (build/bench/corpus, kept between runs), then runs qunzip and the engine
# side by side with their peers and prints the table of ratios and goals, also written to
# build/bench/results.txt. See README.md, "Benchmarks".
#
#   bench/run.sh [--runs N] [--callgrind] [--only PARTS]
#     --runs N      timed runs of each command (default 5; the table shows medians)
#     --callgrind   also count the instructions of the inflaters and LZMA decoders under valgrind
#     --only PARTS  comma-separated: deflate, stored, aes, replace, big, inflate, legacy, lzma, xz, zstd,
#                   bzip2, bzip2-one, deflate-one, deflate64 (default all)
#
# Installs what a fresh Debian 12 machine lacks first (as root, or through sudo).
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
root="$PWD"
build="$root/build/bench"
fixtures="$root/../shared/fixtures"

runs=5
extra=()
while (($#)); do
    case "$1" in
        --runs) runs="$2"; shift 2 ;;
        --runs=*) runs="${1#--runs=}"; shift ;;
        --callgrind) extra+=(--callgrind); shift ;;
        --only) extra+=(--only "$2"); shift 2 ;;
        --only=*) extra+=(--only "${1#--only=}"); shift ;;
        --cpus) extra+=(--cpus "$2"); shift 2 ;;
        --cpus=*) extra+=(--cpus "${1#--cpus=}"); shift ;;
        --before) extra+=(--before "$(realpath "$2")"); shift 2 ;;
        --before=*) extra+=(--before "$(realpath "${1#--before=}")"); shift ;;
        -h|--help) sed -n '2,16p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
        *) echo "run.sh: unknown option $1 (try --help)" >&2; exit 2 ;;
    esac
done

step() { printf '\n==== %s\n' "$*"; }
start=$SECONDS

# ---- Packages ---------------------------------------------------------------------
#
# As in test.sh: asking dpkg is fast, so a machine that has everything never touches apt.
# libllvm14 provides the library that makes the bulk of the corpus.
packages=(
    cmake ninja-build g++ python3 time valgrind libgtest-dev libgmock-dev
    zip unzip p7zip-full libarchive-tools unar zlib1g-dev libdeflate-dev liblzma-dev libbz2-dev libzstd-dev zstd libgcrypt20-dev
    libllvm14
)
if command -v dpkg-query >/dev/null 2>&1; then
    missing=()
    for p in "${packages[@]}"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q ' installed$' || missing+=("$p")
    done
    if ((${#missing[@]})); then
        step "Installing ${missing[*]}"
        sudo=()
        [[ "$(id -u)" -ne 0 ]] && sudo=(sudo)
        export DEBIAN_FRONTEND=noninteractive
        "${sudo[@]}" apt-get -o DPkg::Lock::Timeout=600 update
        "${sudo[@]}" apt-get -o DPkg::Lock::Timeout=600 install -y "${missing[@]}"
    fi
else
    echo "run.sh: no dpkg here; assuming the tools are installed"
fi

# ---- Build ------------------------------------------------------------------------------
#
# Release at -O2, no sanitizers, in a folder of its own. Only the programs measured are built;
# inflate_bench may be missing (it needs zlib and libdeflate), lzma_bench and xz_bench too (liblzma) and
# bzip2_bench (libbz2), and the table then says "not measured" for them.
step "Building qunzip, inflate_bench, lzma_bench, xz_bench, bzip2_bench and zstd_bench (Release, -O2) in $build"
cmake -S "$root" -B "$build" -G Ninja \
    -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_C_COMPILER=gcc -DCMAKE_CXX_COMPILER=g++ \
    -DCMAKE_C_FLAGS_RELEASE="-O2 -DNDEBUG" -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" \
    -DAB_SANITIZE= -DAB_FUZZ=OFF >/dev/null
cmake --build "$build" -j2 --target qunzip
for bench in inflate_bench lzma_bench xz_bench bzip2_bench zstd_bench; do
    if ! cmake --build "$build" -j2 --target "$bench"; then
        echo "run.sh: $bench did not build; its rows will say not measured"
        rm -f "$build/bin/$bench"
    fi
done

# ---- Corpus -------------------------------------------------------------------------------
step "Corpus in $build/corpus"
bench/make_corpus.sh "$build/corpus" "$fixtures"

# ---- Measures -----------------------------------------------------------------------------
step "Measuring, $runs runs each"
python3 bench/bench.py --build "$build" --corpus "$build/corpus" --fixtures "$fixtures" \
    --runs "$runs" "${extra[@]}"
elapsed=$((SECONDS - start))
echo "run.sh: done in $((elapsed / 60))m$((elapsed % 60))s"
