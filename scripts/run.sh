#!/usr/bin/env bash
# Builds octree-test and starts it.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j"$(nproc)"
if [ ! -x build/app/octree-test ]; then
  echo "octree-test is not built yet: the application has not landed."
  exit 0
fi
exec build/app/octree-test "$@"
