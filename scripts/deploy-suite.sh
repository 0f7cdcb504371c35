#!/usr/bin/env bash
# deploy-suite.sh PREFIX [BUILD_DIR]
# Lays out a fresh Wine prefix as an installed suite from a finished build: the bus (Busline.dll and its
# hub) under Program Files\Orvane\Plenum with its install folder in the registry, the build's deliverables
# (its deliverables.txt) and the components of the demo under Program Files\Orvane\Platform, and the
# build's test root trusted.
# Leaves the prefix's wineserver running; `scripts/wine-prefix.sh stop PREFIX` ends it.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
prefix=${1:?prefix folder}
build=${2:-${BUILD_DIR:-$root/build}}
# The deliverables the build made, one "<file name> <path under the build folder>" a line (ov_deliverable).
list="$build/deliverables.txt"
[ -f "$list" ] && [ -f "$build/src/alertclient/Beaconry/Beaconry.dll" ] ||
    { echo "no build in $build: run scripts/build.sh" >&2; exit 2; }

"$root/scripts/wine-prefix.sh" create "$prefix" "$build/pki/root.crt" >/dev/null

plenum="$prefix/drive_c/Program Files/Orvane/Plenum"
platform="$prefix/drive_c/Program Files/Orvane/Platform"
mkdir -p "$plenum" "$platform"
cp "$build/standins/busline/Busline.dll" "$build/standins/bushub/bushub.exe" "$plenum/"
while read -r name path; do
    [ -n "$name" ] || continue
    [ -f "$build/$path" ] || { echo "deliverable $name is not built ($build/$path): run scripts/build.sh" >&2; exit 2; }
    cp "$build/$path" "$platform/"
done <"$list"
cp "$build/standins/alertcaller/AlertCaller.exe" "$build/standins/legacyviewer/legacyviewer.exe" "$platform/"

export WINEPREFIX="$prefix" WINEDEBUG=-all LANG=en_US.UTF-8 LC_ALL=en_US.UTF-8
# The bus library is found through the bus's install folder.
wine reg add 'HKLM\SOFTWARE\ORVANE\PLENUM' /v 'Install Dir' /d 'C:\Program Files\Orvane\Plenum' /f >/dev/null 2>&1
echo "suite deployed in $prefix"
