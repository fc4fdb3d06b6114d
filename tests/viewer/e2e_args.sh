#!/usr/bin/env bash
# Command line: no dump path ends with status 1 and the usage on standard
# error; an unknown option is a usage error (status 2, a pointer to the
# usage on standard error); both before any window opens;
# --version answers without a display; a dump
# that cannot be opened, or opened but not read (a directory), is named on
# standard error with the reason and ends with status 1, never with an abort;
# a dump whose opening blocks does not hold up the exit.
source "$(dirname "$0")/e2e_common.sh"

for args in "" "-geometry 320x200 -iconic"; do # GLUT's own options are not the dump path
  status=0
  # shellcheck disable=SC2086
  "$viewer" $args >out.txt 2>err.txt || status=$?
  [ "$status" -eq 1 ] || fail "no dump ($args): status $status"
  [ ! -s out.txt ] || fail "no dump ($args): something on standard output"
  head -n 1 err.txt | grep -q '^usage: visdump-viewer' || fail "no dump ($args): no usage on standard error"
  grep -qF 'q, Esc' err.txt || fail "no dump ($args): the usage lists no keys"
done

status=0
"$viewer" --bogus some.dump >out.txt 2>err.txt || status=$?
[ "$status" -eq 2 ] || fail "unknown option: status $status"
grep -qF 'unknown option --bogus' err.txt || fail "unknown option: not named"
DISPLAY= "$viewer" --version >out.txt 2>err.txt || fail "--version failed"
grep -Eqx 'visdump-viewer \(octree-engine\) [0-9]+\.[0-9]+\.[0-9]+' out.txt || fail "--version: $(cat out.txt)"

missing="$work/no such dir/none.dump"
status=0
"$viewer" "$missing" >out.txt 2>err.txt || status=$?
[ "$status" -eq 1 ] || fail "missing dump: status $status"
grep -qxF "Could not open $missing: No such file or directory" err.txt || fail "missing dump: no reason"
[ ! -s out.txt ] || fail "missing dump: something on standard output"
mkdir dir.dump
status=0
"$viewer" dir.dump >out.txt 2>err.txt || status=$?
[ "$status" -eq 1 ] || fail "directory: status $status"
grep -qxF "Could not read dir.dump: Is a directory" err.txt || fail "directory: no reason"
[ "$(wc -l <err.txt)" -eq 1 ] || fail "directory: more than one line on standard error"

# The dump is read while the window opens. A display that cannot be opened
# ends the program in GLUT, with its message and status 1, while the
# reading is under way: nothing else (no crash, no sanitizer report).
python3 "$(dirname "$0")/../../viewer/tools/make_dump.py" 200000 >big.dump
status=0
DISPLAY=:99999 "$viewer" big.dump >out.txt 2>err.txt || status=$?
[ "$status" -eq 1 ] || fail "no display: status $status"
grep -q "failed to open display" err.txt || fail "no display: GLUT said nothing"
tr '\r' '\n' <err.txt | grep -v -e "failed to open display" -e '^Loading big.dump: [0-9]*%$' -e '^$' >rest.txt || true
[ ! -s rest.txt ] || fail "no display: more on standard error: $(head -c 300 rest.txt)"
# GLUT's options before the dump: the dump read early is the one shown.
start_viewer -geometry 320x240 big.dump
for _ in $(seq 100); do
  grep -q '^Processed' out.txt && break
  sleep 0.1
done
grep -qxF "Processed 200000 commands" out.txt || fail "-geometry before the dump: $(head -c 200 out.txt)"
quit_viewer

# A FIFO that no writer opens, as the dump, and no display: the reading
# thread is blocked in open(), and the exit does not wait for it.
mkfifo never.fifo
status=0
DISPLAY=:99999 timeout 20 "$viewer" never.fifo >out.txt 2>err.txt || status=$?
[ "$status" -ne 124 ] || fail "FIFO without a writer, no display: the exit hangs"
[ "$status" -eq 1 ] || fail "FIFO without a writer, no display: status $status"
echo "ok"
