#!/usr/bin/env bash
# Measures visdump-viewer on one dump: the load (start to "Processed"), the
# first frame (from "Processed" to the exit asked for by a q sent while that
# frame is drawn: the program reads keys only between frames), and the peak
# resident memory. Needs a display: run it under xvfb-run -a.
#
#     measure.sh VIEWER DUMP [GLUT options]
#
# "-geometry 8x8" leaves almost nothing to rasterise: what remains of the
# frame is the cost of the records themselves.
#
# Prints one line: records, load seconds, frame seconds, peak MB. A frame
# shorter than 0.2 s shows as 0.2 s, the wait before the q.
set -euo pipefail
viewer=${1:?path of visdump-viewer}
dump=${2:?dump file}
work=$(mktemp -d)
pid=
cleanup() {
  if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then kill "$pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' INT TERM HUP

now() { date +%s.%N; }
peak=0
sample_peak() {
  local kb
  kb=$(awk '/^VmHWM/ { print $2 }' "/proc/$pid/status" 2>/dev/null || true)
  [ -n "$kb" ] && [ "$kb" -gt "$peak" ] && peak=$kb
  return 0
}

start=$(now)
"$viewer" "${@:3}" "$dump" >"$work/out" 2>"$work/err" &
pid=$!
until grep -q '^Processed' "$work/out"; do
  kill -0 "$pid" 2>/dev/null || { cat "$work/err" >&2; exit 1; }
  sample_peak
  sleep 0.05
done
loaded=$(now)
records=$(sed -n 's/^Processed \([0-9]*\) commands$/\1/p' "$work/out")
window=$(xdotool search --pid "$pid" --name '^Visibility dump viewer$' | head -n 1)
sleep 0.2
xdotool key --window "$window" q 2>/dev/null || true
while kill -0 "$pid" 2>/dev/null; do
  sample_peak
  sleep 0.05
done
wait "$pid" || true
pid=
done_at=$(now)

awk -v n="$records" -v s="$start" -v l="$loaded" -v d="$done_at" -v m="$peak" \
  'BEGIN { printf "records %d  load %.2f s  frame %.2f s  peak %.0f MB\n", n, l - s, d - l, m / 1024 }'
