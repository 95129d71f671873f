#!/usr/bin/env bash
# Starts the simulated broker with the example scenario and Tarnwick against it on an X
# server of its own, and saves two pictures of the window: the panels as they open
# (collapsed) and with every panel opened by a click on its header.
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

"$sim" "$top/tests/sim/scenarios/paper_hedge.json" --port 0 --quiet >"$work/sim.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do grep -q "listening on" "$work/sim.log" && break; sleep 0.1; done
port=$(sed -n 's/.*listening on 127.0.0.1:\([0-9]*\).*/\1/p' "$work/sim.log" | head -n1)
[ -n "$port" ] || { echo "the simulated broker did not start" >&2; cat "$work/sim.log" >&2; exit 1; }

export HOME="$work/home"
mkdir -p "$HOME/.config/Tarnwick"
printf '{"port": %s}' "$port" >"$HOME/.config/Tarnwick/settings.json"
"$app" >"$work/tarnwick.log" 2>&1 &
pids+=($!)

window=""
for _ in $(seq 100); do
  window=$(xdotool search --name "^Tarnwick - IB Trading Assistant$" 2>/dev/null | head -n1 || true)
  [ -n "$window" ] && break
  sleep 0.1
done
[ -n "$window" ] || { echo "no Tarnwick window" >&2; cat "$work/tarnwick.log" >&2; exit 1; }
# The panels are built once the open orders are in; prices tick once a second.
for _ in $(seq 100); do grep -q "Subscribed to live price updates" "$work/tarnwick.log" && break; sleep 0.1; done
sleep 3
import -window "$window" "$out/panels-collapsed.png"

# Open every panel: click its first header line, from the last panel up, so that the headers
# above keep their places. The header lines sit where Tk reports them.
headers=$(grep -c "Subscribed to live price updates" "$work/tarnwick.log" || true)
for ((i = headers; i >= 1; i--)); do
  y=$((65 + (i - 1) * 49))
  xdotool mousemove --window "$window" 60 "$y" click 1
  sleep 0.3
done
sleep 1.5
import -window "$window" "$out/panels-expanded.png"
echo "saved $out/panels-collapsed.png and $out/panels-expanded.png"
