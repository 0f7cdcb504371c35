#!/usr/bin/env bash
# The test command: installs what is missing, builds, and runs every test executable under Wine.
# Extra arguments go to ctest (for example: -R core_tests); a selection that matches no test fails.
# Prints the benchmarks' figures with a met / not met line per goal, and the suite's wall time, after
# ctest's summary. The build's TLS test root is trusted in the tests' Wine prefix only, never by the host.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
"$root/scripts/install-deps.sh"
# Earlier versions of this command put each build's TLS test root into the host's CA store and left it
# there; nothing needs them (WinHTTP under Wine trusts the prefix's roots): they go.
left=(/usr/local/share/ca-certificates/orvane-test-tls-*.crt)
if [ -e "${left[0]}" ]; then
    . "$root/scripts/as-root.sh"
    as_root "taking old TLS test roots out of the host's CA store"
    $SUDO rm -f "${left[@]}"
    $SUDO update-ca-certificates >/dev/null 2>&1
    echo "took ${#left[@]} TLS test root(s) that an earlier test command had left out of the host's CA store"
fi
"$root/scripts/build.sh"
cd "$build"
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
