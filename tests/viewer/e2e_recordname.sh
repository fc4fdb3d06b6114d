#!/usr/bin/env bash
# The second argument names the images, and no character of it reaches a
# shell: quotes, spaces, ";", "|", "$(...)" and backquotes stay in the name.
source "$(dirname "$0")/e2e_common.sh"

write_two_boxes scene.dump
name='a b'\''c";d$(touch pwned1)`touch pwned2`|touch pwned3&x>y'
start_viewer scene.dump "$name"
key r
wait_for "$name-0000.png"
key r
quit_viewer

[ "$(count_pixels "$name-0000.png" "green 0 0 320 480")" -gt 100 ] || fail "named image lacks the green box"
shopt -s nullglob dotglob
for f in *; do
  case "$f" in
    scene.dump | out.txt | err.txt) ;;
    "$name"-[0-9][0-9][0-9][0-9].png) ;;
    *) fail "unexpected file: $f" ;;
  esac
done
[ ! -e vis-0000.png ] || fail "the default name was used"
echo "ok"
