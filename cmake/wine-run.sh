#!/usr/bin/env bash
# Runs a Windows program of the windows build under Wine.
#
#   wine-run.sh [--prefix DIR] PROGRAM.exe [ARGS...]
#   wine-run.sh [--prefix DIR] --init        create the prefix and the display, run nothing
#   wine-run.sh [--prefix DIR] --shutdown    stop the prefix's wineserver and its display
#
# CMake uses this script as CMAKE_CROSSCOMPILING_EMULATOR, so CTest runs every
# test program through it. Each build directory gets a Wine prefix of its own
# (<build>/wineprefix): named objects such as the launcher's mutex live in the
# wineserver of a prefix, so two build trees tested at once never see each
# other, and tests that write into C:\windows stay inside their build tree.
#
# Wine's windows are drawn on a private Xvfb display that belongs to the prefix,
# started on first use and kept for later runs, so GUI tests work without any
# X server of the caller and every process of the prefix shares one display.
# Set AB_WINE_DISPLAY to use another display (e.g. ":0" to watch the launcher).
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
prefix="$here/../build/windows/wineprefix"
if [[ "${1:-}" == --prefix ]]; then
    prefix="$2"
    shift 2
elif [[ "${1:-}" == --prefix=* ]]; then
    prefix="${1#--prefix=}"
    shift
fi
mkdir -p "$(dirname "$prefix")"
prefix="$(cd "$(dirname "$prefix")" && pwd)/$(basename "$prefix")"

export WINEPREFIX="$prefix"
export WINEDEBUG=-all
export WINEARCH=win64
# No Mono or Gecko: the prefix would otherwise ask to download them, which a
# build machine cannot do and which the programs here never need.
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:+$WINEDLLOVERRIDES;}mscoree,mshtml="

# Debian's wine64 package puts the loader in /usr/lib/wine; the wine package
# adds the /usr/bin/wine front end. Take whichever exists.
if command -v wine64 >/dev/null 2>&1; then
    wine=(wine64)
elif [[ -x /usr/lib/wine/wine64 ]]; then
    wine=(/usr/lib/wine/wine64)
    export WINELOADER=/usr/lib/wine/wine64
elif command -v wine >/dev/null 2>&1; then
    wine=(wine)
else
    echo "wine-run.sh: no wine64 or wine found (apt-get install wine64 wine)" >&2
    exit 127
fi
wineserver=wineserver
if ! command -v wineserver >/dev/null 2>&1 && [[ -x /usr/lib/wine/wineserver ]]; then
    wineserver=/usr/lib/wine/wineserver
fi

display_file="$prefix.display"   # "<display> <pid>" of the prefix's Xvfb
lock_file="$prefix.init-lock"

display_alive() {
    [[ -s "$display_file" ]] || return 1
    local disp pid
    read -r disp pid < "$display_file" || return 1
    [[ -n "$pid" ]] && kill -0 "$pid" 2>/dev/null && [[ -S "/tmp/.X11-unix/X${disp#:}" ]]
}

# Called with the lock held.
start_display() {
    display_alive && return 0
    if ! command -v Xvfb >/dev/null 2>&1; then
        echo "wine-run.sh: Xvfb not found (apt-get install xvfb); GUI programs will fail" >&2
        return 0
    fi
    local fifo num pid
    fifo="$(mktemp -u "${TMPDIR:-/tmp}/ab-xvfb.XXXXXX")"
    mkfifo "$fifo"
    # Detached and with every descriptor redirected: CTest waits for the
    # output pipes of a test to close, so a server holding them would hang it,
    # and a server holding the lock descriptor would block every later caller.
    setsid Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp \
        3>"$fifo" </dev/null >/dev/null 2>&1 9>&- &
    pid=$!
    num=""
    read -r -t 20 num < "$fifo" || true
    rm -f "$fifo"
    if [[ -z "$num" ]]; then
        echo "wine-run.sh: Xvfb did not start" >&2
        kill "$pid" 2>/dev/null || true
        return 1
    fi
    echo ":$num $pid" > "$display_file"
}

use_display() {
    if [[ -n "${AB_WINE_DISPLAY:-}" ]]; then
        export DISPLAY="$AB_WINE_DISPLAY"
        return
    fi
    if ! display_alive; then
        exec 9>"$lock_file"
        flock 9
        start_display
        exec 9>&-
    fi
    if [[ -s "$display_file" ]]; then
        local disp pid
        read -r disp pid < "$display_file"
        export DISPLAY="$disp"
    else
        unset DISPLAY
    fi
}

ensure_prefix() {
    [[ -f "$prefix/system.reg" ]] && return 0
    exec 9>"$lock_file"
    flock 9
    if [[ ! -f "$prefix/system.reg" ]]; then
        echo "wine-run.sh: creating Wine prefix $prefix" >&2
        "${wine[@]}" wineboot.exe -i </dev/null >/dev/null 2>&1 9>&-
        "$wineserver" -w 9>&-
    fi
    exec 9>&-
}

# True while a wineserver serves the prefix. Its socket lives in a folder named
# after the device and inode of the prefix, under /tmp/wine-* (Debian) or
# /tmp/.wine-<uid>; the socket can outlive a killed server, so the server
# process, whose working folder that is, is looked for as well.
server_running() {
    local id dir p comm cwd
    id="$(stat -c '%D' "$prefix")-$(printf '%x' "$(stat -c '%i' "$prefix")")"
    for dir in /tmp/wine-*/"server-$id" "/tmp/.wine-$(id -u)/server-$id"; do
        [[ -S "$dir/socket" ]] || continue
        for p in /proc/[0-9]*; do
            read -r comm < "$p/comm" 2>/dev/null || continue
            [[ "$comm" == wineserver* ]] || continue
            cwd="$(readlink "$p/cwd" 2>/dev/null)" || continue
            [[ "$cwd" == "$dir" ]] && return 0
        done
    done
    return 1
}

# The first program that reaches a new wineserver starts Wine's own services
# (services.exe, explorer.exe, ...), and they inherit its standard output. Run
# by CTest, that program's test would then last until the services end, which
# is when the server ends, which is never while other tests keep it busy. So
# the server and the services are started here, detached and with no output of
# anyone's, and the server is kept for a while after its last program so that
# a run of tests reuses it (starting it costs seconds, a program under a
# running server a fraction of one).
ensure_server() {
    server_running && return 0
    exec 9>"$lock_file"
    flock 9
    if ! server_running; then
        setsid "$wineserver" -p 30 </dev/null >/dev/null 2>&1 9>&- || true
        setsid -w "${wine[@]}" wineboot.exe </dev/null >/dev/null 2>&1 9>&- || true
    fi
    exec 9>&-
}

case "${1:-}" in
    --init)
        use_display
        ensure_prefix
        ensure_server
        exit 0
        ;;
    --shutdown)
        if [[ -d "$prefix" ]]; then "$wineserver" -k 2>/dev/null || true; fi
        if display_alive; then
            read -r _ pid < "$display_file"
            kill "$pid" 2>/dev/null || true
        fi
        rm -f "$display_file"
        exit 0
        ;;
    "")
        echo "usage: wine-run.sh [--prefix DIR] PROGRAM.exe [ARGS...] | --init | --shutdown" >&2
        exit 2
        ;;
esac

use_display
ensure_prefix
ensure_server
exec "${wine[@]}" "$@"
