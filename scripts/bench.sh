#!/usr/bin/env bash
# Builds the benchmarks with optimisation, runs them once and prints one table
# of ratios (bench/report.py). Raw results stay in build-bench/*.json, the
# peer comparison chart beside them in build-bench/octree.svg (bench/chart.py).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DBUILD_BENCH=ON -DBUILD_TESTING=OFF >/dev/null
cmake --build build-bench -j"$(nproc)" --target octree_bench codec_bench svg-chart
# Repetitions interleaved at random, so a slow spell of the machine hits every
# contender alike; the report takes each median.
args=(--benchmark_repetitions=3 --benchmark_enable_random_interleaving=true
      --benchmark_report_aggregates_only=true)
build-bench/bench/octree/octree_bench "${args[@]}" --benchmark_out=build-bench/octree.json \
  --benchmark_out_format=json >/dev/null
build-bench/bench/codec_bench "${args[@]}" --benchmark_out=build-bench/codec.json \
  --benchmark_out_format=json >/dev/null
python3 bench/report.py build-bench/octree.json build-bench/codec.json
python3 bench/chart.py build-bench/octree.json build-bench/common/svg-chart build-bench/octree.svg
