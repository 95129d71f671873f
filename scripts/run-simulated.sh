#!/usr/bin/env bash
# A trial of Tarnwick without Trader Workstation (scripts/run.sh --simulated):
#
#   scripts/run-simulated.sh PROGRAM SIM_BROKER [tarnwick arguments...]
#
# Starts the simulated paper broker SIM_BROKER with the example scenario (or
# $TARNWICK_SCENARIO) on a free port, then PROGRAM against it with its application data
# (settings, strategy file, session logs) in a throwaway directory under $TMPDIR, so that the
# user's own are never touched. When the window closes the broker is stopped, the directory
# removed, and the program's exit status returned.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
[ $# -ge 2 ] || { echo "usage: $0 PROGRAM SIM_BROKER [ARGS...]" >&2; exit 2; }
program=$1
sim_broker=$2
shift 2

scenario=${TARNWICK_SCENARIO:-"$top/tests/sim/scenarios/paper_hedge.json"}
trial=$(mktemp -d "${TMPDIR:-/tmp}/tarnwick-trial.XXXXXX")
broker_pid=""
finish() {
  if [ -n "$broker_pid" ]; then
    kill "$broker_pid" 2>/dev/null || true
    wait "$broker_pid" 2>/dev/null || true
  fi
  rm -rf "$trial"
}
trap finish EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

"$sim_broker" "$scenario" --port 0 --quiet >"$trial/broker.log" 2>&1 &
broker_pid=$!
port=""
for _ in $(seq 100); do
  port=$(sed -n 's/^listening on 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$trial/broker.log")
  [ -n "$port" ] && break
  kill -0 "$broker_pid" 2>/dev/null || break
  sleep 0.1
done
if [ -z "$port" ]; then
  echo "The simulated broker did not start:" >&2
  cat "$trial/broker.log" >&2
  exit 1
fi

# The application data lives under HOME; the X server's cookie stays where it was.
export XAUTHORITY=${XAUTHORITY:-${HOME:-}/.Xauthority}
mkdir -p "$trial/home/.config/Tarnwick"
printf '{\n  "port": %s\n}' "$port" >"$trial/home/.config/Tarnwick/settings.json"
echo "Trial run: simulated paper broker on 127.0.0.1:$port ($(basename "$scenario")), application data in $trial (removed at the end)"
status=0
HOME="$trial/home" "$program" "$@" || status=$?
exit "$status"
