#!/usr/bin/env bash
# Installs what is missing, then builds and runs every test: the plain build of the program
# and its tools, every test under AddressSanitizer + UndefinedBehaviorSanitizer, the threaded
# tests under ThreadSanitizer, the fuzz targets side by side for a bounded time, the
# benchmarks, the Windows build (dependencies from Debian's sources, the program and its
# tests cross-built with MinGW-w64, the tests and a trial run under Wine:
# build-windows/trial) and the window's pictures against the simulated broker
# (build/screenshots).
# TARNWICK_STAGES picks stages (default: "plain asan tsan fuzz bench windows pictures").
# TARNWICK_PLAIN_TESTS=1 also builds and runs every test in the plain tree (README says why
# CI does not).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/install-deps.sh"
jobs=$(nproc)
# The sanitized tests run two more at a time than there are processors: many wait on a
# timer, the simulated broker or their X server, and at one per processor these left a
# third of the processors idle (on 2 processors the threaded tests took 139 s one per
# processor and 89 s with two more, the AddressSanitizer tests 139 s and 99 s).
test_jobs=$((jobs + 2))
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

# A new tree is generated for Ninja (it keeps both cores busy across targets and has no
# per-target dependency scan); a tree configured before keeps its generator.
configure() {  # dir, extra cmake args...
  local dir=$1; shift
  local generator=()
  [ -f "$dir/CMakeCache.txt" ] || generator=(-G Ninja)
  cmake "${generator[@]}" -S "$top" -B "$dir" "$@" >/dev/null
}

# The build's output is shown in full when it fails; a build that succeeds says one line.
build() {  # dir, targets... (none: everything)
  local dir=$1; shift
  local targets=()
  (($#)) && targets=(--target "$@")
  local log
  log=$(mktemp)
  echo "Building ${*:-everything} in $dir..."
  if ! cmake --build "$dir" -j"$jobs" "${targets[@]}" >"$log" 2>&1; then
    cat "$log" >&2
    rm -f "$log"
    return 1
  fi
  rm -f "$log"
}

# What the plain tree builds for the later stages: the program, the simulated broker and
# the close helper (pictures, the Windows trial) and the benchmarks.
# (scripts/run.sh configures the same tree without the benchmarks: they are asked for here.)
plain_targets=(tarnwick tarnwick-sim-broker tarnwick_xclose bench_all)
plain_args=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARNWICK_BENCH=ON)

run_stage() {  # stage
  local stage=$1
  case $stage in
    plain)
      configure "$top/build" "${plain_args[@]}"
      if [ "${TARNWICK_PLAIN_TESTS:-0}" = 1 ]; then
        build "$top/build"
        (cd "$top/build" && ctest -j"$jobs" $retry --output-on-failure)
      else
        build "$top/build" "${plain_targets[@]}"
      fi
      ;;
    asan)
      configure "$top/build-asan" -DCMAKE_BUILD_TYPE=Debug -DTARNWICK_SANITIZE=address -DTARNWICK_BENCH=OFF
      build "$top/build-asan"
      (cd "$top/build-asan" && ctest -j"$test_jobs" $retry --output-on-failure)
      ;;
    tsan)
      configure "$top/build-tsan" -DCMAKE_BUILD_TYPE=Debug -DTARNWICK_SANITIZE=thread -DTARNWICK_BENCH=OFF -DTARNWICK_ONLY_THREADED=ON
      build "$top/build-tsan"
      (cd "$top/build-tsan" && ctest -j"$test_jobs" -L threaded $retry --output-on-failure)
      ;;
    fuzz)
      CC=clang-14 CXX=clang++-14 configure "$top/build-fuzz" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARNWICK_FUZZ=ON
      build "$top/build-fuzz" fuzz_all
      # The targets run side by side, each for the whole time, each on a processor of its own
      # where there are two.
      local names=() pids=() target name corpus seeds
      for target in "$top"/build-fuzz/fuzz/fuzz_*; do
        [ -x "$target" ] || continue
        name=$(basename "$target")
        corpus="$top/build-fuzz/corpus-$name"
        mkdir -p "$corpus"
        seeds="$top/fuzz/seeds/$name"
        [ -d "$seeds" ] || seeds=""
        echo "--- $name for ${fuzz_seconds}s"
        "$target" -max_total_time="$fuzz_seconds" -timeout=10 -rss_limit_mb=2048 -artifact_prefix="$top/build-fuzz/" \
          -print_final_stats=1 "$corpus" $seeds >"$top/build-fuzz/$name.log" 2>&1 &
        names+=("$name")
        pids+=($!)
      done
      local i failed=0
      for i in "${!pids[@]}"; do
        if wait "${pids[$i]}"; then
          echo "--- ${names[$i]}"
          tail -n 12 "$top/build-fuzz/${names[$i]}.log"
        else
          echo "--- ${names[$i]} failed"
          tail -n 60 "$top/build-fuzz/${names[$i]}.log"
          failed=1
        fi
      done
      ((failed == 0)) || exit 1
      ;;
    bench)
      configure "$top/build" "${plain_args[@]}"
      build "$top/build" bench_all
      # Every benchmark runs. One that fails (an order sent twice, a reaction missing) fails the
      # stage after them all; one that missed a time or memory target (exit status 3, its
      # figures printed) is named on the stage's last line, and fails it only with
      # TARNWICK_BENCH_STRICT=1: the machine a run shares is no verdict on the code.
      local failed=() missed=() rc
      for b in "$top"/build/bench/bench_*; do
        [ -x "$b" ] || continue
        echo "--- $(basename "$b")"
        rc=0
        "$b" || rc=$?
        case $rc in
          0) ;;
          3) missed+=("$(basename "$b")") ;;
          *) failed+=("$(basename "$b") (exit status $rc)") ;;
        esac
      done
      ((${#missed[@]} == 0)) || echo "--- targets missed on this machine: ${missed[*]}"
      ((${#failed[@]} == 0)) || { echo "--- benchmarks failed: ${failed[*]}"; exit 1; }
      [ "${TARNWICK_BENCH_STRICT:-0}" != 1 ] || ((${#missed[@]} == 0)) || exit 1
      ;;
    windows)
      "$top/scripts/check-windows.sh" "$top/build-windows" "$top/build"
      ;;
    pictures)
      configure "$top/build" "${plain_args[@]}"
      build "$top/build" tarnwick tarnwick-sim-broker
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
