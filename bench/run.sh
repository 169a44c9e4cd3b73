#!/bin/sh
# Builds the benchmarks (Release), runs them with interleaved repetitions,
# then the save and history benchmarks again in hosts that touched 1 and
# 4 GB of heap, and prints the tables of docs/performance.md.
set -eu
source=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD:-$source/build-bench}
out=${OUT:-$build/results}
reps=${REPS:-5}
mkdir -p "$out"
cmake -S "$source" -B "$build" -DCMAKE_BUILD_TYPE=Release -DLORVAN_BUILD_BENCH=ON \
    -DBUILD_TESTING=OFF -DLORVAN_BUILD_TOOLS=OFF >/dev/null
cmake --build "$build" -j"$(nproc)" >/dev/null
bench=$build/bench/lorvan_bench
common="--benchmark_repetitions=$reps --benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=true --benchmark_out_format=json"
$bench $common --benchmark_out="$out/all.json" >/dev/null
for mb in 0 1024 4096; do
    LORVAN_BENCH_HEAP_MB=$mb $bench $common --benchmark_filter='save|history/200$' \
        --benchmark_out="$out/heap$mb.json" >/dev/null
done
python3 "$source/bench/report.py" "$out"
