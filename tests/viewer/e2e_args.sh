#!/usr/bin/env bash
# Command line: no dump path ends with status 1 and the usage on standard
# error, before any window opens; a dump
# that cannot be opened, or opened but not read (a directory), is named on
# standard error with the reason and ends with status 1, never with an abort.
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
echo "ok"
