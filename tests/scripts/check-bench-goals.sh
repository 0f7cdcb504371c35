#!/usr/bin/env bash
# check-bench-goals.sh BENCH_GOALS_SCRIPT: the test command's goal summary reads each kind of figure line
# the benchmarks print and says "met" or "NOT met" for it, one line per goal; lines without a goal give none.
set -uo pipefail
script=${1:?bench-goals.sh}
log=$(mktemp)
trap 'rm -f "$log"' EXIT
# figure line | expected summary line (a fragment of it); "-" for no line
cases=(
    "[ BENCH    ] LoadLibrary of Beaconry.dll                    n=40 median 9000.0 us  spread 8000.0 - 10000.0 us  ratio 12.34x the stripped copy (goal <= 2.0x)|NOT met        t1: LoadLibrary of Beaconry.dll: 12.34x (goal <= 2.0x)"
    "[ BENCH    ] alert through the exports                      n=40 median 900.0 us  spread 800.0 - 1000.0 us  ratio 1.50x pipe round trips (goal <= 3.0x)|met            t1: alert through the exports: 1.50x (goal <= 3.0x)"
    "[ BENCH    ]   commit while they wait           123456.0 KB  (+120.3 KB per alert; goal <= 256 KB)|met            t1: commit while they wait: +120.3 KB (goal <= 256 KB)"
    "[ BENCH    ]   commit once they have ended      123.4 KB  (-6.2 MB against before; goal within 5 MB)|NOT met        t1: commit once they have ended: -6.2 MB (goal within 5 MB)"
    "[ BENCH    ]   commit once they have ended      123.4 KB  (+4.9 MB against before; goal within 5 MB)|met            t1: commit once they have ended: +4.9 MB (goal within 5 MB)"
    "[ BENCH    ] LoadLibrary of a small DLL (base)              n=40 median 812.0 us  spread 700.0 - 900.0 us|-"
    "[ BENCH    ]   threads while they wait        12  (+0.01 per alert)|-"
)
failed=0
for c in "${cases[@]}"; do
    line=${c%%|*}
    want=${c#*|}
    printf '1/1 Testing: t1\n%s\n' "$line" >"$log"
    got=$("$script" "$log" | grep -v '^Benchmark goals:' | grep -v '^  (' | grep -v 'shared machine vary')
    if [ "$want" = "-" ]; then
        [ -z "$got" ] && echo "ok: no goal line for: ${line:13:40}" || { echo "FAILED: unexpected \"$got\""; failed=1; }
    elif [ "$got" = "  $want" ]; then
        echo "ok: $want"
    else
        echo "FAILED: for \"$line\" expected \"  $want\", got \"$got\""
        failed=1
    fi
done
exit "$failed"
