#!/usr/bin/env bash
# wine-prefix.sh create|stop PREFIX
# create: a fresh 64-bit Wine prefix with the Windows version and locale pinned, served by one persistent
#         wineserver that stays up for the whole test run; stop: ends that wineserver.
set -euo pipefail
action=${1:?create or stop}
export WINEPREFIX=${2:?prefix folder}
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree=;mshtml=" LANG=en_US.UTF-8 LC_ALL=en_US.UTF-8
export WINEARCH=win64
case "$action" in
create)
    wineserver -k >/dev/null 2>&1 || true
    rm -rf "$WINEPREFIX"
    mkdir -p "$WINEPREFIX"
    # The persistent server first, its output away from our caller's stdout (it would hold it open).
    wineserver -p >/dev/null 2>&1 </dev/null &
    wineboot -i >/dev/null 2>&1
    wine reg add 'HKCU\Software\Wine' /v Version /d win10 /f >/dev/null 2>&1
    wine reg add 'HKLM\SOFTWARE\Microsoft\Windows\CurrentVersion\Setup\State' /v ImageState \
        /d IMAGE_STATE_COMPLETE /f >/dev/null 2>&1
    # Wait until the registry is on disk-backed server state before tests start.
    wine reg query 'HKCU\Software\Wine' /v Version >/dev/null 2>&1
    echo "wine prefix ready: $WINEPREFIX"
    ;;
stop)
    wineserver -k >/dev/null 2>&1 || true
    echo "wineserver stopped"
    ;;
*)
    echo "usage: $0 create|stop PREFIX" >&2
    exit 2
    ;;
esac
