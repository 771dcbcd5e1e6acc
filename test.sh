#!/usr/bin/env bash
# Runs every test of the project on both targets:
#   native   Linux build, tests run directly
#   windows  mingw-w64 build, tests run under Wine (cmake/wine-run.sh)
#   asan     the native tests again under AddressSanitizer and UndefinedBehaviorSanitizer
#   tsan     the engine tests of the threaded paths under ThreadSanitizer
#   fuzz     each libFuzzer target for a short bounded time (tests/fuzz/run_fuzzers.sh)
# Installs what a fresh Debian 12 machine lacks first (as root, or through sudo).
# Ends with the line "N passed, N failed" over both targets and exits non-zero
# on any failure, a failed build included.
set -uo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")" || exit 1
root="$PWD"
start=$SECONDS

step() { printf '\n==== %s\n' "$*"; }

# ---- Packages ---------------------------------------------------------------------
#
# Asking dpkg is fast, so a machine that has everything never touches apt.
packages=(
    cmake ninja-build make g++ python3
    libgtest-dev libgmock-dev googletest
    g++-mingw-w64-x86-64 wine64 wine
    xvfb xauth
    zip unzip p7zip-full libarchive-tools openjdk-17-jdk-headless libcommons-compress-java zlib1g-dev libdeflate-dev liblzma-dev xz-utils libbz2-dev libzstd-dev zstd clang clang-format lld
    shellcheck cppcheck
    osslsigncode openssl libgcrypt20-dev
    dpkg-dev lintian man-db file locales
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
        if ! { "${sudo[@]}" apt-get -o DPkg::Lock::Timeout=600 update &&
               "${sudo[@]}" apt-get -o DPkg::Lock::Timeout=600 install -y "${missing[@]}"; }; then
            echo "test.sh: installing packages failed"
            echo "0 passed, 1 failed"
            exit 1
        fi
    fi
else
    echo "test.sh: no dpkg here; assuming the tools are installed"
fi

# ---- Wine prefix and display ----------------------------------------------------------
#
# The windows build's tests run in build/windows/wineprefix and draw on an Xvfb
# display of that prefix (cmake/wine-run.sh starts both on first use). Made here
# up front so that the first test does not pay for it, and stopped at the end
# if this run started them.
prefix="$root/build/windows/wineprefix"
wine_run="$root/cmake/wine-run.sh"
started_wine=0
display_pid=""
[[ -s "$prefix.display" ]] && read -r _ display_pid < "$prefix.display"
if [[ -z "$display_pid" ]] || ! kill -0 "$display_pid" 2>/dev/null; then
    started_wine=1
fi
step "Wine prefix and display"
if ! "$wine_run" --prefix="$prefix" --init; then
    echo "test.sh: setting up Wine failed"
fi
if [[ -z "${DISPLAY:-}" && -s "$prefix.display" ]]; then
    read -r display _ < "$prefix.display"
    export DISPLAY="$display"
fi
echo "Wine prefix $prefix, display ${DISPLAY:-none}"
if ((started_wine)); then
    trap '"$wine_run" --prefix="$prefix" --shutdown' EXIT
fi

# ---- Build -----------------------------------------------------------------------------------
passed=0
failed=0
for preset in native windows asan; do
    step "Configure and build: $preset"
    # -k 0: a part that does not compile must not hide the tests of the others.
    if ! { cmake --preset "$preset" && cmake --build --preset "$preset" -- -k 0; }; then
        echo "test.sh: building $preset failed"
        failed=$((failed + 1))   # counted as one failure; its tests run all the same
    fi
done

# ---- Tests ----------------------------------------------------------------------------------
#
# Runs ctest with a test preset of CMakePresets.json and counts its tests.
run_ctest() {
    local preset="$1" log="$root/build/$1-ctest.log" rc summary f t
    ctest --preset "$preset" --output-on-failure 2>&1 | tee "$log"
    rc=${PIPESTATUS[0]}
    summary="$(grep -E '^[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+' "$log" | tail -1)"
    if [[ -n "$summary" ]]; then
        f="$(sed -E 's/.* ([0-9]+) tests? failed out of.*/\1/' <<<"$summary")"
        t="$(sed -E 's/.* out of ([0-9]+).*/\1/' <<<"$summary")"
        passed=$((passed + t - f))
        failed=$((failed + f))
        if ((rc != 0 && f == 0)); then failed=$((failed + 1)); fi
    else
        echo "test.sh: ctest for $preset ran no test (exit code $rc)"
        failed=$((failed + 1))
    fi
}
for preset in native windows asan; do
    step "Tests: $preset"
    run_ctest "$preset"
done

# ---- Threads ------------------------------------------------------------------------------------
#
# The tests labelled threads (thread_tests: the extraction, the remover of replaced files, items
# decoded ahead, the pad lock, the cryptography), again under ThreadSanitizer: the tsan test
# preset selects them by that label.
step "Threads: ThreadSanitizer"
if cmake --preset tsan >/dev/null && cmake --build --preset tsan --target thread_tests; then
    run_ctest tsan
else
    echo "test.sh: building the ThreadSanitizer tests failed"
    failed=$((failed + 1))
fi

# ---- Fuzz targets ------------------------------------------------------------------------------
#
# A regression run, not a campaign: each target for a few seconds over seeds made from the
# fixtures and peer tools. One pass or failure per target.
step "Fuzz targets: short runs"
fuzz_seconds="${AB_FUZZ_SECONDS:-15}"
if cmake --preset fuzz >/dev/null && cmake --build --preset fuzz --target ab_fuzzers; then
    fuzz_log="$root/build/fuzz-run.log"
    tests/fuzz/run_fuzzers.sh "$root/build/fuzz" "$fuzz_seconds" 2>&1 | tee "$fuzz_log"
    passed=$((passed + $(grep -c ': ok,' "$fuzz_log")))
    failed=$((failed + $(grep -c ': FAILED' "$fuzz_log")))
else
    echo "test.sh: building the fuzz targets failed"
    failed=$((failed + 1))
fi

# ---- Packages ------------------------------------------------------------------------------
#
# The Debian package of qunzip and the vendor's kit of the Windows programs, made as the README
# says (./package.sh), then looked into, unpacked and run, and cmake --install of the native
# build (tests/packaging/check_packages.py: one pass or failure per check).
step "Packages"
packages_log="$root/build/packages-check.log"
if ./package.sh >"$root/build/package.log" 2>&1; then
    python3 tests/packaging/check_packages.py "$root" 2>&1 | tee "$packages_log"
    passed=$((passed + $(grep -c '^ok ' "$packages_log")))
    failed=$((failed + $(grep -c '^FAIL ' "$packages_log")))
    # A run that ended before its summary (a crash) is a failure of its own.
    grep -qE '^packages: [0-9]+ checks, 0 failed$' "$packages_log" || grep -q '^FAIL ' "$packages_log" ||
        failed=$((failed + 1))
else
    tail -20 "$root/build/package.log"
    echo "test.sh: making the packages failed"
    failed=$((failed + 1))
fi

elapsed=$((SECONDS - start))
step "Done in $((elapsed / 60))m$((elapsed % 60))s"
echo "${passed} passed, ${failed} failed"
((failed == 0))
