#!/usr/bin/env bash
# A GeoImage load as a user meets it: once, in a fresh process. For
# diamond-square terrain of 512 and 2048 samples a side, each saved with
# both codecs, times GeoImage::Load against one zlib inflate(Z_FINISH) of the
# same file's codec section into a fresh buffer of the known size (and one
# libdeflate call, the bound below it), each in a process of its own, in
# turn ROUNDS times so that the machine's drift touches all alike. The files
# are in the page cache, as on a second look at a file; the processes are new.
#
# Prints per file the medians (wall ms; the load's kernel time beside it),
# the median of the per-round ratios Load / inflate with their range and the
# rounds above 1 and above 1.5, and the hash of the pixels Load decoded
# (equal in every round, or the script fails).
#
# Usage: bench/load_cold.sh BUILD_DIR [ROUNDS [LOAD_MODE]]
#   BUILD_DIR configured with -DBUILD_BENCH=ON (codec_bench built there);
#   ROUNDS 51 by default; LOAD_MODE --cold-load (default) or
#   --cold-load-no-thp (the load's process takes no transparent huge pages).
#   LOAD_COLD_FILES=DIR keeps the files in DIR and reuses them.
set -euo pipefail
build=${1:?build directory}
rounds=${2:-51}
mode=${3:---cold-load}
bench=$(find "$build" -type f -name codec_bench -perm -u+x | head -n 1)
[ -n "$bench" ] || { echo "codec_bench is not built in $build" >&2; exit 1; }
if [ -n "${LOAD_COLD_FILES:-}" ]; then
  dir=$LOAD_COLD_FILES
  mkdir -p "$dir"
  ls "$dir"/terrain*.geo >/dev/null 2>&1 || "$bench" --cold-prepare "$dir" >/dev/null
else
  dir=$(mktemp -d /tmp/load-cold-XXXXXX)
  trap 'rm -rf "$dir"' EXIT
  "$bench" --cold-prepare "$dir" >/dev/null
fi
echo "machine: $(nproc) processors, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ *//')," \
  "huge pages $(sed 's/.*\[\(.*\)\].*/\1/' /sys/kernel/mm/transparent_hugepage/enabled 2>/dev/null || echo '?')," \
  "defrag $(sed 's/.*\[\(.*\)\].*/\1/' /sys/kernel/mm/transparent_hugepage/defrag 2>/dev/null || echo '?')"
echo "load average at start: $(cut -d' ' -f1-3 /proc/loadavg); $rounds rounds, $mode"
printf '%-20s %8s %8s %8s %8s %9s %13s %5s %5s  %s\n' file load_ms sys_ms inflate libdefl load/inf range '>1' '>1.5' pixels
for geo in "$dir"/terrain512-*.geo "$dir"/terrain2048-*.geo; do
  name=$(basename "$geo" .geo)
  cat "$geo" >/dev/null
  results=()
  for ((i = 0; i < rounds; i++)); do
    load=$("$bench" "$mode" "$geo")
    inflate=$("$bench" --cold-inflate "$geo")
    libdeflate=$("$bench" --cold-libdeflate "$geo")
    results+=("$load $inflate $libdeflate")
  done
  printf '%s\n' "${results[@]}" | /usr/bin/python3 -c '
import statistics, sys
name = sys.argv[1]
rows = [line.split() for line in sys.stdin if line.strip()]
# load_ms L cpu_ms C pixels H sys_ms S inflate_ms I cpu_ms C libdeflate_ms D cpu_ms C
hashes = sorted(set(r[5] for r in rows))
med = statistics.median
load = [float(r[1]) for r in rows]
system = [float(r[7]) for r in rows]
inflate = [float(r[9]) for r in rows]
libdeflate = [float(r[13]) for r in rows]
ratio = [l / i for l, i in zip(load, inflate)]
print("%-20s %8.1f %8.1f %8.1f %8.1f %9.3f %6.3f-%-6.3f %5d %5d  %s" % (
      name, med(load), med(system), med(inflate), med(libdeflate), med(ratio), min(ratio), max(ratio),
      sum(r > 1 for r in ratio), sum(r > 1.5 for r in ratio), " ".join(hashes)))
if len(hashes) != 1:
    print("pixels differ between rounds", file=sys.stderr)
    sys.exit(1)
' "$name"
done
echo "load average at end: $(cut -d' ' -f1-3 /proc/loadavg)"
