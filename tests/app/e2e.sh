#!/usr/bin/env bash
# End-to-end tests of octree-test: the real program on the test display,
# driven with xdotool. Usage: e2e.sh MODE PROGRAM [RECORD_DIR_FILE]
#   keys     capture on, population keys, space, p, s, m, drags with each
#            button, capture off; then capture again and quit with "q"
#   replay   a log of draw, pos, key, rec and unknown words, replayed armed
#   quoted   as replay, with a program whose recording directory (read from
#            RECORD_DIR_FILE) holds spaces, quotes, ";", "$(...)" and backticks
#   symlink  a link planted at the capture log path is not written through
#   selfreplay  the program replays the log it is capturing: the replay ends
# Uses the fixed capture log /tmp/2d-log: run under the "display" lock. A log
# already there is moved aside and put back at the end; the test's own log and
# its scratch directory are removed, whether it passes or fails.
set -euo pipefail
mode=$1
program=$2
work=$(mktemp -d /tmp/octree-e2e-XXXXXX)
pid=
if [ -e /tmp/2d-log ] || [ -L /tmp/2d-log ]; then mv /tmp/2d-log "$work/saved-2d-log"; fi
cleanup() {
  if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then kill "$pid"; fi
  rm -f /tmp/2d-log
  if [ -e "$work/saved-2d-log" ] || [ -L "$work/saved-2d-log" ]; then mv "$work/saved-2d-log" /tmp/2d-log; fi
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "FAIL: $*" >&2
  for f in out err; do
    if [ -f "$work/$f" ]; then echo "--- std$f:" >&2; tr '\r' '\n' <"$work/$f" | tail -n 20 >&2; fi
  done
  exit 1
}

# start ARGS...: runs the program in $work with stdout/stderr captured and
# finds its window. A display that refuses a connection for a moment (another
# server starting on the machine) gets a second and third try.
start() {
  win=
  for _attempt in 1 2 3; do
    (cd "$work" && exec "$program" "$@" >"$work/out" 2>"$work/err") &
    pid=$!
    for _ in $(seq 100); do
      win=$(xdotool search --name '^octree test$' 2>/dev/null | head -n 1 || true)
      [ -n "$win" ] && break
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    [ -n "$win" ] && break
    if kill -0 "$pid" 2>/dev/null; then kill "$pid"; fi
    wait "$pid" || true
    pid=
    grep -q "failed to open display" "$work/err" || break
    sleep 1
  done
  [ -n "$win" ] || fail "no window"
  sleep 0.5
}

key() { xdotool key --window "$win" "$@"; }

# wait_for FILE TEXT: until FILE holds TEXT (fixed string), at most 60 s.
wait_for() {
  for _ in $(seq 600); do
    if [ -f "$1" ] && grep -qF -- "$2" "$1"; then return 0; fi
    kill -0 "$pid" 2>/dev/null || fail "program ended while waiting for '$2'"
    sleep 0.1
  done
  fail "timed out waiting for '$2' in $1"
}

# quit: "q", then the exit status must be 0. A program still running after
# 30 s fails the test (a lost key or a hang) instead of waiting for ctest's
# timeout.
quit() {
  key q || true
  for _ in $(seq 300); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -0 "$pid" 2>/dev/null && fail "still running 30 s after q"
  local status=0
  wait "$pid" || status=$?
  pid=
  [ "$status" -eq 0 ] || fail "exit status $status"
}

# drag BUTTON DX DY: press at window (200, 200), move by (DX, DY), release.
# The press goes through XTEST so that the server knows the button is held.
drag() {
  eval "$(xdotool getwindowgeometry --shell "$win")"
  local x=$((X + 200)) y=$((Y + 200))
  xdotool mousemove "$x" "$y"
  sleep 0.2
  xdotool mousedown "$1"
  sleep 0.2
  xdotool mousemove "$((x + $2))" "$((y + $3))"
  sleep 0.3
  xdotool mouseup "$1"
  sleep 0.2
}

# png_size FILE: "WIDTH HEIGHT" of a PNG image.
png_size() { pngtopnm "$1" | head -c 64 | tr '\n' ' ' | awk '{print $2, $3}'; }

replay_test() {
  local dir=$1
  printf 'draw\npos 40 0 500 100\nkey 32\nbogus 5\ndraw\ndraw\nrec 3\ndraw\n' >"$work/replay.log"
  # A GLUT option before the log path is GLUT's; the path is still found.
  start -geometry 640x480 "$work/replay.log"
  key K
  key R
  wait_for "$work/out" "Done"
  [ "$(cat "$dir/2d-control")" = $'1 0\n4 1' ] || fail "control file: $(cat "$dir/2d-control")"
  for image in 2d-0000.png 2d-0001.png; do
    [ "$(png_size "$dir/$image")" = "640 480" ] || fail "$image is not a 640 x 480 image"
  done
  [ ! -e "$dir/2d-0002.png" ] || fail "an image too many"
  grep -qF "UNKNOWN COMMAND 'bogus'" "$work/err" || fail "unknown word not reported"
  grep -qF "UNKNOWN COMMAND '5'" "$work/err" || fail "left-over operand not reported"
  grep -qF 'Replaying log' "$work/out" || fail "no 'Replaying log'"
  quit
}

case "$mode" in
keys)
  start
  key r
  key 9
  drag 1 20 -10 # left: pan right 20 and up 10 at zoom 500
  drag 2 0 5    # middle: culling box 5 smaller
  drag 3 0 -30  # right: zoom in by 30
  key space p s p 0 1 m parenright
  key r
  wait_for "$work/out" "Finished writing capture"
  expected=$'key 57\npos 20 10 500 100\npos 20 10 500 95\npos 20 10 470 95\nkey 32\nkey 112\nkey 115\nkey 112\nkey 48\nkey 49\nkey 109\nkey 41\nkey 114'
  actual=$(grep -v '^draw$' /tmp/2d-log)
  [ "$actual" = "$expected" ] || fail "capture log:"$'\n'"$actual"
  grep -q '^draw$' /tmp/2d-log || fail "no frame captured"
  [ "$(tail -n 1 /tmp/2d-log)" = "key 114" ] || fail "the stopping key is not last"
  # A second capture, ended by quitting: the exit flushes and closes it.
  key r
  key 1
  quit
  [ "$(grep -v '^draw$' /tmp/2d-log)" = $'key 49\nkey 113' ] || fail "second capture: $(cat /tmp/2d-log)"
  [ "$(tr '\r' '\n' <"$work/out" | grep -c '^Capturing user interaction$')" -eq 2 ] || fail "capture status lines"
  # 111002 nodes made, moved and removed without one lost removal.
  if grep -qi "warning\|couldn't remove" "$work/err"; then fail "removal diagnostics"; fi
  ;;
replay)
  replay_test "$work"
  ;;
quoted)
  dir=$(cat "$3")
  rm -rf "$dir"
  mkdir -p "$dir"
  trap 'rm -rf "$dir"; cleanup' EXIT
  replay_test "${dir%/}"
  for f in "$work" "$dir" "$(dirname "$dir")" "$PWD"; do
    if [ -e "$f/PWNED" ] || [ -e "$f/PWNED2" ]; then fail "a shell ran part of the path in $f"; fi
  done
  rm -rf "$dir"
  ;;
symlink)
  echo precious >"$work/target"
  ln -s "$work/target" /tmp/2d-log
  start
  key r
  key 9
  key r
  sleep 0.5
  quit
  [ "$(cat "$work/target")" = precious ] || fail "the capture wrote through the link"
  grep -qF "/tmp/2d-log:" "$work/err" || fail "no message about the log"
  [ "$(tr '\r' '\n' <"$work/out" | grep -c '^Capturing user interaction$')" -eq 2 ] || fail "each r tries again"
  ;;
selfreplay)
  start /tmp/2d-log
  key r
  sleep 0.5
  key R
  wait_for "$work/out" "Done"
  key r
  wait_for "$work/out" "Finished writing capture"
  # The replay ran what the log held when it began (ending with its own
  # "key 82"), so the draws before that line appear twice, no more.
  before=$(sed -n '1,/^key 82$/p' /tmp/2d-log | grep -c '^draw$')
  total=$(grep -c '^draw$' /tmp/2d-log)
  [ "$before" -gt 0 ] || fail "no frame captured before the replay"
  [ "$total" -ge $((2 * before)) ] || fail "the replay drew $((total - before)) of $before frames"
  quit
  ;;
*)
  fail "unknown mode $mode"
  ;;
esac
echo "PASS: $mode"
