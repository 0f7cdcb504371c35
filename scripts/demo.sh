#!/usr/bin/env bash
# The main road of an alert, end to end under Wine on an X display of its own (Xvfb): a suite component
# (AlertCaller.exe) raises alerts through Beaconry.dll's exports; each travels over the bus (the stand-in
# hub, which also plays the alert service) to the viewer module Retroview.dll in the stand-in module host,
# which shows it through the display server Alarmdesk.dll (COM starts the UI host program, Panekit.dll runs
# it) in a popup; the user's answer, a time-out or the component's own close comes back to the component's
# callback. The user is played by xdotool.
# With --stay the suite keeps running after the scripted alerts: the demo prints the command that raises
# an alert of your own into it (the README's example caller, RaiseAlert.exe) and runs until Ctrl+C.
# The deliverables write their text logs in the demo's prefix; they are copied into build/demo/logs/.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
stay=""
case "${1:-}" in
--stay) stay=1 ;;
"") ;;
*)
    echo "usage: $0 [--stay]" >&2
    exit 2
    ;;
esac

# One demo at a time in a build folder: a second one would lay the prefix out anew under the running
# suite. The lock is a folder holding the runner's pid; one left by a run that was killed is taken over.
lock="$build/demo.lock"
mkdir -p "$build"
if ! mkdir "$lock" 2>/dev/null; then
    other=$(cat "$lock/pid" 2>/dev/null || true)
    if [ -n "$other" ] && kill -0 "$other" 2>/dev/null; then
        echo "demo: another demo (pid $other) is running in $build; stop it first (kill $other)," >&2
        echo "      or run this one in a folder of its own: BUILD_DIR=/some/other/folder $0 $*" >&2
        exit 1
    fi
    rm -rf "$lock"
    mkdir "$lock" || {
        echo "demo: could not take the demo lock $lock" >&2
        exit 1
    }
fi
echo $$ >"$lock/pid"
trap 'rm -rf "$lock"' EXIT

"$root/scripts/install-deps.sh"
echo "building into $build: the first build takes 5 to 20 minutes (measured with 4 to 8 jobs), later ones only redo what changed"
"$root/scripts/build.sh"
echo "build ready in $build"

prefix="$build/demoprefix"
out="$build/demo" # the run's logs and the screenshot
rm -rf "$out"
mkdir -p "$out"
platform='C:\Program Files\Orvane\Platform'
platform_unix="$prefix/drive_c/Program Files/Orvane/Platform"
busline='C:\Program Files\Orvane\Plenum\Busline.dll'
transcript="$platform_unix/duduzu-transcript.txt"
plugin_key='HKCU\Software\Orvane\Standins\AlertPlugin'

# Everything started here is ended on the way out, by its pid: the Wine processes, then the prefix's
# wineserver (which ends the UI host that COM started), then the X display.
pids=()
xvfb_pid=""
deployed=""
logs_unix="$prefix/drive_c/ProgramData/Orvane/OVLOGS"
# The deliverables' text logs of the run, into build/demo/logs/.
copy_logs() {
    if [ -d "$logs_unix" ]; then
        rm -rf "$out/logs"
        cp -r "$logs_unix" "$out/logs"
    fi
}
cleanup() {
    local code=$?
    trap - EXIT INT TERM
    copy_logs 2>/dev/null || true
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
    if [ -n "$deployed" ]; then
        WINEPREFIX="$prefix" wineserver -k >/dev/null 2>&1 || true
    fi
    for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
    if [ -n "$xvfb_pid" ]; then
        kill "$xvfb_pid" 2>/dev/null || true
        wait "$xvfb_pid" 2>/dev/null || true
    fi
    rm -rf "$lock"
    exit "$code"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

fail() { # MESSAGE [LOG...]: what did not come up, the end of its logs, and a non-zero exit
    echo >&2
    echo "demo failed: $1" >&2
    local log
    for log in "${@:2}"; do
        if [ -s "$log" ]; then
            echo "--- the end of $log:" >&2
            tail -n 20 "$log" | tr -d '\r' >&2
        fi
    done
    echo "(the run's logs are in $out)" >&2
    exit 1
}

# wait_until SECONDS COMMAND...: polls COMMAND every 0.2 s; false when it never succeeded.
wait_until() {
    local limit=$(($1 * 5)) i
    shift
    for ((i = 0; i < limit; i++)); do
        "$@" && return 0
        sleep 0.2
    done
    "$@"
}
alive() { kill -0 "$1" 2>/dev/null; }
has_line() { [ -f "$2" ] && tr -d '\r' <"$2" | grep -q -- "$1"; }

# --- the X display: Xvfb picks a free display number and writes it to the descriptor it is given.
xvfb_log="$out/xvfb.log"
Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp 3>"$out/display" >"$xvfb_log" 2>&1 &
xvfb_pid=$!
wait_until 15 grep -qs '[0-9]' "$out/display" || fail "the X server (Xvfb) did not start" "$xvfb_log"
export DISPLAY=":$(tr -dc '0-9' <"$out/display")"
echo "X display $DISPLAY (Xvfb, pid $xvfb_pid)"

# --- the installed suite
echo "laying out the suite in $prefix"
deployed=1
"$root/scripts/deploy-suite.sh" "$prefix" "$build" || fail "the suite could not be deployed in $prefix"
export WINEPREFIX="$prefix" WINEDEBUG=-all LANG=en_US.UTF-8 LC_ALL=en_US.UTF-8 WINEDLLOVERRIDES="mscoree=;mshtml="
unset BUSLINE_PIPE
# The deliverables' text logs, most detailed, for every process started from here.
timeout --foreground 60 wine "$platform\\LogSwitch.exe" on 1 </dev/null | tr -d '\r' ||
    fail "the text logs could not be switched on"

# --- the bus hub and alert service: ready once it listens on its pipe
hub_log="$out/bushub.log"
wine 'C:\Program Files\Orvane\Plenum\bushub.exe' >"$hub_log" 2>&1 </dev/null &
hub_pid=$!
pids+=("$hub_pid")
hub_up() { has_line 'listening on' "$hub_log" || ! alive "$hub_pid"; }
wait_until 30 hub_up && has_line 'listening on' "$hub_log" ||
    fail "the bus hub did not open its pipe within 30 s" "$hub_log"
echo "bus hub ready: $(tr -d '\r' <"$hub_log" | grep 'listening on' | sed 's/^bushub: //')"

# --- the module host with Retroview.dll: ready once it has started the module
host_log="$out/modulehost.log"
wine "$platform\\modulehost.exe" "$busline" "$platform\\Retroview.dll" Retroview 'Local\Orvane.Demo.ModuleHostStop' \
    >"$host_log" 2>&1 </dev/null &
host_pid=$!
pids+=("$host_pid")
host_started() { has_line 'StartModule -> ' "$host_log" || ! alive "$host_pid"; }
wait_until 30 host_started && has_line 'StartModule -> 0x00000000' "$host_log" ||
    fail "the module host did not start Retroview.dll within 30 s" "$host_log"
echo "module host ready: Retroview.dll started"

# --- the alerts
echo
echo "Each alert: the component calls OvShowZEVAAlert, which returns 0 once the alert service has queued"
echo "the alert, with the alert's instance id; the popup shows; later the component's callback receives"
echo "the outcome: the alert closed because the user chose an action, because it timed out, or because it"
echo "was aborted (here: closed by the component with OvCloseZEVAAlert)."

actions="10:OK,11:Show details"
options="1001:Remember my choice:0"
declare -A action_label=([10]="OK" [11]="Show details")
declare -A option_label=([1001]="Remember my choice")

# raise N TITLE TEXT TIMEOUT_MS: the component raises alert N in the background; sets caller_pid,
# caller_log and instance once the export has returned.
raise() {
    caller_log="$out/alert-$1.log"
    transcript_start=$( [ -f "$transcript" ] && wc -l <"$transcript" || echo 0)
    wine "$platform\\AlertCaller.exe" show --type DEMO_THREAT --priority 2 --title "$2" --content "$3" \
        --actions "$actions" --default 10 --options "$options" --timeout "$4" --wait 60000 \
        >"$caller_log" 2>&1 </dev/null &
    caller_pid=$!
    pids+=("$caller_pid")
    wait_until 60 has_line 'show result=' "$caller_log" ||
        fail "OvShowZEVAAlert did not return within 60 s" "$caller_log"
    local result
    result=$(tr -d '\r' <"$caller_log" | sed -n 's/^show result=\([0-9]*\) .*/\1/p')
    instance=$(tr -d '\r' <"$caller_log" | sed -n 's/^show result=[0-9]* instance=\([0-9]*\)/\1/p')
    if [ "$result" != 0 ]; then
        fail "OvShowZEVAAlert returned $result instead of 0" "$caller_log"
    fi
    echo "  OvShowZEVAAlert returned 0 (the alert is queued), instance id $instance"
}

# The popup is the one visible window of the UI host program: the display server clears its title once it
# is made, so it is found by its program.
popup_window() { timeout 20 xdotool search --onlyvisible --classname '^ovuicnt\.exe$' 2>/dev/null | head -1; }
popup_shown() { popup=$(popup_window) && [ -n "$popup" ]; }
popup_gone() { [ -z "$(popup_window)" ]; }

# The popup of the alert raised last, and what it showed the user, from the page's transcript (the page
# reads the alert before it asks for its size, which makes the popup visible).
show_popup() {
    popup_or_end() { popup_shown || has_line '^outcome ' "$caller_log" || ! alive "$caller_pid"; }
    wait_until 60 popup_or_end
    if ! popup_shown; then
        if has_line '^outcome ' "$caller_log"; then
            fail "instance $instance closed before its popup appeared: the display server did not show it" \
                "$host_log" "$caller_log"
        fi
        fail "the popup of instance $instance did not appear within 60 s" "$host_log" "$caller_log"
    fi
    local shown
    shown=$(tail -n +"$((transcript_start + 1))" "$transcript" 2>/dev/null | tr -d '\r')
    field() { sed -n "s/^GetAlert put $1=//p" <<<"$shown" | head -1 | sed 's/^text://'; }
    list() { field "$1" | sed 's/^list\[//; s/\]$//; s/text://g; s/,/", "/g; s/^/"/; s/$/"/'; }
    local state
    state=$(field OptionEnabledValues | sed 's/^list\[//; s/\]$//; s/^i4://')
    echo "  the popup shows the title \"$(field Title)\" and the text \"$(field DefaultContent)\","
    local note=""
    [ "$state" = 0 ] || [ "$1" = 1 ] || note=": the choice saved for the type"
    echo "    the actions $(list ActionNames) and the option $(list OptionTexts) ($(ticked_word "$state")$note)"
}
ticked_word() { [ "$1" = 0 ] && echo "not ticked" || echo "ticked"; }

# outcome SECONDS REASON ACTION: waits for the component's callback, prints what it received and checks
# the reason and action it should have received.
outcome() {
    has_outcome() { has_line '^outcome ' "$caller_log" || ! alive "$caller_pid"; }
    wait_until "$1" has_outcome && has_line '^outcome instance=' "$caller_log" ||
        fail "the component's callback received no outcome for instance $instance within $1 s" "$caller_log"
    local line reason action opts thread
    line=$(tr -d '\r' <"$caller_log" | grep '^outcome ')
    reason=$(sed -n 's/.* reason=\([0-9]*\).*/\1/p' <<<"$line")
    action=$(sed -n 's/.* action=\([0-9]*\).*/\1/p' <<<"$line")
    opts=$(sed -n 's/.* options=\([^ ]*\).*/\1/p' <<<"$line")
    thread=$(sed -n 's/.* thread=\([a-z]*\).*/\1/p' <<<"$line")
    local why
    case "$reason" in
    0) why="the user chose an action" ;;
    1) why="it timed out" ;;
    2) why="it was aborted" ;;
    *) why="reason $reason" ;;
    esac
    echo "  the callback received: instance $(sed -n 's/.*instance=\([0-9]*\).*/\1/p' <<<"$line"), the alert closed because $why;"
    local states="" o
    for o in ${opts//,/ }; do
        states+="${states:+, }\"${option_label[${o%%:*}]:-${o%%:*}}\" $(ticked_word "${o#*:}")"
    done
    echo "    action $action \"${action_label[$action]:-?}\"$([ "$reason" = 0 ] || echo " (the default)"),"
    echo "    options as they were when the alert was shown: ${states:-none}$([ -n "${2:-}" ] && [ "$2" = 0 ] && [ -n "$states" ] && echo " (the outcome carries each option's state at show time; the user's tick goes to the alert's plug-in, below)");"
    echo "    it ran on $([ "$thread" = other ] && echo "a bus thread, not the component's" || echo "the component's thread")"
    [ "$reason" = "$2" ] && [ "$action" = "$3" ] ||
        fail "instance $instance should have closed with reason $2 and action $3" "$caller_log"
    wait_until 10 bash -c "! kill -0 $caller_pid 2>/dev/null" || fail "AlertCaller.exe did not end after its outcome" "$caller_log"
    wait_until 20 popup_gone || fail "the popup of instance $instance did not close" "$host_log"
}

# click X Y: a click of the user's mouse at X, Y of the popup.
click() { timeout 20 xdotool mousemove --window "$popup" "$1" "$2" click 1; }
# The popup as a PNG, cut from a screenshot of the whole display.
snapshot() {
    local geometry
    geometry=$(timeout 20 xdotool getwindowgeometry --shell "$popup") || return 1
    local X Y WIDTH HEIGHT
    eval "$(grep -E '^(X|Y|WIDTH|HEIGHT)=[0-9]+$' <<<"$geometry")"
    timeout 20 import -window root -crop "${WIDTH}x${HEIGHT}+${X}+${Y}" +repage "$1"
}
same() { timeout 20 compare -metric AE "$1" "$2" null: 2>/dev/null; }

# The stand-in page draws (in popup coordinates) the title at y 40, then each text the alert has 44 apart
# from y 70 (here only the main text), then one check box per option, 28 apart, and then the action
# buttons in a row, 110 by 30, 120 apart from x 10.
options_top=$((70 + 44 * 1))
option_y=$((options_top + 12))
actions_y=$((options_top + 28 * 1 + 15))

echo
echo "== 1. The user ticks an option and clicks an action"
raise 1 "Threat removed" "A threat was found and removed." 60000
show_popup 1
# The popup is drawn once two screenshots in a row agree; the tick shows as a change from that.
before="$out/popup-1-before.png"
screenshot="$out/popup-1.png"
drawn() { snapshot "$screenshot" && snapshot "$before" && same "$screenshot" "$before"; }
wait_until 10 drawn || fail "the popup of instance $instance was not drawn within 10 s" "$host_log"
click 20 "$option_y"
ticked() { snapshot "$screenshot" && ! same "$before" "$screenshot"; }
wait_until 10 ticked || fail "the click on the option \"Remember my choice\" did not change the popup" "$host_log"
rm -f "$before"
echo "  the user ticks \"Remember my choice\" and clicks \"Show details\""
echo "  screenshot of the popup (option ticked): $screenshot"
click $((10 + 120 + 55)) "$actions_y"
outcome 30 0 11
# The display server hands the user's option choice to the alert's plug-in, which keeps it per alert type
# (ids and states, 32-bit little-endian); later alerts of the type are shown with it.
saved_states=$(timeout --foreground 30 wine reg query "$plugin_key\\Saved\\DEMO_THREAT" /v States 2>/dev/null </dev/null |
    tr -d '\r' | sed -n 's/.*REG_BINARY *//p' || true)
[ "${saved_states:0:8}" = 01000000 ] ||
    fail "the plug-in did not save the ticked option for the alert type (States ${saved_states:-missing})" "$host_log"
echo "  the plug-in saved the user's choice for this alert type: \"Remember my choice\" ticked"
echo
echo "== 2. Nobody answers: the alert times out after 5 s"
raise 2 "Scan finished" "The scan found nothing to clean." 5000
show_popup 2
echo "  the user does nothing"
outcome 40 1 10

echo
echo "== 3. The component closes its own alert with OvCloseZEVAAlert"
raise 3 "Update available" "A new version of the protection is ready." 60000
show_popup 3
close_log="$out/close-3.log"
timeout --foreground --kill-after=5 70 wine "$platform\\AlertCaller.exe" close "$instance" >"$close_log" 2>&1 </dev/null ||
    fail "OvCloseZEVAAlert of instance $instance failed" "$close_log"
echo "  the component calls OvCloseZEVAAlert($instance): it returned $(tr -d '\r' <"$close_log" | sed -n 's/^close result=//p')"
outcome 30 2 10

echo
if [ -n "$stay" ]; then
    copy_logs
    raise_own="DISPLAY=$DISPLAY WINEPREFIX=$prefix WINEDEBUG=-all LC_ALL=en_US.UTF-8 wine '$platform\\RaiseAlert.exe' 'Hello from my component'"
    cat <<STAY
The suite keeps running (the bus hub, the module host with Retroview.dll, the UI host program with
Alarmdesk.dll, on the X display $DISPLAY). Raise an alert of your own from another shell with the
README's example caller, RaiseAlert.exe (it prints what OvShowZEVAAlert returned and, once the alert has
ended, the outcome its callback received; nobody clicks, so after 30 s it times out with the default action):

    $raise_own

See the popup on the virtual display:

    import -display $DISPLAY -window root $out/mine.png

An example caller of your own, built as the README says, runs the same way once it is beside
Beaconry.dll in that folder:

    cp RaiseAlert.exe "$platform_unix/MyRaiseAlert.exe"

and then the command above with MyRaiseAlert.exe in place of RaiseAlert.exe.

The deliverables' text logs: $logs_unix (copied into $out/logs/ when the demo ends). Each alert leaves
two "Failed to create PMQ Facilitator" lines and one "GetActivationFactory failed" line there, marked as
errors: this suite has no messaging service installed, and Wine has no retail-information class; both
only mean "no" to the alert's questions.
Stop the suite with Ctrl+C here, or: kill $$
STAY
    trap 'exit 0' INT TERM
    while alive "$hub_pid" && alive "$host_pid"; do sleep 1; done
    fail "the suite stopped on its own" "$hub_log" "$host_log"
fi
# Ctrl+C reaches the module host as its console's close, on which it stops and unloads the module.
kill -INT "$host_pid"
wait_until 30 bash -c "! kill -0 $host_pid 2>/dev/null" || fail "the module host did not stop within 30 s" "$host_log"
if has_line 'DestroyModule -> 0x00000000' "$host_log"; then
    echo "module host stopped: Retroview.dll stopped, uninitialised and destroyed"
else
    fail "the module host did not stop Retroview.dll cleanly" "$host_log"
fi
copy_logs
echo "demo done: three alerts shown and answered; the first popup's screenshot is $screenshot"
echo "the deliverables' text logs of the run are in $out/logs/ (each alert leaves two \"Failed to create PMQ"
echo "Facilitator\" lines and one \"GetActivationFactory failed\" line there, marked as errors: this suite has no"
echo "messaging service installed and Wine has no retail-information class; both only mean \"no\" to the alert)"
