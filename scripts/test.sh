#!/usr/bin/env bash
# The test command: installs what is missing, builds, and runs every test executable under Wine.
# Extra arguments go to ctest (for example: -R core_tests); a selection that matches no test fails.
# Prints the benchmarks' figures and the suite's wall time after ctest's summary.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
"$root/scripts/install-deps.sh"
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
fi
echo
echo "Suite wall time: ${elapsed} s (ctest -j ${JOBS:-$(nproc)})"
exit "$status"
