#!/usr/bin/env bash
# octree-bench: two runs with the same arguments give the same counts and the
# same checksum; the octree agrees with brute force (exit 0); bad options fail.
set -euo pipefail
bench=${1:?octree-bench path}
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

for run in 1 2; do
  "$bench" --nodes 5000 --frames 15 --cull-size 400 >"$scratch/run$run.csv"
done
# frame, working set, visible, cells, depth, largest cell: everything but times.
counts() { grep -v '^#' "$1" | cut -d, -f1,5,6,8,9,10; }
header=$(head -n 1 "$scratch/run1.csv")
[ "$header" = "frame,shuffle_us,octree_us,octree_test_us,working_set,visible,brute_us,cells,depth,largest_cell" ] \
  || { echo "unexpected header: $header"; exit 1; }
[ "$(grep -vc '^#' "$scratch/run1.csv")" -eq 16 ] || { echo "expected 15 frames"; exit 1; }
diff <(counts "$scratch/run1.csv") <(counts "$scratch/run2.csv")
sum1=$(grep '^# checksum' "$scratch/run1.csv")
sum2=$(grep '^# checksum' "$scratch/run2.csv")
[ -n "$sum1" ] && [ "$sum1" = "$sum2" ] || { echo "checksums differ: $sum1 / $sum2"; exit 1; }
# Something is visible and the world was split: the run did real work.
awk -F, 'NR > 1 && !/^#/ { if ($6 > 0) v = 1; if ($8 > 1) c = 1 } END { exit !(v && c) }' "$scratch/run1.csv" \
  || { echo "no visible node or no split in any frame"; exit 1; }
# A different world gives a different checksum.
other=$("$bench" --nodes 5000 --frames 15 --cull-size 200 | grep '^# checksum')
[ "$other" != "$sum1" ] || { echo "checksum ignores the visible sets"; exit 1; }

for bad in "--nodes -1" "--frames 0" "--nodes abc" "--window 0 480" "--bogus" "--view 1"; do
  status=0
  "$bench" $bad >/dev/null 2>&1 || status=$?
  if [ "$status" -ne 2 ]; then
    echo "bad arguments '$bad': status $status, expected 2 (a usage error)"
    exit 1
  fi
done
"$bench" --help | grep -q '^usage: octree-bench'
"$bench" --version | grep -Eqx 'octree-bench \(octree-engine\) [0-9]+\.[0-9]+\.[0-9]+'
echo "octree-bench: deterministic, consistent, strict about its options"
