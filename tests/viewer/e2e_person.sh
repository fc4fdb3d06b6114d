#!/usr/bin/env bash
# What a person meets first, through the real program: -geometry sets the window's size; a still view leaves the processor
# idle; a step above 1 still goes forward; a recording into a missing
# directory stops with one message; a dump cut inside a record is reported
# and the record left out.
source "$(dirname "$0")/e2e_common.sh"

# cpu_ticks PID: user and system time so far, in clock ticks.
cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }

write_two_boxes scene.dump
# The dump ends inside a third record.
printf 'rej 1 0 0 0 0 1 0 0 0 0 1 0 0 0 0 1 -1 -1 -5 1' >>scene.dump
start_viewer -geometry 1000x700+0+0 scene.dump
grep -qxF "Processed 2 commands" out.txt || fail "the cut record was counted"
grep -qF 'scene.dump: the dump ends inside record 3 ("rej" at byte ' err.txt ||
  fail "no warning about the cut record"

# Still: under 2 % of a core over three seconds.
before=$(cpu_ticks "$viewer_pid")
sleep 3
after=$(cpu_ticks "$viewer_pid")
ticks=$(getconf CLK_TCK)
awk -v t=$((after - before)) -v hz="$ticks" 'BEGIN { exit !(t / hz / 3 < 0.02) }' ||
  fail "a still view used $((after - before)) ticks of $((3 * ticks)) in 3 s"

key r
wait_for vis-0000.png
key r
sleep 0.3
[ "$(image_size vis-0000.png)" = "1000 700" ] || fail "-geometry 1000x700 gave $(image_size vis-0000.png)"
boxes_at_start=$(count_pixels vis-0000.png "green 0 0 1000 700")

# Four doublings (step 1.6), then forward: the boxes, 4 to 6 ahead, are
# still ahead and nearer, so larger.
key plus plus plus plus a
sleep 0.3
next=$(printf 'vis-%04d.png' "$(ls vis-*.png | wc -l)")
key r
wait_for "$next"
key r
sleep 0.3
boxes_nearer=$(count_pixels "$next" "green 0 0 1000 700")
[ "$boxes_nearer" -gt "$boxes_at_start" ] ||
  fail "after a step of 1.6 forward the green box went from $boxes_at_start to $boxes_nearer pixels"
quit_viewer

# Recording into a missing directory: one message, the recording stops and
# the program goes on.
start_viewer scene.dump nodir/shot
key r
sleep 1.5
kill -0 "$viewer_pid" || fail "the viewer ended"
reasons=$(grep -c 'No such file or directory' err.txt || true)
[ "$reasons" -eq 1 ] || fail "$reasons messages about the missing directory"
grep -q 'Recording stopped' err.txt || fail "no word that the recording stopped"
before=$(cpu_ticks "$viewer_pid")
sleep 2
after=$(cpu_ticks "$viewer_pid")
[ $((after - before)) -le $((2 * ticks / 25)) ] || fail "still busy after the recording stopped"
quit_viewer
echo "ok"
