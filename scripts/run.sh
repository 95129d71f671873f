#!/usr/bin/env bash
# Installs what is missing, builds Tarnwick and starts it. Extra arguments go to tarnwick.
#
#   scripts/run.sh --simulated   a trial without Trader Workstation: the simulated paper
#                                broker with the example scenario on a free port, and
#                                Tarnwick against it with its application data (settings,
#                                strategy file, session logs) in a throwaway directory, so
#                                the user's own are never touched. Closing the window ends
#                                both; the directory is removed, its session logs kept
#                                (the last line names where).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
simulated=0
if [ "${1:-}" = "--simulated" ]; then
  simulated=1
  shift
fi
"$top/scripts/install-deps.sh" --run
# A new tree is generated for Ninja (as scripts/test.sh does); one configured before keeps its generator.
generator=()
[ -f "$top/build/CMakeCache.txt" ] || generator=(-G Ninja)
cmake "${generator[@]}" -S "$top" -B "$top/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARNWICK_BENCH=OFF >/dev/null
targets=(tarnwick)
((simulated)) && targets+=(tarnwick-sim-broker)
# The build's output is shown in full when it fails; a build that succeeds says one line.
echo "Building ${targets[*]} in $top/build..."
log=$(mktemp)
if ! cmake --build "$top/build" -j"$(nproc)" --target "${targets[@]}" >"$log" 2>&1; then
  cat "$log" >&2
  rm -f "$log"
  exit 1
fi
rm -f "$log"
program="$top/build/src/app/tarnwick"
((simulated)) || exec "$program" "$@"

exec "$top/scripts/run-simulated.sh" "$program" "$top/build/tests/sim/tarnwick-sim-broker" "$@"
