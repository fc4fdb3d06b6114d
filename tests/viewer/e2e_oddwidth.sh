#!/usr/bin/env bash
# A window 101 pixels wide (rows of 303 bytes, not a multiple of 4) records
# images of its own size with straight rows: the left edge of a box stays in
# one column from the top of the box to its bottom.
source "$(dirname "$0")/e2e_common.sh"

echo 'abb 1 0 0 0 0 1 0 0 0 0 1 0 0 0 0 1 -1 -1.5 -4 0.5 1.5 -4' >scene.dump
start_viewer scene.dump
xdotool windowsize "$window" 101 77
sleep 0.5
key r
wait_for vis-0001.png
key r
quit_viewer

[ "$(image_size vis-0001.png)" = "101 77" ] || fail "image is $(image_size vis-0001.png)"
# Leftmost green column of every row that has green.
columns=$(pngtopam vis-0001.png | pamtopnm | pnmtoplainpnm | awk '
  { for (i = 1; i <= NF; ++i) v[n++] = $i }
  END {
    w = v[1]; h = v[2]
    for (y = 0; y < h; ++y)
      for (x = 0; x < w; ++x) {
        p = 4 + 3 * (y * w + x)
        if (v[p + 1] > 150 && v[p] < 90 && v[p + 2] < 90) { print x; break }
      }
  }' | sort -n | uniq -c)
rows=$(echo "$columns" | awk '{ s += $1 } END { print s + 0 }')
[ "$rows" -gt 20 ] || fail "the box spans only $rows rows"
spread=$(echo "$columns" | awk 'NR == 1 { lo = $2 } { hi = $2 } END { print hi - lo }')
[ "$spread" -le 1 ] || fail "left edge wanders over $spread columns: $columns"
echo "ok: $rows rows"
