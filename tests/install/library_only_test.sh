#!/usr/bin/env bash
# A library-only build: configures the source tree with the programs off and
# OpenGL, GLUT and X hidden from CMake (a find of any of them is an error),
# builds and installs it, checks that only the geoimage tool was installed, and
# builds the outside consumer against it with pkg-config.
# usage: library_only_test.sh SOURCE_DIR CXX_COMPILER CONSUMER_SOURCE_DIR
set -euo pipefail
src=${1:?source directory}
cxx=${2:?C++ compiler}
consumer=${3:?consumer sources}
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

cmake -S "$src" -B "$scratch/build" -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_COMPILER="$cxx" \
  -DOCTREE_ENGINE_PROGRAMS=OFF -DBUILD_TESTING=OFF \
  -DCMAKE_DISABLE_FIND_PACKAGE_OpenGL=ON -DCMAKE_DISABLE_FIND_PACKAGE_GLUT=ON \
  -DCMAKE_DISABLE_FIND_PACKAGE_X11=ON >"$scratch/configure.log" 2>&1 \
  || { cat "$scratch/configure.log"; exit 1; }
if grep -qi 'glut\|opengl' "$scratch/build/CMakeCache.txt"; then
  grep -i 'glut\|opengl' "$scratch/build/CMakeCache.txt" | grep -v DISABLE_FIND_PACKAGE && {
    echo "the library-only configure looked for GL"; exit 1; }
fi
cmake --build "$scratch/build" -j2 >"$scratch/build.log" 2>&1 || { tail -50 "$scratch/build.log"; exit 1; }
cmake --install "$scratch/build" --prefix "$scratch/prefix" >/dev/null
installed=$(ls "$scratch/prefix/bin")
[ "$installed" = geoimage ] || { echo "installed programs: $installed (expected geoimage alone)"; exit 1; }

libdir=$(dirname "$(find "$scratch/prefix" -name liboctree-engine.a)")
export PKG_CONFIG_PATH=$libdir/pkgconfig
cp -r "$consumer" "$scratch/src"
"$cxx" -std=c++17 -I"$scratch/src" "$scratch/src/consumer.cpp" -o "$scratch/consumer" \
  $(pkg-config --cflags --libs octree-engine)
"$scratch/consumer" "$scratch/out.geo"
echo "library-only build: engine and geoimage installed without OpenGL, GLUT or X"
