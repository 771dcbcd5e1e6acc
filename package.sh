#!/usr/bin/env bash
# Makes the two packages of the project:
#   build/package/packages/qunzip_VERSION_ARCH.deb      qunzip and its manual page, for Debian
#   build/windows/packages/install-launcher-VERSION-windows-x64.zip
#                                                        the vendor's kit: Install.exe,
#                                                        InstallPack.exe, qunzip.exe,
#                                                        pack-and-sign.sh and the manuals
# Installs what a fresh Debian 12 machine lacks first (as root, or through sudo).
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")"

packages=(cmake ninja-build g++ python3 gzip dpkg-dev file g++-mingw-w64-x86-64 lld libgcrypt20-dev)
missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q ' installed$' || missing+=("$p")
done
if ((${#missing[@]})); then
    sudo=()
    [[ "$(id -u)" -ne 0 ]] && sudo=(sudo)
    export DEBIAN_FRONTEND=noninteractive
    "${sudo[@]}" apt-get -o DPkg::Lock::Timeout=600 update
    "${sudo[@]}" apt-get -o DPkg::Lock::Timeout=600 install -y "${missing[@]}"
fi

cmake --preset package >/dev/null
cmake --build --preset package --target qunzip qunzip_manpage qunzip_changelog
(cd build/package && cpack)
cmake --preset windows >/dev/null
cmake --build --preset windows --target Install InstallPack qunzip qunzip_manpage
(cd build/windows && cpack)
ls -l build/package/packages/*.deb build/windows/packages/*.zip
