#!/usr/bin/env bash
# octree-bench on every world shape against a committed golden file: per frame
# the working set, visible count, cells, depth and largest cell, then the
# checksum of the visible sets and the tree checksum (every division's axes,
# every node's cell, which boxes are valid and their corners). How fast the
# octree works may change; none of these may.
#
# usage: octree_bench_golden.sh OCTREE-BENCH GOLDEN-FILE [--write]
# --write regenerates the file instead of comparing (only when a change of
# results is intended, in a commit of its own that says why).
set -euo pipefail
bench=${1:?octree-bench path}
golden=${2:?golden file}
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

for world in flat clustered volume; do
  "$bench" --world "$world" --nodes 20000 --frames 25 --cull-size 300 >"$scratch/$world.csv"
  # frame, working set, visible, cells, depth, largest cell; the two checksums
  # that do not depend on the allocator's address order.
  grep -v '^#' "$scratch/$world.csv" | cut -d, -f1,5,6,8,9,10 | sed "s/^/$world,/"
  grep -E '^# (checksum|tree checksum) ' "$scratch/$world.csv" | sed "s/^# /$world,/"
done >"$scratch/result.txt"

if [ "${3:-}" = "--write" ]; then
  cp "$scratch/result.txt" "$golden"
  echo "wrote $golden"
  exit 0
fi
if ! diff -u "$golden" "$scratch/result.txt"; then
  echo "octree-bench results differ from $golden"
  exit 1
fi
echo "octree-bench: $(grep -c '^[a-z]*,[0-9]' "$golden") frame lines and every checksum as in the golden file"
