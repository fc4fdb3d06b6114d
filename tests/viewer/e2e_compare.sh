#!/usr/bin/env bash
# Comparing two dumps through the real program. Headless: --compare-only
# prints the summary and one line per difference, with the status of diff
# (0 the same, 1 different, 2 a usage error, a dump that cannot be read or
# one whose reading stopped at a fault),
# on plain and gzip-compressed dumps. In the window: the summary, the
# categories in their colours, d hiding the unchanged, a click on a changed
# record printing it from both dumps, F5 after the later dump is rewritten
# keeping the hidden category and the pick, and F5 on a dump that is gone
# keeping the scene with one message.
source "$(dirname "$0")/e2e_common.sh"

ID="1 0 0 0 0 1 0 0 0 0 1 0 0 0 0 1"
# Before: a node on the left (kept), a green box in the middle (rejected
# later), a tiny on the right (gone later), a bound low on the left (moved
# a little later).
cat >before.dump <<DUMP
node -3 0 -6 0.8
abb $ID -1 -1 -6 1 1 -4
tiny 3 0 -6 0.8
bound -1 -2 -6 0.5
DUMP
# After: the box rejected, the node kept, a ptl at the top (new), the bound
# moved.
cat >after.dump <<DUMP
rej $ID -1 -1 -6 1 1 -4
node -3.00001 0 -6 0.8
ptl 0 2 -6 0.6
bound -1.2 -2 -6 0.5
DUMP
summary="Compare: 1 unchanged, 1 changed (abb→rej 1), 1 only before, 1 only after, 1 moved"

# --- Headless ---------------------------------------------------------------------
status=0
DISPLAY= "$viewer" --compare-only before.dump after.dump >out.txt 2>err.txt || status=$?
[ "$status" -eq 1 ] || fail "--compare-only on different dumps: status $status"
[ ! -s err.txt ] || fail "--compare-only: something on standard error"
cat >expected.txt <<TEXT
$summary
changed abb→rej: before record 2 at byte 17, after record 1 at byte 0: $ID -1 -1 -6 1 1 -4
moved bound: before record 4 at byte 85, after record 4 at byte 90: -1.2 -2 -6 0.5 (before: -1 -2 -6 0.5)
only before tiny: record 3 at byte 69: 3 0 -6 0.8
only after ptl: record 3 at byte 75: 0 2 -6 0.6
TEXT
diff expected.txt out.txt >&2 || fail "--compare-only printed other lines"

cp before.dump same.dump
gzip same.dump
status=0
"$viewer" --compare-only before.dump same.dump.gz >out.txt 2>err.txt || status=$?
[ "$status" -eq 0 ] || fail "--compare-only on the same records: status $status"
grep -qxF "Compare: 4 unchanged, 0 changed, 0 only before, 0 only after" out.txt || fail "same: $(cat out.txt)"
# A compressed dump cut short is status 2, against itself too: a CI script
# must not pass on a broken dump.
python3 "$(dirname "$0")/../../viewer/tools/make_dump.py" 2000 | gzip >whole.dump.gz
head -c $(($(stat -c %s whole.dump.gz) / 2)) whole.dump.gz >cut.dump.gz
for other in whole.dump.gz cut.dump.gz; do
  status=0
  DISPLAY= "$viewer" --compare-only "$other" cut.dump.gz >out.txt 2>err.txt || status=$?
  [ "$status" -eq 2 ] || fail "--compare-only $other cut.dump.gz: status $status"
  grep -qF "cut.dump.gz: the reading stopped at a fault" err.txt || fail "cut short: not said"
  grep -q '^Compare: ' out.txt || fail "cut short: no comparison of what was read"
done

for args in "--compare-only" "--compare-only before.dump" "--compare-only a b c"; do
  status=0
  # shellcheck disable=SC2086
  "$viewer" $args >out.txt 2>err.txt || status=$?
  [ "$status" -eq 2 ] || fail "$args: status $status"
  grep -q '^usage: visdump-viewer --compare-only OTHER DUMP' err.txt || fail "$args: no usage"
done
status=0
"$viewer" --compare-only before.dump missing.dump >out.txt 2>err.txt || status=$?
[ "$status" -eq 2 ] || fail "a missing dump: status $status"
grep -qxF "Could not open missing.dump: No such file or directory" err.txt || fail "a missing dump: $(cat err.txt)"
status=0
"$viewer" --compare >out.txt 2>err.txt || status=$?
[ "$status" -eq 2 ] || fail "--compare without OTHER: status $status"
# In the window, an earlier dump that cannot be opened ends the program as a
# later one does: status 1 and the reason.
status=0
"$viewer" --compare missing.dump after.dump >out.txt 2>err.txt || status=$?
[ "$status" -eq 1 ] || fail "--compare with a missing OTHER: status $status"
grep -qxF "Could not open missing.dump: No such file or directory" err.txt || fail "--compare, missing OTHER: $(cat err.txt)"

# --- The window -------------------------------------------------------------------

# count_colour PNG R G B [Y1]: pixels within 40 of the colour in each channel
# above row Y1 (default 330, clear of the legend at the lower right).
count_colour() {
  pngtopam "$1" | pamtopnm | pnmtoplainpnm |
    awk -v r="$2" -v g="$3" -v b="$4" -v ymax="${5:-330}" '
      function near(a, b) { return a - b < 40 && b - a < 40 }
      { for (j = 1; j <= NF; ++j) { ++k; if (k == 2) w = $j; if (k <= 4) continue
          c[(k - 5) % 3] = $j; if ((k - 5) % 3 != 2) continue
          p = int((k - 5) / 3); if (int(p / w) >= ymax) continue
          if (near(c[0], r) && near(c[1], g) && near(c[2], b)) ++n } }
      END { print n + 0 }'
}
count_orange() {
  pngtopam "$1" | pamtopnm | pnmtoplainpnm |
    awk 'NR > 3 { for (i = 1; i <= NF; i += 3) if ($i > 200 && $(i + 1) > 100 && $(i + 1) < 160 && $(i + 2) < 60) ++n } END { print n + 0 }'
}
record_next() {
  shot=$(printf 'vis-%04d.png' "$(ls vis-*.png 2>/dev/null | wc -l)")
  key r
  wait_for "$shot"
  key r
  sleep 0.3
}
click() {
  xdotool mousemove --window "$window" "$1" "$2"
  sleep 0.2
  xdotool mousedown 1
  sleep 0.1
  xdotool mouseup 1
  sleep 0.4
}
# wait_line FILE PATTERN: waits until a line of FILE matches PATTERN exactly.
wait_line() {
  for _ in $(seq 100); do
    grep -qxF "$2" "$1" && return 0
    sleep 0.1
  done
  fail "no line \"$2\" in $1"
}

start_viewer --compare before.dump after.dump
wait_line out.txt "$summary"
record_next
grey=$(count_colour "$shot" 204 204 204)
magenta=$(count_colour "$shot" 217 0 217)
red=$(count_colour "$shot" 230 26 13)
green=$(count_colour "$shot" 0 166 0)
[ "$grey" -gt 50 ] || fail "the unchanged node is not drawn faint ($grey pixels)"
[ "$magenta" -gt 100 ] || fail "the changed box is not magenta ($magenta pixels)"
[ "$red" -gt 50 ] || fail "the tiny only before is not red ($red pixels)"
[ "$green" -gt 30 ] || fail "the ptl only after is not green ($green pixels)"
# The legend: a sample line of each category's colour at the lower right.
[ "$(count_colour "$shot" 217 0 217 480)" -gt "$magenta" ] || fail "no changed sample in the legend"
# The moved bound, low on the left, in its own colour: more than the
# legend's sample of it.
moved=$(count_colour "$shot" 0 140 217 480)
[ "$moved" -gt 150 ] || fail "the moved bound is not drawn in its colour ($moved pixels)"

key d
record_next
[ "$(count_colour "$shot" 204 204 204)" -eq 0 ] || fail "d left the unchanged node drawn"
[ "$(count_colour "$shot" 217 0 217)" -eq "$magenta" ] || fail "d changed the changed box"
[ "$(count_colour "$shot" 230 26 13)" -eq "$red" ] || fail "d changed the only-before tiny"

# c: one category after another (changed, only before, only after, moved
# (none here), unchanged), then all again; d was on, so c starts from the
# differences.
expect_alone() { # GREY MAGENTA RED GREEN: which categories are drawn (1) or not (0)
  record_next
  local counts=("$(count_colour "$shot" 204 204 204)" "$(count_colour "$shot" 217 0 217)"
    "$(count_colour "$shot" 230 26 13)" "$(count_colour "$shot" 0 166 0)")
  local i
  for i in 0 1 2 3; do
    local want=${*:$((i + 1)):1}
    if [ "$want" = 1 ]; then
      [ "${counts[$i]}" -gt 20 ] || fail "c, step $step: category $i not drawn (${counts[*]})"
    else
      [ "${counts[$i]}" -eq 0 ] || fail "c, step $step: category $i drawn (${counts[*]})"
    fi
  done
}
step=1; key c; expect_alone 0 1 0 0
step=2; key c; expect_alone 0 0 1 0
step=3; key c; expect_alone 0 0 0 1
step=4; key c; expect_alone 0 0 0 0
step=5; key c; expect_alone 1 0 0 0
step=6; key c; expect_alone 1 1 1 1
key d

# The changed box's near right edge: x = 1 at depth 4, 104 pixels right of the middle.
click 424 240
grep -qxF "changed abb→rej: Record 1, byte 0: rej $ID -1 -1 -6 1 1 -4" out.txt ||
  fail "the click on the changed box printed no such line"
grep -qxF "  before: Record 2, byte 17: abb $ID -1 -1 -6 1 1 -4" out.txt ||
  fail "the click on the changed box did not print the earlier dump's record"
# The tiny only before, on the right: x = 3 at depth 6, its pole (where its
# meridians meet) facing the eye.
click 528 240
grep -qxF "only before: Record 3, byte 69: tiny 3 0 -6 0.8" out.txt || fail "the click on the tiny printed no such line"
grep -qxF "  not in the later dump" out.txt || fail "the tiny was not said to be only before"
click 424 240

# The engine run again: another record new, the rest as it was. F5 shows
# it from the same place, the unchanged still hidden, the box still picked.
cat >after.dump <<DUMP
rej $ID -1 -1 -6 1 1 -4
node -3 0 -6 0.8
ptl 0 2 -6 0.6
bound -1.2 -2 -6 0.5
node -3 2 -6 0.5
DUMP
key F5
wait_line out.txt "Compare: 1 unchanged, 1 changed (abb→rej 1), 1 only before, 2 only after, 1 moved"
sleep 0.5
record_next
[ "$(count_colour "$shot" 204 204 204)" -eq 0 ] || fail "after F5 the unchanged node is drawn again"
green2=$(count_colour "$shot" 0 166 0)
[ "$green2" -gt "$green" ] || fail "after F5 the new node is not shown"
orange=$(count_orange "$shot")
[ "$orange" -gt 50 ] || fail "after F5 the picked box is no longer highlighted"

# The dump gone: the scene stays, one message says why.
rm after.dump
key F5
for _ in $(seq 50); do
  grep -q "after.dump" err.txt && break
  sleep 0.1
done
# (The recorder's readout ends in carriage returns.)
tr '\r' '\n' <err.txt >lines.txt
grep -qxF "Could not open after.dump: No such file or directory; the scene on screen is kept" lines.txt ||
  fail "F5 on a missing dump: $(cat lines.txt)"
[ "$(grep -c "after.dump" lines.txt)" -eq 1 ] || fail "F5 on a missing dump said more than one line"
record_next
[ "$(count_colour "$shot" 0 166 0)" -eq "$green2" ] || fail "F5 on a missing dump changed the scene"
[ "$(count_orange "$shot")" -eq "$orange" ] || fail "F5 on a missing dump lost the pick"
quit_viewer

# F5 without a comparison: the dump read again, and shown.
write_two_boxes plain.dump
start_viewer plain.dump
wait_line out.txt "Processed 2 commands"
echo "node 0 0 -5 0.5" >>plain.dump
key F5
wait_line out.txt "Processed 3 commands"
quit_viewer
echo "ok"
