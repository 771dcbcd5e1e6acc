#!/usr/bin/env bash
# Builds the launcher, packs it with InstallPack around the demo payload and 60 MB of media
# files (enough for the progress bar to show a while) and runs it under Wine, as a user would
# start it: renamed to carry a reseller code (Install-DEMO42.exe). On the user's display when
# there is one; otherwise on a private Xvfb display, with two screenshots saved: one while the
# progress bar is a third full, one once the launcher shows its last label. It runs twice: at
# 192 dpi (screenshots *-192dpi.png) and at 96 dpi. Then it tells what
# happened: the window, the progress bar and the labels, m_reseller.bin, the files extracted
# to the Wine prefix's C:\windows\temp, whether the demo Setup.exe ran, and when the launcher
# ended.
#
#   ./demo.sh            build (build/windows) and run
#   CODE=ABC ./demo.sh   another reseller code
#   BUILD_DIR=build/x ./demo.sh   another build folder of the windows preset
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")"
root="$PWD"
code="${CODE:-DEMO42}"

# ---- What a fresh Debian machine lacks ----------------------------------------------------
packages=(cmake ninja-build python3 g++-mingw-w64-x86-64 lld wine64 wine xvfb xauth)
missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q ' installed$' || missing+=("$p")
done
if ((${#missing[@]})); then
    echo "==== Installing ${missing[*]}"
    sudo=()
    [[ "$(id -u)" -ne 0 ]] && sudo=(sudo)
    DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get update
    DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y "${missing[@]}"
fi

# ---- Build -------------------------------------------------------------------------------------
build="$(realpath -m "${BUILD_DIR:-build/windows}")"
echo "==== Building the launcher with the demo payload ($build)"
cmake --preset windows -B "$build" >/dev/null
cmake --build "$build" -j2 --target Install InstallPack Setup winprobe
bin="$build/bin"
demo="$build/demo"
mkdir -p "$demo"
launcher="$demo/Install-$code.exe"
dos() { printf 'Z:%s' "${1//\//\\}"; }
prefix="$build/wineprefix"
wine_run=("$root/cmake/wine-run.sh" "--prefix=$prefix")
"${wine_run[@]}" --init

# ---- Pack --------------------------------------------------------------------------------------
# The demo payload and sixty files of 1 MiB in data/media (seeded noise, so the same each time).
media=60
payload="$demo/payload.zip"
python3 - "$build/launcher/demo-payload.zip" "$payload" "$media" <<'PY'
import random, sys, zipfile
source, target, count = sys.argv[1], sys.argv[2], int(sys.argv[3])
rng = random.Random(42)
with zipfile.ZipFile(source) as old, zipfile.ZipFile(target, "w", zipfile.ZIP_DEFLATED) as new:
    for info in old.infolist():
        new.writestr(info, old.read(info))
    for i in range(count):
        new.writestr("data/media/clip%02d.bin" % i, rng.randbytes(1 << 20))
PY
echo "==== Packing $(basename "$launcher") with InstallPack"
"${wine_run[@]}" "$(dos "$bin/InstallPack.exe")" "$(dos "$bin/Install.exe")" "$(dos "$payload")" "$(dos "$launcher")" \
    --product-name "Demo Product" --description "Demo Product Setup" --version 1.2.3.4 --company "Demo Vendor"

# ---- Run ---------------------------------------------------------------------------------------
windir="$prefix/drive_c/windows"
temp="$windir/temp"
mkdir -p "$temp"
payload_files=(Setup.exe Setup.ran Liesmich.txt Readme.txt settings.ini _Install.zip)
# The resolution Wine gives the programs it starts from then on (the user's LogPixels).
set_dpi() {
    "${wine_run[@]}" reg add 'HKCU\Control Panel\Desktop' /v LogPixels /t REG_DWORD /d "$1" /f >/dev/null 2>&1
}
# One run of the launcher at a resolution, with its two screenshots.
run_at_dpi() {
    local dpi="$1" shot="$2" progress_shot="$3"
    # What an earlier run left, so that what is listed below is this run's.
    for f in "${payload_files[@]}"; do rm -f "$temp/$f"; done
    rm -f "$temp"/clip??.bin
    rm -f "$windir/m_reseller.bin"
    rm -f "$shot" "$progress_shot"
    set_dpi "$dpi"
    local probe=("$(dos "$bin/winprobe.exe")" run "$(dos "$launcher")" --screenshot "$(dos "$shot")"
        --progress-screenshot "$(dos "$progress_shot")" --timeout 90)
    echo
    if [[ -n "${DISPLAY:-}" ]]; then
        echo "==== Running $(basename "$launcher") at $dpi dpi on your display $DISPLAY"
        AB_WINE_DISPLAY="$DISPLAY" "${wine_run[@]}" "${probe[@]}"
    else
        echo "==== Running $(basename "$launcher") at $dpi dpi on a private Xvfb display (no DISPLAY set)"
        # A Wine desktop window of its own, so that the picture shows title bars without a
        # window manager.
        "${wine_run[@]}" explorer /desktop=Install,1024x768 "${probe[@]}"
    fi
}

# Last the run at 96 dpi, whose files the report below lists; before it one at 192 dpi (200 %,
# a high-resolution laptop screen) for its screenshots.
shot192="$build/demo-screenshot-192dpi.png"
progress_shot192="$build/demo-progress-192dpi.png"
run_at_dpi 192 "$shot192" "$progress_shot192"
shot="$build/demo-screenshot.png"
progress_shot="$build/demo-progress.png"
run_at_dpi 96 "$shot" "$progress_shot"

# ---- Report ------------------------------------------------------------------------------------
echo
echo "==== m_reseller.bin in C:\\windows"
if [[ -f "$windir/m_reseller.bin" ]]; then
    printf '  bytes: '
    od -An -c "$windir/m_reseller.bin" | sed 's/^ *//'
else
    echo "  (none)"
fi
printf '%s\n' '==== Files the launcher extracted to C:\windows\temp'
for f in "${payload_files[@]}"; do
    [[ "$f" == Setup.ran ]] && continue
    if [[ -f "$temp/$f" ]]; then
        printf '  %-14s %8d bytes\n' "$f" "$(stat -c %s "$temp/$f")"
    elif [[ "$f" == _Install.zip ]]; then
        echo "  _Install.zip   deleted after extraction, as it should be"
    else
        echo "  $f missing"
    fi
done
clips=("$temp"/clip??.bin)
if [[ -f "${clips[0]}" ]]; then
    printf '  clip00.bin .. clip%02d.bin  %d files, %d bytes\n' $((media - 1)) "${#clips[@]}" "$(cat "${clips[@]}" | wc -c)"
else
    echo "  the media files are missing"
fi
echo "==== The demo Setup.exe"
if [[ -f "$temp/Setup.ran" ]]; then
    printf '%s\n' '  ran; its marker file C:\windows\temp\Setup.ran says:'
    tr -d '\r' < "$temp/Setup.ran" | sed 's/^/    /'
else
    echo "  did not run"
fi
for f in "$progress_shot" "$shot" "$progress_shot192" "$shot192"; do
    [[ -f "$f" ]] || continue
    case "$f" in
        *192dpi*) at="at 192 dpi (200 %)" ;;
        *) at="at 96 dpi (100 %)" ;;
    esac
    case "$f" in
        *progress*) echo "==== Screenshot $at during the extraction: $f" ;;
        *) echo "==== Screenshot $at, the last label: $f" ;;
    esac
done
