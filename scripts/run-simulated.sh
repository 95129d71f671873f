#!/usr/bin/env bash
# A trial of Tarnwick without Trader Workstation (scripts/run.sh --simulated):
#
#   scripts/run-simulated.sh PROGRAM SIM_BROKER [tarnwick arguments...]
#
# Starts the simulated paper broker SIM_BROKER with the example scenario (or
# $TARNWICK_SCENARIO) on a free port, then PROGRAM against it with its application data
# (settings, strategy file, session logs) in a throwaway directory under $TMPDIR, so that the
# user's own are never touched. When the window closes the broker is stopped, the session logs
# (and the broker's own log) are copied to $TARNWICK_TRIAL_LOGS, by default
# build/trial-logs/<start time> in the source tree, the directory removed, and the program's
# exit status returned. The last line printed names the folder of the kept logs.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
[ $# -ge 2 ] || { echo "usage: $0 PROGRAM SIM_BROKER [ARGS...]" >&2; exit 2; }
program=$1
sim_broker=$2
shift 2

scenario=${TARNWICK_SCENARIO:-"$top/tests/sim/scenarios/paper_hedge.json"}
trial=$(mktemp -d "${TMPDIR:-/tmp}/tarnwick-trial.XXXXXX")
kept=${TARNWICK_TRIAL_LOGS:-"$top/build/trial-logs/$(date -u +%Y%m%d-%H%M%S)"}
broker_pid=""
# The story of the trial outlives it: the session logs and the broker's log are kept.
keep_logs() {
  mkdir -p "$kept" || return 0
  local logs="$trial/home/.config/Tarnwick/logs"
  [ -d "$logs" ] && cp -R "$logs/." "$kept/" 2>/dev/null
  [ -f "$trial/broker.log" ] && cp "$trial/broker.log" "$kept/sim-broker.log" 2>/dev/null
  echo "Session logs of this trial kept in $kept"
}
finish() {
  if [ -n "$broker_pid" ]; then
    kill "$broker_pid" 2>/dev/null || true
    wait "$broker_pid" 2>/dev/null || true
  fi
  keep_logs || true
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
echo "Trial run: simulated paper broker on 127.0.0.1:$port ($(basename "$scenario")), application data in $trial (removed at the end; the logs are kept in $kept)"
status=0
HOME="$trial/home" "$program" "$@" || status=$?
exit "$status"
