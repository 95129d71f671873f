#!/usr/bin/env bash
# Starts the simulated broker with the pictures scenario (tests/sim/scenarios/pictures.json)
# and Tarnwick against it on an X server of its own, and saves four pictures of the window:
#   panels-collapsed.png  the panels as they open, nothing armed
#   panels-expanded.png   every panel opened by a click on its header
#   panels-armed.png      after a click on each panel's Start: the scenario's timeline then
#                         fills one entry (its stop-loss protects the stock: hedged), leaves one
#                         working (pending) and cancels one as a user in the trading platform
#                         would (unhedged)
#   panel-states.png      the same three panels closed again, their status marks one above
#                         the other (the top of the window)
#   panel-states-paused.png  the same after Pause on the pending one
#   scripts/screenshots.sh [build dir] [output dir]      (defaults: build, build/screenshots)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$top/build}" && pwd)
out=${2:-$build/screenshots}
mkdir -p "$out"
sim="$build/tests/sim/tarnwick-sim-broker"
app="$build/src/app/tarnwick"
[ -x "$sim" ] && [ -x "$app" ] || { echo "build $sim and $app first" >&2; exit 1; }

work=$(mktemp -d)
pids=()
cleanup() {
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do kill "${pids[$i]}" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# An X server of our own: the display number comes back on a pipe, read up to its newline.
exec {dfd}<> <(:)
Xvfb -displayfd "$dfd" -screen 0 1280x860x24 -nolisten tcp >"$work/xvfb.log" 2>&1 &
pids+=($!)
read -r -t 10 -u "$dfd" display || { echo "Xvfb did not start" >&2; cat "$work/xvfb.log" >&2; exit 1; }
export DISPLAY=":$display"

"$sim" "$top/tests/sim/scenarios/pictures.json" --port 0 --quiet >"$work/sim.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do grep -q "listening on" "$work/sim.log" && break; sleep 0.1; done
port=$(sed -n 's/.*listening on 127.0.0.1:\([0-9]*\).*/\1/p' "$work/sim.log" | head -n1)
[ -n "$port" ] || { echo "the simulated broker did not start" >&2; cat "$work/sim.log" >&2; exit 1; }

export HOME="$work/home"
mkdir -p "$HOME/.config/Tarnwick"
printf '{"port": %s}' "$port" >"$HOME/.config/Tarnwick/settings.json"
"$app" >"$work/tarnwick.log" 2>&1 &
pids+=($!)

# Waits up to $2 tenths of a second for the program's console to hold the fixed text $1.
await() {
  for _ in $(seq "$2"); do grep -qF -- "$1" "$work/tarnwick.log" && return 0; sleep 0.1; done
  echo "the program never printed: $1" >&2
  cat "$work/tarnwick.log" >&2
  exit 1
}

window=""
for _ in $(seq 100); do
  window=$(xdotool search --name "^Tarnwick - IB Trading Assistant$" 2>/dev/null | head -n1 || true)
  [ -n "$window" ] && break
  sleep 0.1
done
[ -n "$window" ] || { echo "no Tarnwick window" >&2; cat "$work/tarnwick.log" >&2; exit 1; }
# The panels are built once the open orders are in.
await "Subscribed to live price updates" 100
sleep 3
import -window "$window" "$out/panels-collapsed.png"

# Where the window shows things at 1200x800: a closed panel's header takes 49 pixels, an open
# panel 272; the Start (or Pause) button stands at the top of an open panel's right column.
panels=3
click() {
  xdotool mousemove --window "$window" "$1" "$2" click 1
  sleep 0.4
}
# Opens or closes every panel: a click on its first header line, from the last panel up, so
# that the headers above keep their places. $1 is a panel's height on screen.
toggle_all() {
  for ((i = panels - 1; i >= 0; i--)); do click 60 $((65 + i * $1)); done
  sleep 1
}
toggle_all 49
import -window "$window" "$out/panels-expanded.png"

# Start, from the last panel up, well before the timeline's moves at 20 s.
for ((i = panels - 1; i >= 0; i--)); do click 812 $((115 + i * 272)); done
await "Placing PUT entry STP LMT order: " 50
await "Placing CALL entry STP LMT order: " 50
# The timeline: AAPL rises through the call's entry stop, then MSFT's entry is cancelled.
await "Status updated for position 0: 🟡" 300
await "Status updated for position 2: 🔴" 100
await "Status updated for position 1: 🟢" 10
sleep 1.5
import -window "$window" "$out/panels-armed.png"
toggle_all 272
# The top bar and the three closed panels; the empty panel area below them is left out.
import -window "$window" "$work/states.png"
convert "$work/states.png" -crop 1200x$((50 + panels * 49 + 10))+0+0 +repage "$out/panel-states.png"
# Pause on the pending AAPL put: its panel opened, Pause (50 pixels below its header), closed.
click 60 $((65 + 49))
click 812 $((65 + 49 + 50))
await "Status updated for position 1: ⚪ Paused" 100
sleep 1
click 60 $((65 + 49))
import -window "$window" "$work/paused.png"
convert "$work/paused.png" -crop 1200x$((50 + panels * 49 + 10))+0+0 +repage "$out/panel-states-paused.png"
echo "saved panels-collapsed.png, panels-expanded.png, panels-armed.png, panel-states.png and" \
  "panel-states-paused.png in $out"
