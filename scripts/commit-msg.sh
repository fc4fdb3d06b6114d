#!/usr/bin/env bash
# Checks commit messages: a subject of at most 72 characters, not ending in a
# full stop, then a blank line and a body that says why.
#
#   scripts/commit-msg.sh FILE          check one message (git's commit-msg hook)
#   scripts/commit-msg.sh --since REV   check every commit after REV on HEAD
#   scripts/commit-msg.sh --install     make this script the repository's hook
#
# Merge commits and fixup!/squash! commits are not checked. Exits 1 with one
# line per fault.
set -euo pipefail

# The first commit the rule holds for; older history keeps its long subjects.
readonly FIRST_CHECKED_PARENT=02f732da8db03073acda3c794928abbabbb81653

# check_message NAME < message: prints the faults of one message, returns 1 if any.
check_message() {
  local name=$1 subject second body_lines=0 n=0 line faults=0
  # Git strips comment lines before the hook runs only with --cleanup; do it here.
  while IFS= read -r line || [ -n "$line" ]; do
    case $line in '#'*) continue ;; esac
    n=$((n + 1))
    if [ $n -eq 1 ]; then subject=$line
    elif [ $n -eq 2 ]; then second=$line
    elif [ -n "${line//[[:space:]]/}" ]; then body_lines=$((body_lines + 1))
    fi
  done
  subject=${subject-}
  case $subject in 'fixup! '* | 'squash! '* | 'Merge '*) return 0 ;; esac
  if [ -z "$subject" ]; then
    echo "$name: the subject line is empty"; return 1
  fi
  if [ ${#subject} -gt 72 ]; then
    echo "$name: subject is ${#subject} characters, at most 72: $subject"; faults=1
  fi
  case $subject in *.) echo "$name: subject ends in a full stop: $subject"; faults=1 ;; esac
  if [ $n -lt 2 ] || [ -n "${second-}" ]; then
    echo "$name: the subject needs a blank line after it, then a body that says why"; faults=1
  elif [ $body_lines -eq 0 ]; then
    echo "$name: no body: say why the change is made"; faults=1
  fi
  return $faults
}

case ${1:-} in
  --install)
    hooks=$(git rev-parse --git-path hooks)
    mkdir -p "$hooks"
    ln -sf "$(cd "$(dirname "$0")" && pwd)/commit-msg.sh" "$hooks/commit-msg"
    echo "commit-msg hook installed in $hooks"
    ;;
  --since)
    since=${2:-$FIRST_CHECKED_PARENT}
    if ! git cat-file -e "$since^{commit}" 2>/dev/null; then
      echo "commit-msg: $since is not in this clone's history; nothing checked"; exit 0
    fi
    status=0
    for c in $(git rev-list --no-merges "$since..HEAD"); do
      git log -1 --format=%B "$c" | check_message "${c:0:10}" || status=1
    done
    exit $status
    ;;
  '' | -*)
    echo "usage: $0 FILE | --since [REV] | --install" >&2; exit 2
    ;;
  *)
    check_message "commit message" < "$1"
    ;;
esac
