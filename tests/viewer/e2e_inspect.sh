#!/usr/bin/env bash
# Hiding kinds and inspecting records through the real program, on a
# gzip-compressed dump: 1 hides the green boxes and the legend leaves out
# their sample; a left click on an edge prints that record, highlights it in
# orange, so does the next click on the other box, and a click on nothing
# says so.
source "$(dirname "$0")/e2e_common.sh"

write_two_boxes scene.dump
gzip scene.dump
start_viewer scene.dump.gz
grep -qxF "Processed 2 commands" out.txt || fail "the compressed dump was not read"

# record_next: records the next frame; its name in $shot.
record_next() {
  shot=$(printf 'vis-%04d.png' "$(ls vis-*.png 2>/dev/null | wc -l)")
  key r
  wait_for "$shot"
  key r
  sleep 0.3
}

count_orange() {
  pngtopam "$1" | pamtopnm | pnmtoplainpnm |
    awk 'NR > 3 { for (i = 1; i <= NF; i += 3) if ($i > 200 && $(i + 1) > 100 && $(i + 1) < 160 && $(i + 2) < 60) ++n } END { print n + 0 }'
}

key l
record_next
{
  read -r green_all
  read -r legend_green
  read -r red_all
} < <(count_pixels "$shot" "green 0 0 640 480" "green 320 240 640 480" "red 0 0 640 480")
[ "$legend_green" -gt 20 ] || fail "no green sample in the legend"
key 1
record_next
{
  read -r green_hidden
  read -r red_hidden
} < <(count_pixels "$shot" "green 0 0 640 480" "red 0 0 640 480")
[ "$green_hidden" -eq 0 ] || fail "1 left $green_hidden green pixels (legend included)"
[ "$red_hidden" -eq "$red_all" ] || fail "1 changed the red box: $red_all then $red_hidden pixels"
key 1 l
sleep 0.3

# click X Y: a left press and release without motion, through XTEST.
click() {
  xdotool mousemove --window "$window" "$1" "$2"
  sleep 0.2
  xdotool mousedown 1
  sleep 0.1
  xdotool mouseup 1
  sleep 0.4
}
# The green box's near right edge: x = -1 at depth 4, a quarter of the
# window's height (415.7 pixels per unit at depth 1) left of the middle.
click 216 300
grep -qxF "Record 1, byte 0: abb 1 0 0 0 0 1 0 0 0 0 1 0 0 0 0 1 -3 -1 -6 -1 1 -4" out.txt ||
  fail "the click on the green box printed no such line"
record_next
[ "$(count_orange "$shot")" -gt 50 ] || fail "the picked box is not highlighted"
# A second click, with the first pick's line on screen: the red box's near
# left edge, mirrored.
click 424 300
grep -q "^Record 2, byte 53: rej " out.txt || fail "the second click, on the red box, printed no such line"
click 320 60
grep -qxF "Nothing within 4 pixels of (320, 60)" out.txt || fail "a click on nothing said nothing"
record_next
[ "$(count_orange "$shot")" -eq 0 ] || fail "still highlighted after a click on nothing"
quit_viewer
echo "ok"
