#!/usr/bin/python3
"""Drives the built geoimage tool on elevation models that GDAL itself writes
here from Debian's Jacksboro fault model (python-matplotlib-data): GeoTIFF
int16 and float32, SRTM HGT, ESRI ASCII grid, a geographic GeoTIFF, one with
no-data holes; and the previews, statistics and 16-bit exports made from them.

usage: geoimage_gdal_test.py PATH_TO_GEOIMAGE gdal|nogdal

Runs under Debian's /usr/bin/python3, which has numpy and GDAL's bindings.
With "nogdal" (a tool built without GDAL) only what such a tool says is
checked, with a TIFF written by hand.
"""
import json
import math
import os
import subprocess
import sys
import tempfile

TOOL = sys.argv[1]
MODE = sys.argv[2] if len(sys.argv) > 2 else "gdal"
failures = []
JACKSBORO = "/usr/share/matplotlib/mpl-data/sample_data/jacksboro_fault_dem.npz"


def run(*args, env=None):
    p = subprocess.run([TOOL, *args], capture_output=True, text=True, env=env)
    return p.returncode, p.stdout, p.stderr


def check(ok, what):
    if not ok:
        failures.append(what)
        print("FAIL:", what)


def info(path):
    code, out, err = run("info", "--json", path)
    if code != 0:
        check(False, f"info --json {path}: {err.strip()}")
        return {}
    return json.loads(out)


def test_without_gdal(d):
    # A little-endian TIFF header: what a GeoTIFF starts with.
    tif = os.path.join(d, "dem.tif")
    with open(tif, "wb") as f:
        f.write(b"II*\x00\x08\x00\x00\x00" + bytes(64))
    for args in (["convert", tif, os.path.join(d, "out.geo")], ["info", tif], ["preview", tif, os.path.join(d, "p.png")]):
        code, out, err = run(*args)
        check(code == 1 and "GeoTIFF" in err and "GDAL" in err, f"{args[0]} names what needs GDAL: {err.strip()}")
    pgm = os.path.join(d, "small.pgm")
    with open(pgm, "wb") as f:
        f.write(b"P5\n4 4\n255\n" + bytes(range(16)))
    code, out, err = run("convert", pgm, os.path.join(d, "small.tif"))
    check(code == 1 and "GDAL" in err and not os.path.exists(os.path.join(d, "small.tif")),
          f"writing a GeoTIFF names GDAL: {err.strip()}")
    code, out, err = run("--help")
    check(code == 0 and "built without GDAL): GeoTIFF, SRTM HGT, ESRI ASCII grid" in out, f"--help says so: {out}")
    code, out, err = run("preview", pgm, os.path.join(d, "small.png"))
    check(code == 0 and os.path.getsize(os.path.join(d, "small.png")) > 0, f"preview works without GDAL ({err})")


if MODE == "nogdal":
    with tempfile.TemporaryDirectory() as d:
        test_without_gdal(d)
    print("%d failures" % len(failures))
    sys.exit(1 if failures else 0)

import numpy as np  # noqa: E402
from osgeo import gdal, osr  # noqa: E402

gdal.UseExceptions()
DEM = np.load(JACKSBORO)
Z = DEM["elevation"].astype(np.int16)  # 344 rows x 403 columns, 236..1076 m
ROWS, COLS = Z.shape


def srs(epsg):
    s = osr.SpatialReference()
    s.ImportFromEPSG(epsg)
    return s.ExportToWkt()


def write(path, array, transform, wkt=None, driver="GTiff", nodata=None, scale=None, unit=None, options=()):
    """A raster written by GDAL: through MEM and CreateCopy, which every driver has."""
    kind = {np.dtype(np.int16): gdal.GDT_Int16, np.dtype(np.float32): gdal.GDT_Float32}[array.dtype]
    mem = gdal.GetDriverByName("MEM").Create("", array.shape[1], array.shape[0], 1, kind)
    mem.SetGeoTransform(transform)
    if wkt:
        mem.SetProjection(wkt)
    band = mem.GetRasterBand(1)
    if nodata is not None:
        band.SetNoDataValue(nodata)
    if scale is not None:
        band.SetScale(scale)
    if unit is not None:
        band.SetUnitType(unit)
    band.WriteArray(array)
    gdal.GetDriverByName(driver).CreateCopy(path, mem, options=list(options))


def wgs84_spacing(dx_deg, dy_deg, lat):
    a, b = 6378137.0, 6356752.314245179
    e2 = 1 - b * b / (a * a)
    phi = math.radians(lat)
    w = math.sqrt(1 - e2 * math.sin(phi) ** 2)
    return (math.radians(dx_deg) * a / w * math.cos(phi), math.radians(dy_deg) * a * (1 - e2) / w ** 3)


def tif_heights(path):
    ds = gdal.Open(path)
    return ds.GetRasterBand(1).ReadAsArray().astype(np.float64), ds.GetGeoTransform(), ds.GetProjection(), \
        ds.GetRasterBand(1).GetNoDataValue()


def models(d):
    """(name, path, heights as the tool should read them, no-data mask, spacing x, y, geographic)."""
    out = []
    # int16 GeoTIFF, UTM zone 16N, 30 m east-west and 25 m north-south.
    p = os.path.join(d, "int16.tif")
    write(p, Z, [740000.0, 30.0, 0, 4070000.0, 0, -25.0], srs(32616))
    out.append(("GeoTIFF int16", p, Z.astype(np.float64), None, 30.0, 25.0, False))
    # float32 GeoTIFF with fractional heights.
    zf = (Z + 0.37 * np.sin(np.arange(COLS) / 7.0)[None, :]).astype(np.float32)
    p = os.path.join(d, "float32.tif")
    write(p, zf, [740000.0, 90.0, 0, 4070000.0, 0, -90.0], srs(32616), options=["COMPRESS=DEFLATE"])
    out.append(("GeoTIFF float32", p, zf.astype(np.float64), None, 90.0, 90.0, False))
    # SRTM HGT: one-degree tiles of 1201 x 1201 samples, 3 arc-seconds apart, named by their corner.
    tiled = np.tile(Z, (4, 3))[:1201, :1201]
    p = os.path.join(d, "N36W085.hgt")
    step = 1.0 / 1200
    write(p, tiled, [-85 - step / 2, step, 0, 37 + step / 2, 0, -step], srs(4326), driver="SRTMHGT")
    sx, sy = wgs84_spacing(step, step, 37 + step / 2 - step * 1201 / 2)
    out.append(("SRTM HGT", p, tiled.astype(np.float64), None, sx, sy, True))
    # ESRI ASCII grid: square cells only.
    p = os.path.join(d, "grid.asc")
    write(p, Z, [500000.0, 90.0, 0, 4000000.0, 0, -90.0], driver="AAIGrid")
    out.append(("ESRI ASCII grid", p, Z.astype(np.float64), None, 90.0, 90.0, False))
    # Geographic GeoTIFF with the model's own 3 arc-second spacing.
    dx = float(DEM["dx"])
    top = float(DEM["ymin"])  # the model's northern edge
    p = os.path.join(d, "geographic.tif")
    write(p, Z, [float(DEM["xmin"]), dx, 0, top, 0, -dx], srs(4326))
    sx, sy = wgs84_spacing(dx, dx, top - dx * ROWS / 2)
    out.append(("geographic GeoTIFF", p, Z.astype(np.float64), None, sx, sy, True))
    # No-data holes: a block, a line and single samples, one on the border.
    holes = np.zeros(Z.shape, bool)
    holes[100:130, 40:90] = True
    holes[200, :] = True
    holes[0, 0] = holes[343, 402] = holes[17, 300] = True
    zh = Z.astype(np.float32)
    zh[holes] = -9999
    p = os.path.join(d, "holes.tif")
    write(p, zh, [740000.0, 90.0, 0, 4070000.0, 0, -90.0], srs(32616), nodata=-9999)
    out.append(("GeoTIFF with no-data", p, Z.astype(np.float64), holes, 90.0, 90.0, False))
    return out


def test_formats(d):
    for name, path, heights, holes, sx, sy, geographic in models(d):
        geo = os.path.join(d, os.path.basename(path) + ".geo")
        code, out, err = run("convert", path, geo)
        check(code == 0 and os.path.exists(geo), f"{name}: converts ({err.strip()})")
        if code:
            continue
        j = info(geo)
        rows, cols = heights.shape
        check(j.get("width") == cols and j.get("height") == rows, f"{name}: size {j.get('width')} x {j.get('height')}")
        spacing = j.get("spacing", [0, 0])
        check(abs(spacing[0] - sx) <= 1e-6 * sx and abs(spacing[1] - sy) <= 1e-6 * sy,
              f"{name}: spacing {spacing}, expected {sx}, {sy}")
        # Positions run east along x and south along y from the first sample.
        bmax = j.get("bounds", {}).get("max", [0, 0, 0])
        check(abs(bmax[0] - (cols - 1) * sx) <= 1e-6 * cols * sx and abs(bmax[1] - (rows - 1) * sy) <= 1e-6 * rows * sy,
              f"{name}: positions reach {bmax[:2]}")
        check(j.get("geographic") is geographic, f"{name}: geographic {j.get('geographic')}")
        # Statistics of the source exactly, of the GeoImage within the step its positions are stored in.
        valid = heights if holes is None else heights[~holes]
        count = 0 if holes is None else int(holes.sum())
        step = 2.0 ** -j.get("position_exponent", 0)
        for what, k, tolerance in (("source", info(path), 1e-6), ("GeoImage", j, 1e-6 + step)):
            st = k.get("heights") or {}
            check(abs(st.get("min", 0) - valid.min()) <= tolerance * valid.min()
                  and abs(st.get("max", 0) - valid.max()) <= tolerance * valid.max()
                  and abs(st.get("mean", 0) - valid.mean()) <= tolerance * valid.mean()
                  and abs(st.get("stddev", 0) - valid.std()) <= tolerance * valid.std(),
                  f"{name}: statistics of the {what} {st} against {valid.min()}, {valid.max()}, {valid.mean()}, "
                  f"{valid.std()}")
            check(k.get("nodata_count") == count, f"{name}: {k.get('nodata_count')} no-data samples in the {what}, "
                  f"expected {count}")
        # The heights, out again as a GeoTIFF: within the position step the file stores.
        back = os.path.join(d, os.path.basename(path) + ".back.tif")
        code, _, err = run("convert", geo, back)
        check(code == 0, f"{name}: back to GeoTIFF ({err.strip()})")
        if code:
            continue
        got, transform, _, nodata = tif_heights(back)
        mask = np.ones(heights.shape, bool) if holes is None else ~holes
        worst = np.abs(got[mask] - heights[mask]).max()
        check(worst <= step, f"{name}: heights back within {step} (worst {worst})")
        if holes is not None:
            check(nodata == -9999 and bool(np.all(got[holes] == -9999)), f"{name}: no-data written back as -9999")
        # Independently of the GeoTIFF writer: whole heights survive a PGM exactly.
        if holes is None and np.all(heights == np.round(heights)):
            pgm = os.path.join(d, os.path.basename(path) + ".pgm")
            code, _, err = run("convert", geo, pgm)
            values = gdal.Open(pgm).ReadAsArray().astype(np.float64) if code == 0 else None
            check(values is not None and np.array_equal(values, heights), f"{name}: PGM holds the heights ({err})")


def test_round_trip_geotransform(d):
    """GeoTIFF -> GeoImage -> GeoTIFF: the geotransform exactly, the CRS, every height within the step."""
    for name, transform, wkt in (("UTM", [740012.34, 30.5, 0, 4070098.76, 0, -25.25], srs(32616)),
                                 ("degrees", [-84.41375, 1 / 1200, 0, 36.73291666666667, 0, -1 / 1200], srs(4326))):
        zf = (Z * 1.0 + 0.123).astype(np.float32)
        src = os.path.join(d, f"rt-{name}.tif")
        write(src, zf, transform, wkt)
        geo, back = src + ".geo", src + ".back.tif"
        check(run("convert", src, geo)[0] == 0 and run("convert", geo, back)[0] == 0, f"{name}: round trip runs")
        got, t2, wkt2, _ = tif_heights(back)
        check(list(t2) == list(gdal.Open(src).GetGeoTransform()), f"{name}: geotransform {t2} kept exactly")
        a, b = osr.SpatialReference(), osr.SpatialReference()
        a.ImportFromWkt(wkt)
        b.ImportFromWkt(wkt2)
        check(a.IsSame(b) == 1, f"{name}: CRS kept")
        step = 2.0 ** -info(geo).get("position_exponent", 0)
        check(np.abs(got - zf).max() <= step, f"{name}: heights within {step}")
    # Without its .georef the GeoImage still makes a GeoTIFF: the spacing, y running south.
    os.remove(geo + ".georef")
    check(run("convert", geo, back)[0] == 0, "a GeoImage without .georef converts")
    _, t3, _, _ = tif_heights(back)
    sx, sy = info(geo)["spacing"]
    check(abs(t3[1] - sx) < 1e-6 * sx and abs(t3[5] + sy) < 1e-6 * sy and abs(t3[0] + sx / 2) < 1e-6 * sx
          and abs(t3[3] - sy / 2) < 1e-6 * sy,
          f"without .georef the geotransform is the spacing: {t3}")
    # A PGM converted to the same name leaves no stale .georef behind.
    write(src, zf, transform, wkt)
    run("convert", src, geo)
    pgm = os.path.join(d, "plain.pgm")
    with open(pgm, "wb") as f:
        f.write(b"P5\n4 4\n255\n" + bytes(range(16)))
    run("convert", pgm, geo)
    check(not os.path.exists(geo + ".georef"), "a GeoImage from a PGM removes the name's old .georef")


def test_units_overrides_and_refusals(d):
    # Feet and a vertical scale stated by the file: heights in metres.
    p = os.path.join(d, "feet.tif")
    write(p, Z, [0, 10, 0, 0, 0, -10], srs(32616), scale=0.5, unit="ft")
    j = info(p)
    expect = Z.astype(np.float64) * 0.5 * 0.3048
    check(j.get("units") == "m" and abs(j["heights"]["max"] - expect.max()) < 1e-3,
          f"feet and scale: {j.get('units')} {j.get('heights')}")
    # --spacing X,Y, --scale and --offset replace the file's.
    geo = os.path.join(d, "over.geo")
    code, _, err = run("convert", "--spacing", "10,20", "--scale", "2", "--offset", "5", p, geo)
    j = info(geo)
    check(code == 0 and j.get("spacing") == [10, 20] and j["heights"]["min"] == Z.min() * 2 + 5
          and j["heights"]["max"] == Z.max() * 2 + 5, f"overrides: {j.get('spacing')} {j.get('heights')} {err}")
    # A rotated geotransform and a multi-band raster are refused, nothing written.
    rot = os.path.join(d, "rotated.tif")
    write(rot, Z, [0, 10, 2, 0, 1, -10], srs(32616))
    out = os.path.join(d, "rotated.geo")
    code, _, err = run("convert", rot, out)
    check(code == 1 and "rotated" in err and not os.path.exists(out), f"rotated refused: {err.strip()}")
    rgb = os.path.join(d, "rgb.tif")
    gdal.GetDriverByName("GTiff").Create(rgb, 8, 8, 3, gdal.GDT_Byte)
    code, _, err = run("convert", rgb, out)
    check(code == 1 and "3 bands" in err and not os.path.exists(out), f"three bands refused: {err.strip()}")
    # A south-up raster comes out north first.
    flipped = os.path.join(d, "southup.tif")
    write(flipped, Z[::-1].copy(), [740000.0, 90, 0, 4070000.0 - 90 * ROWS, 0, 90], srs(32616))
    back = flipped + ".back.tif"
    run("convert", flipped, flipped + ".geo")
    run("convert", flipped + ".geo", back)
    got, t, _, _ = tif_heights(back)
    check(np.array_equal(got, Z) and t[5] == -90 and t[3] == 4070000.0, f"south-up turned north-up: {t}")
    # So are the columns of a raster whose x runs west.
    mirrored = os.path.join(d, "westward.tif")
    write(mirrored, Z[:, ::-1].copy(), [740000.0 + 90 * COLS, -90, 0, 4070000.0, 0, -90], srs(32616))
    back = mirrored + ".back.tif"
    run("convert", mirrored, mirrored + ".geo")
    run("convert", mirrored + ".geo", back)
    got, t, _, _ = tif_heights(back)
    check(np.array_equal(got, Z) and t[1] == 90 and t[0] == 740000.0, f"westward columns turned east: {t}")
    # The memory guard counts the raster before reading it.
    hgt = os.path.join(d, "N36W085.hgt")
    if os.path.exists(hgt):
        out = os.path.join(d, "guarded.geo")
        code, _, err = run("convert", hgt, out, env=dict(os.environ, GEOIMAGE_MAX_BYTES="16M"))
        check(code == 1 and "GEOIMAGE_MAX_BYTES" in err and not os.path.exists(out), f"guard: {err.strip()}")


def read_rgb(path):
    ds = gdal.Open(path)
    return np.dstack([ds.GetRasterBand(b + 1).ReadAsArray() for b in range(3)]).astype(int)


def test_preview(d):
    src = os.path.join(d, "preview.tif")
    write(src, Z, [740000.0, 90, 0, 4070000.0, 0, -90], srs(32616))
    geo = src + ".geo"
    run("convert", src, geo)
    for name, path in (("GeoTIFF", src), ("GeoImage", geo)):
        png = os.path.join(d, f"preview-{name}.png")
        code, _, err = run("preview", "--size", "200", path, png)
        check(code == 0, f"preview of a {name} ({err.strip()})")
        if code:
            continue
        rgb = read_rgb(png)
        # The map: longest side 200 (403 columns -> 200, 344 rows -> 171), the legend beneath.
        check(rgb.shape[1] == 240 and rgb.shape[0] > 171 + 30, f"{name}: picture {rgb.shape}")
        legend_bar = rgb[171 + 8 + 7]
        left, right = legend_bar[10], legend_bar[240 - 11]
        check(left[1] > left[0] and left[1] > left[2] and right.min() > 230, f"{name}: ramp green to white {left} {right}")
        label = rgb[171 + 27:171 + 27 + 14, :]
        check(int((label.sum(axis=2) < 200).sum()) > 50, f"{name}: the legend has its numbers")
    # Hillshade: a ridge running north-south; its west side faces the light (north-west), its east side not.
    x = np.arange(101)
    ridge = np.tile(np.maximum(0, 50 - np.abs(x - 50)) * 10.0, (60, 1)).astype(np.float32)
    p = os.path.join(d, "ridge.tif")
    write(p, ridge, [0, 10, 0, 0, 0, -10], srs(32616))
    png = os.path.join(d, "ridge.png")
    run("preview", p, png)
    rgb = read_rgb(png)
    west, east = rgb[30, 50 - 20 + 70], rgb[30, 50 + 20 + 70]  # the 101-wide map is centred in 240
    check(west.sum() > east.sum() * 1.5, f"the slope facing the light is brighter: {west} against {east}")
    # No-data: drawn blue-grey, and said in the legend.
    holes = Z.astype(np.float32)
    holes[100:140, 100:200] = -9999
    p = os.path.join(d, "holes-preview.tif")
    write(p, holes, [0, 90, 0, 0, 0, -90], srs(32616), nodata=-9999)
    png = os.path.join(d, "holes.png")
    code, _, _ = run("preview", p, png)
    rgb = read_rgb(png)
    check(code == 0 and list(rgb[120, 150]) == [96, 104, 124] and rgb.shape[0] > 344 + 60,
          f"no-data drawn blue-grey with a legend line: {rgb[120, 150]}")
    for bad in (["preview", src], ["preview", "--size", "3", src, png], ["preview", "--size", "x", src, png]):
        check(run(*bad)[0] == 2, f"{bad}: usage error")


def test_info_statistics_and_normalize(d):
    # A PGM height map: statistics of the values as stored.
    values = (Z - Z.min()).astype(np.uint16)
    pgm = os.path.join(d, "jacksboro.pgm")
    with open(pgm, "wb") as f:
        f.write(b"P5\n%d %d\n65535\n" % (COLS, ROWS) + values.astype(">u2").tobytes())
    j = info(pgm)
    check(j.get("heights", {}).get("max") == values.max() and abs(j["heights"]["mean"] - values.mean()) < 1e-6
          and j.get("spacing") == [1, 1] and j.get("nodata_count") == 0, f"PGM statistics {j.get('heights')}")
    code, out, _ = run("info", pgm)
    check("heights:    min 0, max 840" in out and "16-bit:" in out, f"PGM info text: {out}")
    # --normalize: the data's own range over 0..65535, and the way back said.
    src = os.path.join(d, "norm.tif")
    write(src, Z, [0, 90, 0, 0, 0, -90], srs(32616))
    for path in (src, src + ".geo"):
        if path.endswith(".geo"):
            run("convert", src, path)
        out = path + ".norm.pgm"
        code, _, err = run("convert", "--normalize", path, out)
        got = gdal.Open(out).ReadAsArray().astype(np.float64) if code == 0 else np.zeros(1)
        check(code == 0 and got.min() == 0 and got.max() == 65535 and "height = value *" in err,
              f"{path}: --normalize spans 0..65535 ({err.strip()})")
        scale = (Z.max() - Z.min()) / 65535.0
        check(np.abs(got * scale + Z.min() - Z).max() <= scale / 2 + 1e-9, f"{path}: the stated mapping inverts")
    check(run("convert", "--normalize", "--scale", "2", src, out)[0] == 2, "--normalize with --scale: usage error")
    check(run("convert", "--normalize", src, src + ".n.geo")[0] == 2, "--normalize to a GeoImage: usage error")
    # A GeoImage's info says what radius and error mean; a grid in degrees says it was converted.
    j = info(src + ".geo")
    check("bounding sphere" in j.get("radius_meaning", "") and "level of detail" in j.get("error_meaning", ""),
          "info --json explains radius and error")
    geographic = os.path.join(d, "degrees.tif")
    write(geographic, Z, [-84.41375, 1 / 1200, 0, 36.73, 0, -1 / 1200], srs(4326))
    code, out, _ = run("info", geographic)
    check(code == 0 and "degrees converted to metres at the centre latitude" in out, f"info on degrees: {out}")
    # verify says how the reloaded samples stand against the format's error.
    code, out, _ = run("verify", src + ".geo")
    check(code == 0 and "samples bit for bit, " in out and ("the rest within the format's error of" in out
                                                          or "every one" in out), f"verify wording: {out}")


with tempfile.TemporaryDirectory() as root:
    for test in (test_formats, test_round_trip_geotransform, test_units_overrides_and_refusals, test_preview,
                 test_info_statistics_and_normalize):
        d = os.path.join(root, test.__name__)
        os.mkdir(d)
        test(d)
print("%d failures" % len(failures))
sys.exit(1 if failures else 0)
