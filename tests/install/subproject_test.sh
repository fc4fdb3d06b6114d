#!/usr/bin/env bash
# The engine taken in by another project with add_subdirectory: only the
# library is built (no windowed program, test or example, and OpenGL, GLUT
# and X are never looked for), and the parent links OctreeEngine::engine.
# usage: subproject_test.sh SOURCE_DIR CXX_COMPILER
set -euo pipefail
src=${1:?source directory}
cxx=${2:?C++ compiler}
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

mkdir "$scratch/parent"
cat >"$scratch/parent/CMakeLists.txt" <<CMAKE
cmake_minimum_required(VERSION 3.25)
project(parent LANGUAGES C CXX)
add_subdirectory("$src" octree-engine)
add_executable(parent-app main.cpp)
target_link_libraries(parent-app PRIVATE OctreeEngine::engine)
CMAKE
cat >"$scratch/parent/main.cpp" <<'CPP'
#include <octree-engine/octree/Query.h>
#include <octree-engine/scene/Node.h>
#include <cstdio>
int main()
{
    octree_engine::Octree root(nullptr);
    octree_engine::Node node;
    root.Insert(&node);
    std::vector<octree_engine::Node*> found;
    int n = octree_engine::FindNodesInBox(&root, octree_engine::Vec3(-1, -1, -1), octree_engine::Vec3(1, 1, 1), found);
    std::printf("parent: found %d\n", n);
    return n == 1 ? 0 : 1;
}
CPP
cmake -S "$scratch/parent" -B "$scratch/build" -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_DISABLE_FIND_PACKAGE_OpenGL=ON -DCMAKE_DISABLE_FIND_PACKAGE_GLUT=ON \
  -DCMAKE_DISABLE_FIND_PACKAGE_X11=ON >"$scratch/configure.log" 2>&1 \
  || { cat "$scratch/configure.log"; echo "the engine as a subproject looked for GL"; exit 1; }
targets=$(cmake --build "$scratch/build" --target help)
for extra in octree-test visdump-viewer octree-bench octree_tests scene_tests example-world example-frustum; do
  if grep -qw -- "$extra" <<<"$targets"; then
    echo "the engine as a subproject defines $extra"
    exit 1
  fi
done
cmake --build "$scratch/build" --target parent-app -j2 >"$scratch/build.log" 2>&1 || { tail -40 "$scratch/build.log"; exit 1; }
"$scratch/build/parent-app"
echo "subproject: the library alone, linked as OctreeEngine::engine"
