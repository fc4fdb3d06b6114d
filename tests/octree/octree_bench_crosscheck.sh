#!/usr/bin/env bash
# octree_bench compares every frame's visible set of every contender with
# brute force's: a run where one contender reports a different set (one node
# swapped for another, through --corrupt-visible) fails with status 1 and
# names the contender; an honest run passes, and its output carries every
# group and contender, which report.py and chart.py turn into tables and a
# chart.
#
# usage: octree_bench_crosscheck.sh OCTREE_BENCH SVG_CHART SOURCE_DIR
set -euo pipefail
bench=${1:?octree_bench path}
svg_chart=${2:?svg-chart path}
source=${3:?source directory}
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
small=(--counts 1500 --frames 3 --warmup 1 --huge 0)

# The honest run: both worlds that differ in shape, every contender agreeing.
"$bench" "${small[@]}" --repetitions 2 --sweep-frames 2 --worlds flat,volume --out "$scratch/ok.json" 2>"$scratch/ok.err" \
  || { cat "$scratch/ok.err"; echo "an honest run failed"; exit 1; }
python3 - "$scratch/ok.json" <<'EOF'
import json, sys
d = json.load(open(sys.argv[1]))
assert d["mismatch_count"] == 0 and d["mismatches"] == [], d["mismatches"]
names = {"brute", "octree", "octree-presplit", "brute-compact", "rtree", "rtree-bulk", "grid", "tuned", "empty"}
keys = sorted((g["repetition"], g["world"], g["box"]) for g in d["groups"])
assert keys == sorted((r, w, b) for r in (0, 1) for w in ("flat", "volume") for b in ("start", "tenth")), keys
for g in d["groups"]:
    assert set(g["contenders"]) == names, set(g["contenders"]) ^ names
    assert g["visible_last"] > 0, "nothing visible: the boxes test nothing"
    for c in g["contenders"].values():
        assert c["pass_us"]["n"] == 6 and c["move_ns"]["n"] == 6  # 3 frames, twice up to 10 000 nodes
assert [s["world"] for s in d["sweep"]] == ["flat", "volume"]
EOF
python3 "$source/bench/report.py" "$scratch/ok.json" --ratios "$scratch/ratios.json" >"$scratch/report.txt"
grep -q "against brute force: no mismatch" "$scratch/report.txt" || { echo "report misses the cross-check"; exit 1; }
grep -q "^== World: volume" "$scratch/report.txt" || { echo "report misses a world"; exit 1; }
python3 "$source/bench/report.py" --compare "$scratch/ratios.json" "$scratch/ratios.json" | grep -q "0 beyond 25 %"
python3 "$source/bench/chart.py" "$scratch/ok.json" "$svg_chart" "$scratch/peers.svg"
grep -q "brute force, compact array" "$scratch/peers.svg" || { echo "chart misses a contender"; exit 1; }

# One contender at a time reports a different set: the run must fail and say who.
for who in brute octree octree-presplit brute-compact rtree rtree-bulk grid tuned; do
  status=0
  "$bench" "${small[@]}" --repetitions 1 --sweep-frames 0 --worlds flat --corrupt-visible "$who" --out "$scratch/bad.json" \
    2>"$scratch/bad.err" || status=$?
  [ "$status" = 1 ] || { cat "$scratch/bad.err"; echo "$who: status $status, expected 1 (the cross-check must fail)"; exit 1; }
  grep -q "MISMATCH .*frame 0: " "$scratch/bad.err" || { cat "$scratch/bad.err"; echo "$who: no mismatch line"; exit 1; }
  # The reference itself corrupted: every other contender disagrees with it.
  [ "$who" = brute ] && pattern="brute [0-9]" || pattern=": $who found"
  grep -q "$pattern" "$scratch/bad.err" || { cat "$scratch/bad.err"; echo "$who: not named"; exit 1; }
  grep -q '"mismatch_count": [1-9]' "$scratch/bad.json" || { echo "$who: mismatches not in the output"; exit 1; }
done
if "$bench" --corrupt-visible nobody --out "$scratch/x.json" 2>/dev/null; then
  echo "an unknown contender name was accepted"
  exit 1
fi
echo "octree_bench: every contender's visible sets cross-checked; a changed set fails the run"
