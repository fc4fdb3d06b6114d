#!/usr/bin/env python3
"""Drives the built geoimage tool on small files it makes: height maps in
PGM and PNG, GeoImage files of both codecs, and truncated and corrupt copies.

usage: geoimage_tool_test.py PATH_TO_GEOIMAGE
"""
import json
import math
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import zlib

TOOL = sys.argv[1]
failures = []


def run(*args):
    p = subprocess.run([TOOL, *args], capture_output=True, text=True)
    return p.returncode, p.stdout, p.stderr


def check(ok, what):
    if not ok:
        failures.append(what)
        print("FAIL:", what)


def pgm(path, width, height, values, maxval=65535, plain=False):
    with open(path, "wb") as f:
        if plain:
            f.write(b"P2\n# plain\n%d %d\n%d\n" % (width, height, maxval))
            f.write(" ".join(str(v) for v in values).encode() + b"\n")
        else:
            f.write(b"P5\n%d %d\n%d\n" % (width, height, maxval))
            fmt = ">%dH" % len(values) if maxval > 255 else "%dB" % len(values)
            f.write(struct.pack(fmt, *values))


def read_pgm(path):
    """(width, height, maxval, values) of a P5 file."""
    data = open(path, "rb").read()
    fields, pos = [], 2
    while len(fields) < 3:
        while data[pos:pos + 1].isspace():
            pos += 1
        start = pos
        while not data[pos:pos + 1].isspace():
            pos += 1
        fields.append(int(data[start:pos]))
    w, h, maxval = fields
    body = data[pos + 1:]
    n = w * h
    values = struct.unpack(">%dH" % n if maxval > 255 else "%dB" % n, body[:n * (2 if maxval > 255 else 1)])
    return w, h, maxval, list(values)


def png(path, width, height, values, depth=16, colour=0):
    """A PNG with filter 0 on every row; colour 0 grey, 4 grey+alpha, 2 RGB."""
    channels = {0: 1, 4: 2, 2: 3}[colour]
    raw = bytearray()
    for y in range(height):
        raw.append(0)
        for x in range(width):
            v = values[y * width + x]
            for c in range(channels):
                s = v if c == 0 or colour == 2 else (1 << depth) - 1
                raw += struct.pack(">H", s) if depth == 16 else bytes([s])

    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))

    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n")
        f.write(chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, depth, colour, 0, 0, 0)))
        f.write(chunk(b"IDAT", zlib.compress(bytes(raw))))
        f.write(chunk(b"IEND", b""))


def info(path):
    code, out, err = run("info", "--json", path)
    check(code == 0, f"info --json {path} exits 0 ({err.strip()})")
    return json.loads(out) if code == 0 else {}


def hill(width, height):
    return [(x * 37 + y * 1011 + x * y * 5) % 65536 for y in range(height) for x in range(width)]


def test_help_and_usage(d):
    for args in (["--help"], ["info", "--help"], ["convert", "--help"], ["verify", "--help"]):
        code, out, err = run(*args)
        check(code == 0 and out.startswith("usage: geoimage") and not err, f"{args} prints usage and exits 0")
    code, out, err = run("--version")
    check(code == 0 and re.fullmatch(r"geoimage \(octree-engine\) \d+\.\d+\.\d+\n", out) is not None and not err,
          f"--version prints the version: {out!r}")
    # Bad command lines: status 2, a message, a pointer to the help, no output file.
    target = os.path.join(d, "never.geo")
    bad = [[], ["bogus"], ["info"], ["info", "--yaml", "x"], ["info", "a", "b"], ["verify"],
           ["convert", "only-one"], ["convert", "--codec", "zip", "a", target],
           ["convert", "--scale", "0", "a", target], ["convert", "--spacing", "-1", "a", target],
           ["convert", "--to", "tiff", "a", target], ["convert", "a", target, "--scale"]]
    for args in bad:
        code, out, err = run(*args)
        check(code == 2 and err.startswith("geoimage: ") and "--help" in err,
              f"{args} fails with status 2 and a message")
    # A command line that is right but fails: status 1.
    code, out, err = run("info", os.path.join(d, "missing.geo"))
    check(code == 1 and err.startswith("geoimage: "), f"a missing file fails with status 1 ({code})")
    check(not os.path.exists(target), "failed command lines write nothing")


def test_heightmap_import(d):
    # (name, writer, width, height, values as stored, maxval)
    w, h = 6, 5
    cases = [
        ("p5-16", lambda p, v: pgm(p, w, h, v), hill(w, h)),
        ("p5-8", lambda p, v: pgm(p, w, h, v, maxval=255), [v % 256 for v in hill(w, h)]),
        ("p2", lambda p, v: pgm(p, w, h, v, plain=True), hill(w, h)),
        ("png-16", lambda p, v: png(p, w, h, v), hill(w, h)),
        ("png-8", lambda p, v: png(p, w, h, v, depth=8), [v % 256 for v in hill(w, h)]),
        ("png-grey-alpha", lambda p, v: png(p, w, h, v, colour=4), hill(w, h)),
    ]
    spacing, scale, offset = 2.5, 0.25, -100.0
    for name, write, values in cases:
        src = os.path.join(d, name + (".png" if name.startswith("png") else ".pgm"))
        geo = os.path.join(d, name + ".geo")
        write(src, values)
        code, out, err = run("convert", "--spacing", str(spacing), "--scale", str(scale), "--offset", str(offset),
                             src, geo)
        check(code == 0 and not err, f"{name}: convert to GeoImage ({err.strip()})")
        if code:
            continue
        j = info(geo)
        zs = [v * scale + offset for v in values]
        largest = max(max(abs(z) for z in zs), (w - 1) * spacing, (h - 1) * spacing)
        radius = max(math.sqrt((x * spacing) ** 2 + (y * spacing) ** 2 + zs[y * w + x] ** 2)
                     for y in range(h) for x in range(w))
        check(j["width"] == w and j["height"] == h and j["channels"] == 8 and j["version"] == 2, f"{name}: size")
        check(j["codec"] == "pyramid" and j["complete"] is True and not j["wrap_x"] and not j["wrap_y"],
              f"{name}: pyramid, complete, no wrap: {j}")
        check(j["bounds"]["min"] == [0, 0, min(zs)] and j["bounds"]["max"] == [(w - 1) * spacing, (h - 1) * spacing,
                                                                               max(zs)], f"{name}: bounds {j['bounds']}")
        check(abs(j["radius"] - radius) <= radius * 1e-6, f"{name}: radius {j['radius']} against {radius}")
        check(j["position_exponent"] == math.floor(math.log2((2 ** 31 - 1) / largest)), f"{name}: exponent")
        # Back out as a 16-bit PGM with the same scale and offset: the same values.
        back = os.path.join(d, name + "-back.pgm")
        code, _, err = run("convert", "--scale", str(scale), "--offset", str(offset), geo, back)
        check(code == 0, f"{name}: convert back ({err.strip()})")
        if code == 0:
            check(read_pgm(back) == (w, h, 65535, values), f"{name}: heights survive the round trip")


def test_formats_and_codecs(d):
    w, h = 9, 7
    values = hill(w, h)
    src = os.path.join(d, "src.pgm")
    pgm(src, w, h, values)
    flat, pyramid = os.path.join(d, "flat.geo"), os.path.join(d, "pyramid.geo")
    check(run("convert", "--codec", "flat", src, flat)[0] == 0, "convert with --codec flat")
    check(run("convert", "--codec", "pyramid", flat, pyramid)[0] == 0, "flat to pyramid")
    check(info(flat).get("codec") == "flat" and info(pyramid).get("codec") == "pyramid", "codec as asked")
    same = os.path.join(d, "same.geo")
    check(run("convert", pyramid, same)[0] == 0 and info(same).get("codec") == "pyramid", "the input's codec kept")
    tiny = os.path.join(d, "tiny.pgm")
    pgm(tiny, 3, 2, [1, 2, 3, 4, 5, 6])
    code, _, err = run("convert", tiny, os.path.join(d, "tiny.geo"))
    check(code == 0 and not err and info(os.path.join(d, "tiny.geo")).get("codec") == "flat",
          "a raster under 4 x 4 defaults to the flat codec, quietly")
    # Every GeoImage and height-map output format gives the same heights.
    outputs = []
    for geo in (flat, pyramid):
        for fmt, ext in (("png", ".png"), ("pgm", ".pgm")):
            out = os.path.join(d, f"{os.path.basename(geo)}-{fmt}.out")
            check(run("convert", "--to", fmt, geo, out)[0] == 0, f"{geo} to {fmt}")
            as_pgm = out + ".pgm"
            check(run("convert", out, as_pgm)[0] == 0, f"{fmt} back to pgm")
            outputs.append(read_pgm(as_pgm))
    check(all(o == (w, h, 65535, values) for o in outputs), "all outputs hold the source heights")
    # The PNG is a real 16-bit grey PNG: netpbm's independent decoder agrees.
    pngtopnm = shutil.which("pngtopnm")
    if pngtopnm:
        out = os.path.join(d, "by-ext.png")
        run("convert", flat, out)
        decoded = subprocess.run([pngtopnm, out], capture_output=True).stdout
        with open(os.path.join(d, "netpbm.pgm"), "wb") as f:
            f.write(decoded)
        check(read_pgm(os.path.join(d, "netpbm.pgm")) == (w, h, 65535, values), "pngtopnm reads the same heights")
    # A path that needs escaping still gives valid JSON.
    odd = os.path.join(d, 'quote"and\\slash.geo')
    shutil.copy(flat, odd)
    check(info(odd).get("file") == odd, "JSON escapes the path")
    code, out, _ = run("info", flat)
    check(code == 0 and "codec:      flat (1)" in out and "complete:   yes" in out and "radius:" in out,
          "plain info names codec, completeness and radius")


def test_bad_heightmaps(d):
    cases = [
        ("above-maxval.pgm", lambda p: pgm(p, 2, 2, [1, 2, 3, 300], maxval=255, plain=True)),
        ("short.pgm", lambda p: open(p, "wb").write(b"P5\n4 4\n65535\n\x00\x01")),
        ("zero-width.pgm", lambda p: open(p, "wb").write(b"P5\n0 4\n255\n")),
        ("huge.pgm", lambda p: open(p, "wb").write(b"P5\n99999999 99999999\n255\n\x00")),
        ("no-maxval.pgm", lambda p: open(p, "wb").write(b"P5\n4 4\n")),
        ("colour.png", lambda p: png(p, 2, 2, [1, 2, 3, 4], depth=8, colour=2)),
        ("cut.png", lambda p: (png(p, 8, 8, hill(8, 8)), os.truncate(p, os.path.getsize(p) - 20))),
        ("text.txt", lambda p: open(p, "w").write("hello\n")),
        ("empty", lambda p: open(p, "wb").close()),
    ]
    for name, make in cases:
        src = os.path.join(d, name)
        make(src)
        out = os.path.join(d, name + ".geo")
        code, _, err = run("convert", src, out)
        check(code == 1 and err.startswith("geoimage: ") and not os.path.exists(out),
              f"{name}: refused with status 1 and a message, nothing written ({err.strip()})")
    # Options that take positions beyond a float are refused.
    src = os.path.join(d, "plain.pgm")
    pgm(src, 4, 4, [65535] * 16)
    for args in (["--scale", "1e300"], ["--spacing", "1e39"], ["--offset", "-1e39"]):
        out = os.path.join(d, "overflow.geo")
        code, _, err = run("convert", *args, src, out)
        check(code == 1 and "range of a float" in err and not os.path.exists(out), f"{args} refused")
    # Heights that do not fit 16 bits are refused unless scale and offset fit them.
    src = os.path.join(d, "deep.pgm")
    pgm(src, 4, 4, list(range(16)))
    geo = os.path.join(d, "deep.geo")
    run("convert", "--offset", "-8", src, geo)
    code, _, err = run("convert", geo, os.path.join(d, "deep.png"))
    check(code == 1 and "outside 0..65535" in err and not os.path.exists(os.path.join(d, "deep.png")),
          "negative heights refused")
    code, _, _ = run("convert", "--offset", "-8", geo, os.path.join(d, "deep.pgm.out.pgm"))
    check(code == 0 and read_pgm(os.path.join(d, "deep.pgm.out.pgm"))[3] == list(range(16)),
          "the same offset brings them back")


def test_truncated_and_corrupt(d):
    src = os.path.join(d, "smooth.pgm")
    w, h = 40, 24
    pgm(src, w, h, [int(30000 + 20000 * math.sin(x / 6) * math.cos(y / 5)) for y in range(h) for x in range(w)])
    good = os.path.join(d, "good.geo")
    run("convert", src, good)
    code, out, err = run("verify", good)
    check(code == 0 and out.rstrip().endswith(": OK") and "save and reload (pyramid)" in out,
          f"a whole file verifies ({out} {err})")
    data = open(good, "rb").read()

    def variant(name, content):
        p = os.path.join(d, name)
        with open(p, "wb") as f:
            f.write(content)
        return p

    flipped = bytearray(data)
    flipped[len(data) // 2] ^= 0xFF
    crc = bytearray(data)
    crc[-6] ^= 0x01  # inside the gzip trailer's CRC
    version3 = bytearray(data)
    version3[7] = 3
    # (name, content, verdict)
    cases = [
        ("inside-header", data[:10], "TRUNCATED"),
        ("inside-codec-header", data[:20], "TRUNCATED"),
        ("half", data[:len(data) // 2], "TRUNCATED"),
        ("last-byte", data[:-1], "TRUNCATED"),
        ("flipped", bytes(flipped), "CORRUPT"),
        ("crc", bytes(crc), "CORRUPT"),
        ("magic", b"QGEO" + data[4:], "CORRUPT"),
        ("version3", bytes(version3), "CORRUPT"),
        ("extra-member", data + gzip_member(b"\x00" * 64), "CORRUPT"),
    ]
    for name, content, verdict in cases:
        p = variant(name, content)
        code, out, err = run("verify", p)
        check(code == 1 and out.rstrip().endswith(verdict) and f"geoimage: {p}: {verdict}" in err,
              f"{name}: verify says {verdict} with status 1 (got {code}: {out.strip()} / {err.strip()})")
        out_file = p + ".pgm"
        code, _, _ = run("convert", p, out_file)
        check(code == 1 and not os.path.exists(out_file), f"{name}: convert refuses it")
    # info describes a file cut in the pixel data, and says it is incomplete.
    j = info(os.path.join(d, "half"))
    check(j.get("complete") is False and j.get("width") == w, "info reports the cut file as incomplete")


def gzip_member(payload):
    c = zlib.compressobj(9, zlib.DEFLATED, 31)
    return c.compress(payload) + c.flush()


def main():
    tests = [test_help_and_usage, test_heightmap_import, test_formats_and_codecs, test_bad_heightmaps,
             test_truncated_and_corrupt]
    with tempfile.TemporaryDirectory() as d:
        for t in tests:
            sub = os.path.join(d, t.__name__)
            os.mkdir(sub)
            t(sub)
    print(f"{len(failures)} failed" if failures else "geoimage tool: all checks passed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
