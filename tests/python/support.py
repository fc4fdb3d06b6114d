"""What the package's tests share: the engine's loader and writer (the
geoimage-dump test program and the geoimage tool), scratch files, and
height maps to convert."""

import os
import subprocess
import tempfile
import unittest
import zlib

import numpy as np

DUMP = os.environ.get("GEOIMAGE_DUMP", "")
TOOL = os.environ.get("GEOIMAGE_TOOL", "")
GOLDEN = os.environ.get("GEOIMAGE_GOLDEN", "")


class Loaded:
    """What GeoImage::Load gave for a file."""

    def __init__(self, fields, pixels):
        self.width, self.height, self.complete = (int(v) for v in fields[:3])
        self.error = np.array([int(fields[3], 16)], np.uint32).view(np.float32)[0]
        self.wrapx, self.wrapy = bool(int(fields[4])), bool(int(fields[5]))
        bits = np.array([int(v, 16) for v in fields[6:13]], np.uint32).view(np.float32)
        self.min, self.max, self.radius = tuple(bits[0:3]), tuple(bits[3:6]), bits[6]
        self.pixels = pixels.reshape(self.height, self.width, 8)


def engine_load(path):
    """The engine's result for the file, or None when it refuses it."""
    with tempfile.TemporaryDirectory() as d:
        out = os.path.join(d, "dump")
        run = subprocess.run([DUMP, "load", path, out], capture_output=True)
        if run.returncode == 1:
            return None
        if run.returncode != 0:
            raise AssertionError("geoimage-dump failed: %s" % run.stderr.decode())
        with open(out, "rb") as f:
            fields = f.readline().split()
            pixels = np.frombuffer(f.read(), "<f4")
    return Loaded(fields, pixels)


def engine_make(path, width, height, codec, seed):
    subprocess.run([DUMP, "make", str(width), str(height), codec, str(seed), path], check=True,
                   capture_output=True)


def tool(*args):
    return subprocess.run([TOOL] + list(args), capture_output=True, text=True)


def write_pgm(path, heights):
    heights = np.asarray(heights)
    rows, columns = heights.shape
    with open(path, "wb") as f:
        f.write(b"P5\n%d %d\n65535\n" % (columns, rows))
        f.write(heights.astype(">u2").tobytes())


def terrain(rows, columns, seed=0):
    """Heights of a hilly terrain, 16-bit."""
    y, x = np.mgrid[0:rows, 0:columns]
    rng = np.random.default_rng(seed)
    h = 800 + 300 * np.sin(x * 0.07) * np.cos(y * 0.05) + rng.integers(0, 40, (rows, columns))
    return h.astype(np.uint16)


def read_bytes(path):
    with open(path, "rb") as f:
        return f.read()


def gunzip_section(data, at):
    """The decompressed codec section of a GeoImage file's bytes."""
    return zlib.decompress(data[at:], 31)


def gzip(raw, level=6):
    c = zlib.compressobj(level, zlib.DEFLATED, 31)
    return c.compress(raw) + c.flush()


def bad_check(member):
    """A gzip member whose check value is wrong by one bit."""
    member = bytearray(member)
    member[-6] ^= 1
    return bytes(member)


class EngineTestCase(unittest.TestCase):
    """A test with a scratch directory and the engine's programs."""

    def setUp(self):
        if not DUMP or not os.path.exists(DUMP):
            self.fail("GEOIMAGE_DUMP does not name the geoimage-dump program (run the tests through ctest)")
        self._dir = tempfile.TemporaryDirectory()
        self.dir = self._dir.name

    def tearDown(self):
        self._dir.cleanup()

    def path(self, name):
        return os.path.join(self.dir, name)

    def write_bytes(self, name, data):
        p = self.path(name)
        with open(p, "wb") as f:
            f.write(data)
        return p

    def assertBitsEqual(self, got, want, what=""):
        """Every float the same bit pattern; the first few that are not
        named."""
        got = np.ascontiguousarray(got, np.float32)
        want = np.ascontiguousarray(want, np.float32)
        self.assertEqual(got.shape, want.shape, what)
        differ = got.view(np.uint32) != want.view(np.uint32)
        if differ.any():
            where = np.argwhere(differ)[:5]
            shown = ", ".join("%s: %r, engine %r" % (tuple(int(i) for i in w), got[tuple(w)], want[tuple(w)])
                              for w in where)
            self.fail("%s: %d of %d values differ (%s)" % (what, int(differ.sum()), differ.size, shown))

    def assertSameAsEngine(self, image, loaded, what=""):
        """The package's image holds what the engine's loader gave."""
        self.assertEqual((image.width, image.height), (loaded.width, loaded.height), what)
        self.assertEqual(image.complete, bool(loaded.complete), what)
        self.assertEqual((image.wrapx, image.wrapy), (loaded.wrapx, loaded.wrapy), what)
        self.assertBitsEqual(image.error, loaded.error, what + " error")
        self.assertBitsEqual(image.pixels, loaded.pixels, what + " pixels")
        self.assertBitsEqual(np.array(image.min + image.max + (image.radius,)),
                             np.array(loaded.min + loaded.max + (loaded.radius,)), what + " bounds and radius")
