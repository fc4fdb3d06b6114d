#!/usr/bin/env bash
# Times geoimage on the Jacksboro model tiled 6 x 6 (2418 x 2064 samples):
# convert from an int16 GeoTIFF against convert from the same heights as a
# 16-bit PGM, in turn, and preview of the GeoTIFF and of the GeoImage made
# from it. The first run of each is cold when the page cache can be dropped
# (root); the rest are warm. Prints every run and the medians.
#
#   tools/geoimage/bench-terrain.sh [PATH_TO_GEOIMAGE] [RUNS]
set -euo pipefail
tool=${1:-build/tools/geoimage/geoimage}
runs=${2:-5}
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT

/usr/bin/python3 - "$dir" <<'EOF'
import sys
import numpy as np
from osgeo import gdal, osr
d = np.load("/usr/share/matplotlib/mpl-data/sample_data/jacksboro_fault_dem.npz")
z = np.tile(d["elevation"].astype(np.int16), (6, 6))
h, w = z.shape
srs = osr.SpatialReference()
srs.ImportFromEPSG(4326)
dx = float(d["dx"])
ds = gdal.GetDriverByName("GTiff").Create(sys.argv[1] + "/tiled.tif", w, h, 1, gdal.GDT_Int16)
ds.SetGeoTransform([float(d["xmin"]), dx, 0, float(d["ymin"]), 0, -dx])
ds.SetProjection(srs.ExportToWkt())
ds.GetRasterBand(1).WriteArray(z)
ds = None
with open(sys.argv[1] + "/tiled.pgm", "wb") as f:
    f.write(b"P5\n%d %d\n65535\n" % (w, h) + z.astype(">u2").tobytes())
EOF

cold() {
  sync
  if [ -w /proc/sys/vm/drop_caches ]; then echo 3 >/proc/sys/vm/drop_caches; fi
}
# wall seconds of one run
timed() {
  /usr/bin/time -f %e -o "$dir/t" "$@" >/dev/null 2>&1
  cat "$dir/t"
}
median() { sort -g | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'; }

: >"$dir/tif" >"$dir/pgm" >"$dir/ratio"
for i in $(seq "$runs"); do
  [ "$i" = 1 ] && cold
  a=$(timed "$tool" convert "$dir/tiled.tif" "$dir/a.geo")
  [ "$i" = 1 ] && cold
  b=$(timed "$tool" convert --spacing 74.57,92.47 "$dir/tiled.pgm" "$dir/b.geo")
  r=$(awk -v a="$a" -v b="$b" 'BEGIN {printf "%.3f", a / b}')
  echo "run $i$([ "$i" = 1 ] && echo ' (cold)'): convert from GeoTIFF $a s, from PGM $b s, ratio $r"
  echo "$a" >>"$dir/tif"
  echo "$b" >>"$dir/pgm"
  echo "$r" >>"$dir/ratio"
done
echo "median: GeoTIFF $(median <"$dir/tif") s, PGM $(median <"$dir/pgm") s, ratio $(median <"$dir/ratio")"

for input in tiled.tif a.geo; do
  : >"$dir/p"
  for i in $(seq "$runs"); do
    [ "$i" = 1 ] && cold
    timed "$tool" preview "$dir/$input" "$dir/p.png" >>"$dir/p"
  done
  echo "preview of $input: cold $(head -n 1 "$dir/p") s, median $(median <"$dir/p") s"
done
