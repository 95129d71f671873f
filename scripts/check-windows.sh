#!/usr/bin/env bash
# The Windows side, built and run: the dependencies from Debian's sources
# (scripts/build-windows-deps.sh, once per machine thanks to its stamp, in
# $TARNWICK_WINDOWS_DEPS_DIR or ~/.cache/tarnwick/windows-deps), the whole program
# and its tests cross-built with MinGW-w64, the tests run under Wine on an X server of
# their own, then the trial run of the program against the simulated broker
# (scripts/windows-trial.sh) from the release archive <out>/tarnwick-windows-x86_64.zip
# (tarnwick.exe, icon.ico and Tcl's and Tk's script folders beside it), whose pictures
# land in <out>/trial.
#   scripts/check-windows.sh [out dir (build-windows)] [linux build dir (build)]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
out=$(mkdir -p "${1:-$top/build-windows}" && cd "${1:-$top/build-windows}" && pwd)
linux_build=$(mkdir -p "${2:-$top/build}" && cd "${2:-$top/build}" && pwd)
jobs=${TARNWICK_JOBS:-$(nproc)}
for tool in x86_64-w64-mingw32-g++-posix wine wineboot wineserver Xvfb openbox xdotool import convert zip unzip; do
  command -v "$tool" >/dev/null || { echo "$tool not found (scripts/install-deps.sh windows installs it)"; exit 1; }
done
step() { echo "--- $1 ($(date +%T))"; }
# A build's output is shown when it fails; one that succeeds says nothing more than its step.
quietly() {
  local log
  log=$(mktemp)
  if ! "$@" >"$log" 2>&1; then
    cat "$log" >&2
    rm -f "$log"
    return 1
  fi
  rm -f "$log"
}

# The dependencies are kept per machine (outside the checkout, so that a fresh clone on the
# same machine finds them); their stamp rebuilds them when a source version changes.
deps_dir=${TARNWICK_WINDOWS_DEPS_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/tarnwick/windows-deps}
step "Windows dependencies"
TARNWICK_JOBS=$jobs "$top/scripts/build-windows-deps.sh" "$deps_dir"
deps=$(cd "$deps_dir/prefix" && pwd)

# A new tree is generated for Ninja; a tree configured before keeps its generator.
generator_for() { [ -f "$1/CMakeCache.txt" ] || echo "-G Ninja"; }

pids=()
cleanup() {
  WINEPREFIX=$out/wineprefix wineserver -k 2>/dev/null || true
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do kill "${pids[$i]}" 2>/dev/null || true; done
  wait 2>/dev/null || true
}
trap cleanup EXIT

# One X server for Wine; the display number comes back on a pipe, read up to its newline.
exec {dfd}<> <(:)
Xvfb -displayfd "$dfd" -screen 0 1280x1024x24 -nolisten tcp >"$out/xvfb.log" 2>&1 &
pids+=($!)
read -r -t 20 -u "$dfd" display || { echo "Xvfb did not start" >&2; cat "$out/xvfb.log" >&2; exit 1; }
export DISPLAY=":$display"

# The fresh Wine prefix is made while the cross-build runs: Wine's first start mostly waits.
step "a fresh Wine prefix (beside the cross-build)"
export WINEPREFIX=$out/wineprefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
rm -rf "$WINEPREFIX"
# A program that crashes gets its backtrace printed and ends; Wine's crash dialog, shown
# whenever there is a display, would hold the test until its time limit.
(wineboot -i && wine reg add 'HKCU\Software\Wine\WineDbg' /v ShowCrashDialog /t REG_DWORD /d 0 /f &&
   wineserver -w) >"$out/wineboot.log" 2>&1 &
wineboot_pid=$!
# A release build, as the Linux program ships (-O2, without debug information): the program
# the archive carries is this tree's tarnwick.exe. The test programs' own code is compiled at
# -O0 (tests/CMakeLists.txt); against -O1 for the library code, -O2 costs about a tenth more of
# its compile (48 s and 52 s of processor time for a sample of 19 of its sources). The default
# target is what the stage runs: the program, the test programs ctest runs and their helpers
# (the Linux-only tests are out of it).
step "cross-building the program and its tests"
cmake $(generator_for "$out/build") -S "$top" -B "$out/build" \
  -DCMAKE_TOOLCHAIN_FILE="$top/cmake/mingw-w64-x86_64.cmake" -DTARNWICK_WINDOWS_DEPS="$deps" \
  -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" \
  -DCMAKE_C_FLAGS_RELEASE="-O2 -DNDEBUG" -DTARNWICK_BENCH=OFF >/dev/null
quietly cmake --build "$out/build" -j"$jobs"

if ! wait "$wineboot_pid"; then
  echo "the Wine prefix could not be made:" >&2; tail -n 20 "$out/wineboot.log" >&2; exit 1
fi
# The release archive: the program with what it needs beside it, found from its own folder
# (gui/tk/interp.cpp): Tcl's and Tk's script folders and Tcl's modules (msgcat), the icon.
step "the release archive"
release=$out/release/Tarnwick
rm -rf "$out/release" "$out/tarnwick-windows-x86_64.zip"
mkdir -p "$release"
cp "$out/build/src/app/tarnwick.exe" "$release/"
cp -r "$deps/lib/tcl8.6" "$deps/lib/tk8.6" "$deps/lib/tcl8" "$release/"
# The icon: a rising bar chart on a blue square, in the sizes Windows shows (bitmaps, which
# Tk's icon reader takes).
convert -size 48x48 xc:none -fill '#1f6feb' -draw 'roundrectangle 1,1 46,46 8,8' \
  -fill white -draw 'rectangle 9,30 15,39' -draw 'rectangle 21,21 27,39' -draw 'rectangle 33,10 39,39' \
  -define icon:auto-resize=48,32,16 "$release/icon.ico"
(cd "$out/release" && zip -q -r -X "$out/tarnwick-windows-x86_64.zip" Tarnwick)
echo "$out/tarnwick-windows-x86_64.zip: $(du -k "$out/tarnwick-windows-x86_64.zip" | cut -f1) KiB"

step "the simulated broker and the close helper for the trial (Linux build)"
cmake $(generator_for "$linux_build") -S "$top" -B "$linux_build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
quietly cmake --build "$linux_build" -j"$jobs" --target tarnwick-sim-broker tarnwick_xclose

# Tcl and Tk find their script libraries here (the program is linked statically).
TCL_LIBRARY=$(winepath -w "$deps/lib/tcl8.6")
TK_LIBRARY=$(winepath -w "$deps/lib/tk8.6")
export TCL_LIBRARY TK_LIBRARY

# A test program that fails is run once more (the machine may be loaded), except the engine's
# live tests: they run three times each and must pass every time, so that a crash now and
# then (such as one from a heap corrupted when a thread ends) cannot pass unseen. They run
# beside the other tests, whose window tests take turns on the one display (most of that
# run's time, with a processor to spare); their output follows once both runs have ended.
step "the tests under Wine, and beside them the engine's live tests three times each"
# The window tests want a window manager (keyboard focus, window frames): openbox, for the
# tests only; the trial runs on the bare X server as before.
openbox --sm-disable >"$out/openbox.log" 2>&1 &
openbox_pid=$!
pids+=($openbox_pid)
live_log=$out/live-tests.log
(cd "$out/build" && ctest -j"$jobs" --no-tests=error -R '^engine_live' -E '^engine_live_pacing' --repeat until-fail:3 \
   --output-on-failure) >"$live_log" 2>&1 &
live_pid=$!
pids+=($live_pid)
tests_status=0
(cd "$out/build" && ctest -j"$jobs" --no-tests=error -E '^engine_live' --repeat until-pass:2 --output-on-failure) ||
  tests_status=$?
live_status=0
wait "$live_pid" || live_status=$?
step "the engine's live tests under Wine, three times each (run beside the tests above)"
cat "$live_log"
((tests_status == 0 && live_status == 0)) || exit 1
# The pacing test measures the rate at which the broker reads the program's requests: with no
# other Wine program beside it, whose socket calls would queue at the one Wine server with its own.
step "the engine's pacing test under Wine, alone, three times"
(cd "$out/build" && ctest --no-tests=error -R '^engine_live_pacing' --repeat until-fail:3 --output-on-failure)

kill "$openbox_pid" 2>/dev/null || true
wait "$openbox_pid" 2>/dev/null || true

step "the trial run under Wine"
"$top/scripts/windows-trial.sh" "$out/tarnwick-windows-x86_64.zip" "$out/build" "$linux_build" "$out/trial"
step "Windows side passed"
