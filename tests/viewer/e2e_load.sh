#!/usr/bin/env bash
# What the program says while and after it loads: a dump of several MB shows
# its progress in whole percents on standard error up to 100%; the counts by
# kind follow "Processed N commands"; a number that cannot be read stops the
# reading with one warning naming the record, the byte offset and the word,
# and what was read before it is still shown.
source "$(dirname "$0")/e2e_common.sh"

# The window opens before the dump is read: wait for the count.
wait_processed() {
  for _ in $(seq 300); do
    grep -q '^Processed' out.txt && return 0
    sleep 0.1
  done
  fail "no record count"
}

# 5 MB: two boxes, then filler words that are no keyword.
write_two_boxes big.dump
{ head -c 5000000 /dev/zero | tr '\0' 'x' | fold -w 99; echo; } >>big.dump
echo 'node 0 0 -5 1 node 0 0 -5 500' >>big.dump
start_viewer big.dump
wait_processed
grep -qxF "Processed 4 commands" out.txt || fail "big dump: no record count"
grep -qxF "abb 1, rej 1, node 2, ptl 0, tiny 0, bound 0; 1 sphere not drawn (radius above 140); 50506 words skipped" \
  out.txt || fail "big dump: counts"
percents=$(tr '\r' '\n' <err.txt | sed -n 's/^Loading big\.dump: \([0-9]*\)%$/\1/p')
[ "$(echo "$percents" | wc -l)" -ge 50 ] || fail "big dump: too few progress readouts: $percents"
[ "$(echo "$percents" | tail -n 1)" = 100 ] || fail "big dump: progress does not reach 100%"
echo "$percents" | sort -n -c || fail "big dump: progress goes back"
[ "$(tail -c 1 err.txt | od -An -c | tr -d ' ')" = '\n' ] || fail "big dump: readout not ended by a newline"
quit_viewer

# Small dumps load silently; an unreadable number gives one warning.
write_two_boxes stop.dump
printf 'node 0 0 -5 1\ntiny 0 0 nan 1\nnode 0 0 -5 1\n' >>stop.dump
start_viewer stop.dump
wait_processed
grep -qxF "Processed 4 commands" out.txt || fail "stopped dump: no record count"
grep -qxF "abb 1, rej 1, node 1, ptl 0, tiny 1, bound 0; 0 spheres not drawn (radius above 140); 0 words skipped" \
  out.txt || fail "stopped dump: counts"
offset=$(( $(head -n 3 stop.dump | wc -c) + 9 ))
expected="stop.dump: reading stopped at record 4, byte $offset: \"nan\" is not a number; the rest of the dump is left out"
[ "$(cat err.txt)" = "$expected" ] || fail "stopped dump: standard error is not the one warning"
key r
wait_for vis-0000.png
key r
quit_viewer
[ "$(count_pixels vis-0000.png "green 0 0 320 480")" -gt 100 ] || fail "stopped dump: box read before the stop not shown"
echo "ok"
