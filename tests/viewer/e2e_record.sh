#!/usr/bin/env bash
# A small dump seen through the program and its recorder: the boxes and the
# dumped camera's frustum in their colours and places, images numbered on
# across stops of the recording, q ending with status 0.
source "$(dirname "$0")/e2e_common.sh"

# Green above left, red below right.
cat >scene.dump <<'DUMP'
abb 1 0 0 0 0 1 0 0 0 0 1 0 0 0 0 1 -3 0.5 -6 -1 2 -4
rej 1 0 0 0 0 1 0 0 0 0 1 0 0 0 0 1 1 -2 -6 3 -0.5 -4
node 0 0 -5 500
DUMP
start_viewer scene.dump
grep -qxF "Processed 3 commands" out.txt || fail "no record count"

# Ten steps of 0.1 back: the frustum now opens in front of the eye.
key z z z z z z z z z z
key r
wait_for vis-0000.png
wait_for vis-0001.png
key r
sleep 0.5
stopped=$(ls vis-*.png | wc -l)
sleep 0.5
[ "$(ls vis-*.png | wc -l)" -eq "$stopped" ] || fail "frames recorded after the second r"
for ((i = 0; i < stopped; ++i)); do
  [ -f "$(printf 'vis-%04d.png' "$i")" ] || fail "gap in the numbering at $i"
done
grep -q "Recording: 0"$'\r' err.txt || fail "no recording readout"

image=vis-0001.png
[ "$(image_size "$image")" = "640 480" ] || fail "image is $(image_size "$image")"
{
  read -r green_upper_left
  read -r green_elsewhere_below
  read -r green_right
  read -r red_lower_right
  read -r red_upper
  read -r blue
} < <(count_pixels "$image" "green 0 0 320 240" "green 0 240 640 480" "green 320 0 640 480" \
  "red 320 240 640 480" "red 0 0 640 240" "blue 0 0 640 480")
[ "$green_upper_left" -gt 100 ] || fail "no green box at the upper left"
[ "$green_elsewhere_below" -eq 0 ] || fail "green below the middle"
[ "$green_right" -eq 0 ] || fail "green on the right"
[ "$red_lower_right" -gt 100 ] || fail "no red box at the lower right"
[ "$red_upper" -eq 0 ] || fail "red above the middle"
[ "$blue" -gt 100 ] || fail "no blue frustum"

# Recording again continues the numbering.
key r
wait_for "$(printf 'vis-%04d.png' "$stopped")"
key r
quit_viewer
echo "ok: $stopped images before the stop"
