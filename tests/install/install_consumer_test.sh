#!/usr/bin/env bash
# Installs the build into a temporary prefix, then builds and runs an outside
# consumer against it twice: as a CMake project (find_package) and with
# pkg-config alone. Neither sees the source tree.
# usage: install_consumer_test.sh BUILD_DIR CXX_COMPILER CONSUMER_SOURCE_DIR [PROGRAMS]
set -euo pipefail
build=${1:?build directory}
cxx=${2:?C++ compiler}
source_dir=${3:?consumer sources}
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
prefix=$scratch/prefix

cmake --install "$build" --prefix "$prefix" >"$scratch/install.log"
programs=${4:-"geoimage octree-test visdump-viewer octree-bench"}
for f in $programs; do
  f=bin/$f
  [ -x "$prefix/$f" ] || { echo "not installed: $f"; exit 1; }
done
libdir=$(dirname "$(find "$prefix" -name liboctree-engine.a)")
[ -f "$libdir/cmake/OctreeEngine/OctreeEngineConfig.cmake" ] || { echo "no CMake package under $libdir"; exit 1; }
[ -f "$libdir/pkgconfig/octree-engine.pc" ] || { echo "no pkg-config file under $libdir"; exit 1; }

# The consumer is copied out so that nothing beside it resolves an include.
cp -r "$source_dir" "$scratch/src"

echo "== CMake consumer"
cmake -S "$scratch/src" -B "$scratch/build" -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_BUILD_TYPE=Release >"$scratch/configure.log" \
  || { cat "$scratch/configure.log"; exit 1; }
cmake --build "$scratch/build" >"$scratch/build.log" 2>&1 || { cat "$scratch/build.log"; exit 1; }
out=$("$scratch/build/consumer" "$scratch/cmake.geo")
echo "$out"
[[ $out == "consumer: octree query found 25 of 900 nodes, 20 after a move"* ]] || { echo "unexpected output"; exit 1; }

echo "== CMake consumer: one include root"
# The package exports <prefix>/include alone: the engine's headers resolve
# only as <octree-engine/...>, never as <Version.h> or <scene/Node.h>, which
# could meet a consumer's own files of those names.
probe() { # probe NAME INCLUDE: builds a one-line source against the package
  mkdir -p "$scratch/probe-$1"
  printf '#include %s\nint main() { return 0; }\n' "$2" >"$scratch/probe-$1/probe.cpp"
  cat >"$scratch/probe-$1/CMakeLists.txt" <<'PROBE'
cmake_minimum_required(VERSION 3.16)
project(probe LANGUAGES CXX)
set(CMAKE_CXX_STANDARD 17)
find_package(OctreeEngine 0.2 REQUIRED)
add_executable(probe probe.cpp)
target_link_libraries(probe PRIVATE OctreeEngine::engine)
PROBE
  cmake -S "$scratch/probe-$1" -B "$scratch/probe-$1/build" -DCMAKE_PREFIX_PATH="$prefix" \
    -DCMAKE_CXX_COMPILER="$cxx" >/dev/null 2>&1 && cmake --build "$scratch/probe-$1/build" >/dev/null 2>&1
}
probe prefixed '<octree-engine/Version.h>' || { echo "<octree-engine/Version.h> does not compile"; exit 1; }
for include in '<Version.h>' '<scene/Node.h>' '<octree/Octree.h>'; do
  name=$(echo "$include" | tr -dc 'a-zA-Z')
  if probe "$name" "$include"; then
    echo "$include compiles for a CMake consumer: the package exports a second include root"
    exit 1
  fi
done
echo "only <octree-engine/...> resolves"

echo "== pkg-config consumer"
# Plain --libs, as most build files write it: the library is static, so
# everything it links must be there without --static.
export PKG_CONFIG_PATH=$libdir/pkgconfig
flags=$(pkg-config --cflags --libs octree-engine)
"$cxx" -std=c++17 -I"$scratch/src" "$scratch/src/consumer.cpp" -o "$scratch/pc-consumer" $flags
out=$("$scratch/pc-consumer" "$scratch/pc.geo")
echo "$out"
[[ $out == "consumer: octree query found 25 of 900 nodes, 20 after a move"* ]] || { echo "unexpected output"; exit 1; }

# The installed tool reads what the installed library wrote.
"$prefix/bin/geoimage" verify "$scratch/pc.geo" >/dev/null
echo "install: programs, headers, library, CMake package and pkg-config file all usable"
