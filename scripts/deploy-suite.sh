#!/usr/bin/env bash
# deploy-suite.sh PREFIX [BUILD_DIR]
# Lays out a fresh Wine prefix as an installed suite from a finished build:
# - the bus (Busline.dll and its hub, which also plays the alert service) under Program Files\Orvane\Plenum,
#   with its install folder in the registry;
# - under Program Files\Orvane\Platform (the platform's install folder in the registry): the build's
#   deliverables (its deliverables.txt), the UI host program that runs Panekit.dll, the browser control
#   (DuDuzuv2.dll) with the signed page library it opens, the utility library, the module host that runs
#   Retroview.dll, the alert plug-in, the component that raises alerts (AlertCaller.exe), the README's
#   example caller (RaiseAlert.exe), the text-log switch (LogSwitch.exe) and the scripted viewer
#   (legacyviewer.exe) for the tests that need one;
# - Alarmdesk.dll registered by regsvr32 (its COM classes, served by the UI host program that COM starts,
#   and its provider key, from which Panekit.dll loads it), the plug-in registered under its id;
# - the build's test root trusted.
# Run it with DISPLAY set to the X display the suite's windows should appear on: the prefix's desktop is
# made on it. Leaves the prefix's wineserver running; `scripts/wine-prefix.sh stop PREFIX` ends it.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
prefix=${1:?prefix folder}
build=${2:-${BUILD_DIR:-$root/build}}
# The deliverables the build made, one "<file name> <path under the build folder>" a line (ov_deliverable).
list="$build/deliverables.txt"
[ -f "$list" ] && [ -f "$build/src/alertclient/Beaconry/Beaconry.dll" ] ||
    { echo "no build in $build: run scripts/build.sh" >&2; exit 2; }

# The outside components the suite runs beside: "<path under the build folder> [name in the prefix]".
components=(
    standins/alertcaller/AlertCaller.exe
    standins/legacyviewer/legacyviewer.exe
    standins/modulehost/modulehost.exe
    standins/uihostprogram/OvUICnt.exe
    standins/browsercontrol/DuDuzuv2.dll
    standins/browsercontrol/scriptpack.dll
    standins/ovutil/OvUtil.dll
    standins/alertplugin/signed/AlertPlugin.dll
    standins/logswitch/LogSwitch.exe
    tests/beaconry/example/RaiseAlert.exe
)
for c in "${components[@]}" standins/busline/Busline.dll standins/bushub/bushub.exe; do
    [ -f "$build/$c" ] || { echo "$c is not built in $build: run scripts/build.sh" >&2; exit 2; }
done

# Each Wine step is bounded: a wedged prefix ends the deployment with an error instead of a hang.
bounded() { timeout --foreground --kill-after=10 120 "$@" </dev/null; }

# Making a prefix starts Wine's services for the first time, which on a loaded machine has been seen to
# fail once and succeed when run again: a second attempt, with the first one's trace kept.
create_log=$(mktemp)
for attempt in 1 2; do
    if bounded bash -x "$root/scripts/wine-prefix.sh" create "$prefix" "$build/pki/root.crt" >"$create_log" 2>&1; then
        break
    fi
    echo "making the Wine prefix $prefix failed (attempt $attempt); the last steps:" >&2
    grep '^+ ' "$create_log" | tail -n 3 | cut -c1-200 >&2
    [ "$attempt" = 1 ] || { echo "the Wine prefix $prefix could not be made" >&2; rm -f "$create_log"; exit 1; }
done
rm -f "$create_log"

plenum="$prefix/drive_c/Program Files/Orvane/Plenum"
platform="$prefix/drive_c/Program Files/Orvane/Platform"
mkdir -p "$plenum" "$platform"
cp "$build/standins/busline/Busline.dll" "$build/standins/bushub/bushub.exe" "$plenum/"
while read -r name path; do
    [ -n "$name" ] || continue
    [ -f "$build/$path" ] || { echo "deliverable $name is not built ($build/$path): run scripts/build.sh" >&2; exit 2; }
    cp "$build/$path" "$platform/"
done <"$list"
for c in "${components[@]}"; do
    cp "$build/$c" "$platform/"
done

export WINEPREFIX="$prefix" WINEDEBUG=-all LANG=en_US.UTF-8 LC_ALL=en_US.UTF-8 WINEDLLOVERRIDES="mscoree=;mshtml="
win_platform='C:\Program Files\Orvane\Platform'
reg_add() { # KEY VALUE DATA [TYPE]
    bounded wine reg add "$1" /v "$2" /t "${4:-REG_SZ}" /d "$3" /f >/dev/null 2>&1 ||
        { echo "registry value $1\\$2 could not be written" >&2; exit 1; }
}
# The bus library is found through the bus's install folder.
reg_add 'HKLM\SOFTWARE\ORVANE\PLENUM' 'Install Dir' 'C:\Program Files\Orvane\Plenum'
# The platform's install folder: the display server's registration names the UI host program in it, and
# the alert page is opened only from a signed library inside it.
reg_add 'HKLM\SOFTWARE\Orvane\Platform' 'Install Dir' "$win_platform"
# The alert plug-in that the alert client library and the display server consult for every alert.
reg_add 'HKLM\SOFTWARE\Orvane\Platform\PlatformAlerts\tlx_alertplugin' dll_path "$win_platform\\AlertPlugin.dll"
# The display server's classes, AppID, proxies, type library and provider key.
if ! bounded wine regsvr32 /s "$win_platform\\Alarmdesk.dll" >/dev/null 2>&1; then
    echo "regsvr32 could not register $win_platform\\Alarmdesk.dll" >&2
    exit 1
fi
bounded wine reg query 'HKLM\Software\Orvane\Platform\PlatformMgrs\Alarmdesk' /v Path >/dev/null 2>&1 ||
    { echo "Alarmdesk.dll's registration wrote no provider key" >&2; exit 1; }
echo "suite deployed in $prefix"
