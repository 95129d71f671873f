#!/usr/bin/env bash
# Installs the Debian 12 packages Tarnwick needs.
#
#   scripts/install-deps.sh --run   only what building and running the program (and the
#                                   simulated broker) needs: what scripts/run.sh installs
#   scripts/install-deps.sh         that, and what the tests, the sanitizer and fuzz builds,
#                                   the benchmarks and the pictures need: what scripts/test.sh
#                                   installs
#
# The Windows build's packages (MinGW-w64, Wine, the source entry for apt-get source) come
# too when "windows" is an argument, or, without --run, one of TARNWICK_STAGES (the default
# runs it).
set -euo pipefail
run_only=no
windows=no
for arg in "$@"; do
  case $arg in
    --run) run_only=yes ;;
    windows) windows=yes ;;
    *) echo "usage: $0 [--run] [windows]" >&2; exit 2 ;;
  esac
done
if [ "$run_only" = no ]; then
  case " ${TARNWICK_STAGES-windows} " in *" windows "*) windows=yes ;; esac
fi
# Building and running. The tree that builds the simulated broker is configured with its
# tests, so GoogleTest is a build need too.
packages=(
  build-essential cmake ninja-build pkg-config
  tcl8.6-dev tk8.6-dev tcl-dev tk-dev
  nlohmann-json3-dev libcurl4-openssl-dev libssl-dev ca-certificates openssl
  libgtest-dev libgmock-dev
  # Liberation and DejaVu for the texts; Symbola and Unifont carry the symbols and emoji of
  # the window's texts; xdg-utils opens the logs folder in the desktop's file manager.
  fonts-liberation fonts-dejavu-core fonts-symbola fonts-unifont xdg-utils
)
if [ "$run_only" = no ]; then
  # The tests (a display of their own, screen captures, key presses), the fuzz and
  # sanitizer builds, the benchmarks and the pictures.
  packages+=(
    git python3 libbenchmark-dev
    xvfb xauth x11-apps x11-utils xdotool imagemagick
    clang-14 libclang-rt-14-dev lld
  )
fi
if [ "$windows" = yes ]; then
  # The cross-compiler (posix threads), Wine to run the result, dpkg-dev for apt-get
  # source, GoogleTest's source, zip/unzip for the release archive and its trial, and
  # openbox, the window manager of the window tests under Wine.
  packages+=(g++-mingw-w64-x86-64 g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix wine wine64 dpkg-dev googletest
    zip unzip openbox)
fi
sudo_cmd=()
[ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
updated=no
if [ "$windows" = yes ]; then
  # Tcl/Tk for Windows are built from Debian's source packages of the same
  # archive the binary packages come from.
  list=/etc/apt/sources.list.d/tarnwick-deb-src.sources
  if [ ! -f "$list" ]; then
    {
      echo "Types: deb-src"
      echo "URIs: http://deb.debian.org/debian"
      echo "Suites: bookworm bookworm-updates"
      echo "Components: main"
      echo "Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg"
      echo
      echo "Types: deb-src"
      echo "URIs: http://deb.debian.org/debian-security"
      echo "Suites: bookworm-security"
      echo "Components: main"
      echo "Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg"
    } | "${sudo_cmd[@]}" tee "$list" >/dev/null
    "${sudo_cmd[@]}" apt-get update
    updated=yes
  fi
fi
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  [ "$updated" = yes ] || "${sudo_cmd[@]}" apt-get update
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y --no-install-recommends "${missing[@]}"
fi
