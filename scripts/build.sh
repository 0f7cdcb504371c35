#!/usr/bin/env bash
# Configures and builds the project for 64-bit Windows into BUILD_DIR (default: build/) with JOBS parallel
# jobs (default: the number of processors). Shows the configure step as it goes, then the build's progress
# every 5% of its steps or every 20 s, whichever comes first, with any warning or error as it comes; the
# whole build output is kept in BUILD_DIR/build.log.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
jobs=${JOBS:-$(nproc)}
if [ ! -f "$build/build.ninja" ]; then
    echo "configuring $build (the first time this also makes the test PKI and takes a minute or two)"
    cmake -S "$root" -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-mingw64.cmake" \
        -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@"
fi
mkdir -p "$build"
log="$build/build.log"
echo "building in $build with $jobs jobs (the whole output: $log)"
started=$SECONDS
# progress: reads ninja's lines; prints a line at each 5% of the steps, and after 20 s without one.
progress() {
    local line done=0 total=0 shown=-1 last=$SECONDS step
    while :; do
        if IFS= read -r -t 1 line; then
            printf '%s\n' "$line" >>"$log"
            if [[ $line =~ ^\[([0-9]+)/([0-9]+)\] ]]; then
                done=${BASH_REMATCH[1]}
                # A re-run of CMake first counts steps of its own.
                ((BASH_REMATCH[2] == total)) || shown=-1
                total=${BASH_REMATCH[2]}
            elif [[ $line =~ (warning|error|FAILED|Error) ]]; then
                printf '%s\n' "$line"
            fi
        elif (($? <= 128)); then
            break # end of the output
        fi
        ((total > 0)) || continue
        step=$((done * 20 / total))
        if ((step > shown || SECONDS - last >= 20)); then
            ((step > shown)) && shown=$step
            printf '  build %3d%% (%d of %d steps, %d s)\n' $((done * 100 / total)) "$done" "$total" \
                $((SECONDS - started))
            last=$SECONDS
        fi
    done
}
: >"$log"
status=0
cmake --build "$build" -j "$jobs" 2>&1 | progress || status=$?
if [ "$status" -ne 0 ]; then
    echo "the build failed (status $status); the end of its output:" >&2
    tail -n 40 "$log" >&2
    exit "$status"
fi
echo "build done in $((SECONDS - started)) s"
