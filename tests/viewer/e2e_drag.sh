#!/usr/bin/env bash
# Mouse drags reach the camera through the real pointer: a right drag of 100
# pixels upwards flies 2 units towards a box 7 units ahead, so its near face
# looks 7/5 as wide; the pointer warp back to the anchor adds no second step.
source "$(dirname "$0")/e2e_common.sh"

echo 'abb 1 0 0 0 0 1 0 0 0 0 1 0 0 0 0 1 -0.5 -0.5 -8 0.5 0.5 -7' >scene.dump
start_viewer scene.dump

# green_width PNG: columns spanned by green pixels.
green_width() {
  pngtopam "$1" | pamtopnm | pnmtoplainpnm | awk '
    { for (j = 1; j <= NF; ++j) { ++k; if (k == 2) w = $j; if (k <= 4) continue
        c[(k - 5) % 3] = $j; if ((k - 5) % 3 != 2) continue
        x = int((k - 5) / 3) % w
        if (c[1] > 150 && c[0] < 90 && c[2] < 90) { if (lo == "" || x < lo) lo = x; if (x > hi) hi = x } } }
    END { print (lo == "" ? 0 : hi - lo + 1) }'
}

key r
wait_for vis-0000.png
key r
sleep 0.5
before=$(ls vis-*.png | wc -l)

# Pressed through XTEST: a press sent to the window alone never starts a
# drag in the X server.
xdotool mousemove --window "$window" 320 300
sleep 0.2
xdotool mousedown 3
sleep 0.2
xdotool mousemove --window "$window" 320 200
sleep 0.3
xdotool mouseup 3
sleep 0.3

key r
after=$(printf 'vis-%04d.png' "$before")
wait_for "$after"
key r
quit_viewer

near=$(green_width "$after")
far=$(green_width vis-0000.png)
[ "$far" -gt 5 ] || fail "box not seen before the drag ($far columns)"
[ "$near" -ge $((far * 13 / 10)) ] && [ "$near" -le $((far * 3 / 2)) ] ||
  fail "box spans $far columns before the drag and $near after"
echo "ok: $far columns before, $near after"
