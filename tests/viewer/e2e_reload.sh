#!/usr/bin/env bash
# F5 on a dump that reads no record or stops at a fault: the scene on
# screen stays and the window says what the reading read, in lines wrapped
# at the window's edge; F5 again takes the new reading whatever it reads. A
# clean reading is taken at once. A dump gone: its message wrapped too.
source "$(dirname "$0")/e2e_common.sh"

# record_next: the next frame recorded into $shot.
record_next() {
  shot=$(printf 'vis-%04d.png' "$(ls vis-*.png 2>/dev/null | wc -l)")
  key r
  wait_for "$shot"
  key r
  sleep 0.3
}
# wait_err TEXT: a line of standard error holds TEXT.
wait_err() {
  for _ in $(seq 100); do
    tr '\r' '\n' <err.txt | grep -qF "$1" && return 0
    sleep 0.1
  done
  fail "no \"$1\" on standard error"
}
# text_rows PNG: the lines of text at the top of the window (rows 12 to
# 120), from the height of the rows with dark pixels between x = 30 and
# 600, clear of the panel's frame: lines are 17 pixels apart.
text_rows() {
  pngtopam "$1" | pamtopnm | pnmtoplainpnm | awk '
    { for (j = 1; j <= NF; ++j) { ++k; if (k == 2) w = $j; if (k <= 4) continue
        c[(k - 5) % 3] = $j; if ((k - 5) % 3 != 2) continue
        p = int((k - 5) / 3); x = p % w; y = int(p / w)
        if (y >= 12 && y < 120 && x >= 30 && x < 600 && c[0] < 90 && c[1] < 90 && c[2] < 90) dark[y]++ } }
    END { first = -1
      for (y = 12; y < 120; ++y)
        if (dark[y] > 0 && dark[y] < 400) { if (first < 0) first = y; last = y }
      print first < 0 ? 0 : int((last - first) / 17) + 1 }'
}
# wait_count LINE N: standard output holds the line N times.
wait_count() {
  for _ in $(seq 100); do
    [ "$(grep -cxF "$1" out.txt)" -ge "$2" ] && return 0
    sleep 0.1
  done
  fail "\"$1\" not $2 times on standard output"
}
boxes() { count_pixels "$1" "green 0 100 640 480" "red 0 100 640 480" | tr '\n' ' '; }

write_two_boxes scene.dump
start_viewer scene.dump
record_next
before=$(boxes "$shot")
read -r green red <<<"$before"
[ "$green" -gt 500 ] && [ "$red" -gt 500 ] || fail "the two boxes are not drawn ($before)"
[ "$(text_rows "$shot")" -eq 0 ] || fail "text at the top before any reload"

# Garbage: no record. The scene stays; the message says what was read, over
# several lines within 640 pixels.
head -c 30000 /dev/urandom | od -An -tx1 >scene.dump
key F5
wait_err "F5: scene.dump holds no record"
wait_err "The scene on screen is kept; F5 again shows the new reading"
tr '\r' '\n' <err.txt | grep -q '^Read: 0 records (abb 0, .* words skipped)$' || fail "the message does not say what was read"
record_next
[ "$(boxes "$shot")" = "$before" ] || fail "F5 on garbage changed the scene: $(boxes "$shot") against $before"
rows=$(text_rows "$shot")
[ "$rows" -ge 3 ] || fail "the message is not on screen in wrapped lines ($rows lines)"
# F5 again: the new reading, nothing, is taken.
key F5
wait_count "Processed 0 commands" 1
record_next
[ "$(boxes "$shot")" = "0 0 " ] || fail "F5 again still shows the old scene: $(boxes "$shot")"
[ "$(text_rows "$shot")" -eq 0 ] || fail "the message stays after the reading was taken"

# Half-written: the two boxes and a record cut short. Taken whole once it
# is clean; the half-written one kept aside first.
write_two_boxes scene.dump
key F5
wait_count "Processed 2 commands" 2
record_next
[ "$(boxes "$shot")" = "$before" ] || fail "a clean reading was not taken at once: $(boxes "$shot") against $before"
write_two_boxes scene.dump
printf 'node 0 0 -5' >>scene.dump
key F5
wait_err "F5: scene.dump: the dump ends inside record 3"
record_next
[ "$(boxes "$shot")" = "$before" ] || fail "F5 on a half-written dump changed the scene"
[ "$(text_rows "$shot")" -ge 2 ] || fail "the half-written dump's message is not on screen"
printf ' 0.5\n' >>scene.dump
key F5
wait_count "Processed 3 commands" 1

# The dump gone: the one-line reason, longer than the window is wide, is
# wrapped instead of cut at its edge.
rm scene.dump
key F5
wait_err "Could not open scene.dump: No such file or directory; the scene on screen is kept"
record_next
[ "$(text_rows "$shot")" -ge 2 ] || fail "the missing dump's message is not wrapped ($(text_rows "$shot") lines)"
quit_viewer
echo "ok"
