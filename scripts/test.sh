#!/usr/bin/env bash
# The test command: installs what is missing, builds, and runs every test executable under Wine.
# Extra arguments go to ctest (for example: -R core_tests).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
"$root/scripts/install-deps.sh"
"$root/scripts/build.sh"
cd "$build"
# Windows, tray icons and COM servers need a display: one virtual X server for the whole run.
exec xvfb-run -a -s "-screen 0 1280x1024x24" ctest --output-on-failure -j "${JOBS:-$(nproc)}" "$@"
