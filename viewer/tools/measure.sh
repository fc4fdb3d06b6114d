#!/usr/bin/env bash
# Measures visdump-viewer on one dump as a person meets it, by what the X
# server shows in the window (grabbed every few milliseconds):
#   load         start to "Processed"
#   first frame  start to the first image of the scene (the window's pixels
#                are no longer black)
#   whole scene  start to the image that replaces the first, the whole scene
#                after the quick first frame (a program whose first frame is
#                the whole scene: the first frame)
#   key          from a key press (z, a step back) to a changed window, the
#                key sent 0.5 s after the window answered the one before
#                (a, a step forward): by then the whole scene that follows
#                that answer is being drawn
#   wheel, click, drag  the same for a wheel notch, a left click (its
#                highlight) and a drag step of 10 pixels, with the pointer
#                in the window's middle
#   peak         peak resident memory
# Needs a display: run it under xvfb-run -a.
#
#     measure.sh VIEWER DUMP [GLUT options]
#
# X_GRAB names the window grabber (default: tests/app/x-grab of the build
# that holds VIEWER). "-geometry 8x8" leaves almost nothing to rasterise:
# what remains of a frame is the cost of the records themselves. OLD=1: the
# program draws the whole scene first (no quick frame to wait past).
#
# Prints one line: records, load, first frame, whole scene, key, wheel,
# click and drag seconds, peak MB.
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
grab() { "$grab" "$window" "$1" >/dev/null 2>&1 || true; }
# changed_after SHOT: polls until the window differs from SHOT and sets
# changed_at to when (no subshell: the peak is sampled meanwhile).
changed_after() {
  local deadline
  deadline=$(awk -v t="$(now)" 'BEGIN { printf "%.3f", t + 120 }')
  while :; do
    sample_peak
    grab "$work/now.ppm"
    cmp -s "$1" "$work/now.ppm" || break
    awk -v t="$(now)" -v d="$deadline" 'BEGIN { exit !(t > d) }' && { echo "measure.sh: the window did not change" >&2; exit 1; }
    sleep 0.005
  done
  changed_at=$(now)
}
cp "$work/shot.ppm" "$work/first.ppm"
if [ "${OLD:-0}" = 1 ] || [ "$records" = 0 ]; then
  whole=$first
else
  changed_after "$work/first.ppm"
  whole=$changed_at
fi
sleep 0.5
grab "$work/before.ppm"
xdotool key --window "$window" a 2>/dev/null || true
changed_after "$work/before.ppm"
sleep 0.5
grab "$work/before.ppm"
pressed=$(now)
xdotool key --window "$window" z 2>/dev/null || true
changed_after "$work/before.ppm"
answered=$changed_at
# input_latency ACTION...: the window settled for 0.5 s, then the action
# (xdotool arguments, through XTEST), timed to a changed window.
input_latency() {
  sleep 0.5
  grab "$work/before.ppm"
  local t0
  t0=$(now)
  xdotool "$@" 2>/dev/null || true
  changed_after "$work/before.ppm"
  awk -v a="$changed_at" -v b="$t0" 'BEGIN { printf "%.2f", a - b }'
}
xdotool mousemove --window "$window" 320 240 2>/dev/null || true
# --delay 0: otherwise xdotool sleeps 100 ms after the release before it
# exits, and that sleep would be counted as the window's answer.
wheel=$(input_latency click --delay 0 4)
click=$(input_latency click --delay 0 1)
xdotool mousemove --window "$window" 300 200 2>/dev/null || true
sleep 0.2
xdotool mousedown 1 2>/dev/null || true
drag=$(input_latency mousemove --window "$window" 310 200)
xdotool mouseup 1 2>/dev/null || true
xdotool key --window "$window" q 2>/dev/null || true
while kill -0 "$pid" 2>/dev/null; do
  sample_peak
  sleep 0.05
done
wait "$pid" || true
pid=

awk -v n="$records" -v s="$start" -v l="$loaded" -v f="$first" -v w="$whole" -v p="$pressed" -v a="$answered" -v m="$peak" \
  -v wh="$wheel" -v cl="$click" -v dr="$drag" \
  'BEGIN { printf "records %d  load %.2f s  first frame %.2f s  whole scene %.2f s  key %.2f s  wheel %.2f s  click %.2f s  drag %.2f s  peak %.0f MB\n", n, l - s, f - s, w - s, a - p, wh, cl, dr, m / 1024 }'
