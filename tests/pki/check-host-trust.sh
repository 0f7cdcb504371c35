#!/usr/bin/env bash
# check-host-trust.sh HOST_TRUST_SCRIPT PKI_DIR: a test run's trust in its TLS root lasts as long as the run,
# in a scratch CA folder (the script's own test hooks), with the PKI's roots as certificates:
# - a run's entry is there while it goes on, and gone soon after it ended: normally, with Ctrl+C, killed;
# - "remove" takes the run's entry out at once;
# - an entry that no running run holds (left by a run killed with its watcher) is taken out by the next
#   add, and the entry of another run that goes on is kept.
set -uo pipefail
script=${1:?host-trust.sh}
pki=${2:?folder of the test PKI}
scratch=$(mktemp -d)
export OV_HOST_CA_FOLDER="$scratch/ca" OV_HOST_TRUST_LOCKS="$scratch/locks" OV_HOST_CA_REFRESH=true
mkdir -p "$OV_HOST_CA_FOLDER"
runs=()
cleanup() {
    for p in "${runs[@]}"; do kill -9 "$p" 2>/dev/null; done
    sleep 1.5 # the watchers notice their runs' end
    rm -rf "$scratch"
}
trap cleanup EXIT
failed=0
fail() { echo "FAILED: $*"; failed=1; }
pass() { echo "ok: $*"; }
entry() { echo "$OV_HOST_CA_FOLDER/orvane-test-tls-$(openssl x509 -in "$1" -noout -fingerprint -sha1 | sed 's/.*=//; s/://g').crt"; }
# gone_within SECONDS FILE
gone_within() {
    local i
    for ((i = 0; i < $1 * 10; i++)); do
        [ -e "$2" ] || return 0
        sleep 0.1
    done
    return 1
}
# A test run: a process that trusts CERT while it lives, as ctest does through the prefix fixture.
start_run() { # CERT -> run_pid
    # (python: a background job of a script ignores SIGINT, and it may come blocked; this run must not)
    /usr/bin/python3 -c 'import signal, time
signal.signal(signal.SIGINT, signal.SIG_DFL)
signal.pthread_sigmask(signal.SIG_UNBLOCK, [signal.SIGINT])
time.sleep(300)' &
    run_pid=$!
    runs+=("$run_pid")
    "$script" add "$1" "$run_pid" >/dev/null || fail "add $1 failed"
}

cert="$pki/tlsroot.crt"
target=$(entry "$cert")
# How a run ends | signal sent to it
endings=("ends by itself|TERM" "is stopped with Ctrl+C|INT" "is killed|KILL")
for e in "${endings[@]}"; do
    IFS='|' read -r how signal <<<"$e"
    start_run "$cert"
    [ -f "$target" ] && cmp -s "$cert" "$target" || fail "no entry while the run goes on"
    kill -s "$signal" "$run_pid"
    if gone_within 10 "$target"; then pass "the entry is gone after the run $how"; else fail "the entry stays after the run $how"; fi
done

start_run "$cert"
"$script" remove "$cert"
[ -e "$target" ] && fail "remove left the entry" || pass "remove takes the run's entry out at once"
kill "$run_pid"

# A stale entry (no watcher holds it) and the entry of another run going on.
stale=$(entry "$pki/otherroot.crt")
cp "$pki/otherroot.crt" "$stale"
other=$(entry "$pki/root.crt")
start_run "$pki/root.crt"
other_run=$run_pid
start_run "$cert"
[ -e "$stale" ] && fail "the entry of an ended run stays" || pass "the next run takes out the entry of an ended run"
[ -e "$other" ] && pass "the entry of another run going on is kept" || fail "the entry of another run going on was taken out"
[ "$(ls "$OV_HOST_CA_FOLDER" | wc -l)" = 2 ] || fail "expected the two runs' entries, found: $(ls "$OV_HOST_CA_FOLDER")"
kill "$other_run" "$run_pid"
gone_within 10 "$other" && gone_within 10 "$target" && pass "both entries gone after their runs" ||
    fail "entries left after both runs ended: $(ls "$OV_HOST_CA_FOLDER")"
exit "$failed"
