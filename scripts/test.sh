#!/usr/bin/env bash
# The test command: installs what is missing, builds, and runs every test executable under Wine.
# Extra arguments go to ctest (for example: -R core_tests); a selection that matches no test fails.
# Prints the benchmarks' figures with a met / not met line per goal, and the suite's wall time, after
# ctest's summary. The host trusts the build's TLS test root only while ctest runs: it is taken out when
# the run ends, also on a failure or Ctrl+C.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
"$root/scripts/install-deps.sh"
"$root/scripts/build.sh"
cd "$build"
tls_root="$build/pki/tlsroot.crt"
untrust() {
    local code=$?
    trap - EXIT INT TERM
    if [ -f "$tls_root" ]; then
        "$root/scripts/host-trust.sh" remove "$tls_root" || true
    fi
    local left
    left=$("$root/scripts/host-trust.sh" list 2>/dev/null || true)
    if [ -n "$left" ]; then
        echo "Host CA store: test roots of other test runs still going on:"
        echo "$left"
    else
        echo "Host CA store: no test root left"
    fi
    exit "$code"
}
trap untrust EXIT
trap 'exit 130' INT TERM
start=$(date +%s)
status=0
# Windows, tray icons and COM servers need a display: one virtual X server for the whole run.
xvfb-run -a -s "-screen 0 1920x1080x24" ctest --output-on-failure --no-tests=error -j "${JOBS:-$(nproc)}" "$@" ||
    status=$?
elapsed=$(($(date +%s) - start))
# ctest keeps every test's output in its log: the benchmark lines are shown here, not only with -V.
log="$build/Testing/Temporary/LastTest.log"
if [ -f "$log" ] && grep -q '^\[ BENCH    \]' "$log"; then
    echo
    echo "Benchmark figures:"
    grep '^\[ BENCH    \]' "$log"
    "$root/scripts/bench-goals.sh" "$log"
fi
echo
echo "Suite wall time: ${elapsed} s (ctest -j ${JOBS:-$(nproc)})"
exit "$status"
