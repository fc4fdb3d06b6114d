#!/usr/bin/env bash
# Installs the Debian packages the build, the programs and the tests need,
# only those that are missing. Run as root.
set -euo pipefail

packages=(
  cmake g++ make clang libclang-rt-14-dev
  libgtest-dev libgmock-dev libbenchmark-dev libboost-dev
  zlib1g-dev libdeflate-dev libpng-dev freeglut3-dev libglu1-mesa-dev libgl1-mesa-dri libx11-dev
  xvfb xauth xdotool x11-utils netpbm valgrind python3 pkgconf time strace
  libfuse3-dev fuse3
  python-matplotlib-data libgdal-dev gdal-bin python3-gdal python3-numpy
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  apt-get update
  DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${missing[@]}"
fi
