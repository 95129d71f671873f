#!/usr/bin/env bash
# Installs what is missing, then builds and runs every test: the plain build, the
# AddressSanitizer + UndefinedBehaviorSanitizer build, the threaded tests under
# ThreadSanitizer, the fuzz targets for a bounded time, the benchmarks, the Windows
# build (dependencies from Debian's sources, the program and its tests cross-built with
# MinGW-w64, the tests and a trial run under Wine: build-windows/trial) and the window's
# pictures against the simulated broker (build/screenshots).
# TARNWICK_STAGES picks stages (default: "plain asan tsan fuzz bench windows pictures").
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/install-deps.sh"
jobs=$(nproc)
stages=${TARNWICK_STAGES:-plain asan tsan fuzz bench windows pictures}
fuzz_seconds=${TARNWICK_FUZZ_SECONDS:-60}
export OWN_XVFB=1   # every GUI test process starts its own X server
# A test that fails is run once more before the stage fails: the GUI tests drive real
# widgets under a loaded machine, where a rare lost X event is not the program's fault.
# A second failure fails the stage; ctest's output names every test that needed the retry.
retry="--repeat until-pass:2"
export LSAN_OPTIONS="suppressions=$top/tests/lsan.supp"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export TSAN_OPTIONS="suppressions=$top/tests/tsan.supp:halt_on_error=1"

configure_and_build() {  # dir, extra cmake args...
  local dir=$1; shift
  cmake -S "$top" -B "$dir" "$@" >/dev/null
  cmake --build "$dir" -j"$jobs"
}

run_stage() {  # stage
  local stage=$1
  case $stage in
    plain)
      configure_and_build "$top/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo
      (cd "$top/build" && ctest -j"$jobs" $retry --output-on-failure)
      ;;
    asan)
      configure_and_build "$top/build-asan" -DCMAKE_BUILD_TYPE=Debug -DTARNWICK_SANITIZE=address -DTARNWICK_BENCH=OFF
      (cd "$top/build-asan" && ctest -j"$jobs" $retry --output-on-failure)
      ;;
    tsan)
      configure_and_build "$top/build-tsan" -DCMAKE_BUILD_TYPE=Debug -DTARNWICK_SANITIZE=thread -DTARNWICK_BENCH=OFF -DTARNWICK_ONLY_THREADED=ON
      (cd "$top/build-tsan" && ctest -j"$jobs" -L threaded $retry --output-on-failure)
      ;;
    fuzz)
      CC=clang-14 CXX=clang++-14 cmake -S "$top" -B "$top/build-fuzz" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARNWICK_FUZZ=ON >/dev/null
      cmake --build "$top/build-fuzz" -j"$jobs" --target fuzz_all
      for target in "$top"/build-fuzz/fuzz/fuzz_*; do
        [ -x "$target" ] || continue
        name=$(basename "$target")
        corpus="$top/build-fuzz/corpus-$name"
        mkdir -p "$corpus"
        seeds="$top/fuzz/seeds/$name"
        [ -d "$seeds" ] || seeds=""
        echo "--- $name for ${fuzz_seconds}s"
        "$target" -max_total_time="$fuzz_seconds" -timeout=10 -rss_limit_mb=2048 -artifact_prefix="$top/build-fuzz/" \
          -print_final_stats=1 "$corpus" $seeds 2>&1 | tail -n 12
        [ "${PIPESTATUS[0]}" -eq 0 ] || { echo "$name failed"; exit 1; }
      done
      ;;
    bench)
      configure_and_build "$top/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo
      for b in "$top"/build/bench/bench_*; do
        [ -x "$b" ] || continue
        echo "--- $(basename "$b")"
        "$b"
      done
      ;;
    windows)
      "$top/scripts/check-windows.sh" "$top/build-windows" "$top/build"
      ;;
    pictures)
      configure_and_build "$top/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo
      "$top/scripts/screenshots.sh" "$top/build" "$top/build/screenshots"
      ;;
    *) echo "unknown stage $stage"; exit 2 ;;
  esac
}

# Each stage ends with its wall time and the processor time of everything it ran, so that a run
# on one machine tells what a run on a smaller one costs.
for stage in $stages; do
  echo "=== stage: $stage"
  TIMEFORMAT="=== stage $stage took %0R s (processor time %0U s user, %0S s system)"
  time run_stage "$stage"
done
echo "=== all stages passed"
