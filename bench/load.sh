#!/bin/sh
# The web host under load: builds the command and the load client
# (Release), then runs 32 signed-in clients against a temporary wiki for
# SECONDS (default 30) and prints the figures of docs/web.md. Exits 1 when a
# save was lost or any check failed.
set -eu
source=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD:-$source/build-bench}
cmake -S "$source" -B "$build" -DCMAKE_BUILD_TYPE=Release -DLORVAN_BUILD_BENCH=ON -DBUILD_TESTING=OFF >/dev/null
cmake --build "$build" -j"$(nproc)" --target lorvan_cli lorvan_load >/dev/null
"$build/bench/lorvan_load" "$build/tools/lorvan" "${1:-30}" "${2:-32}"
