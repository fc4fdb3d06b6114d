#!/usr/bin/env bash
# Command line: no dump path ends with status 1 and prints nothing; a dump
# that cannot be opened, or opened but not read (a directory), is named on
# standard error with the reason and ends with status 1, never with an abort.
source "$(dirname "$0")/e2e_common.sh"

status=0
"$viewer" >out.txt 2>err.txt || status=$?
[ "$status" -eq 1 ] || fail "no argument: status $status"
[ ! -s out.txt ] && [ ! -s err.txt ] || fail "no argument: something was printed"

# GLUT's own options are not the dump path.
status=0
"$viewer" -geometry 320x200 -iconic >out.txt 2>err.txt || status=$?
[ "$status" -eq 1 ] || fail "GLUT options only: status $status"
[ ! -s out.txt ] && [ ! -s err.txt ] || fail "GLUT options only: something was printed"

missing="$work/no such dir/none.dump"
status=0
"$viewer" "$missing" >out.txt 2>err.txt || status=$?
[ "$status" -eq 1 ] || fail "missing dump: status $status"
grep -qxF "Could not open $missing" err.txt || fail "missing dump: no message"
[ ! -s out.txt ] || fail "missing dump: something on standard output"
mkdir dir.dump
status=0
"$viewer" dir.dump >out.txt 2>err.txt || status=$?
[ "$status" -eq 1 ] || fail "directory: status $status"
grep -qxF "Could not read dir.dump: Is a directory" err.txt || fail "directory: no reason"
[ "$(wc -l <err.txt)" -eq 1 ] || fail "directory: more than one line on standard error"
echo "ok"
