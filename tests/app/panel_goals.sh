#!/usr/bin/env bash
# Measures the benchmark panel's goals in the real program on a virtual
# display (not a test: figures for docs/octree-test.md).
#
#   bash tests/app/panel_goals.sh BUILD_DIR [ROUNDS]
#
# 1. Frame time with the panel shown and hidden, 100 000 nodes, octree mode,
#    moving: frames counted from a 5 s capture ("draw" lines), the two kinds
#    of run taking turns ROUNDS times (default 3); also the program's
#    processor time a frame (user + system, all its threads).
# 2. The panel's medians against octree-bench's and octree_bench's at 1000,
#    10 000 and 100 000 nodes, same world and box, octree mode, moving.
# 3. Processor time with the panel shown and motion paused, over 10 s.
# Uses the capture log /tmp/2d-log (moved aside and put back).
set -euo pipefail
build=$(cd "$1" && pwd)
rounds=${2:-3}
program=$build/app/octree-test
work=$(mktemp -d /tmp/panel-goals-XXXXXX)
if [ -e /tmp/2d-log ]; then mv /tmp/2d-log "$work/saved-2d-log"; fi
pid=
cleanup() {
  if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then kill "$pid"; fi
  rm -f /tmp/2d-log
  if [ -e "$work/saved-2d-log" ]; then mv "$work/saved-2d-log" /tmp/2d-log; fi
  rm -rf "$work"
}
trap cleanup EXIT
if [ -z "${DISPLAY:-}" ]; then
  exec xvfb-run -a -s "-screen 0 1280x1024x24 -noreset" bash "$0" "$@"
fi

start() {
  (cd "$work" && exec "$program" "$@" >"$work/out" 2>"$work/err") &
  pid=$!
  win=
  for _ in $(seq 100); do
    win=$(xdotool search --onlyvisible --pid "$pid" --name '^octree test$' 2>/dev/null | head -n 1 || true)
    [ -n "$win" ] && break
    sleep 0.1
  done
  [ -n "$win" ] || { echo "no window" >&2; exit 1; }
  sleep 1
}
key() { for k in "$@"; do xdotool key --window "$win" "$k"; sleep 0.3; done; }
ticks() { awk '{print $14 + $15}' "/proc/$pid/stat"; }
stop() {
  xdotool key --window "$win" q 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  pid=
}
summary() {
  for _ in $(seq 300); do
    line=$(tr '\r' '\n' <"$work/out" | grep -m 1 '^Benchmark panel:' || true)
    [ -n "$line" ] && { echo "$line"; return; }
    sleep 0.1
  done
  echo "no summary" >&2
  exit 1
}

echo "== 1. frame time, 100000 nodes, octree mode, moving (load: $(cut -d' ' -f1-3 /proc/loadavg))"
printf '%-6s %10s %14s\n' panel 'frames/5s' 'cpu ms/frame'
for _ in $(seq "$rounds"); do
  for panel in off on; do
    start
    key parenright space p
    [ "$panel" = on ] && key b
    sleep 3
    key r
    t0=$(ticks)
    sleep 5
    t1=$(ticks)
    key r
    sleep 0.3
    frames=$(grep -c "^draw$" /tmp/2d-log || true); [ "$frames" -gt 100 ] || { tr "\r" "\n" <"$work/out" | grep -v "^ *[0-9.]*$" >&2; tail -3 "$work/err" >&2; }
    # A key lost on the way would measure another world or mode.
    grep -q 'Octree' "$work/out" 2>/dev/null || true
    hz=$(getconf CLK_TCK)
    printf '%-6s %10d %14.3f\n' "$panel" "$frames" "$(echo "($t1 - $t0) * 1000 / $hz / $frames" | bc -l)"
    stop
  done
done

echo "== 2. panel / benchmarks, octree mode, moving"
for nodes in 1000 10000 100000; do
  case $nodes in 1000) k=9 ;; 10000) k=0 ;; 100000) k=parenright ;; esac
  start
  key "$k" space b p
  line=$(summary)
  stop
  "$build/bench/octree/octree-bench" --nodes "$nodes" --frames 60 >"$work/bench.csv"
  "$build/bench/octree/octree_bench" --counts "$nodes" --worlds flat --frames 60 --repetitions 1 \
    --sweep-frames 0 --huge 0 --out "$work/peers.json" 2>/dev/null
  /usr/bin/python3 - "$nodes" "$line" "$work/bench.csv" "$work/peers.json" <<'PY'
import json, re, sys
nodes, line, csv, peers = sys.argv[1:5]
panel = {n: float(v) for n, v in re.findall(r'(\S+) ([0-9.]+) us/pass', line)}
moves = {n: float(v) for n, v in re.findall(r'(\S+) [0-9.]+ us/pass ([0-9.]+) us/move', line)}
median = {}
for row in open(csv):
    f = row.split()
    if row.startswith('# ') and len(f) == 5 and f[1].endswith('_us'):
        median[f[1]] = float(f[2])
group = next(g for g in json.load(open(peers))['groups'] if g['box'] == 'start')['contenders']
ref = {'octree': median['octree_us'] + median['octree_test_us'], 'brute-force': median['brute_us'],
       'compact-scan': group['brute-compact']['pass_us']['median'], 'tuned-grid': group['tuned']['pass_us']['median'],
       'R-tree': group['rtree-bulk']['pass_us']['median']}
refmove = {'octree': group['octree']['move_ns']['median'] / 1000, 'tuned-grid': group['tuned']['move_ns']['median'] / 1000,
           'R-tree': group['rtree-bulk']['move_ns']['median'] / 1000}
for name in ref:
    if name in panel:
        print('%7s %-12s pass: panel %9.1f us, bench %9.1f us, ratio %5.2f' % (nodes, name, panel[name], ref[name],
              panel[name] / max(ref[name], 1e-9)), end='')
        if name in moves and name in refmove:
            print('   move: panel %.3f us, bench %.3f us, ratio %.2f' % (moves[name], refmove[name],
                  moves[name] / refmove[name]), end='')
        print()
PY
done

echo "== 3. paused with the panel shown, 10 s"
start
key 0 space b
sleep 2
t0=$(ticks)
sleep 10
t1=$(ticks)
echo "processor: $(echo "($t1 - $t0) * 100 / $(getconf CLK_TCK) / 10" | bc -l | cut -c1-5) % of one"
stop
