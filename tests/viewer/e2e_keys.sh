#!/usr/bin/env bash
# The keys for finding one's way, through the real program: h and F1 show
# and hide the help, l the legend (both hidden at first, so the first image
# is the scene alone); Home brings back the start view pixel for pixel after
# steps and a framing; Esc ends the program with status 0 like q. --help
# prints every key without opening a window.
source "$(dirname "$0")/e2e_common.sh"

status=0
DISPLAY= "$viewer" --help >out.txt 2>err.txt || status=$?
[ "$status" -eq 0 ] || fail "--help: status $status"
for k in 'a / z' '+ / -' 'left drag' 'middle drag' 'right drag' 'wheel' 'Home' 'h, F1' 'q, Esc'; do
  grep -qF "$k" out.txt || fail "--help does not mention $k"
done
grep -q '^usage: visdump-viewer' out.txt || fail "--help: no usage line"

write_two_boxes scene.dump
start_viewer scene.dump

# record_one NAME: records exactly the next frames until NAME exists.
n=0
record_one() {
  key r
  wait_for "$(printf 'vis-%04d.png' "$n")"
  key r
  sleep 0.3
  n=$(ls vis-*.png | wc -l)
  shot=$(printf 'vis-%04d.png' $((n - 1)))
}

record_one
start=$shot
key z z z Right Left plus a f
key h l
sleep 0.3
record_one
overlays=$shot
key h
key F1
key l
sleep 0.2
record_one
help_again=$shot
key F1 Home
sleep 0.3
record_one
home=$shot

{
  read -r blue_legend
  read -r blue_start
} < <(count_pixels "$overlays" "blue 320 240 637 477" "blue 320 240 637 477")
[ "$blue_legend" -gt 20 ] || fail "no legend at the lower right ($blue_legend blue pixels)"
[ "$(count_pixels "$start" "blue 320 240 637 477")" -eq 0 ] || fail "legend shown at the start"
dark() { pngtopam "$1" | pamcut -left 10 -top 10 -width 300 -height 200 | pamtopnm | pnmtoplainpnm |
  awk 'NR > 3 { for (i = 1; i <= NF; i += 3) if ($i < 120 && $(i + 1) < 120 && $(i + 2) < 120) ++d } END { print d + 0 }'; }
[ "$(dark "$overlays")" -gt 1000 ] || fail "no help text at the upper left"
[ "$(dark "$help_again")" -gt 1000 ] || fail "h then F1 does not show the help again"
[ "$(dark "$start")" -lt 50 ] || fail "help shown at the start"
[ -n "${KEEP_IMAGES:-}" ] && cp "$overlays" "$KEEP_IMAGES"
cmp -s <(pngtopam "$start") <(pngtopam "$home") || fail "Home does not bring back the start image"
cmp -s <(pngtopam "$start") <(pngtopam "$overlays") && fail "the keys changed nothing"

xdotool key --window "$window" Escape 2>/dev/null || true
status=0
wait "$viewer_pid" || status=$?
viewer_pid=
[ "$status" -eq 0 ] || fail "Esc ended with status $status"
echo "ok"
