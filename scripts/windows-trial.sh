#!/usr/bin/env bash
# A trial of the Windows program under Wine against the simulated broker:
#   scripts/windows-trial.sh RELEASE_ZIP WINDOWS_BUILD LINUX_BUILD OUTPUT_DIR
# Needs DISPLAY (an X server Wine draws on) and WINEPREFIX (a booted, throwaway prefix).
# Unpacks the release archive into a fresh folder and starts its tarnwick.exe from there as
# the Explorer starts a program: no standard handles, no console, and TCL_LIBRARY and
# TK_LIBRARY naming another program's Tcl/Tk 8.5 (the program takes its own script folders
# beside itself). The trial follows that one process by its handle to its end.
# Writes the installed version into the registry, starts the simulated broker with the
# example scenario, then tarnwick.exe with APPDATA in a throwaway folder under a user folder
# named in Cyrillic (a name outside the ANSI code page: the settings, the strategy file and
# the logs go through wide paths, src/base/path_text.h); opens the first
# panel, starts its strategy with a click, waits for the strategy to cycle once, saves a
# picture of the window, kills the program and starts it again (the strategy must come back
# from its file and carry on, with no second entry), and ends it through its close dialog
# ("Keep Orders").
# Then starts the archive once more without Tcl's scripts: the failed start's message box.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
zip=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
win_build=$(cd "$2" && pwd)
linux_build=$(cd "$3" && pwd)
out=$(mkdir -p "$4" && cd "$4" && pwd)
: "${DISPLAY:?an X display is needed}" "${WINEPREFIX:?a Wine prefix is needed}"
export LC_ALL=C.UTF-8  # Wine reads the Cyrillic folder's name from its command line as UTF-8
start_detached="$win_build/tests/support/tarnwick_start_detached.exe"
sim="$linux_build/tests/sim/tarnwick-sim-broker"
xclose="$linux_build/tests/support/tarnwick_xclose"
[ -f "$zip" ] || { echo "$zip is missing" >&2; exit 1; }
for f in "$start_detached" "$sim" "$xclose"; do [ -x "$f" ] || { echo "$f is missing" >&2; exit 1; }; done
version=${TARNWICK_TRIAL_VERSION:-v16122026}

trial=$(mktemp -d "${TMPDIR:-/tmp}/tarnwick-wine-trial.XXXXXX")
roaming=$trial/users/Иван/AppData/Roaming
app_data=$roaming/Tarnwick
pids=()
cleanup() {
  wineserver -k 2>/dev/null || true  # every Windows process of this (throwaway) prefix
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do kill "${pids[$i]}" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$trial"
}
trap cleanup EXIT
fail() {
  echo "windows trial: $*" >&2
  import -window root "$out/windows-trial-failed.png" 2>/dev/null || true
  [ -n "${log:-}" ] && [ -f "$log" ] && tail -n 40 "$log" >&2
  exit 1
}
# Waits up to $2 seconds for a line matching $1 in the session log.
wait_log() {
  for _ in $(seq $(($2 * 5))); do
    log=$(ls -t "$app_data"/logs/app_*.log 2>/dev/null | head -n1 || true)  # this start's
    [ -n "$log" ] && grep -q -- "$1" "$log" && return 0
    sleep 0.2
  done
  fail "no \"$1\" in the session log"
}
wait_window() {  # name, seconds
  for _ in $(seq $(($2 * 5))); do
    id=$(xdotool search --onlyvisible --name "^$1\$" 2>/dev/null | head -n1 || true)
    [ -n "$id" ] && { echo "$id"; return 0; }
    sleep 0.2
  done
  return 1
}

# The installed version, where the installer puts it.
wine reg add 'HKCU\Software\tarnwick' /v DisplayVersion /t REG_SZ /d "$version" /f >/dev/null 2>&1 ||
  fail "wine reg add failed"

"$sim" "$top/tests/sim/scenarios/paper_hedge.json" --port 0 --quiet >"$trial/sim.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do grep -q "listening on" "$trial/sim.log" && break; sleep 0.1; done
port=$(sed -n 's/.*listening on 127.0.0.1:\([0-9]*\).*/\1/p' "$trial/sim.log" | head -n1)
[ -n "$port" ] || fail "the simulated broker did not start"

# A fresh folder holds what the archive unpacks to, and nothing else:
# That user's own Downloads folder, where a user unpacks what he downloads.
unpacked=$trial/users/Иван/Downloads
mkdir -p "$unpacked"
unzip -q "$zip" -d "$unpacked"
exe="$unpacked/Tarnwick/tarnwick.exe"
[ -f "$exe" ] || fail "the archive has no Tarnwick/tarnwick.exe"

mkdir -p "$app_data"
printf '{\n  "port": %s\n}' "$port" >"$app_data/settings.json"
appdata=$(winepath -w "$roaming")
# What an older installation of another program leaves in the environment: its Tcl/Tk 8.5.
mkdir -p "$trial/other/lib/tcl8.5" "$trial/other/lib/tk8.5"
printf 'package require -exact Tcl 8.5.19\n' >"$trial/other/lib/tcl8.5/init.tcl"
printf 'package require -exact Tk 8.5.19\n' >"$trial/other/lib/tk8.5/tk.tcl"
TCL_LIBRARY=$(winepath -w "$trial/other/lib/tcl8.5")
TK_LIBRARY=$(winepath -w "$trial/other/lib/tk8.5")
export TCL_LIBRARY TK_LIBRARY
# Wine sets APPDATA itself for every process; cmd's set gives the program the throwaway one.
# The starter prints the program's process id and stays until that process ends, with its
# exit status; the program itself gets no standard handles, as from the Explorer.
start_program() {  # its starter's output file
  wine cmd /c "set APPDATA=$appdata&& $(winepath -w "$start_detached") --wait $(winepath -w "$exe")" \
    >"$1" 2>&1 &
  program=$!
  pids+=($program)
  for _ in $(seq 150); do grep -qs "^started [0-9]" "$1" && break; kill -0 "$program" 2>/dev/null || break; sleep 0.2; done
  grep -qs "^started [0-9]" "$1" || { cat "$1" >&2; fail "the program could not be started"; }
}
start_program "$trial/wine.log"
echo "windows trial: simulated broker on 127.0.0.1:$port, APPDATA=$appdata, TCL_LIBRARY=$TCL_LIBRARY," \
  "Windows process $(sed -n 's/^started \([0-9]*\).*/\1/p' "$trial/wine.log" | head -n1)"

wait_log "Current app version" 60
current=$(grep -m1 "Current app version" "$log")
echo "windows trial: $current"
case $current in
  *"(from registry): $version"*) echo "Current version: $version (read back from the registry)" ;;
  *) fail "the registry's version was not read back" ;;
esac
window=$(wait_window "Tarnwick - IB Trading Assistant" 60) || fail "no Tarnwick window"
wait_log "Subscribed to live price updates for MSFT" 60
sleep 2
import -window "$window" "$out/windows-panels.png"

# Open the first panel by its header, then press its Start button.
xdotool mousemove --window "$window" 60 62 click 1
sleep 2
xdotool mousemove --window "$window" 780 108 click 1
wait_log "Saved entry order" 30
wait_log "STATE SAVED: File exists" 5
[ -f "$app_data/strategy_state.json" ] || fail "no strategy file in $app_data"
[ "$(ls "$trial/users")" = "Иван" ] || fail "a user folder under another spelling: $(ls "$trial/users")"
wait_log "Restarting cycle" 90
echo "windows trial: $(grep -m1 "Restarting cycle" "$log")"
sleep 2
import -window "$window" "$out/windows-trial.png"

# Killed, as a crash or the task manager would end it, and started again from the same folder:
# the strategy comes back from its file under the Cyrillic name and carries on, and no second
# entry is placed beside the one the file names. Every Windows process of the prefix ends
# with the wine server, whose end also closes the killed program's connection to the broker.
first_log=$log
for _ in $(seq 150); do [ "$(grep -c "Saved entry order" "$first_log")" -ge 2 ] && break; sleep 0.2; done
[ "$(grep -c "Saved entry order" "$first_log")" -ge 2 ] || fail "the cycle's new entry was not saved"
wineserver -k
wait "$program" 2>/dev/null || true
start_program "$trial/wine-restarted.log"
for _ in $(seq 50); do [ "$(ls "$app_data"/logs/app_*.log | wc -l)" -ge 2 ] && break; sleep 0.2; done
wait_log "STATE LOADED: Found 1 symbols" 60
[ "$log" != "$first_log" ] || fail "the restart wrote no session log of its own"
wait_log "checking 1 strategies" 60
window=$(wait_window "Tarnwick - IB Trading Assistant" 60) || fail "no Tarnwick window after the restart"
wait_log "Status updated for position 0: \(🟢 Entry order pending\|🟡 Position hedged\)" 30
sleep 3
grep -q "FILE NOT FOUND\|STATE SAVE FAILED" "$log" && fail "the restarted program did not find its strategy file"
entries=$(grep -c "Placing CALL entry" "$log" || true)
grep -q "FILL FOUND AFTER RECONNECTING" "$log" || [ "$entries" -eq 0 ] ||
  fail "the restart placed an entry beside the one its strategy file names"
echo "windows trial: killed and started again: $(grep -m1 "STATE LOADED" "$log"), $(grep -m1 "checking 1 strategies" "$log" | sed 's/.*; //')"

# The Logs button: Explorer is started and not waited for, so "Opened logs folder" comes
# while its window is still open, and the program's window goes on drawing.
xdotool mousemove --window "$window" 989 20 click 1
wait_log "Opened logs folder" 15
wait_window "logs" 15 >/dev/null ||
  fail "no Explorer window on the logs folder"
echo "windows trial: $(grep -m1 "Opened logs folder" "$log") (Explorer still open)"
import -window root "$out/windows-logs-folder.png"
"$xclose" "logs" >/dev/null 2>&1 || true  # as a window manager would

# Close as the window manager would; the close dialog asks what to do with the orders.
"$xclose" "Tarnwick - IB Trading Assistant" || fail "cannot send the close request"
dialog=$(wait_window "Confirm Close" 30) || fail "no close dialog"
sleep 1
import -window root "$out/windows-close-dialog.png"
# "Keep Orders", the right one of the two buttons, in the column where nothing else takes a
# click: the buttons stand lower when the dialog also names held shares that Cancel Orders
# would leave without a stop-loss, so the column is clicked down its height until the
# dialog is gone.
for y in 144 152 160 168 136 176 128 184; do
  xdotool search --onlyvisible --name "^Confirm Close\$" >/dev/null 2>&1 || break
  xdotool mousemove --window "$dialog" 296 "$y" click 1
  sleep 1
done
wait_log "Application cleanup complete." 60
for _ in $(seq 100); do kill -0 "$program" 2>/dev/null || break; sleep 0.2; done
kill -0 "$program" 2>/dev/null && fail "the program did not end after its close dialog"
status=0
wait "$program" || status=$?
[ "$status" -eq 0 ] || fail "the program ended with exit status $status"
cp "$first_log" "$out/windows-trial-session-killed.log"
cp "$log" "$out/windows-trial-session.log"
echo "windows trial: the program ended through its close dialog; pictures in $out"

# The same archive with Tcl's scripts gone: the start fails before the window, and its box says
# so in plain words (the session log holds the same text), then the program ends with status 1.
rm "$unpacked/Tarnwick/tcl8.6/init.tcl"
mkdir -p "$trial/appdata-failed"
wine cmd /c "set APPDATA=$(winepath -w "$trial/appdata-failed")&& $(winepath -w "$start_detached") --wait $(winepath -w "$exe")" \
  >"$trial/wine-failed.log" 2>&1 &
failed=$!
pids+=($failed)
box=$(wait_window "Tarnwick" 30) || fail "no message box for the start without Tcl's scripts"
import -window root "$out/windows-failed-start.png"
grep -rqs "Unpack the whole archive again" "$trial/appdata-failed" ||
  fail "the failed start's session log does not say what to do"
xdotool key --window "$box" Return
for _ in $(seq 100); do kill -0 "$failed" 2>/dev/null || break; sleep 0.2; done
status=0
wait "$failed" || status=$?
[ "$status" -eq 1 ] || fail "the failed start ended with exit status $status, not 1"
echo "windows trial: the start without Tcl's scripts showed its box and ended with status 1"
