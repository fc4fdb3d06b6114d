# Shared by the end-to-end tests of visdump-viewer: sourced, with the path of
# the program in $1. Each test runs the program in a private working
# directory (the images go to "./"), finds its window, talks to it with
# xdotool and reads the recorded images with netpbm.
set -euo pipefail

viewer=${1:?path of visdump-viewer}
work=$(mktemp -d)
viewer_pid=
cleanup() {
  if [ -n "$viewer_pid" ] && kill -0 "$viewer_pid" 2>/dev/null; then
    kill "$viewer_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
# Also on the signals a test runner ends a test with, so that a timed-out
# test leaves no directory behind.
trap cleanup EXIT
trap 'exit 1' INT TERM HUP
cd "$work"

fail() {
  echo "FAIL: $*" >&2
  if [ -f out.txt ]; then echo "--- stdout"; cat out.txt; fi >&2
  if [ -f err.txt ]; then echo "--- stderr"; cat err.txt; fi >&2
  exit 1
}

# A green box on the left, a red one on the right, both 4 to 6 units in
# front of the dumped camera.
write_two_boxes() {
  cat >"$1" <<'DUMP'
abb 1 0 0 0 0 1 0 0 0 0 1 0 0 0 0 1 -3 -1 -6 -1 1 -4
rej 1 0 0 0 0 1 0 0 0 0 1 0 0 0 0 1 1 -1 -6 3 1 -4
DUMP
}

# start_viewer ARGS...: runs the program in the background and waits for
# its window; sets $viewer_pid and $window. A display that refuses a
# connection for a moment (another server starting on the machine) gets a
# second and third try.
start_viewer() {
  window=
  local attempt
  for attempt in 1 2 3; do
    "$viewer" "$@" >out.txt 2>err.txt &
    viewer_pid=$!
    for _ in $(seq 100); do
      # By the process: a window of an earlier test may still be closing.
      window=$(xdotool search --pid "$viewer_pid" --name '^Visibility dump viewer$' 2>/dev/null | head -n 1 || true)
      [ -n "$window" ] && break
      kill -0 "$viewer_pid" 2>/dev/null || break
      sleep 0.1
    done
    [ -n "$window" ] && break
    if kill -0 "$viewer_pid" 2>/dev/null; then fail "no viewer window"; fi
    wait "$viewer_pid" || true
    grep -q "failed to open display" err.txt || fail "viewer ended before its window appeared"
    viewer_pid=
    sleep 1
  done
  [ -n "$window" ] || fail "the display refused the viewer three times"
  # Let the first frames through before any key arrives.
  sleep 0.3
}

# freeglut under a bare X server makes xdotool complain about the input
# focus; that noise is dropped, real failures still end the test.
key() {
  xdotool key --window "$window" "$@" 2> >(grep -v XGetInputFocus >&2)
}

# wait_for FILE: the image exists and its converter has finished with it.
wait_for() {
  for _ in $(seq 150); do
    if [ -s "$1" ] && pngtopam "$1" >/dev/null 2>&1; then return 0; fi
    sleep 0.1
  done
  fail "$1 was not recorded"
}

# quit_viewer: q ends the program with status 0. The window is gone before
# xdotool sends the key release, which it reports as an error.
quit_viewer() {
  xdotool key --window "$window" q 2>/dev/null || true
  local status=0
  wait "$viewer_pid" || status=$?
  viewer_pid=
  [ "$status" -eq 0 ] || fail "q ended with status $status"
}

# count_pixels PNG "CLASS X0 Y0 X1 Y1"...: for each query, the pixels of a
# colour class in the rectangle [X0, X1) x [Y0, Y1), y down from the top row,
# one count per line. Classes: green, red, blue (that channel above 150, the
# other two below 90).
count_pixels() {
  local png=$1
  shift
  pngtopam "$png" | pamtopnm | pnmtoplainpnm | awk -v queries="$(printf '%s;' "$@")" '
    BEGIN {
      nq = split(queries, q, ";") - 1
      for (i = 1; i <= nq; ++i) { split(q[i], f, " "); cls[i] = f[1]; x0[i] = f[2]; y0[i] = f[3]; x1[i] = f[4]; y1[i] = f[5]; count[i] = 0 }
      k = 0
    }
    {
      for (j = 1; j <= NF; ++j) {
        ++k
        if (k == 2) w = $j
        if (k <= 4) continue
        c[(k - 5) % 3] = $j
        if ((k - 5) % 3 != 2) continue
        p = int((k - 5) / 3); x = p % w; y = int(p / w)
        if (c[1] > 150 && c[0] < 90 && c[2] < 90) m = "green"
        else if (c[0] > 150 && c[1] < 90 && c[2] < 90) m = "red"
        else if (c[2] > 150 && c[0] < 90 && c[1] < 90) m = "blue"
        else continue
        for (i = 1; i <= nq; ++i)
          if (m == cls[i] && x >= x0[i] && x < x1[i] && y >= y0[i] && y < y1[i]) ++count[i]
      }
    }
    END { for (i = 1; i <= nq; ++i) print count[i] }'
}

# image_size PNG: "WIDTH HEIGHT"
image_size() {
  pngtopam "$1" | pamfile - | sed -E 's/.* ([0-9]+) by ([0-9]+) .*/\1 \2/'
}
