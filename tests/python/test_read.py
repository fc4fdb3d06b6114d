"""The package's reader against the engine's loader: every sample, bit for
bit, on the committed golden files and on files the engine writes."""

import os
import struct

import numpy as np

import geoimage
from geoimage import codec as cd
from geoimage import load as ld
from support import (GOLDEN, EngineTestCase, bad_check, engine_load, engine_make, gunzip_section, gzip, read_bytes,
                     terrain, tool, write_pgm)


class GoldenFilesTest(EngineTestCase):
    """The committed files hold the pixels the reference loader gave: every
    header version, both codecs, 3 to 8 channels, 8- to 32-bit samples,
    several gzip members, a plain section and a cut one."""

    def manifest(self):
        with open(os.path.join(GOLDEN, "MANIFEST")) as f:
            lines = [line.split() for line in f if line.strip() and not line.startswith("#")]
        self.assertGreaterEqual(len(lines), 11, "MANIFEST missing or short in %s" % GOLDEN)
        return lines

    def test_every_golden_file_reads_to_its_reference_pixels(self):
        for name, reference, width, height, complete, error, wrapx, wrapy in self.manifest():
            with self.subTest(name):
                image = geoimage.read(os.path.join(GOLDEN, name + ".geo"), allow_incomplete=True)
                self.assertEqual(image.size, (int(width), int(height)))
                self.assertEqual(image.complete, complete == "1")
                self.assertEqual((image.wrapx, image.wrapy), (wrapx == "1", wrapy == "1"))
                self.assertEqual(int(image.error.view(np.uint32)), int(error, 16))
                want = np.fromfile(os.path.join(GOLDEN, reference + ".pixels"), "<f4")
                self.assertBitsEqual(image.pixels, want.reshape(int(height), int(width), 8), name)

    def test_golden_header_fields(self):
        cases = {
            "v0-5ch-flat-16bit": (0, geoimage.CODEC_FLAT, 5, 16),
            "v1-3ch-pyramid-8bit": (1, geoimage.CODEC_PYRAMID, 3, 8),
            "v2-6ch-pyramid-24bit": (2, geoimage.CODEC_PYRAMID, 6, 24),
            "v2-3ch-flat-32bit": (2, geoimage.CODEC_FLAT, 3, 32),
            "save-70x40-flat": (2, geoimage.CODEC_FLAT, 8, 32),
        }
        for name, (version, codec, channels, bits) in cases.items():
            with self.subTest(name):
                image = geoimage.read(os.path.join(GOLDEN, name + ".geo"))
                self.assertEqual((image.version, image.codec, image.channels, image.bits),
                                 (version, codec, channels, bits))

    def test_the_cut_golden_file_is_refused_unless_asked_for(self):
        path = os.path.join(GOLDEN, "cut-70x40-pyramid.geo")
        with self.assertRaises(geoimage.TruncatedError) as raised:
            geoimage.read(path)
        self.assertIn("cut short", str(raised.exception))
        self.assertIn(path, str(raised.exception))
        self.assertFalse(geoimage.read(path, allow_incomplete=True).complete)


class EngineFilesTest(EngineTestCase):
    """Files GeoImage::Save writes, read by both loaders."""

    SIZES = [(1, 1), (2, 3), (3, 100), (100, 3), (4, 4), (5, 7), (16, 4), (4, 16), (33, 17), (64, 64),
             (70, 40), (129, 66)]

    def test_every_sample_equal_for_both_codecs_and_many_sizes(self):
        seed = 0
        for width, height in self.SIZES:
            for codec in ("flat", "pyramid"):
                seed += 7  # exponents from 2^-20 to 2^40, both normal paths, both wrap flags
                with self.subTest(size=(width, height), codec=codec, seed=seed):
                    path = self.path("made.geo")
                    engine_make(path, width, height, codec, seed)
                    image = geoimage.read(path)
                    self.assertSameAsEngine(image, engine_load(path))
                    small = width < 4 or height < 4
                    self.assertEqual(image.codec_name, "flat" if small else codec)
                    self.assertEqual((image.version, image.channels, image.bits), (2, 8, 32))

    def test_height_maps_the_tool_converts(self):
        heights = terrain(37, 53, seed=3)
        pgm = self.path("dem.pgm")
        write_pgm(pgm, heights)
        for codec in ("flat", "pyramid"):
            with self.subTest(codec):
                geo = self.path("dem-%s.geo" % codec)
                run = tool("convert", "--codec", codec, "--spacing", "30", "--scale", "0.5", "--offset", "-100",
                           pgm, geo)
                self.assertEqual(run.returncode, 0, run.stderr)
                image = geoimage.read(geo)
                self.assertSameAsEngine(image, engine_load(geo))
                self.assertEqual(image.heights.shape, (37, 53))
                # Heights of 16 bits scaled by 0.5 are whole multiples of
                # 2^-e: they survive the file exactly.
                np.testing.assert_array_equal(image.heights, heights * 0.5 - 100)
                self.assertEqual(image.spacing, (30.0, 30.0))
                self.assertAlmostEqual(float(image.normals[10, 10, 2]) ** 2 + float(image.normals[10, 10, 0]) ** 2
                                       + float(image.normals[10, 10, 1]) ** 2, 1.0, places=5)

    def test_other_framings_of_the_same_stream(self):
        """Several gzip members, plain bytes, bytes after the last member:
        the engine reads each as the one member; so must the package."""
        path = self.path("made.geo")
        engine_make(path, 70, 40, "pyramid", 4)
        data = read_bytes(path)
        header, raw = data[:17], gunzip_section(data, 17)
        cuts = [1, 17, 25, 1000, len(raw) // 2, len(raw) - 3]
        cases = {
            "members at every awkward place": b"".join(gzip(raw[a:b], level) for (a, b), level in zip(
                zip([0] + cuts, cuts + [len(raw)]), [1, 9, 0, 6, 9, 1, 6])),
            "plain bytes": raw,
            "garbage after the member": gzip(raw) + b"not gzip at all" * 20,
            "one byte after the member": gzip(raw) + b"\x1f",
            "an empty member first": gzip(b"") + gzip(raw),
            # Read no further than 64 KiB past the samples, as the engine:
            # what lies beyond, here a cut and a wrong check, is not seen.
            "a long tail, then cut": gzip(raw + os.urandom(1 << 20))[:-300000],
            "a long tail, then a wrong check": bad_check(gzip(raw + os.urandom(1 << 20))),
        }
        whole = geoimage.read(path)
        for name, section in cases.items():
            with self.subTest(name):
                other = self.write_bytes("other.geo", header + section)
                loaded = engine_load(other)
                self.assertIsNotNone(loaded)
                image = geoimage.read(other)
                self.assertSameAsEngine(image, loaded, name)
                self.assertBitsEqual(image.pixels, whole.pixels, name)

    def test_pyramid_blocks_of_any_size_the_engine_accepts(self):
        """A block size that is not a power of two is never written, but the
        engine decodes it (odd sides leave a row or column 0): the same
        samples must come out here."""
        path = self.path("made.geo")
        engine_make(path, 21, 13, "pyramid", 6)
        data = read_bytes(path)
        raw = bytearray(gunzip_section(data, 17))
        for bw, bh in [(16, 8), (21, 13), (5, 3), (1, 1), (2, 13), (21, 1), (7, 6), (3, 2)]:
            with self.subTest(block=(bw, bh)):
                raw[17:25] = struct.pack(">ii", bw, bh)
                other = self.write_bytes("block.geo", data[:17] + gzip(bytes(raw)))
                loaded = engine_load(other)
                self.assertIsNotNone(loaded)
                self.assertSameAsEngine(geoimage.read(other), loaded, "block %dx%d" % (bw, bh))

    def test_extreme_exponents_and_sample_values(self):
        """Exponents whose scale leaves the float range, and samples at the
        ends of the 32-bit range, in both codecs: the rounding the engine
        does at the edges (infinities, subnormals, NaN from 0 x inf)."""
        path = self.path("made.geo")
        engine_make(path, 9, 6, "flat", 1)
        data = bytearray(read_bytes(path))
        raw = bytearray(gunzip_section(bytes(data), 17))
        samples = np.frombuffer(bytes(raw[17:]), ">i4").copy()
        samples[::5] = 2 ** 31 - 1
        samples[1::5] = -2 ** 31
        samples[2::7] = 0
        raw[17:] = samples.astype(">i4").tobytes()
        for exponent in [-2000, -1074, -200, -130, -97, -96, 0, 96, 97, 150, 160, 1100]:
            with self.subTest(exponent=exponent):
                data[12:16] = struct.pack(">i", exponent)
                other = self.write_bytes("edge.geo", bytes(data[:17]) + gzip(bytes(raw)))
                self.assertSameAsEngine(geoimage.read(other), engine_load(other), "e=%d" % exponent)


class PiecewiseDecodingTest(EngineTestCase):
    """Large files are decompressed on a thread of their own and decoded
    piece by piece as the pieces come; pieces of any size, cut anywhere in
    a sample, a pixel or a pyramid level, must decode to the same samples.
    Small pieces and the thread are forced here on small files."""

    def setUp(self):
        super().setUp()
        self.saved = (cd.INPUT_CHUNK, ld.THREADED_BYTES)
        ld.THREADED_BYTES = 0

    def tearDown(self):
        cd.INPUT_CHUNK, ld.THREADED_BYTES = self.saved
        super().tearDown()

    def test_pieces_of_any_size(self):
        files = []
        for codec, seed in (("flat", 2), ("pyramid", 5), ("pyramid", 8)):
            path = self.path("made-%s-%d.geo" % (codec, seed))
            engine_make(path, 37, 21, codec, seed)
            files.append(path)
        golden = [os.path.join(GOLDEN, name) for name in sorted(os.listdir(GOLDEN))
                  if name.endswith(".geo") and not name.startswith("cut-")]
        wanted = {path: engine_load(path) for path in files + golden}
        for chunk in (1, 3, 31, 4096):
            cd.INPUT_CHUNK = chunk
            for path, loaded in wanted.items():
                with self.subTest(chunk=chunk, file=os.path.basename(path)):
                    self.assertSameAsEngine(geoimage.read(path), loaded)


class RealTerrainTest(EngineTestCase):
    """Debian's Jacksboro elevation model (403 x 344 heights of 236 to 1076
    m) converted by the tool: real terrain, and a section large enough to
    be decompressed on its own thread."""

    DEM = "/usr/share/matplotlib/mpl-data/sample_data/jacksboro_fault_dem.npz"

    def test_the_elevation_model_reads_as_the_engine_loads_it(self):
        if not os.path.exists(self.DEM):
            self.skipTest("%s is not installed (Debian python-matplotlib-data)" % self.DEM)
        elevation = np.load(self.DEM)["elevation"]
        pgm = self.path("jacksboro.pgm")
        write_pgm(pgm, elevation)
        for codec in ("pyramid", "flat"):
            with self.subTest(codec):
                geo = self.path("jacksboro-%s.geo" % codec)
                run = tool("convert", "--codec", codec, "--spacing", "90", pgm, geo)
                self.assertEqual(run.returncode, 0, run.stderr)
                self.assertGreater(os.path.getsize(geo), ld.THREADED_BYTES)
                image = geoimage.read(geo)
                self.assertSameAsEngine(image, engine_load(geo))
                np.testing.assert_array_equal(image.heights, elevation)
                self.assertEqual((image.size, image.spacing), ((403, 344), (90.0, 90.0)))
