#!/usr/bin/env bash
# The whole scene follows a change of view: after a key press the window
# shows a quick frame at once ("Moving: N of M records drawn"), and once the
# input is still, the whole scene, the same picture a recorded frame (always
# whole) shows. 20 000 records: more than a quick frame draws.
#
#     e2e_settle.sh VIEWER X_GRAB MAKE_DUMP
source "$(dirname "$0")/e2e_common.sh"
grab_tool=${2:?path of x-grab}
make_dump=${3:?path of make_dump.py}

python3 "$make_dump" 20000 >scene.dump
start_viewer scene.dump

grab() { "$grab_tool" "$window" "$1" >/dev/null 2>&1 || fail "could not grab the window"; }
# as_ppm PNG PPM: the recorded image in the grabber's format.

# The whole scene of the start view, recorded.
key r
wait_for vis-0000.png
key r
# The window sits at (-1, -1) without a window manager: the grab lacks the
# image's top row and left column.
pngtopam vis-0000.png | pamcut -left 1 -top 1 | pamtopnm >whole.ppm
same_as_whole() {
  grab now.ppm
  cmp -s now.ppm whole.ppm
}

# settle: waits until the window has shown the whole scene for a second
# (ten grabs in a row); counts in $quick the grabs that showed anything else.
settle() {
  quick=0
  settled=0
  for _ in $(seq 600); do
    if same_as_whole; then
      settled=$((settled + 1))
      [ "$settled" -ge 10 ] && return 0
    else
      settled=0
      quick=$((quick + 1))
    fi
    sleep 0.1
  done
  return 1
}

settle || fail "the window does not show the whole scene after the start ($(cmp -l now.ppm whole.ppm 2>&1 | wc -l) bytes differ)"

# A step forward and one back: the same view again.
key a z
settle || fail "the whole scene did not follow the key press ($(cmp -l now.ppm whole.ppm 2>&1 | wc -l) bytes differ)"
quit_viewer
[ "$quick" -gt 0 ] || fail "no quick frame was seen after the key press"
echo "ok: $quick grabs of quick frames, then the whole scene"
