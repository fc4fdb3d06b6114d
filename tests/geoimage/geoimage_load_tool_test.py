#!/usr/bin/env python3
"""The geoimage tool on GeoImage files whose codec section ends in its gzip
trailer or runs on past the payload: what `info` reports as complete and
where `verify` stops reading.

usage: geoimage_load_tool_test.py PATH_TO_GEOIMAGE
"""
import json
import os
import struct
import subprocess
import sys
import tempfile
import zlib

TOOL = sys.argv[1]
failures = []


def check(ok, what):
    print(("ok:   " if ok else "FAIL: ") + what)
    if not ok:
        failures.append(what)


def run(*args):
    p = subprocess.run([TOOL, *args], capture_output=True, text=True)
    return p.returncode, p.stdout, p.stderr


def header():
    """A version-2 GeoImage header: error 0, exponent 0, no wrap flags."""
    return b"qGEO" + struct.pack(">iii", 2, 0, 0) + b"\0"


def flat_stream(width, height):
    """A decompressed flat codec stream of 8 channels of 32-bit samples."""
    body = bytearray(struct.pack(">iiii", 1, width, height, 8) + bytes([32]))
    for i in range(width * height):
        body += struct.pack(">8i", i, 2 * i, 3 * i, 0, 0, 65536, i, -i)
    return bytes(body)


def gzip(data):
    c = zlib.compressobj(9, zlib.DEFLATED, 31)
    return c.compress(data) + c.flush()


def test_cut_trailer(d):
    """Every value is in a file cut inside its 8-byte gzip trailer, but not the check of them."""
    section = gzip(flat_stream(16, 9))
    for cut in (1, 4, 8):
        path = os.path.join(d, "cut%d.geo" % cut)
        with open(path, "wb") as f:
            f.write(header() + section[:-cut])
        code, out, err = run("info", path)
        check(code == 0 and "complete:   no" in out, f"info on a file cut {cut} bytes into its trailer says "
              f"complete: no ({out.strip().splitlines()[-3:] if out else err.strip()})")
        code, out, _ = run("info", "--json", path)
        check(code == 0 and json.loads(out)["complete"] is False, f"info --json on it says complete: false")
        code, out, err = run("verify", path)
        check(code == 1 and "TRUNCATED" in out, f"verify calls it truncated ({err.strip()})")
    whole = os.path.join(d, "whole.geo")
    with open(whole, "wb") as f:
        f.write(header() + section)
    code, out, _ = run("info", whole)
    check(code == 0 and "complete:   yes" in out, "the same file whole says complete: yes")


def test_reading_stops_past_the_payload(d):
    """Data past the payload is not read beyond its first byte: damage further on is never reached."""
    stream = flat_stream(16, 9)
    c = zlib.compressobj(9, zlib.DEFLATED, 31)
    # The payload and 8 MiB more, flushed to a block boundary, then bytes
    # that are no deflate block at all.
    packed = c.compress(stream + bytes(8 << 20)) + c.flush(zlib.Z_FULL_FLUSH)
    path = os.path.join(d, "runs-on.geo")
    with open(path, "wb") as f:
        f.write(header() + packed + b"\xff" * 64)
    code, out, err = run("verify", path)
    check(code == 1 and "runs past the" in err and "damaged" not in err,
          f"verify reports data past the payload, not the damage behind it ({err.strip()})")


def main():
    with tempfile.TemporaryDirectory() as d:
        test_cut_trailer(d)
        test_reading_stops_past_the_payload(d)
    if failures:
        print("%d checks failed" % len(failures))
        return 1
    print("all checks passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
