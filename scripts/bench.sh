#!/usr/bin/env bash
# Builds the benchmarks with optimisation, runs them and prints the report
# (bench/report.py): the octree against its peers, interleaved frame by frame
# (bench/octree/OctreeBench.cpp), and the codec against zlib and libdeflate.
# Tables and charts come from the same run: build-bench/octree.json and
# build-bench/codec.json hold the raw results, build-bench/report.txt the
# report, build-bench/ratios.json every ratio it quotes (for
# `bench/report.py --compare` of two runs), build-bench/octree.svg and
# build-bench/octree-tenth.svg the peer comparison charts (bench/chart.py).
#
#   scripts/bench.sh           the full run (about ten minutes on 2 cores)
#   scripts/bench.sh --quick   the whole report at reduced sizes (1000 and
#                              10 000 nodes, fewer frames, one codec
#                              repetition): a few minutes, to check the method
set -euo pipefail
cd "$(dirname "$0")/.."
quick=0
case "${1:-}" in
  --quick) quick=1 ;;
  "") ;;
  *) echo "usage: scripts/bench.sh [--quick]" >&2; exit 2 ;;
esac
bash scripts/install-deps.sh
cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DBUILD_BENCH=ON -DBUILD_TESTING=OFF >/dev/null
cmake --build build-bench -j"$(nproc)" --target octree_bench octree_query_bench codec_bench svg-chart >/dev/null
out=build-bench
start=$(date +%s)
{
  echo "Machine: $(nproc) processors, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //')," \
       "$(awk '/MemTotal/ { printf "%.0f GiB", $2 / 1048576 }' /proc/meminfo); load average at start" \
       "$(cut -d' ' -f1-3 /proc/loadavg); $(date -u '+%Y-%m-%d %H:%M UTC')"
} >"$out/machine.txt"

if [ "$quick" = 1 ]; then
  octree_args=(--quick)
  codec_args=(--benchmark_repetitions=1)
  export CODEC_BENCH_QUICK=1 # 256 x 256 and 128 x 128, no tiled terrain
else
  octree_args=()
  # Repetitions interleaved at random, so a slow spell of the machine hits
  # every contender alike; the report takes each median.
  codec_args=(--benchmark_repetitions=3 --benchmark_enable_random_interleaving=true
              --benchmark_report_aggregates_only=true)
fi
"$out/bench/octree/octree_bench" "${octree_args[@]}" --out "$out/octree.json" 2>"$out/octree.log" || {
  tail -n 20 "$out/octree.log" >&2
  exit 1
}
# The read-only frustum over a volume against the compact scan (the query
# benchmark's VolumeFrustum groups; three repetitions, medians).
"$out/bench/octree/octree_query_bench" --benchmark_filter=VolumeFrustum --benchmark_repetitions=3 \
  --benchmark_report_aggregates_only=true --benchmark_out="$out/query.json" --benchmark_out_format=json \
  >"$out/query.txt" 2>&1
"$out/bench/codec_bench" "${codec_args[@]}" --benchmark_out="$out/codec.json" --benchmark_out_format=json \
  >"$out/codec.txt" 2>&1
echo "  load average at the end $(cut -d' ' -f1-3 /proc/loadavg); $(($(date +%s) - start)) s in all" \
  >>"$out/machine.txt"

{
  cat "$out/machine.txt"
  echo
  if [ -f bench/codec_report.py ]; then
    python3 bench/report.py "$out/octree.json" --ratios "$out/ratios.json" --query "$out/query.json"
    python3 bench/codec_report.py "$out/codec.json"
  else
    python3 bench/report.py "$out/octree.json" "$out/codec.json" --ratios "$out/ratios.json" --query "$out/query.json"
  fi
} | tee "$out/report.txt"
python3 bench/chart.py "$out/octree.json" "$out/common/svg-chart" "$out/octree.svg"
python3 bench/chart.py "$out/octree.json" "$out/common/svg-chart" "$out/octree-tenth.svg" --box tenth
