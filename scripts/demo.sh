#!/usr/bin/env bash
# The main road of one alert, end to end under Wine: a suite component (AlertCaller.exe) raises alerts
# through Beaconry.dll's exports; each travels over the bus (the stand-in hub, playing the alert service)
# to the stand-in viewer, and the user's answer comes back to the component's callback.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
# Console programs only, but the alert library asks the window system about full-screen applications.
if [ -z "${DISPLAY:-}" ] && [ -z "${OV_DEMO_XVFB:-}" ]; then
    "$root/scripts/install-deps.sh"
    OV_DEMO_XVFB=1 OV_DEMO_DEPS_DONE=1 exec xvfb-run -a -s "-screen 0 1920x1080x24" "$0" "$@"
fi
build=${BUILD_DIR:-$root/build}
[ -n "${OV_DEMO_DEPS_DONE:-}" ] || "$root/scripts/install-deps.sh"
echo "building into $build: the first build takes several minutes, later ones only redo what changed"
# Progress by tenths of ninja's steps; the whole output is kept for a failure.
build_log=$(mktemp)
if ! "$root/scripts/build.sh" 2>&1 | tee "$build_log" |
    awk '/^\[[0-9]+\/[0-9]+\]/ { split(substr($1, 2), n, "/"); tenth = int(n[1] * 10 / n[2]);
         if (tenth > shown) { shown = tenth; printf "  build %d%% (%d of %d steps)\n", tenth * 10, n[1], n[2]; fflush() } }'
then
    tail -n 40 "$build_log" >&2
    echo "the build failed; its whole output: $build_log" >&2
    exit 1
fi
rm -f "$build_log"
echo "build ready in $build"

prefix="$build/demoprefix"
"$root/scripts/deploy-suite.sh" "$prefix" "$build"
export WINEPREFIX="$prefix" WINEDEBUG=-all LANG=en_US.UTF-8 LC_ALL=en_US.UTF-8 WINEDLLOVERRIDES="mscoree=;mshtml="
unset BUSLINE_PIPE
platform='C:\Program Files\Orvane\Platform'
busline='C:\Program Files\Orvane\Plenum\Busline.dll'

pids=()
cleanup() {
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
    "$root/scripts/wine-prefix.sh" stop "$prefix" >/dev/null
}
trap cleanup EXIT

wine 'C:\Program Files\Orvane\Plenum\bushub.exe' &
pids+=($!)
sleep 2

viewer() { # mode: start the stand-in viewer answering every alert that way
    wine "$platform\\legacyviewer.exe" "$busline" - "$1" 1500 &
    viewer_pid=$!
    pids+=("$viewer_pid")
    sleep 2
}
caller() { wine "$platform\\AlertCaller.exe" "$@" | tr -d '\r' || true; }
alert_args=(--type DEMO_THREAT --priority 2 --title "Threat removed" --content "A threat was found and removed."
            --actions "10:OK,11:Show details" --default 10 --options "1001:Do not show again:0")

echo "outcome lines: type 0 = closed (reason 0 action chosen, 1 timed out, 2 aborted), action = the"
echo "action id the user chose, options = id:state, thread = where the callback ran"
echo
echo "== 1. the user picks an action (the viewer answers with action 11)"
viewer action:11
caller show "${alert_args[@]}"
kill "$viewer_pid" 2>/dev/null || true

echo
echo "== 2. the alert times out"
viewer timeout
caller show "${alert_args[@]}" --timeout 1000
kill "$viewer_pid" 2>/dev/null || true

echo
echo "== 3. the component closes its own alert (OvCloseZEVAAlert); the callback gets the aborted outcome"
viewer hold
out=$(mktemp)
# Straight into the file (no filter that would hold the line back): the instance id is needed at once.
wine "$platform\\AlertCaller.exe" show "${alert_args[@]}" --wait 30000 >"$out" 2>/dev/null &
show_pid=$!
for _ in $(seq 1 100); do grep -q 'instance=' "$out" && break; sleep 0.2; done
tr -d '\r' <"$out" | grep 'show result' || true
instance=$(sed -n 's/.*show result=0 instance=\([0-9]*\).*/\1/p' "$out" | head -1)
if [ -n "$instance" ]; then
    caller close "$instance"
fi
wait "$show_pid" || true
tr -d '\r' <"$out" | grep outcome || true
rm -f "$out"
kill "$viewer_pid" 2>/dev/null || true

echo
echo "demo done"
