#!/usr/bin/env bash
# bench-goals.sh LOG: one line per benchmark goal found in LOG (ctest's LastTest.log, or the benchmarks'
# output): "met" or "NOT met", the test, what was measured, the figure and the goal.
# A figure line states its goal in brackets after the figure: "ratio 1.52x <base> (goal <= 2.0x)", or
# "(+12.3 KB per alert; goal <= 256 KB)", "(+0.4 MB against before; goal within 5 MB)"; the figure is the
# ratio when the line gives one, else the first number in those brackets. "within" bounds its size either
# way. A goal whose figure cannot be read is listed as such, never as met.
set -euo pipefail
log=${1:?log with benchmark lines}
awk '
    function num(s) { return s + 0 }
    # "N/M Testing: name" opens a test in ctest'"'"'s log.
    /^[0-9]+\/[0-9]+ Testing: / { test = $3; section = ""; next }
    !/^\[ BENCH    \]/ { next }
    # A heading (a line ending in a colon) names the figures under it.
    /:$/ && !/goal/ {
        section = substr($0, 14); sub(/^ +/, "", section); sub(/:$/, "", section)
        if (length(section) > 60) section = substr(section, 1, 57) "..."
        next
    }
    /goal/ {
        line = substr($0, 14)
        what = line
        sub(/^ +/, "", what)
        if (match(what, /  | n=/)) what = substr(what, 1, RSTART - 1)
        sub(/:$/, "", what)
        # The goal: a comparison and a number, and the unit that follows it.
        if (!match(line, /goal (<=|>=|<|>|within) [-+]?[0-9.]+[A-Za-z%]*( [A-Za-z%]+)?/)) {
            printf "  goal not read  %s: %s\n", test, what
            next
        }
        goal = substr(line, RSTART + 5, RLENGTH - 5)
        where = section == "" ? test : test ", " section
        op = goal; sub(/ .*/, "", op)
        limit = goal; sub(/^[^ ]+ /, "", limit); sub(/[^-+0-9.].*/, "", limit)
        figure = ""
        if (match(line, /ratio [-+]?[0-9.]+x/)) {
            figure = substr(line, RSTART + 6, RLENGTH - 6)
        } else {
            open = 0
            for (i = index(line, "goal"); i > 0; i--) if (substr(line, i, 1) == "(") { open = i; break }
            if (open > 0 && match(substr(line, open), /[-+]?[0-9.]+[0-9]( ?[A-Za-z%]+)?/))
                figure = substr(line, open + RSTART - 1, RLENGTH)
        }
        if (figure == "") {
            printf "  goal not read  %s: %s (goal %s)\n", where, what, goal
            next
        }
        value = figure; sub(/[^-+0-9.].*/, "", value)
        v = num(value); g = num(limit)
        if (op == "<=") met = v <= g
        else if (op == "<") met = v < g
        else if (op == ">=") met = v >= g
        else if (op == ">") met = v > g
        else met = (v < 0 ? -v : v) <= g
        printf "  %-14s %s: %s: %s (goal %s)\n", met ? "met" : "NOT met", where, what, figure, goal
        found = 1
    }
    END {
        if (found) {
            print "  (a goal not met is a finding to look into, not a failed test: figures under Wine on a"
            print "  shared machine vary from run to run; the figure lines above give the spread)"
        }
    }
' "$log" | { lines=$(cat); [ -z "$lines" ] || { echo "Benchmark goals:"; echo "$lines"; }; }
