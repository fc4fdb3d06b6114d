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
#   readout  standard output to a file: the elapsed-time readout only when
#            its text changes, running and paused
#   idlecpu  paused, the program waits: under 2 % of a core from /proc
#   geometry "-geometry WxH+X+Y" gives the window's size; none gives 640 x 480
#   floors   drags past the zoom's and the culling box's minimums, on screen
#   controllink  2d-control is a symbolic link: said once, images written
#   help     --help without a display; h and F1 show and hide the help panel
#            on screen; R without a log says how to give one
#   panel    b shows the benchmark panel on screen; its figures, read from
#            standard output, agree with octree-bench's (fourth argument) and
#            octree_bench's (fifth) on the same world, within a factor (sixth); paused, the program
#            with the panel shown waits for events; b again hides it
# Modes that compare screenshots take the x-grab program as a third argument.
# Uses the fixed capture log /tmp/2d-log: run under the "display" lock. A log
# already there is moved aside and put back at the end; the test's own log and
# its scratch directory are removed, whether it passes or fails.
set -euo pipefail
mode=$1
program=$2
grabber=${3:-}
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
      win=$(xdotool search --pid "$pid" --name '^octree test$' 2>/dev/null | head -n 1 || true)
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

# grab FILE: the window as shown, a PPM; the program (x-grab) is $3.
grab() { "$grabber" "$win" "$1" >/dev/null || fail "cannot grab the window"; }

# pixels PPM TEST [X0 Y0 X1 Y1]: how many pixels of the image (or of the
# rectangle, ends excluded) pass TEST, a Python expression in r, g, b.
pixels() {
  python3 - "$@" <<'PY'
import sys
path, test = sys.argv[1], sys.argv[2]
data = open(path, 'rb').read()
fields = data.split(maxsplit=3)
width, height = int(fields[1]), int(fields[2])
body = data[len(data) - width * height * 3:]
x0, y0, x1, y1 = (int(v) for v in sys.argv[3:7]) if len(sys.argv) >= 7 else (0, 0, width, height)
check = eval('lambda r, g, b: ' + test)
count = 0
for y in range(max(y0, 0), min(y1, height)):
    row = body[(y * width) * 3:(y * width + width) * 3]
    for x in range(max(x0, 0), min(x1, width)):
        if check(row[3 * x], row[3 * x + 1], row[3 * x + 2]):
            count += 1
print(count)
PY
}

# cpu_ticks: user + system clock ticks the program has used so far.
cpu_ticks() { awk '{print $14 + $15}' "/proc/$pid/stat"; }

# settle: lets the camera finish gliding (each frame closes a tenth of the gap).
settle() { sleep "${1:-2}"; }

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
readout)
  start
  key 9
  key p # running: an idle call per frame
  sleep 3
  key p # paused: the readout ticks on a timer
  sleep 3
  quit
  bytes=$(wc -c <"$work/out")
  # One 11-byte readout per hundredth of a second at most (6 s, and the
  # seconds of start-up and quitting).
  [ "$bytes" -le $((11 * 100 * 9)) ] || fail "$bytes bytes of readout in about 6 s"
  # The readout still runs while paused, and never repeats itself.
  tr '\r' '\n' <"$work/out" | grep -E '^ *[0-9]+\.[0-9]{2}$' >"$work/readouts" || true
  [ "$(wc -l <"$work/readouts")" -ge 100 ] || fail "the readout stopped: $(wc -l <"$work/readouts") readouts"
  [ -z "$(uniq -d "$work/readouts")" ] || fail "a readout written twice in a row"
  last=$(tail -n 1 "$work/readouts")
  awk -v t="$last" 'BEGIN { exit !(t >= 5.5) }' || fail "the last readout, $last, stopped before the pause ended"
  ;;
idlecpu)
  start
  key 9
  settle
  before=$(cpu_ticks)
  sleep 5
  after=$(cpu_ticks)
  hz=$(getconf CLK_TCK)
  # Under 2 % of a core over 5 s.
  [ $((after - before)) -le $((hz * 5 * 2 / 100)) ] || fail "paused, used $((after - before)) ticks of $((hz * 5))"
  key p
  sleep 1
  before=$(cpu_ticks)
  sleep 2
  after=$(cpu_ticks)
  [ $((after - before)) -ge $((hz * 2 / 10)) ] || fail "running, used only $((after - before)) ticks in 2 s: not measured"
  quit
  ;;
geometry)
  start -geometry 1000x700+0+0
  eval "$(xdotool getwindowgeometry --shell "$win")"
  [ "$WIDTH x $HEIGHT at $X,$Y" = "1000 x 700 at 0,0" ] || fail "window $WIDTH x $HEIGHT at $X,$Y"
  grab "$work/big.ppm"
  # The culling box (blue) is drawn about the centre of the larger window.
  read -r left right < <(python3 - "$work/big.ppm" <<'PY'
import sys
data = open(sys.argv[1], 'rb').read()
w, h = 1000, 700
body = data[len(data) - w * h * 3:]
row = body[350 * w * 3:351 * w * 3]
blue = [x for x in range(w) if row[3 * x] == 0 and row[3 * x + 1] == 0 and row[3 * x + 2] == 255]
print(min(blue) if blue else -1, max(blue) if blue else -1)
PY
)
  [ "$left" -gt 380 ] && [ "$left" -lt 410 ] && [ "$right" -gt 590 ] && [ "$right" -lt 620 ] ||
    fail "the culling box spans columns $left to $right of 1000"
  quit
  start -geometry +5+7
  eval "$(xdotool getwindowgeometry --shell "$win")"
  [ "$WIDTH x $HEIGHT at $X,$Y" = "640 x 480 at 5,7" ] || fail "window $WIDTH x $HEIGHT at $X,$Y"
  quit
  ;;
floors)
  start -geometry +0+0
  key 9
  key r
  settle
  grab "$work/start.ppm"
  blue_start=$(pixels "$work/start.ppm" 'r == 0 and g == 0 and b == 255')
  [ "$blue_start" -gt 1000 ] || fail "no culling box at the start ($blue_start blue pixels)"
  drag 2 0 200 # middle: 200 units down from a box of 100
  settle
  grab "$work/box.ppm"
  blue_box=$(pixels "$work/box.ppm" 'r == 0 and g == 0 and b == 255')
  # At its minimum the box is a dot of a few pixels, not a mirrored box.
  [ "$blue_box" -lt 100 ] || fail "the box is still drawn: $blue_box blue pixels"
  drag 2 0 -60 # and back up to 61 units: a box again
  for _ in 1 2 3 4; do drag 3 0 -150; done # right: 600 units up from a zoom of 500
  settle 3
  grab "$work/zoom.ppm"
  blue_zoom=$(pixels "$work/zoom.ppm" 'r == 0 and g == 0 and b == 255')
  # Zoomed in all the way, the box's edges lie far outside the window.
  [ "$blue_zoom" -eq 0 ] || fail "zoomed in past the minimum, $blue_zoom blue pixels (a mirrored view)"
  drag 1 40 0 # left: pan right, not left
  # The key goes straight to the window while the drag's pointer events pass
  # through the server's input queue: let the pan be captured before the
  # capture stops.
  settle 1
  key r
  wait_for "$work/out" "Finished writing capture"
  grep '^pos ' /tmp/2d-log >"$work/pos" || fail "no view changes captured"
  awk '$4 < 1 || $5 < 1 { bad = 1 } END { exit bad }' "$work/pos" || fail "captured below the minimums:"$'\n'"$(cat "$work/pos")"
  awk 'END { exit !($2 > 0) }' "$work/pos" || fail "the pan went the wrong way: $(tail -n 1 "$work/pos")"
  quit
  ;;
controllink)
  echo precious >"$work/target"
  ln -s "$work/target" "$work/2d-control"
  printf 'draw\nrec 1\ndraw\nrec 2\nrec 1\n' >"$work/replay.log"
  start "$work/replay.log"
  key K
  key R
  wait_for "$work/out" "Done"
  quit
  [ "$(cat "$work/target")" = precious ] || fail "the recorder wrote through the link"
  for image in 2d-0000.png 2d-0001.png 2d-0002.png; do
    [ -s "$work/$image" ] || fail "no $image"
  done
  said=$(tr '\r' '\n' <"$work/err" | grep -c '2d-control' || true)
  [ "$said" -eq 1 ] || fail "the lost control file was said $said times"
  grep -qF "./2d-control: a symbolic link, which is not followed" "$work/err" || fail "no reason given"
  ;;
help)
  (unset DISPLAY; "$program" --help >"$work/help" 2>"$work/help-err") || fail "--help: exit status $?"
  for keys in '9 / 0 / )' space 'left drag' 'middle drag' 'right drag' 'h, F1' 'q, Esc'; do
    grep -qF -- "  $keys" "$work/help" || fail "--help does not list $keys"
  done
  [ ! -s "$work/help-err" ] || fail "--help wrote to standard error: $(cat "$work/help-err")"
  version=$(unset DISPLAY; "$program" --version) || fail "--version: exit status $?"
  [[ "$version" =~ ^octree-test\ \(octree-engine\)\ [0-9]+\.[0-9]+ ]] || fail "--version printed: $version"
  # An unknown option is a usage error (status 2), not a log to replay.
  for option in --bogus -bogus; do
    status=0
    "$program" "$option" >"$work/usage" 2>&1 || status=$?
    [ "$status" -eq 2 ] || fail "$option: exit status $status"
    grep -qF "unknown option $option" "$work/usage" || fail "$option: $(cat "$work/usage")"
  done
  start -geometry +0+0
  key 9
  settle
  # Light grey: the panel's white at 85 % over the world.
  panel='r == g == b and 180 < r < 255'
  grab "$work/plain.ppm"
  [ "$(pixels "$work/plain.ppm" "$panel" 20 120 400 400)" -lt 100 ] || fail "a panel before h"
  key h
  settle 1
  grab "$work/help.ppm"
  [ "$(pixels "$work/help.ppm" "$panel" 20 120 400 400)" -gt 50000 ] || fail "no help panel after h"
  key h
  settle 1
  grab "$work/hidden.ppm"
  [ "$(pixels "$work/hidden.ppm" "$panel" 20 120 400 400)" -lt 100 ] || fail "the panel stays after a second h"
  key F1
  settle 1
  grab "$work/f1.ppm"
  [ "$(pixels "$work/f1.ppm" "$panel" 20 120 400 400)" -gt 50000 ] || fail "no help panel after F1"
  key R
  sleep 0.5
  grep -qF "octree-test /tmp/2d-log" "$work/err" || fail "R without a log says nothing useful"
  quit
  ;;
panel)
  bench=$4
  peers=$5
  factor=${6:-3}
  start -geometry +0+0
  key 0 # 10000 nodes over 10000 x 10000 units: octree-bench --nodes 10000's world
  settle 1
  # The octree's line in the table is gold, the tuned grid's sky blue.
  gold='r == 255 and g == 217 and b == 51'
  grab "$work/plain.ppm"
  [ "$(pixels "$work/plain.ppm" "$gold" 8 296 632 438)" -eq 0 ] || fail "panel colours before b"
  # Octree mode: in brute force every node is drawn, and the drawing leaves
  # the caches cold for the panel's octree.
  key space
  key b
  key p
  wait_for "$work/out" "Benchmark panel:"
  grab "$work/panel.ppm"
  [ "$(pixels "$work/panel.ppm" "$gold" 8 296 632 438)" -gt 100 ] || fail "no panel after b"
  # Paused with the panel shown, the program waits: under 2 % of a core.
  key p
  settle 1
  before=$(cpu_ticks)
  sleep 5
  after=$(cpu_ticks)
  hz=$(getconf CLK_TCK)
  [ $((after - before)) -le $((hz * 5 * 2 / 100)) ] || fail "paused with the panel, used $((after - before)) ticks of $((hz * 5))"
  key b
  for _ in $(seq 100); do
    [ "$(tr '\r' '\n' <"$work/out" | grep -c '^Benchmark panel:')" -ge 2 ] && break
    sleep 0.1
  done
  settle 1
  grab "$work/hidden.ppm"
  [ "$(pixels "$work/hidden.ppm" "$gold" 8 296 632 438)" -eq 0 ] || fail "the panel stays after a second b"
  quit
  if grep -q "visible where brute force" "$work/err"; then fail "a contender disagreed: $(grep visible "$work/err")"; fi
  line=$(tr '\r' '\n' <"$work/out" | grep -m 1 '^Benchmark panel:')
  echo "$line"
  grep -q MISMATCH <<<"$line" && fail "mismatch in $line"
  # The same work measured two ways: each pass within a factor (3; more
  # under the sanitizers, which slow the panel's cold copy of the world more
  # than the benchmark's warm one) of the benchmarks' (the goal, 1.5, is
  # measured by panel_goals.sh). Both are timings on a machine that may be
  # running the rest of the suite, so the benchmarks get three tries.
  agree=
  for _try in 1 2 3; do
    "$bench" --nodes 10000 --frames 60 >"$work/bench.csv" || fail "octree-bench failed"
    "$peers" --counts 10000 --worlds flat --frames 60 --repetitions 1 --sweep-frames 0 --huge 0 \
      --out "$work/peers.json" 2>/dev/null || fail "octree_bench failed"
    if python3 - "$line" "$work/bench.csv" "$work/peers.json" "$factor" <<'PY'; then
import json, re, sys
line, csv, peers, factor = sys.argv[1], sys.argv[2], sys.argv[3], float(sys.argv[4])
panel = {name: float(us) for name, us in re.findall(r'(\S+) ([0-9.]+) us/pass', line)}
median = {}
for row in open(csv):
    fields = row.split()
    if row.startswith('# ') and len(fields) == 5 and fields[1].endswith(('_us', '_set')):
        median[fields[1]] = float(fields[2])
group = next(g for g in json.load(open(peers))['groups'] if g['box'] == 'start')
pairs = [('octree', median['octree_us'] + median['octree_test_us']), ('brute-force', median['brute_us']),
         ('compact-scan', group['contenders']['brute-compact']['pass_us']['median'])]
ok = True
for name, reference in pairs:
    ratio = panel[name] / max(reference, 1.0)
    print('%-12s panel %8.1f us, benchmark %8.1f us, ratio %.2f' % (name, panel[name], reference, ratio))
    ok &= 1 / factor <= ratio <= factor
sys.exit(0 if ok else 1)
PY
      agree=1
      break
    fi
  done
  [ -n "$agree" ] || fail "the panel and the benchmarks disagree"
  ;;
*)
  fail "unknown mode $mode"
  ;;
esac
echo "PASS: $mode"
