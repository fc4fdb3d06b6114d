#!/usr/bin/env bash
# Installs what is missing, builds octree-test and starts it. Arguments go to
# the program (GLUT options, then the log that "R" replays).
#
# Without a usable X display (DISPLAY unset, or no answer to xdpyinfo) it runs
# a demonstration instead: the program on a virtual display replays the
# shipped log app/demo.log with recording armed, and the PNG frames and the
# control file land in a fresh directory under out/.
set -euo pipefail

# The demonstration, inside the virtual display: start the program in OUT
# (the recording directory defaults to the working directory), arm recording
# with "K", start the replay with "R", wait for "Done" and quit with "q".
drive_demo() {
  local program=$1 out=$2 log=$3
  (cd "$out" && exec "$program" "$log" >"$out/stdout.txt" 2>"$out/stderr.txt") &
  local pid=$! win=
  for _ in $(seq 100); do
    win=$(xdotool search --name '^octree test$' 2>/dev/null | head -n 1 || true)
    [ -n "$win" ] && break
    sleep 0.1
  done
  if [ -z "$win" ]; then
    echo "octree-test did not open its window" >&2
    kill "$pid" 2>/dev/null || true
    return 1
  fi
  sleep 0.5
  xdotool key --window "$win" K
  xdotool key --window "$win" R
  for _ in $(seq 1200); do
    grep -qF Done "$out/stdout.txt" 2>/dev/null && break
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  xdotool key --window "$win" q 2>/dev/null || true
  wait "$pid"
}
if [ "${1:-}" = "--drive-demo" ]; then
  shift
  drive_demo "$@"
  exit
fi

cd "$(dirname "$0")/.."
root=$PWD
bash scripts/install-deps.sh
git rev-parse --git-dir >/dev/null 2>&1 && bash scripts/commit-msg.sh --install >/dev/null || true
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j"$(nproc)" --target octree-test
program=$root/build/app/octree-test

if [ -n "${DISPLAY:-}" ] && xdpyinfo >/dev/null 2>&1; then
  exec "$program" "$@"
fi

echo "No X display: replaying app/demo.log on a virtual display, recording frames."
out=$root/out/demo-$(date +%Y%m%d-%H%M%S)-$$
mkdir -p "$out"
xvfb-run -a -s "-screen 0 1024x768x24 -noreset" bash "$root/scripts/run.sh" --drive-demo "$program" "$out" \
  "$root/app/demo.log" 2> >(grep -v 'XGetInputFocus' >&2)

frames=$(find "$out" -maxdepth 1 -name '2d-*.png' | wc -l)
echo "Recorded $frames frames:"
echo "  images:       $out/2d-0000.png ... (2d-%04d.png)"
echo "  control file: $out/2d-control (movie frame total, image number per line)"
echo "  program output: $out/stdout.txt, $out/stderr.txt"
