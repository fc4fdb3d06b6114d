#!/usr/bin/env bash
# Measures the comparison of two dumps as a person meets it:
#   headless  --compare-only OTHER DUMP against the viewer's loading of DUMP
#             alone (visdump-load-cost), run in turn RUNS times each: wall
#             seconds and peak memory by GNU time, and their ratio per pair
#   window    measure.sh on DUMP alone and with --compare OTHER, in turn:
#             start to the first frame, peak memory
#   reload    the viewer on DUMP: F5, then at once a key (a); how long the
#             key takes to change the window while the dump is read again,
#             and how long the reading takes (F5 to its "Processed" line)
# The window parts need a display: run it under xvfb-run -a.
#
#     compare_bench.sh BUILD OTHER DUMP [RUNS]
#
# BUILD is the build directory (visdump-viewer, visdump-load-cost, x-grab).
set -euo pipefail
build=${1:?build directory}
other=${2:?earlier dump}
dump=${3:?later dump}
runs=${4:-3}
viewer=$build/viewer/visdump-viewer
loadcost=$build/viewer/visdump-load-cost
grab=$build/tests/app/x-grab
measure=$(dirname "$0")/measure.sh
work=$(mktemp -d)
pid=
cleanup() {
  if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then kill "$pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' INT TERM HUP

timed() { # prints "WALL PEAK_MB" of the command
  /usr/bin/time -f "%e %M" -o "$work/time" "$@" >/dev/null 2>&1 || true
  awk 'END { printf "%.2f %.0f\n", $1, $2 / 1024 }' "$work/time"
}

echo "headless: compare-only wall s, peak MB | load one dump wall s, peak MB | ratio of walls"
for _ in $(seq "$runs"); do
  read -r cw cm < <(timed "$viewer" --compare-only "$other" "$dump")
  read -r lw lm < <(timed "$loadcost" "$dump")
  awk -v cw="$cw" -v cm="$cm" -v lw="$lw" -v lm="$lm" \
    'BEGIN { printf "  %.2f s %d MB | %.2f s %d MB | %.2f\n", cw, cm, lw, lm, cw / lw }'
done

if [ -n "${DISPLAY:-}" ]; then
  echo "window: measure.sh, DUMP alone, then with --compare OTHER"
  for _ in $(seq "$runs"); do
    echo "  alone:   $(X_GRAB=$grab bash "$measure" "$viewer" "$dump")"
    echo "  compare: $(X_GRAB=$grab bash "$measure" "$viewer" "$dump" --compare "$other")"
  done

  echo "reload: F5 on DUMP, then a key at once"
  now() { date +%s.%N; }
  for _ in $(seq "$runs"); do
    "$viewer" "$dump" >"$work/out" 2>"$work/err" &
    pid=$!
    window=
    for _ in $(seq 600); do
      window=$( (xdotool search --pid "$pid" --name '^Visibility dump viewer$' 2>/dev/null || true) | head -n 1)
      [ -n "$window" ] && grep -q '^Processed' "$work/out" && break
      sleep 0.1
    done
    sleep 8 # the whole scene after the first frame
    "$grab" "$window" "$work/before.ppm" >/dev/null 2>&1
    f5=$(now)
    xdotool key --window "$window" F5 2>/dev/null || true
    # The readout "Reloading ..." on screen; then the key, while it reads.
    while :; do
      "$grab" "$window" "$work/now.ppm" >/dev/null 2>&1 || true
      cmp -s "$work/before.ppm" "$work/now.ppm" || break
      sleep 0.005
    done
    cp "$work/now.ppm" "$work/before.ppm"
    start=$(now)
    xdotool key --window "$window" a 2>/dev/null || true
    answered=
    reloaded=
    while [ -z "$answered" ] || [ -z "$reloaded" ]; do
      if [ -z "$answered" ]; then
        "$grab" "$window" "$work/now.ppm" >/dev/null 2>&1 || true
        cmp -s "$work/before.ppm" "$work/now.ppm" || answered=$(now)
      fi
      if [ -z "$reloaded" ] && [ "$(grep -c '^Processed' "$work/out")" -ge 2 ]; then reloaded=$(now); fi
      sleep 0.005
    done
    xdotool key --window "$window" q 2>/dev/null || true
    wait "$pid" || true
    pid=
    awk -v f="$f5" -v s="$start" -v a="$answered" -v r="$reloaded" \
      'BEGIN { printf "  key answered %.2f s (%s the reading ended), dump read again %.2f s after F5\n", a - s, a < r ? "before" : "after", r - f }'
  done
fi
