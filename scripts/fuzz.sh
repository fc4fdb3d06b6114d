#!/usr/bin/env bash
# Replays each fuzz target's committed corpus, then fuzzes it for a while in a
# scratch copy of the corpus. Usage: fuzz.sh BUILD_DIR
set -euo pipefail
build=${1:?build directory}
root=$(cd "$(dirname "$0")/.." && pwd)

# Memory: the GeoImage loader runs its own size guard with a budget of a
# small machine (GEOIMAGE_MAX_BYTES), below libFuzzer's limit on any single
# allocation (-malloc_limit_mb), so that a hostile header must be refused by
# the guard; anything the guard lets through beyond the budget, in one block
# or in total (-rss_limit_mb, with room for the sanitizers), is a finding.
# Every target runs under the same limits.
export GEOIMAGE_MAX_BYTES=512M
limits=(-malloc_limit_mb=1024 -rss_limit_mb=2560)

scratches=()
cleanup() { rm -rf ${scratches[@]+"${scratches[@]}"}; }
trap cleanup EXIT

# target name : source directory under fuzz/ : seconds of fuzzing
targets=(
  "fuzz-geoimage-load:geoimage:60"
  "fuzz-replay-log:replaylog:20"
  "fuzz-visdump:visdump:20"
  "fuzz-tool-readers:heightmap:20"
  "fuzz-octree:octree:30"
)
for t in "${targets[@]}"; do
  IFS=: read -r name dir seconds <<<"$t"
  exe=$(find "$build" -type f -name "$name" -perm -u+x | head -n 1)
  if [ -z "$exe" ]; then
    echo "fuzz target $name was not built in $build" >&2
    exit 1
  fi
  corpus="$root/fuzz/$dir/corpus"
  scratch=$(mktemp -d)
  log="$scratch.log"
  scratches+=("$scratch" "$log")
  cp -r "$corpus"/. "$scratch"/ 2>/dev/null || true
  # libFuzzer and the targets' own messages are long: keep them in a file and
  # show its end only when something went wrong.
  run() {
    if ! "$@" >"$log" 2>&1; then
      tail -n 60 "$log"
      echo "fuzz target $name failed; crash inputs are in $PWD" >&2
      exit 1
    fi
  }
  echo "== $name: replaying $(ls "$corpus" | wc -l) seeds"
  run "$exe" -runs=0 "${limits[@]}" "$corpus"
  echo "== $name: fuzzing ${seconds}s"
  run "$exe" -max_total_time="$seconds" -timeout=10 "${limits[@]}" -print_final_stats=1 "$scratch"
  grep -E '^(Done|stat::number_of_executed_units|stat::peak_rss_mb)' "$log" || true
  rm -rf "$scratch" "$log"
done
