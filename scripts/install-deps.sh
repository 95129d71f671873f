#!/usr/bin/env bash
# Installs every Debian 12 package the build, the tests and the tools need.
set -euo pipefail
packages=(
  build-essential cmake pkg-config git
  tcl8.6-dev tk8.6-dev tcl-dev tk-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  nlohmann-json3-dev libcurl4-openssl-dev libssl-dev ca-certificates openssl
  xvfb xauth x11-apps x11-utils xdotool imagemagick fonts-liberation fonts-dejavu-core
  # Symbola and Unifont carry the symbols and emoji of the window's texts; xdg-utils opens
  # the logs folder in the desktop's file manager.
  fonts-symbola fonts-unifont xdg-utils
  clang-14 libclang-rt-14-dev python3
  g++-mingw-w64-x86-64
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y --no-install-recommends "${missing[@]}"
fi
