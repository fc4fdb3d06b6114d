#!/usr/bin/env bash
# A GeoImage load as a user meets it: once, in a fresh process. For the noisy
# 512 x 512 surface and the elevation model tiled 6 x 6, each saved with both
# codecs, times GeoImage::Load against one inflate(Z_FINISH) of zlib level 9
# of the same decompressed bytes into a buffer of the known size (and one
# libdeflate call, the bound below it), each in a process of its own, the
# three in turn ROUNDS times so that the machine's drift touches all alike.
# Prints per file the median of each (wall and process CPU time, the latter
# with the page faults' system time: on a shared machine the steadier), the
# median of the per-round ratios Load / inflate, and the hash of the pixels
# Load decoded (equal in every round, or the script says so).
#
# Usage: bench/load_cold.sh BUILD_DIR [ROUNDS]   (BUILD_DIR configured with
# -DBUILD_BENCH=ON; codec_bench is built there). LOAD_COLD_FILES=DIR keeps
# the files in DIR and reuses them on the next run (saving the tiled model
# takes a while).
set -euo pipefail
build=${1:?build directory}
rounds=${2:-15}
bench=$(find "$build" -type f -name codec_bench -perm -u+x | head -n 1)
[ -n "$bench" ] || { echo "codec_bench is not built in $build" >&2; exit 1; }
if [ -n "${LOAD_COLD_FILES:-}" ]; then
  dir=$LOAD_COLD_FILES
  mkdir -p "$dir"
  ls "$dir"/*.z9 >/dev/null 2>&1 || "$bench" --cold-prepare "$dir" >/dev/null
else
  dir=$(mktemp -d /tmp/load-cold-XXXXXX)
  trap 'rm -rf "$dir"' EXIT
  "$bench" --cold-prepare "$dir" >/dev/null
fi
echo "machine: $(nproc) processors, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ *//')"
echo "load average at start: $(cut -d' ' -f1-3 /proc/loadavg); $rounds rounds, each a fresh process per figure"
printf '%-18s %-5s %9s %9s %9s %8s %8s  %s\n' file clock load_ms inflate libdefl ld/inf load/inf pixels
for geo in "$dir"/*.geo; do
  name=$(basename "$geo" .geo)
  z9="$dir/$name.z9"
  # The file and its baseline are read from the page cache, as a user's
  # second look at a file would be; the process is new each time.
  cat "$geo" "$z9" >/dev/null
  results=()
  for ((i = 0; i < rounds; i++)); do
    load=$("$bench" --cold-load "$geo")
    inflate=$("$bench" --cold-inflate "$z9")
    libdeflate=$("$bench" --cold-libdeflate "$z9")
    results+=("$load $inflate $libdeflate")
  done
  printf '%s\n' "${results[@]}" | python3 -c '
import statistics, sys
name = sys.argv[1]
rows = [line.split() for line in sys.stdin if line.strip()]
hashes = sorted(set(r[5] for r in rows))
med = statistics.median
for clock, at in (("wall", 0), ("cpu", 2)):
    load = [float(r[1 + at]) for r in rows]
    inflate = [float(r[7 + at]) for r in rows]
    libdeflate = [float(r[11 + at]) for r in rows]
    ratio = [l / i for l, i in zip(load, inflate)]
    print("%-18s %-5s %9.2f %9.2f %9.2f %8.3f %8.3f  %s   (load/inflate per round %.3f to %.3f)" % (
          name, clock, med(load), med(inflate), med(libdeflate), med(libdeflate) / med(inflate), med(ratio),
          " ".join(hashes) if at == 0 else "", min(ratio), max(ratio)))
if len(hashes) != 1:
    print("pixels differ between rounds", file=sys.stderr)
    sys.exit(1)
' "$name"
done
echo "load average at end: $(cut -d' ' -f1-3 /proc/loadavg)"
