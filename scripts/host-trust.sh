#!/usr/bin/env bash
# host-trust.sh add CERT OWNER_PID | remove CERT | tidy | list
# The host's trust in a build's TLS test root, for the length of one test run (WinHTTP under Wine checks
# server certificates against the host's CA bundle):
# - add: puts CERT into the host's local CA folder as orvane-test-tls-<SHA-1>.crt, rebuilds the bundle
#   (update-ca-certificates), and leaves a watcher that takes the entry out again as soon as OWNER_PID
#   (the test run: ctest) has ended, however it ended;
# - remove: takes CERT's entry out at once (the run's own clean-up);
# - tidy: takes out the entries of runs that have ended;
# - list: prints the entries there are.
# A run's watcher holds a lock of its own while the run goes on; every add and remove also takes out the
# entries that no run holds any more (left by a run that was killed with its watcher, or by an older
# build), so the folder holds one entry per test run going on, and none once they have ended.
set -euo pipefail
action=${1:?add, remove or list}
folder=${OV_HOST_CA_FOLDER:-/usr/local/share/ca-certificates}
locks=${OV_HOST_TRUST_LOCKS:-${TMPDIR:-/tmp}/orvane-test-tls}
prefix=orvane-test-tls-
SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo${OV_HOST_TRUST_NONINTERACTIVE:+ -n}"

thumb_of() { openssl x509 -in "$1" -noout -fingerprint -sha1 | sed 's/.*=//; s/://g'; }
# held THUMB: a live run's watcher holds the entry's lock.
held() { [ -e "$locks/$1.lock" ] && ! flock -n "$locks/$1.lock" true 2>/dev/null; }
# OV_HOST_CA_FOLDER, OV_HOST_TRUST_LOCKS and OV_HOST_CA_REFRESH let the script's own test work on a
# scratch folder.
refresh() { ${OV_HOST_CA_REFRESH:-$SUDO update-ca-certificates} >/dev/null 2>&1; }

# sweep [THUMB-TO-REMOVE]: under the store lock, takes out that entry and every entry no run holds;
# rebuilds the bundle when something was taken out.
sweep() {
    local drop=${1:-} changed="" entry thumb
    for entry in "$folder/$prefix"*.crt; do
        [ -e "$entry" ] || continue
        thumb=${entry##*/"$prefix"}
        thumb=${thumb%.crt}
        if [ "$thumb" = "$drop" ] || ! held "$thumb"; then
            $SUDO rm -f "$entry"
            changed=1
        fi
    done
    [ -z "$changed" ] || refresh
}

mkdir -p "$locks"
chmod 1777 "$locks" 2>/dev/null || true
exec 8>"$locks/store.lock"
flock 8 # one change of the store at a time: update-ca-certificates rewrites one bundle

case "$action" in
add)
    cert=${2:?certificate}
    owner=${3:?pid of the test run}
    thumb=$(thumb_of "$cert")
    target="$folder/$prefix$thumb.crt"
    # The watcher: holds the entry's lock while the run lives, then takes the entry out. Its own session
    # and no inherited output, so that neither the run's Ctrl+C nor ctest's wait for output ends it early.
    ready="$locks/$thumb.ready"
    rm -f "$ready"
    # shellcheck disable=SC2016
    # Once the run has ended the lock goes first: the entry is then anybody's to take out, and a new run of
    # the same build can hold it again at once (tidy keeps the entries that are held).
    setsid bash -c '
        exec 9>"$1/$2.lock"
        flock 9
        touch "$1/$2.ready"
        while kill -0 "$3" 2>/dev/null; do sleep 1; done
        rm -f "$1/$2.lock"
        exec 9>&-
        OV_HOST_TRUST_NONINTERACTIVE=1 "$4" tidy
    ' watcher "$locks" "$thumb" "$owner" "$(cd "$(dirname "$0")" && pwd)/$(basename "$0")" </dev/null >/dev/null 2>&1 8>&- &
    for _ in $(seq 300); do
        [ -e "$ready" ] && break
        sleep 0.1
    done
    rm -f "$ready"
    held "$thumb" || { echo "host-trust: the watcher of $cert did not start" >&2; exit 1; }
    sweep
    $SUDO mkdir -p "$folder"
    $SUDO cp "$cert" "$target"
    refresh
    echo "host trusts the TLS test root while the run goes on: $target"
    ;;
remove)
    cert=${2:?certificate}
    sweep "$(thumb_of "$cert")"
    ;;
tidy)
    sweep
    ;;
list)
    for entry in "$folder/$prefix"*.crt; do
        [ -e "$entry" ] && echo "$entry"
    done
    true
    ;;
*)
    echo "usage: $0 add CERT OWNER_PID | remove CERT | tidy | list" >&2
    exit 2
    ;;
esac
