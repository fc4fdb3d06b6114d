#!/usr/bin/env bash
# Builds and runs every test: the plain build, the same suite under
# AddressSanitizer + UndefinedBehaviorSanitizer (first report fails), the
# octree and scene tests under ThreadSanitizer, and the fuzz targets (corpus
# replay plus a short fuzzing run). Exits non-zero on the
# first failure.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

bash scripts/install-deps.sh
# The full suite: a test whose declared dependency (strace) is missing
# fails instead of skipping.
export OCTREE_ENGINE_CI=1
# Commit messages: new commits are checked here, and the hook checks them as
# they are written.
if git rev-parse --git-dir >/dev/null 2>&1; then
  bash scripts/commit-msg.sh --install
  bash scripts/commit-msg.sh --since
fi

jobs=$(nproc)
# Windowed tests run on one virtual display for the whole suite; tests that
# move the pointer hold the ctest resource lock "display". -noreset: by default
# the server resets whenever its last client leaves, and a test that connects
# during the reset fails to open the display.
passed=0
# run_ctest BUILD_DIR [CTEST_ARGS...]
run_ctest() {
  local dir=$1
  shift
  (cd "$dir" && xvfb-run -a -s "-screen 0 1280x1024x24 -noreset" ctest --output-on-failure -j"$jobs" --timeout 600 "$@") \
    | tee "$dir/ctest.log"
  local n
  n=$(sed -n 's/.*tests passed, 0 tests failed out of \([0-9]*\).*/\1/p' "$dir/ctest.log" | tail -n 1)
  passed=$((passed + ${n:-0}))
}

echo "== Plain build"
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j"$jobs"
run_ctest build

echo "== AddressSanitizer + UndefinedBehaviorSanitizer build"
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:halt_on_error=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export LSAN_OPTIONS="suppressions=$root/tests/lsan.supp:print_suppressions=0"
cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DOCTREE_ENGINE_SANITIZE=ON
cmake --build build-asan -j"$jobs"
# Tests labelled "large" hold gigabytes; under the sanitizers' shadow memory
# and quarantine they would take several times that, and minutes.
run_ctest build-asan -LE large

echo "== ThreadSanitizer build (octree and scene tests)"
# Read-only queries run on several threads at once; any write one makes to
# the shared tree is a race this build reports. Only the two test programs
# are built and run, to keep the suite short.
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1"
cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOCTREE_ENGINE_PROGRAMS=OFF \
  -DCMAKE_CXX_FLAGS="-fsanitize=thread" -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=thread"
cmake --build build-tsan -j"$jobs" --target octree_tests scene_tests
tsan_passed=0
for t in build-tsan/tests/octree/octree_tests build-tsan/tests/scene/scene_tests; do
  # Death tests fork, which ThreadSanitizer does not follow; the plain and
  # sanitizer builds run them.
  "$t" --gtest_filter='-*DeathTest*' --gtest_brief=1
  tsan_passed=$((tsan_passed + 1))
done

echo "== Fuzz targets"
cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOCTREE_ENGINE_FUZZ=ON \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++
cmake --build build-fuzz -j"$jobs"
bash scripts/fuzz.sh build-fuzz
fuzzed=$(grep -c '"fuzz-' scripts/fuzz.sh)

echo "Summary: $((passed + fuzzed + tsan_passed)) passed, 0 failed (ctest, both builds, $tsan_passed ThreadSanitizer test programs and $fuzzed fuzz targets)"
