#!/usr/bin/env bash
# Runs one test program under Wine and gives ctest its verdict: it passes only when the program
# ended with status 0 and its own summary says it passed at least one test, with no failed test
# and no crash report anywhere in its output. Either alone says too little under Wine: a program
# that crashed has ended there with status 0, and one can print its summary and then fail
# (a status of 3 from abort(), an exit(3) in a destructor).
#   wine_verdict.sh WINE PROGRAM [ARGUMENTS...]
set -uo pipefail
out=$(mktemp "${TMPDIR:-/tmp}/tarnwick-wine-test.XXXXXX")
trap 'rm -f "$out"' EXIT
"$@" 2>&1 | tee "$out"
status=${PIPESTATUS[0]}
verdict() {
  echo "--- $(basename "$2"): $1"
  exit 1
}
if grep -qE '\[  FAILED  \]|Unhandled exception|Unhandled page fault' "$out"; then
  verdict "a test failed or the program crashed" "$2"
fi
grep -qE '^\[  PASSED  \] [1-9][0-9]* tests?\.' "$out" || verdict "no summary of at least one test passed" "$2"
[ "$status" -eq 0 ] || verdict "exit status $status" "$2"
exit 0
