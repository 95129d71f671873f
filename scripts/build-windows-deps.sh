#!/usr/bin/env bash
# Builds what the Windows build links, from Debian's own packages, into one folder:
#   Tcl 8.6 and Tk 8.6 (static, with their script libraries), from `apt-get source`;
#   GoogleTest, from Debian's googletest source in /usr/src/googletest;
#   nlohmann/json, the headers and CMake files of nlohmann-json3-dev.
# HTTPS needs nothing here: on Windows it goes through WinHTTP, part of the system.
# Usage: build-windows-deps.sh <folder>. A stamp naming the source versions and this
# script's own text lets a second run on the same machine skip the work.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
out=$(mkdir -p "${1:?usage: build-windows-deps.sh <folder>}" && cd "$1" && pwd)
jobs=${TARNWICK_JOBS:-$(nproc)}
host=x86_64-w64-mingw32
cc=$host-gcc-posix
prefix=$out/prefix
toolchain=$top/cmake/mingw-w64-x86_64.cmake

versions=$(dpkg-query -W -f='${source:Package} ${source:Version}\n' \
  tcl8.6-dev tk8.6-dev googletest nlohmann-json3-dev)
stamp="$versions
$(sha256sum "$0" "$toolchain" | cut -d' ' -f1)"
if [ -f "$prefix/stamp" ] && [ "$(cat "$prefix/stamp")" = "$stamp" ]; then
  echo "Windows dependencies up to date in $prefix"
  exit 0
fi
rm -rf "$prefix" "$out/src" "$out/work"
mkdir -p "$prefix" "$out/src" "$out/work"

# The sources of the very versions installed here (the deb-src entry is added by install-deps.sh).
version_of() { dpkg-query -W -f='${source:Version}' "$1"; }
(cd "$out/src" && apt-get source -q \
  "tcl8.6=$(version_of tcl8.6-dev)" "tk8.6=$(version_of tk8.6-dev)" >apt-source.log 2>&1) ||
  { tail -n 20 "$out/src/apt-source.log"
    echo "apt-get source failed: scripts/install-deps.sh windows adds the deb-src entry"; exit 1; }
tcl_src=$(echo "$out"/src/tcl8.6-*/)
tk_src=$(echo "$out"/src/tk8.6-*/)

step() { echo "--- $1 ($(date +%T))"; }

# Optimised a little, without debug information: these libraries serve the tests and the
# trial run, and code generation is most of their build's time.
opt=-O1

# GoogleTest (its libraries only: no tests, no samples) needs neither Tcl nor Tk, so it
# builds alongside them.
step "GoogleTest (alongside Tcl and Tk)"
(
  cmake -G Ninja -S /usr/src/googletest -B "$out/work/googletest" -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DTARNWICK_WINDOWS_DEPS="$prefix" -DCMAKE_INSTALL_PREFIX="$prefix" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_CXX_FLAGS_RELEASE="$opt -DNDEBUG" -DCMAKE_C_FLAGS_RELEASE="$opt -DNDEBUG" \
    -Dgtest_disable_pthreads=OFF -Dgtest_build_tests=OFF -Dgtest_build_samples=OFF \
    -Dgmock_build_tests=OFF &&
    cmake --build "$out/work/googletest" -j"$jobs" &&
    cmake --install "$out/work/googletest"
) >"$out/work/googletest.log" 2>&1 &
gtest_pid=$!

# Tk's configure needs only Tcl's configured tree (tclConfig.sh) and its compile only Tcl's
# headers, so both are configured first and their libraries compiled at the same time; only
# the shells (tclsh, wish: install-binaries wants them) wait for the libraries they link.
step "Tcl and Tk: configure"
mkdir -p "$out/work/tcl" "$out/work/tk"
(cd "$out/work/tcl" && "$tcl_src/win/configure" --host=$host --prefix="$prefix" --enable-64bit \
  --enable-threads --disable-shared CC=$cc >configure.log 2>&1) ||
  { tail -n 30 "$out/work/tcl/configure.log"; exit 1; }
(cd "$out/work/tk" && "$tk_src/win/configure" --host=$host --prefix="$prefix" --enable-64bit \
  --enable-threads --disable-shared --with-tcl="$out/work/tcl" CC=$cc >configure.log 2>&1) ||
  { tail -n 30 "$out/work/tk/configure.log"; exit 1; }

step "Tcl and Tk: libraries"
# `binaries`: the static library, its stubs and the shell; not the default target, which
# also builds docs and any bundled packages.
make -C "$out/work/tcl" -j"$jobs" binaries CFLAGS_OPTIMIZE="$opt" >"$out/work/tcl/make.log" 2>&1 &
tcl_pid=$!
make -C "$out/work/tk" -j"$jobs" libtk86.a libtkstub86.a CFLAGS_OPTIMIZE="$opt" \
  >"$out/work/tk/make.log" 2>&1 &
tk_pid=$!
wait "$tcl_pid" || { tail -n 30 "$out/work/tcl/make.log"; echo "Tcl failed"; exit 1; }
(cd "$out/work/tcl" && make install-binaries install-libraries >install.log 2>&1) ||
  { tail -n 30 "$out/work/tcl/install.log"; exit 1; }
wait "$tk_pid" || { tail -n 30 "$out/work/tk/make.log"; echo "Tk failed"; exit 1; }

step "Tk: shell and install"
(cd "$out/work/tk" && make -j"$jobs" binaries CFLAGS_OPTIMIZE="$opt" >>make.log 2>&1) ||
  { tail -n 30 "$out/work/tk/make.log"; exit 1; }
(cd "$out/work/tk" && make install-binaries install-libraries >install.log 2>&1) ||
  { tail -n 30 "$out/work/tk/install.log"; exit 1; }
# A static Tk needs its resources (cursors, bitmaps) linked into the program.
$host-windres -I"$tk_src/generic" -I"$tk_src/win/rc" -I"$prefix/include" -DSTATIC_BUILD \
  "$tk_src/win/rc/tk_base.rc" -O coff -o "$prefix/lib/tk_base.res.o"

wait "$gtest_pid" || { tail -n 30 "$out/work/googletest.log"; echo "GoogleTest failed"; exit 1; }

step "nlohmann/json"
mkdir -p "$prefix/include" "$prefix/share/cmake"
cp -r /usr/include/nlohmann "$prefix/include/"
cp -r /usr/share/cmake/nlohmann_json "$prefix/share/cmake/"

rm -rf "$out/work" "$out/src"
echo "$stamp" >"$prefix/stamp"
step "Windows dependencies ready in $prefix"
