#!/usr/bin/env bash
# Measures visdump-viewer on one dump as a person meets it: the load (start
# to "Processed"), the first frame on screen (start to the first image of
# the scene that the X server shows in the window: the window's pixels,
# polled every few milliseconds, are no longer black), the frame (from
# "Processed" to the exit asked for by a q sent 0.2 s after the first frame:
# the program reads keys only between frames, and the whole scene follows
# the first, budgeted one), and the peak resident memory. Needs a display:
# run it under xvfb-run -a.
#
#     measure.sh VIEWER DUMP [GLUT options]
#
# X_GRAB names the window grabber (default: tests/app/x-grab of the build
# that holds VIEWER). "-geometry 8x8" leaves almost nothing to rasterise:
# what remains of the frame is the cost of the records themselves.
#
# Prints one line: records, load seconds, first frame seconds, frame
# seconds, peak MB.
set -euo pipefail
viewer=${1:?path of visdump-viewer}
dump=${2:?dump file}
grab=${X_GRAB:-$(dirname "$viewer")/../tests/app/x-grab}
[ -x "$grab" ] || { echo "measure.sh: no window grabber at $grab (build the tests, or set X_GRAB)" >&2; exit 1; }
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

# drawn_bytes: how many bytes of the window's image are not zero. The
# window is black until the first frame, which has the white background or
# the records' colours nearly everywhere.
drawn_bytes() {
  "$grab" "$window" "$work/shot.ppm" >/dev/null 2>&1 || { echo 0; return; }
  tr -d '\000' <"$work/shot.ppm" | wc -c
}

start=$(now)
"$viewer" "${@:3}" "$dump" >"$work/out" 2>"$work/err" &
pid=$!
window= loaded= first=
while [ -z "$first" ]; do
  kill -0 "$pid" 2>/dev/null || { cat "$work/err" >&2; exit 1; }
  sample_peak
  if [ -z "$loaded" ] && grep -q '^Processed' "$work/out"; then loaded=$(now); fi
  if [ -z "$window" ]; then
    window=$( (xdotool search --pid "$pid" --name '^Visibility dump viewer$' 2>/dev/null || true) | head -n 1)
  fi
  if [ -n "$window" ] && [ -n "$loaded" ]; then
    # A tenth of the window's bytes drawn: the first frame is on screen.
    drawn=$(drawn_bytes)
    size=$(stat -c %s "$work/shot.ppm" 2>/dev/null || echo 921600)
    if [ "$drawn" -gt $((size / 10)) ]; then first=$(now); fi
  else
    sleep 0.005
  fi
done
records=$(sed -n 's/^Processed \([0-9]*\) commands$/\1/p' "$work/out")
sleep 0.2
xdotool key --window "$window" q 2>/dev/null || true
while kill -0 "$pid" 2>/dev/null; do
  sample_peak
  sleep 0.05
done
wait "$pid" || true
pid=
done_at=$(now)

awk -v n="$records" -v s="$start" -v l="$loaded" -v f="$first" -v d="$done_at" -v m="$peak" \
  'BEGIN { printf "records %d  load %.2f s  first frame %.2f s  frame %.2f s  peak %.0f MB\n", n, l - s, f - s, d - l, m / 1024 }'
