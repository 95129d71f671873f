#!/usr/bin/env bash
# Installs what is missing, builds Tarnwick and starts it. Extra arguments go to tarnwick.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/install-deps.sh"
cmake -S "$top" -B "$top/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARNWICK_BENCH=OFF >/dev/null
cmake --build "$top/build" -j"$(nproc)" --target tarnwick
exec "$top/build/src/app/tarnwick" "$@"
