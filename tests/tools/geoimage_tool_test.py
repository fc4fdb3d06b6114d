#!/usr/bin/env python3
"""Drives the built geoimage tool on small files it makes: height maps in
PGM and PNG, GeoImage files of both codecs, and truncated and corrupt copies.

usage: geoimage_tool_test.py PATH_TO_GEOIMAGE [PATH_TO_FLUSHFAIL_FS]
"""
import json
import math
import os
import re
import resource
import shutil
import signal
import stat
import struct
import subprocess
import sys
import tempfile
import time
import zlib

TOOL = sys.argv[1]
# tests/tools/FlushFailFs.cpp, when libfuse3 was there to build it.
FLUSHFAIL = sys.argv[2] if len(sys.argv) > 2 else None
failures = []
# A sanitizer build holds shadow memory and quarantine of its own: peak
# memory figures mean nothing there.
SANITIZED = b"__asan_init" in open(TOOL, "rb").read()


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
           ["convert", "--to", "jpeg", "a", target], ["convert", "a", target, "--scale"]]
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
        ("zero-maxval.pgm", lambda p: open(p, "wb").write(b"P5\n2 2\n0\n\x00\x00\x00\x00")),
        ("zero-maxval-plain.pgm", lambda p: open(p, "wb").write(b"P2\n2 2\n0\n0 0 0 0\n")),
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


def png_packed(path, width, height, values, depth):
    """A grey PNG of 1, 2 or 4 bits per sample, packed high bits first."""
    raw = bytearray()
    per_byte = 8 // depth
    for y in range(height):
        raw.append(0)
        row = values[y * width:(y + 1) * width]
        for i in range(0, width, per_byte):
            b = 0
            for k in range(per_byte):
                v = row[i + k] if i + k < width else 0
                b |= v << (8 - depth * (k + 1))
            raw.append(b)

    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))

    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n")
        f.write(chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, depth, 0, 0, 0, 0)))
        f.write(chunk(b"IDAT", zlib.compress(bytes(raw))))
        f.write(chunk(b"IEND", b""))


def peak_kib(*args, env=None):
    """(status, peak resident KiB) of one run of the tool, alone in a fresh process.

    Measured by GNU time (/usr/bin/time), whose own small process is the one
    the tool's is forked from: a child of this Python process would carry
    Python's peak into the tool's figure, since the kernel keeps the largest
    of a process's peaks across exec."""
    if os.path.exists("/usr/bin/time"):
        p = subprocess.run(["/usr/bin/time", "-f", "%x %M", TOOL, *args], stdout=subprocess.DEVNULL,
                           stderr=subprocess.PIPE, text=True, env=env)
        last = p.stderr.strip().splitlines()[-1].split()
        return int(last[0]), int(last[1])
    probe = ("import resource, subprocess, sys\n"
             "r = subprocess.run(sys.argv[1:], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)\n"
             "print(r.returncode, resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss)\n")
    out = subprocess.run([sys.executable, "-c", probe, TOOL, *args], capture_output=True, text=True,
                         env=env).stdout.split()
    return int(out[0]), int(out[1])


def test_low_bit_depth_png(d):
    """1-, 2- and 4-bit grey PNGs keep their values, as a PGM of the same maxval does."""
    for depth in (1, 2, 4):
        w, h = 7, 3
        values = [(x * 3 + y) % (1 << depth) for y in range(h) for x in range(w)]
        src = os.path.join(d, f"low{depth}.png")
        png_packed(src, w, h, values, depth)
        out = os.path.join(d, f"low{depth}.pgm")
        code, _, err = run("convert", src, out)
        check(code == 0 and read_pgm(out)[3] == values, f"{depth}-bit PNG values copied unscaled ({err.strip()})")
        geo = os.path.join(d, f"low{depth}.geo")
        code, _, err = run("convert", src, geo)
        j = info(geo) if code == 0 else {}
        check(j.get("bounds", {}).get("max", [0, 0, 0])[2] == max(values),
              f"{depth}-bit PNG heights are the stored values ({err.strip()})")


def test_output_safety(d):
    """A failed write leaves no output and removes nothing the run did not create."""
    src = os.path.join(d, "big.pgm")
    pgm(src, 200, 200, hill(200, 200))

    def limited(*args):
        # A file size limit makes every write beyond 4 KiB fail, as a full disk would.
        def limit():
            signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
            resource.setrlimit(resource.RLIMIT_FSIZE, (4096, 4096))
        p = subprocess.run([TOOL, *args], capture_output=True, text=True, preexec_fn=limit)
        return p.returncode, p.stderr

    for fmt in ("pgm", "png", "geo"):
        # Through a symbolic link to a new file: the link stays, no target, no leftovers.
        sub = os.path.join(d, "link-" + fmt)
        os.mkdir(sub)
        link = os.path.join(sub, "out." + fmt)
        os.symlink("target." + fmt, link)
        code, err = limited("convert", "--to", fmt, src, link)
        check(code == 1 and os.path.islink(link) and sorted(os.listdir(sub)) == ["out." + fmt],
              f"{fmt}: a failed write through a link keeps the link and leaves nothing ({sorted(os.listdir(sub))})")
        # An existing file keeps its contents when the write fails.
        kept = os.path.join(sub, "kept." + fmt)
        with open(kept, "wb") as f:
            f.write(b"precious")
        code, err = limited("convert", "--to", fmt, src, kept)
        check(code == 1 and os.path.exists(kept) and open(kept, "rb").read() == b"precious",
              f"{fmt}: a failed write leaves an existing file as it was")
        check(sorted(os.listdir(sub)) == ["kept." + fmt, "out." + fmt], f"{fmt}: no partial file anywhere")
        # Written whole through the link: the link stays a link to the result.
        code, _, err = run("convert", "--to", fmt, src, link)
        check(code == 0 and os.path.islink(link) and os.path.getsize(os.path.join(sub, "target." + fmt)) > 1000,
              f"{fmt}: a write through a link fills its target ({err.strip()})")
    # A device node named as the output is written in place and never removed.
    node = os.path.join(d, "fullnode")
    try:
        os.mknod(node, 0o666 | stat.S_IFCHR, os.makedev(1, 7))
    except OSError:
        node = None
    if node:
        for fmt in ("pgm", "png", "geo"):
            code, _, err = run("convert", "--to", fmt, src, node)
            check(code == 1 and os.path.exists(node) and stat.S_ISCHR(os.lstat(node).st_mode),
                  f"{fmt}: a failed write to a device keeps the device ({err.strip()})")


def test_standard_streams(d):
    """'-' is standard input for every reader and standard output for every writer."""
    src = os.path.join(d, "in.pgm")
    values = hill(9, 6)
    pgm(src, 9, 6, values)
    data = open(src, "rb").read()

    def piped(args, stdin):
        p = subprocess.run([TOOL, *args], input=stdin, capture_output=True)
        return p.returncode, p.stdout, p.stderr

    code, geo, err = piped(["convert", "--to", "geo", "-", "-"], data)
    check(code == 0 and geo[:4] == b"qGEO", f"convert - - reads a height map and writes a GeoImage ({err})")
    for fmt in ("pgm", "png"):
        code, out, err = piped(["convert", "--to", fmt, "-", "-"], geo)
        back = os.path.join(d, "back." + fmt)
        open(back, "wb").write(out)
        code2, _, _ = run("convert", back, back + ".pgm")
        check(code == 0 and code2 == 0 and read_pgm(back + ".pgm")[3] == values,
              f"convert --to {fmt} - - round-trips the heights ({err})")
    check(not os.path.exists(os.path.join(d, "-")) and not os.path.exists("-"), "no file named '-' is written")
    code, out, err = piped(["info", "--json", "-"], geo)
    j = json.loads(out) if code == 0 else {}
    check(j.get("file") == "-" and j.get("width") == 9 and j.get("height") == 6, f"info reads - ({err})")
    code, out, err = piped(["verify", "-"], geo)
    check(code == 0 and out.decode().rstrip().endswith("-: OK"), f"verify reads - ({err})")
    code, out, err = piped(["verify", "-"], geo[:len(geo) // 2])
    check(code == 1 and out.decode().rstrip().endswith("TRUNCATED"), "verify - finds a cut file")


def test_memory_guard(d):
    """The guard counts what a conversion holds at its peak, and what loading its output takes."""
    env = dict(os.environ, GEOIMAGE_MAX_BYTES="64M")
    limit_kib = 64 * 1024
    results = {}
    for side in (1448, 700):
        src = os.path.join(d, f"square{side}.pgm")
        pgm(src, side, side, [(i * 7) % 65536 for i in range(side * side)])
        out = os.path.join(d, f"square{side}.geo")
        code, peak = peak_kib("convert", src, out, env=env)
        results[side] = code
        if code == 0:
            # Within the limit, beside what any process of the tool holds (libraries, stacks).
            check(SANITIZED or peak <= limit_kib + 12 * 1024, f"{side}^2 under a 64M limit peaks at {peak} KiB")
            p = subprocess.run([TOOL, "info", out], capture_output=True, text=True, env=env)
            check(p.returncode == 0, f"{side}^2: the output loads under the same limit ({p.stderr.strip()})")
        else:
            check(not os.path.exists(out), f"{side}^2: refused, nothing written")
    check(results[1448] == 1, "a 1448 x 1448 map does not fit a 64M limit")
    check(results[700] == 0, "a 700 x 700 map fits a 64M limit")
    # A PNG that claims 12000 x 12000 and holds one row commits nothing like the size it claims.
    claim = os.path.join(d, "claim.png")
    row = bytes([0]) + bytes(12000)

    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))
    with open(claim, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n")
        f.write(chunk(b"IHDR", struct.pack(">IIBBBBB", 12000, 12000, 8, 0, 0, 0, 0)))
        f.write(chunk(b"IDAT", zlib.compress(row)))
    code, peak = peak_kib("convert", "--to", "pgm", claim, os.path.join(d, "claim.pgm"))
    check(code == 1 and (SANITIZED or peak < 48 * 1024),
          f"a PNG claiming 12000 x 12000 fails early (peak {peak} KiB)")


def test_small_damaged_file(d):
    """A small file with a damaged gzip check value or length is CORRUPT, not TRUNCATED."""
    payload = struct.pack(">IIIIB", 1, 4, 4, 3, 32) + b"".join(struct.pack(">i", i * 65536) for i in range(48))
    header = b"qGEO" + struct.pack(">iii", 2, 0, 0) + b"\x00"
    good = header + gzip_member(payload)
    p = os.path.join(d, "small.geo")
    open(p, "wb").write(good)
    code, out, err = run("verify", p)
    check(code == 0, f"the small file verifies ({out} {err})")
    for name, at in (("crc", len(good) - 8), ("length", len(good) - 4)):
        bad = bytearray(good)
        bad[at] ^= 0x01
        q = os.path.join(d, "small-" + name + ".geo")
        open(q, "wb").write(bytes(bad))
        code, out, err = run("verify", q)
        check(code == 1 and out.rstrip().endswith("CORRUPT"), f"a flipped bit in the {name}: CORRUPT ({out.strip()})")


def noise_pgm(path, width, height):
    """A 16-bit P5 PGM of random heights: it does not compress."""
    with open(path, "wb") as f:
        f.write(b"P5\n%d %d\n65535\n" % (width, height))
        f.write(os.urandom(width * height * 2))


def snapshot(directory):
    """Every name in a directory with its kind, inode, link count, mode, owner and contents or link text."""
    out = {}
    for name in sorted(os.listdir(directory)):
        p = os.path.join(directory, name)
        st = os.lstat(p)
        what = os.readlink(p) if stat.S_ISLNK(st.st_mode) else open(p, "rb").read()
        out[name] = (st.st_mode, st.st_ino, st.st_nlink, st.st_uid, st.st_gid, what)
    return out


def make_targets(directory, ext):
    """A regular file, a link to a file and a hard-linked file, each holding old bytes; their names."""
    old = b"precious old contents\n"
    for name in ("file", "target", "hard"):
        with open(os.path.join(directory, name + ext), "wb") as f:
            f.write(old)
    os.symlink("target" + ext, os.path.join(directory, "link" + ext))
    os.link(os.path.join(directory, "hard" + ext), os.path.join(directory, "other" + ext))
    return ["file" + ext, "link" + ext, "hard" + ext]


def test_p5_above_maxval(d):
    """A P5 value above its maxval is refused, in both sample widths, as the plain form is."""
    cases = [("p5-8.pgm", b"P5\n2 2\n100\n" + bytes([1, 2, 3, 200])),
             ("p5-16.pgm", b"P5\n2 2\n1000\n" + struct.pack(">4H", 1, 2, 3, 2000)),
             ("p2.pgm", b"P2\n2 2\n1000\n1 2 3 2000\n")]
    for name, content in cases:
        src = os.path.join(d, name)
        open(src, "wb").write(content)
        for ext in (".geo", ".pgm"):
            out = os.path.join(d, name + ext)
            code, _, err = run("convert", src, out)
            check(code == 1 and "holds a value above its maxval" in err and not os.path.exists(out),
                  f"{name} to {ext}: a value above the maxval is refused ({err.strip()})")


def test_write_failure_names_the_cause(d):
    """A height map that cannot be written says why, as strerror words it."""
    src = os.path.join(d, "in.pgm")
    pgm(src, 64, 64, hill(64, 64))
    for fmt in ("pgm", "png", "geo"):
        code, _, err = run("convert", "--to", fmt, src, "/dev/full")
        check(code == 1 and "No space left on device" in err, f"{fmt} to /dev/full names the cause ({err.strip()})")
        # The same device as standard output, "-": its last buffered bytes fail too.
        with open("/dev/full", "wb") as full:
            p = subprocess.run([TOOL, "convert", "--to", fmt, src, "-"], stdout=full, stderr=subprocess.PIPE, text=True)
        check(p.returncode == 1 and "No space left on device" in p.stderr,
              f"{fmt} to - on /dev/full fails and names the cause ({p.returncode}: {p.stderr.strip()})")


def test_full_file_system(d):
    """A write that fills a small file system leaves a file, a link and its target, a hard-linked file as they were."""
    mnt = os.path.join(d, "full")
    os.mkdir(mnt)
    if subprocess.run(["mount", "-t", "tmpfs", "-o", "size=1M", "tmpfs", mnt], capture_output=True).returncode:
        print("skip: test_full_file_system needs to mount a tmpfs (root)")
        return
    try:
        src = os.path.join(d, "noise.pgm")
        noise_pgm(src, 800, 800)  # 1.28 MB of samples in any of the three formats
        for fmt in ("pgm", "png", "geo"):
            sub = os.path.join(mnt, fmt)
            os.mkdir(sub)
            names = make_targets(sub, "." + fmt)
            before = snapshot(sub)
            for name in names:
                code, _, err = run("convert", "--to", fmt, src, os.path.join(sub, name))
                check(code == 1 and "No space left on device" in err,
                      f"{fmt}: writing {name} on a full file system fails and says why ({err.strip()})")
            check(snapshot(sub) == before, f"{fmt}: every target is as it was, nothing left behind "
                                           f"({sorted(snapshot(sub))} against {sorted(before)})")
        # Under a limit of just what the conversion is counted to need, a GeoImage is compressed as it is
        # written, piece by piece: a piece that does not fit fails the write too.
        p = subprocess.run([TOOL, "convert", src, os.path.join(d, "never.geo")], capture_output=True, text=True,
                           env=dict(os.environ, GEOIMAGE_MAX_BYTES="1"))
        m = re.search(r"need (\d+) bytes", p.stderr)
        sub = os.path.join(mnt, "streamed")
        os.mkdir(sub)
        names = make_targets(sub, ".geo")
        before = snapshot(sub)
        for name in names:
            q = subprocess.run([TOOL, "convert", src, os.path.join(sub, name)], capture_output=True, text=True,
                               env=dict(os.environ, GEOIMAGE_MAX_BYTES=m.group(1) if m else "1"))
            check(m is not None and q.returncode == 1 and "No space left on device" in q.stderr,
                  f"geo, compressed as written: writing {name} on a full file system fails and says why "
                  f"({q.stderr.strip()})")
        check(snapshot(sub) == before, f"geo, compressed as written: every target is as it was ({sorted(snapshot(sub))})")
    finally:
        subprocess.run(["umount", mnt])


def test_signals_remove_temporaries(d):
    """A signal that ends a conversion removes its temporary files and ends the tool as the signal would."""
    src = os.path.join(d, "noise.pgm")
    noise_pgm(src, 400, 400)  # 320 KB of samples in any format, beyond a 100 KiB limit
    # A file size limit with SIGXFSZ's default action: the shell sees 128 + 25.
    for fmt in ("pgm", "png", "geo"):
        sub = os.path.join(d, "xfsz-" + fmt)
        os.mkdir(sub)
        names = make_targets(sub, "." + fmt)
        before = snapshot(sub)
        for name in names:
            p = subprocess.run(["sh", "-c", 'ulimit -f 100; "$0" "$@"', TOOL, "convert", "--to", fmt, src,
                                os.path.join(sub, name)], capture_output=True)
            check(p.returncode == 128 + signal.SIGXFSZ, f"{fmt}: SIGXFSZ ends the tool with status 153 "
                                                        f"(got {p.returncode})")
            # The shell adds its own line after the tool's.
            check(p.stderr.split(b"\n")[0] == b"geoimage: stopped by SIGXFSZ: a write reached the file size limit "
                                                b"(ulimit -f)", f"{fmt}: SIGXFSZ says what happened in one line "
                                                                f"({p.stderr!r})")
        check(snapshot(sub) == before, f"{fmt}: after SIGXFSZ every target is as it was, no temporary file "
                                       f"({sorted(snapshot(sub))})")

    # A signal while the output is written: sent as soon as its temporary file appears.
    for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        sub = os.path.join(d, "sig-%d" % sig)
        os.mkdir(sub)
        out = os.path.join(sub, "out.geo")
        open(out, "wb").write(b"precious")
        seen = False
        for attempt in range(3):
            proc = subprocess.Popen([TOOL, "convert", src, out], stderr=subprocess.DEVNULL)
            while proc.poll() is None and not seen:
                seen = any(n.startswith(".out.geo.") for n in os.listdir(sub))
            if seen:
                proc.send_signal(sig)
            proc.wait()
            if seen:
                break
        check(seen, f"signal {sig}: the temporary output file was seen")
        check(proc.returncode == -sig, f"signal {sig}: the tool ends by the signal (status {proc.returncode})")
        check(os.listdir(sub) == ["out.geo"] and open(out, "rb").read() == b"precious",
              f"signal {sig}: the target is as it was and no temporary file is left ({os.listdir(sub)})")

    # The copy of standard input in $TMPDIR goes too.
    tmp = os.path.join(d, "tmpdir")
    os.mkdir(tmp)
    for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        proc = subprocess.Popen([TOOL, "convert", "-", os.path.join(d, "from-stdin.pgm")], stdin=subprocess.PIPE,
                                stderr=subprocess.DEVNULL, env=dict(os.environ, TMPDIR=tmp))
        proc.stdin.write(b"P5\n100 100\n65535\n")
        proc.stdin.flush()
        for _ in range(2000):
            if os.listdir(tmp):
                break
            time.sleep(0.001)
        copied = bool(os.listdir(tmp))
        proc.send_signal(sig)
        proc.wait()
        proc.stdin.close()
        check(copied and proc.returncode == -sig and os.listdir(tmp) == [],
              f"signal {sig} while standard input is copied: the copy is removed ({os.listdir(tmp)}, "
              f"status {proc.returncode})")


def test_descriptor_outputs(d):
    """An output path that names a descriptor the shell opened is written through that descriptor: '>>'
    appends to the file, which is neither replaced nor cut."""
    src = os.path.join(d, "in.pgm")
    pgm(src, 9, 6, hill(9, 6))
    for fmt in ("pgm", "png", "geo"):
        ref = os.path.join(d, "ref." + fmt)
        check(run("convert", "--to", fmt, src, ref)[0] == 0, f"{fmt}: the reference conversion")
        expected = b"line one\n" + open(ref, "rb").read()
        app = os.path.join(d, "app." + fmt)
        for name, redirect in (("/dev/stdout", ">>"), ("/proc/self/fd/1", ">>"), ("/dev/fd/1", ">>"),
                               ("-", ">>"), ("/dev/fd/3", "3>>")):
            open(app, "wb").write(b"line one\n")
            inode = os.stat(app).st_ino
            script = 'printf "line one\\n" > "$1"; "$0" convert --to "$2" "$3" "$4" %s "$1"' % redirect
            p = subprocess.run(["sh", "-c", script, TOOL, app, fmt, src, name], capture_output=True)
            got = open(app, "rb").read()
            check(p.returncode == 0 and got == expected and os.stat(app).st_ino == inode,
                  f"{fmt}: {name} {redirect} appends to the file ({p.returncode}, {len(got)} bytes, "
                  f"{got[:12]!r}, {p.stderr.strip()})")
        # '>' truncated the file already: the output is the whole file, in the same inode.
        open(app, "wb").write(b"old contents, longer than nothing" * 100)
        inode = os.stat(app).st_ino
        p = subprocess.run(["sh", "-c", '"$0" convert --to "$2" "$3" /dev/stdout > "$1"', TOOL, app, fmt, src],
                           capture_output=True)
        check(p.returncode == 0 and open(app, "rb").read() == open(ref, "rb").read() and os.stat(app).st_ino == inode,
              f"{fmt}: /dev/stdout > writes the file through the descriptor ({p.stderr.strip()})")
    check(sorted(n for n in os.listdir(d) if n.startswith(".")) == [], "no temporary file is left")


def ramp_pgm(path, side):
    """A 16-bit P5 PGM of side x side smooth heights, each row the ramp shifted by its number: quick to make,
    several seconds to convert to a GeoImage."""
    ramp = b"".join(struct.pack(">H", (x * 37) % 65536) for x in range(2 * side))
    with open(path, "wb") as f:
        f.write(b"P5\n%d %d\n65535\n" % (side, side))
        for y in range(side):
            at = 2 * (y % side)
            f.write(ramp[at:at + 2 * side])


def run_with_change(src, out, watch, change, env=None):
    """Runs `convert src out`, stops it once its temporary file has appeared in `watch` (and the commit has
    not happened: the temporary file is still there while it is stopped), makes `change`, lets it go on.
    Returns (status, stderr); None when no attempt of three caught the write in time."""
    prefix = "." + os.path.basename(out) + "."
    for attempt in range(3):
        proc = subprocess.Popen([TOOL, "convert", src, out], stderr=subprocess.PIPE, env=env)
        temp = None
        while proc.poll() is None and temp is None:
            temp = next((n for n in os.listdir(watch) if n.startswith(prefix)), None)
            if temp is None:
                time.sleep(0.001)
        if temp is None:
            proc.communicate()
            continue
        proc.send_signal(signal.SIGSTOP)
        in_time = os.path.exists(os.path.join(watch, temp))
        if in_time:
            change()
        proc.send_signal(signal.SIGCONT)
        _, err = proc.communicate()
        if in_time:
            return proc.returncode, err.decode()
    return None


def test_target_changes_during_write(d):
    """A target that is no longer what it was at the start of a long write is not replaced: status 1, the
    change named, the finished output kept under the name the message gives, no temporary file left."""
    src = os.path.join(d, "ramp.pgm")
    ramp_pgm(src, 3000)
    ref = os.path.join(d, "ref.geo")
    check(run("convert", src, ref)[0] == 0, "the reference conversion")
    reference = open(ref, "rb").read()

    def other_file_moved_onto(out):
        open(out + ".other", "wb").write(b"someone else's")
        os.rename(out + ".other", out)

    def link_moved_there(out):
        os.symlink("elsewhere.geo", out + ".link")
        os.rename(out + ".link", out)

    # (name, change of the target out in directory base/out, cause in the message, where the output is kept)
    cases = [
        ("another file moved onto it", other_file_moved_onto, "another file was moved onto", "out"),
        ("made 0444", lambda out: os.chmod(out, 0o444), "changed from 0644 to 0444", "out"),
        ("a link moved there", link_moved_there, "a symbolic link was put at", "out"),
        ("its directory renamed", lambda out: os.rename(os.path.dirname(out), os.path.dirname(out) + "-moved"),
         "was moved or removed", "out-moved"),
        ("its directory's link retargeted", None, "was replaced (another directory, or a link to one, is there now)",
         "a"),
    ]
    for i, (name, change, cause, kept_in) in enumerate(cases):
        base = os.path.join(d, "case%d" % i)
        os.mkdir(base)
        if change:
            os.mkdir(os.path.join(base, "out"))
        else:
            # out -> a at the start, out -> b at the commit.
            os.mkdir(os.path.join(base, "a"))
            os.mkdir(os.path.join(base, "b"))
            os.symlink("a", os.path.join(base, "out"))

            def change(out, base=base):
                os.symlink("b", os.path.join(base, "out.new"))
                os.rename(os.path.join(base, "out.new"), os.path.join(base, "out"))
        out = os.path.join(base, "out", "result.geo")
        open(out, "wb").write(b"precious")
        os.chmod(out, 0o644)
        watch = os.path.realpath(os.path.join(base, "out"))
        after = {}

        def make_change(out=out, change=change, base=base, after=after):
            change(out)
            after.update({sub: sorted(os.listdir(os.path.join(base, sub))) for sub in os.listdir(base)
                          if os.path.isdir(os.path.join(base, sub)) and not os.path.islink(os.path.join(base, sub))})
            after["files"] = {os.path.join(sub, n): os.lstat(os.path.join(base, sub, n))
                              for sub in after if sub != "files" for n in after[sub]}

        result = run_with_change(src, out, watch, make_change)
        check(result is not None, f"{name}: the write was caught before its commit")
        if result is None:
            continue
        code, err = result
        m = re.search(r"the output is kept as (\S+)$", err, re.M)
        kept = m.group(1) if m else ""
        check(code == 1 and f"{out}: not replaced, as " in err and cause in err and m is not None,
              f"{name}: status 1 and the change named ({code}: {err.strip()})")
        check(os.path.dirname(kept) == os.path.join(base, kept_in) and os.path.exists(kept)
              and open(kept, "rb").read() == reference,
              f"{name}: the finished output is kept in {kept_in} as the message says ({kept})")
        if os.path.exists(kept):
            os.unlink(kept)
        # Every name as the change left it: nothing replaced, no temporary file.
        now = {sub: sorted(os.listdir(os.path.join(base, sub))) for sub in after if sub != "files"}
        left = {sub: [n for n in names if not n.startswith(".result.geo.")] for sub, names in after.items()
                if sub != "files"}
        same = all((os.lstat(os.path.join(base, f)).st_ino, os.lstat(os.path.join(base, f)).st_mode) ==
                   (st.st_ino, st.st_mode) for f, st in after["files"].items()
                   if os.path.lexists(os.path.join(base, f)) and "/.result.geo." not in "/" + f)
        check(now == left and same, f"{name}: every name as the change left it, no temporary file ({now} {left})")


def test_close_failure(d):
    """A close that fails (a network file system reports there a write it could not complete) fails the
    write: status 1, the cause named, the target as it was, no temporary file. Each close of the output in
    turn: the stream's or the codec's own, then the output's at the commit."""
    if not FLUSHFAIL or os.geteuid() != 0 or not os.path.exists("/dev/fuse"):
        print("skip: test_close_failure needs the FUSE test file system, /dev/fuse and root")
        return
    src = os.path.join(d, "in.pgm")
    pgm(src, 64, 64, hill(64, 64))
    for fmt in ("pgm", "png", "geo"):
        for nth in (1, 2):
            back, mnt = os.path.join(d, f"back-{fmt}-{nth}"), os.path.join(d, f"mnt-{fmt}-{nth}")
            os.mkdir(back)
            os.mkdir(mnt)
            fs = subprocess.Popen([FLUSHFAIL, back, mnt, str(nth)], stderr=subprocess.DEVNULL)
            deadline = time.monotonic() + 20
            while not os.path.ismount(mnt) and fs.poll() is None and time.monotonic() < deadline:
                time.sleep(0.01)
            if not os.path.ismount(mnt):
                fs.kill()
                fs.wait()
                print("skip: test_close_failure: the FUSE test file system does not mount here")
                return
            try:
                out = os.path.join(mnt, "out." + fmt)
                open(out, "wb").write(b"precious")
                code, _, err = run("convert", "--to", fmt, src, out)
                check(code == 1 and "Input/output error" in err and open(out, "rb").read() == b"precious"
                      and os.listdir(mnt) == ["out." + fmt],
                      f"{fmt}: close {nth} of the output fails: status 1, the cause, the target as it was "
                      f"({code}: {err.strip()}; {os.listdir(mnt)})")
            finally:
                subprocess.run(["umount", mnt])
                fs.wait(timeout=20)


def test_owners_and_modes(d):
    """What a replaced output keeps: mode without special bits, owner and group (root), links; what is refused."""
    src = os.path.join(d, "in.pgm")
    pgm(src, 16, 16, hill(16, 16))

    def with_umask(mask, *args, user=None):
        cmd = [TOOL, *args]
        if user:
            cmd = ["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", *cmd]
        p = subprocess.run(cmd, capture_output=True, text=True, preexec_fn=lambda: os.umask(mask))
        return p.returncode, p.stderr

    for fmt in ("pgm", "png", "geo"):
        # Under a umask of 077, a kept mode shows.
        out = os.path.join(d, "moded." + fmt)
        open(out, "wb").write(b"old")
        os.chmod(out, 0o604)
        code, err = with_umask(0o077, "convert", "--to", fmt, src, out)
        check(code == 0 and stat.S_IMODE(os.stat(out).st_mode) == 0o604,
              f"{fmt}: a replaced file keeps its mode 0604 ({oct(os.stat(out).st_mode)} {err.strip()})")
        # A new file gets 0666 less the umask.
        for mask in (0o022, 0o027):
            new = os.path.join(d, "new-%o.%s" % (mask, fmt))
            code, err = with_umask(mask, "convert", "--to", fmt, src, new)
            check(code == 0 and stat.S_IMODE(os.stat(new).st_mode) == 0o666 & ~mask,
                  f"{fmt}: a new file under umask {mask:o} gets {0o666 & ~mask:o} "
                  f"({oct(os.stat(new).st_mode) if os.path.exists(new) else 'none'})")
        # A file without any write bit is refused, root or not; its contents stay.
        locked = os.path.join(d, "locked." + fmt)
        open(locked, "wb").write(b"locked")
        os.chmod(locked, 0o444)
        code, err = with_umask(0o022, "convert", "--to", fmt, src, locked)
        check(code == 1 and "read-only file" in err and open(locked, "rb").read() == b"locked",
              f"{fmt}: a 0444 target is refused ({err.strip()})")
        # A hard link is split: the other name keeps the old contents.
        hard, other = os.path.join(d, "hard." + fmt), os.path.join(d, "other." + fmt)
        open(hard, "wb").write(b"old")
        os.link(hard, other)
        code, err = with_umask(0o022, "convert", "--to", fmt, src, hard)
        check(code == 0 and open(other, "rb").read() == b"old" and os.path.getsize(hard) > 50
              and os.stat(hard).st_nlink == 1, f"{fmt}: a hard link is split ({err.strip()})")

    if os.geteuid() != 0 or not shutil.which("setpriv"):
        print("skip: owners and a second user need root and setpriv")
        return
    import pwd
    nobody = pwd.getpwnam("nobody")
    if subprocess.run(["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", "test", "-r", src]).returncode:
        print("skip: the second user cannot reach the test's files")
        return
    for fmt in ("pgm", "png", "geo"):
        # Root replaces nobody's 0640 file: it stays nobody's, and theirs to read.
        theirs = os.path.join(d, "theirs." + fmt)
        open(theirs, "wb").write(b"old")
        os.chown(theirs, nobody.pw_uid, nobody.pw_gid)
        os.chmod(theirs, 0o640)
        code, err = with_umask(0o022, "convert", "--to", fmt, src, theirs)
        st = os.stat(theirs)
        check(code == 0 and (st.st_uid, st.st_gid, stat.S_IMODE(st.st_mode)) == (nobody.pw_uid, nobody.pw_gid, 0o640),
              f"{fmt}: owner, group and mode kept ({st.st_uid}:{st.st_gid} {oct(st.st_mode)} {err.strip()})")
        # A setuid, setgid file: replaced without those bits.
        suid = os.path.join(d, "suid." + fmt)
        open(suid, "wb").write(b"old")
        os.chmod(suid, 0o6755)
        code, err = with_umask(0o022, "convert", "--to", fmt, src, suid)
        check(code == 0 and stat.S_IMODE(os.stat(suid).st_mode) == 0o755,
              f"{fmt}: setuid and setgid are not carried over ({oct(os.stat(suid).st_mode)})")
        # nobody's writable file in root's directory: replacing needs the
        # directory, writing in place could lose the file; refused as it was.
        mine = os.path.join(d, "nobodys." + fmt)
        open(mine, "wb").write(b"nobody's")
        os.chown(mine, nobody.pw_uid, nobody.pw_gid)
        before = snapshot(d)
        code, err = with_umask(0o022, "convert", "--to", fmt, src, mine, user="nobody")
        check(code == 1 and "cannot be replaced safely" in err and "Permission denied" in err
              and snapshot(d) == before, f"{fmt}: a file in a directory the user may not write is refused ({err.strip()})")


def test_memory_guard_counts_the_peak(d):
    """What the guard counts against what a conversion holds at its peak: max RSS less that of a tiny conversion."""
    if SANITIZED or not os.path.exists("/usr/bin/time"):
        print("skip: peak memory needs /usr/bin/time, and means nothing under the sanitizer")
        return
    # The baseline: the same conversion of a 4 x 4 map, the lowest of three runs.
    tiny = os.path.join(d, "tiny.pgm")
    pgm(tiny, 4, 4, list(range(16)))
    base = {ext: min(peak_kib("convert", tiny, os.path.join(d, "tiny-%d.%s" % (i, ext)))[1] for i in range(3))
            for ext in ("pgm", "geo")}

    # 3000 x 3000 PGM to PGM: the count is what the refusal names.
    src = os.path.join(d, "big.pgm")
    noise_pgm(src, 3000, 3000)
    p = subprocess.run([TOOL, "convert", src, os.path.join(d, "big-out.pgm")], capture_output=True, text=True,
                       env=dict(os.environ, GEOIMAGE_MAX_BYTES="1"))
    m = re.search(r"need (\d+) bytes", p.stderr)
    counted = int(m.group(1)) if m else 0
    code, peak = peak_kib("convert", src, os.path.join(d, "big-out.pgm"), env=dict(os.environ, GEOIMAGE_MAX_BYTES="19M"))
    held = (peak - base["pgm"]) * 1024
    print(f"3000^2 PGM to PGM: counted {counted} bytes, peak {held} bytes above the baseline of {base['pgm']} KiB: "
          f"ratio {counted / held if held > 0 else 0:.3f}")
    check(code == 0 and counted > 0 and counted >= 0.95 * held and held <= 19 << 20,
          f"3000^2 PGM to PGM: counted {counted} is at least 0.95 of the peak {held}, within 19M")

    # 600 x 600 samples of noise to a pyramid GeoImage. The save holds the
    # image and the codec's copy (two streams' worth, W each) and either
    # compresses as it writes, or, where the limit leaves room for the whole
    # stream and its compressed copy beside them, gathers the stream first.
    # The limit here lies just above where a save that left out what the
    # caller holds, or counted one copy instead of two, would gather it
    # (3 W and the slack of two copies): such a save peaks beyond it, the
    # image, the codec's copy, the stream and its compressed copy (about
    # 3.3 W for this noise, whose x, y, u and v compress well).
    src = os.path.join(d, "noise600.pgm")
    noise_pgm(src, 600, 600)
    stream = 600 * 600 * 8 * 4 + 25
    limit = 3 * stream + 2 * (stream // 1024 + 64 * 1024) + 512 * 1024
    code, peak = peak_kib("convert", "--codec", "pyramid", src, os.path.join(d, "noise600.geo"),
                          env=dict(os.environ, GEOIMAGE_MAX_BYTES=str(limit)))
    held = (peak - base["geo"]) * 1024
    print(f"600^2 noise to a pyramid GeoImage under {limit} bytes: peak {held} bytes above the baseline "
          f"of {base['geo']} KiB")
    check(code == 0 and held <= limit, f"600^2 to GeoImage peaks at {held} bytes, within the limit of {limit}")
    # Under a limit of exactly what the guard counts, the conversion runs,
    # and holds no more than that.
    out = os.path.join(d, "noise600-counted.geo")
    p = subprocess.run([TOOL, "convert", "--codec", "pyramid", src, out], capture_output=True, text=True,
                       env=dict(os.environ, GEOIMAGE_MAX_BYTES="1"))
    m = re.search(r"need (\d+) bytes", p.stderr)
    counted = int(m.group(1)) if m else 0
    code, peak = peak_kib("convert", "--codec", "pyramid", src, out, env=dict(os.environ, GEOIMAGE_MAX_BYTES=str(counted)))
    held = (peak - base["geo"]) * 1024
    print(f"600^2 noise to a pyramid GeoImage: counted {counted} bytes, peak {held} bytes above the baseline: "
          f"ratio {counted / held if held > 0 else 0:.3f}")
    check(code == 0 and counted > 0 and held <= counted,
          f"600^2 to GeoImage under the limit it counts: runs and peaks at {held}, within {counted}")


def test_guard_counts_the_load(d):
    """A GeoImage input is counted with what its load holds: the codec's channels beside the pixel block."""
    src = os.path.join(d, "in.pgm")
    pgm(src, 200, 200, hill(200, 200))
    geo = os.path.join(d, "in.geo")
    check(run("convert", src, geo)[0] == 0, "a 200 x 200 GeoImage is made")
    # Loading holds 8 channels of 4 bytes and 32 bytes of pixels a sample,
    # 2.56 MB; the height map after it about 1.4 MB. Under 2M the guard
    # refuses it with its count, before the load is tried.
    out = os.path.join(d, "out.pgm")
    p = subprocess.run([TOOL, "convert", geo, out], capture_output=True, text=True,
                       env=dict(os.environ, GEOIMAGE_MAX_BYTES="2M"))
    m = re.search(r"geoimage: .*: 200 x 200 samples need (\d+) bytes at the peak", p.stderr)
    check(p.returncode == 1 and m is not None and int(m.group(1)) >= 200 * 200 * 64 and not os.path.exists(out),
          f"the load's own buffers are counted ({p.stderr.strip()})")


def strace_or_none(what):
    """strace's path when it is installed and allowed to trace. Missing, the test is skipped, except in the
    full suite (scripts/test.sh sets OCTREE_ENGINE_CI), where strace is a declared dependency and its
    absence fails the test."""
    strace = shutil.which("strace")
    if strace and subprocess.run([strace, "-o", os.devnull, "true"], capture_output=True).returncode == 0:
        return strace
    if os.environ.get("OCTREE_ENGINE_CI"):
        check(False, f"{what} needs strace, allowed to trace (scripts/install-deps.sh installs it)")
    else:
        print(f"skip: {what} needs strace, allowed to trace")
    return None


def traced(strace, trace, calls, *args):
    """Runs the tool under strace; (status, the traced calls without the process id)."""
    # The leak checker of a sanitizer build does not run under a tracer.
    env = dict(os.environ, ASAN_OPTIONS=os.environ.get("ASAN_OPTIONS", "") + ":detect_leaks=0")
    p = subprocess.run([strace, "-f", "-qq", "-o", trace, "-e", "trace=" + calls, TOOL, *args],
                       capture_output=True, text=True, env=env)
    return p.returncode, [" ".join(line.split()[1:]) for line in open(trace) if " " in line.strip()]


def test_write_sequence(d):
    """Under strace: the target's directory is opened first and every later step goes through it; the
    temporary file is created once in it, given its mode and synced through its own descriptor, never
    reopened or chmod-ed by name; signals are held across the rename, which goes through the directory's
    descriptor; the directory is synced after it."""
    strace = strace_or_none("test_write_sequence")
    if not strace:
        return
    src = os.path.join(d, "in.pgm")
    pgm(src, 16, 16, hill(16, 16))
    for fmt in ("pgm", "png", "geo"):
        out = os.path.join(d, "out." + fmt)
        open(out, "wb").write(b"old")
        code, calls = traced(strace, os.path.join(d, "trace-" + fmt),
                             "openat,open,creat,chmod,fchmodat,fchmod,fchown,fsync,fdatasync,close,rename,renameat,"
                             "renameat2,rt_sigprocmask", "convert", "--to", fmt, src, out)
        dirs = [c for c in calls if c.startswith('openat(AT_FDCWD, "%s", ' % d) and "O_DIRECTORY" in c]
        dirfd = re.search(r"= (\d+)$", dirs[0]).group(1) if dirs else None
        temp = [c for c in calls if c.startswith("openat(%s, \".out.%s." % (dirfd, fmt)) and "O_CREAT|O_EXCL" in c]
        name = re.search(r'"([^"]+)"', temp[0]).group(1) if temp else None
        fd = re.search(r"= (\d+)$", temp[0]).group(1) if temp else None
        start = calls.index(temp[0]) if temp else 0
        order = calls[start:]
        text = "; ".join(order)
        opened = [c for c in calls if name and name in c and c.startswith("open")]
        by_name = [c for c in calls if c.startswith("chmod(") or c.startswith("fchmodat(")]
        check(code == 0 and len(dirs) == 1 and len(opened) == 1 and not by_name,
              f"{fmt}: the directory is opened once, the temporary file created once in it, no mode set by name "
              f"({text})")
        rename = f'renameat({dirfd}, "{name}", {dirfd}, "out.{fmt}") = 0'
        at = order.index(rename) if rename in order else -1
        check(at > 0, f"{fmt}: the temporary file is renamed over the target through the directory ({text})")
        if at <= 0:
            continue
        before, after = order[:at], order[at + 1:]
        synced = [i for i, c in enumerate(before) if c == f"fsync({fd}) = 0"]
        moded = [i for i, c in enumerate(before) if c.startswith(f"fchmod({fd}, 0")]
        check(synced and moded and moded[-1] < synced[-1],
              f"{fmt}: mode set, then the file synced, through its descriptor before the rename ({text})")
        check(before[-1].startswith("rt_sigprocmask(SIG_BLOCK, ~[") and after[0].startswith("rt_sigprocmask(SIG_SETMASK"),
              f"{fmt}: signals are held across the rename ({text})")
        closed = after.index(f"close({dirfd}) = 0") if f"close({dirfd}) = 0" in after else len(after)
        check(f"fsync({dirfd}) = 0" in after[:closed], f"{fmt}: the directory is synced after the rename ({text})")


def test_failed_write_stops(d):
    """Under strace: once a write of the output fails (a full device), the tool writes no more to it."""
    strace = strace_or_none("test_failed_write_stops")
    if not strace:
        return
    src = os.path.join(d, "noise.pgm")
    noise_pgm(src, 300, 300)
    for fmt in ("pgm", "png", "geo"):
        code, calls = traced(strace, os.path.join(d, "trace-" + fmt), "write", "convert", "--to", fmt, src,
                             "/dev/full")
        failed = [c for c in calls if c.endswith("ENOSPC (No space left on device)")]
        check(code == 1 and len(failed) == 1, f"{fmt}: one failed write, then none ({len(failed)} failed)")


def png_interlaced(path, width, height, values):
    """A 16-bit grey PNG in Adam7 interlacing: seven passes of sub-images, filter 0 on every row."""
    raw = bytearray()
    for x0, y0, dx, dy in ((0, 0, 8, 8), (4, 0, 8, 8), (0, 4, 4, 8), (2, 0, 4, 4), (0, 2, 2, 4), (1, 0, 2, 2),
                           (0, 1, 1, 2)):
        xs, ys = range(x0, width, dx), range(y0, height, dy)
        if not xs or not ys:
            continue
        for y in ys:
            raw.append(0)
            for x in xs:
                raw += struct.pack(">H", values[y * width + x])

    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))

    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n")
        f.write(chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 16, 0, 0, 0, 1)))
        f.write(chunk(b"IDAT", zlib.compress(bytes(raw))))
        f.write(chunk(b"IEND", b""))


def test_interlaced_png_is_counted(d):
    """An interlaced PNG is read whole before its rows are stored: the guard counts that image beside the map."""
    w, h = 37, 23
    values = hill(w, h)
    src = os.path.join(d, "adam7.png")
    png_interlaced(src, w, h, values)
    out = os.path.join(d, "adam7.pgm")
    code, _, err = run("convert", src, out)
    check(code == 0 and read_pgm(out) == (w, h, 65535, values), f"an interlaced PNG reads its values ({err.strip()})")

    side = 1000
    big = os.path.join(d, "adam7-big.png")
    png_interlaced(big, side, side, [(i * 7919) % 65536 for i in range(side * side)])
    p = subprocess.run([TOOL, "convert", big, os.path.join(d, "adam7-big.pgm")], capture_output=True, text=True,
                       env=dict(os.environ, GEOIMAGE_MAX_BYTES="1"))
    m = re.search(r"need (\d+) bytes", p.stderr)
    counted = int(m.group(1)) if m else 0
    # The map and the whole interlaced image: 2 + 2 bytes a sample.
    check(counted >= 4 * side * side, f"the interlaced image is counted beside the map ({counted})")
    if SANITIZED or not os.path.exists("/usr/bin/time"):
        return
    tiny = os.path.join(d, "tiny.png")
    png_interlaced(tiny, 4, 4, list(range(16)))
    base = min(peak_kib("convert", tiny, os.path.join(d, "tiny-%d.pgm" % i))[1] for i in range(3))
    code, peak = peak_kib("convert", big, os.path.join(d, "adam7-big.pgm"),
                          env=dict(os.environ, GEOIMAGE_MAX_BYTES=str(counted)))
    held = (peak - base) * 1024
    print(f"{side}^2 interlaced PNG to PGM: counted {counted} bytes, peak {held} bytes above the baseline")
    check(code == 0 and held <= counted, f"an interlaced PNG under the limit it counts runs within it ({held})")


def gzip_member(payload):
    c = zlib.compressobj(9, zlib.DEFLATED, 31)
    return c.compress(payload) + c.flush()


def main():
    tests = [test_help_and_usage, test_heightmap_import, test_formats_and_codecs, test_bad_heightmaps,
             test_truncated_and_corrupt, test_low_bit_depth_png, test_output_safety, test_standard_streams,
             test_memory_guard, test_small_damaged_file, test_p5_above_maxval, test_write_failure_names_the_cause,
             test_full_file_system, test_signals_remove_temporaries, test_descriptor_outputs,
             test_target_changes_during_write, test_close_failure, test_owners_and_modes,
             test_memory_guard_counts_the_peak, test_guard_counts_the_load, test_write_sequence, test_failed_write_stops,
             test_interlaced_png_is_counted]
    with tempfile.TemporaryDirectory() as d:
        os.chmod(d, 0o755)  # a second user reaches the files (test_owners_and_modes)
        for t in tests:
            sub = os.path.join(d, t.__name__)
            os.mkdir(sub)
            t(sub)
    print(f"{len(failures)} failed" if failures else "geoimage tool: all checks passed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
