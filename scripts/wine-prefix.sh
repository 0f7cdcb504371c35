#!/usr/bin/env bash
# wine-prefix.sh create|stop PREFIX [--tls-root TLSROOT.crt] [ROOT.crt ...]
# create: a fresh 64-bit Wine prefix with the Windows version and locale pinned, served by one persistent
#         wineserver that stays up for the whole test run, with the given root certificates in its
#         LocalMachine Root store (a TLS root as well: WinHTTP under Wine builds the server's chain up to
#         the prefix's Root store, so the host's own CA store is left alone);
# stop:   ends that wineserver.
set -euo pipefail
action=${1:?create or stop}
export WINEPREFIX=${2:?prefix folder}
shift 2 || true
tls_root=""
if [ "${1:-}" = "--tls-root" ]; then
    tls_root=${2:?TLS root certificate}
    shift 2
    set -- "$tls_root" "$@"
fi
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree=;mshtml=" LANG=en_US.UTF-8 LC_ALL=en_US.UTF-8
export WINEARCH=win64
case "$action" in
create)
    wineserver -k >/dev/null 2>&1 || true
    rm -rf "$WINEPREFIX"
    mkdir -p "$WINEPREFIX"
    # The persistent server first, its output away from our caller's stdout (it would hold it open).
    wineserver -p >/dev/null 2>&1 </dev/null &
    # The first program run in an empty prefix initialises it (services included) before it runs, so plain
    # wineboot is enough. "wineboot -i" would start a second service manager in the same prefix: the two
    # answer the same control pipe, service starts go astray and out-of-process COM waits for its
    # never-started RPC service until it gives up.
    wineboot >/dev/null 2>&1
    wine reg add 'HKCU\Software\Wine' /v Version /d win10 /f >/dev/null 2>&1
    # The UI host program alone reports Windows 8.1: Wine's kernel32 has no OOBEComplete, so on Windows 10
    # the UI host's first-run gate would never pass; on 8.1 it reads ImageState, written below.
    wine reg add 'HKCU\Software\Wine\AppDefaults\OvUICnt.exe' /v Version /d win81 /f >/dev/null 2>&1
    wine reg add 'HKLM\SOFTWARE\Microsoft\Windows\CurrentVersion\Setup\State' /v ImageState \
        /d IMAGE_STATE_COMPLETE /f >/dev/null 2>&1
    # Trusted roots: the system store keeps each certificate as a serialized element (property 32, the
    # encoded certificate) under a key named by its SHA-1 thumbprint.
    if [ $# -gt 0 ]; then
        reg="$WINEPREFIX/roots.reg"
        printf 'Windows Registry Editor Version 5.00\r\n' > "$reg"
        for crt in "$@"; do
            thumb=$(openssl x509 -in "$crt" -noout -fingerprint -sha1 | sed 's/.*=//; s/://g')
            der=$(openssl x509 -in "$crt" -outform DER | od -An -v -tx1 | tr -s ' \n' ' ' | sed 's/^ //; s/ $//')
            len=$(openssl x509 -in "$crt" -outform DER | wc -c)
            lenhex=$(printf '%08x' "$len")
            lenle="${lenhex:6:2},${lenhex:4:2},${lenhex:2:2},${lenhex:0:2}"
            printf '\r\n[HKEY_LOCAL_MACHINE\\Software\\Microsoft\\SystemCertificates\\Root\\Certificates\\%s]\r\n' \
                "$thumb" >> "$reg"
            printf '"Blob"=hex:20,00,00,00,01,00,00,00,%s,%s\r\n' "$lenle" "${der// /,}" >> "$reg"
        done
        wine reg import "$(winepath -w "$reg" 2>/dev/null)" >/dev/null 2>&1
    fi
    # A crashing test process must end and fail, not wait for Wine's debugger to be answered.
    # Wine's debugger runs unattended: it prints a backtrace to the run's output and ends the process,
    # without the crash dialog that nobody would answer.
    wine reg add 'HKLM\Software\Microsoft\Windows NT\CurrentVersion\AeDebug' /v Auto /d 1 /f >/dev/null 2>&1
    wine reg add 'HKLM\Software\Microsoft\Windows NT\CurrentVersion\AeDebug' /v Debugger \
        /d 'winedbg --auto %ld %ld' /f >/dev/null 2>&1
    wine reg add 'HKCU\Software\Wine\WineDbg' /v ShowCrashDialog /t REG_DWORD /d 0 /f >/dev/null 2>&1
    # The desktop process now, with no output of ours: started later by the first test that needs a window,
    # it would inherit that test's output and hold it open (and the test with it) until the server stops.
    if [ -n "${DISPLAY:-}" ]; then
        wine rundll32.exe user32.dll,GetDesktopWindow >/dev/null 2>&1 </dev/null || true
    fi
    # Wait until the registry is on disk-backed server state before tests start.
    wine reg query 'HKCU\Software\Wine' /v Version >/dev/null 2>&1
    echo "wine prefix ready: $WINEPREFIX"
    ;;
stop)
    wineserver -k >/dev/null 2>&1 || true
    echo "wineserver stopped"
    ;;
*)
    echo "usage: $0 create|stop PREFIX [--tls-root TLSROOT.crt] [ROOT.crt ...]" >&2
    exit 2
    ;;
esac
