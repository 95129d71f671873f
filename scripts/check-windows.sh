#!/usr/bin/env bash
# Compiles the Windows side of the program with Debian's MinGW-w64 cross-compiler, as a
# syntax-and-types check against the Win32 headers: every Windows-only source (the
# platform layer's _win files and their helpers, the session log's Windows side) and every
# other source with a Windows branch. Nothing is linked or run.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cxx=${TARNWICK_MINGW_CXX:-x86_64-w64-mingw32-g++-posix}
out=${1:-"$top/build-windows"}
command -v "$cxx" >/dev/null || { echo "$cxx not found (scripts/install-deps.sh installs it)"; exit 1; }

# Only the header-only libraries the sources use, not the build machine's system headers.
mkdir -p "$out/include"
ln -sfn /usr/include/nlohmann "$out/include/nlohmann"
ln -sfn /usr/include/tcl "$out/include/tcl"

cd "$top"
mapfile -t sources < <({ find src -name '*_win.cpp' -o -name 'win_text.cpp'; grep -rl --include='*.cpp' '_WIN32' src; } | sort -u)
echo "checking ${#sources[@]} sources with $cxx"
printf '%s\n' "${sources[@]}" | xargs -P "$(nproc)" -I{} \
  "$cxx" -std=c++20 -fsyntax-only -Wall -Wextra -Wpedantic -Werror -DUNICODE -D_UNICODE \
  -Isrc -I"$out/include" -I"$out/include/tcl" {}
echo "windows sources compile"
