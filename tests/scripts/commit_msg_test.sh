#!/usr/bin/env bash
# The commit message check: a table of messages it takes and refuses, one
# message file at a time, and --since over a real repository's commits.
set -euo pipefail
check=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

long_subject="Add $(printf 'x%.0s' $(seq 69))"   # 73 characters
ok_subject="Add $(printf 'x%.0s' $(seq 68))"     # 72 characters

# expect STATUS NAME MESSAGE
expect() {
  local want=$1 name=$2 got=0
  printf '%s' "$3" > "$work/msg"
  bash "$check" "$work/msg" > "$work/out" || got=$?
  if [ "$got" -ne "$want" ]; then
    echo "FAIL $name: status $got, expected $want"; cat "$work/out"; failures=$((failures + 1))
  fi
}
expect 0 "subject, blank, body" $'Keep the scene on a failed reload\n\nA reload that read nothing lost the view.\n'
expect 0 "72-character subject" "$ok_subject"$'\n\nWhy.\n'
expect 0 "comment lines are not the message" $'# Please enter\nFix it\n\n# comment\nBecause.\n'
expect 0 "a merge" $'Merge branch \'x\'\n'
expect 1 "73-character subject" "$long_subject"$'\n\nWhy.\n'
expect 1 "no body" $'Fix the reload\n'
expect 1 "no blank line" $'Fix the reload\nbecause it lost data\n'
expect 1 "subject ends in a full stop" $'Fix the reload.\n\nWhy.\n'
expect 1 "blank body" $'Fix the reload\n\n   \n'
expect 1 "empty message" ''

# --since checks each new commit and names the faulty one.
git init -q "$work/repo"
cd "$work/repo"
git config user.email t@example.org
git config user.name t
git commit -q --allow-empty -m base
base=$(git rev-parse HEAD)
git commit -q --allow-empty -m 'Good one' -m 'Because.'
if ! bash "$check" --since "$base" > "$work/out"; then
  echo "FAIL --since: a good commit was refused"; cat "$work/out"; failures=$((failures + 1))
fi
git commit -q --allow-empty -m "$long_subject" -m 'Because.'
bad=$(git rev-parse --short=10 HEAD)
if bash "$check" --since "$base" > "$work/out" || ! grep -q "^$bad: subject is 73" "$work/out"; then
  echo "FAIL --since: the long subject was not named"; cat "$work/out"; failures=$((failures + 1))
fi

[ "$failures" -eq 0 ] && echo "all commit message cases passed"
exit "$failures"
