"""The package's writer: files the engine's loader reads with every sample
equal to what the package reads, and within the format's precision of what
was written."""

import io
import os
import struct
import warnings

import numpy as np

import geoimage
from geoimage import codec as cd
from support import EngineTestCase, engine_load, gunzip_section, read_bytes, terrain, tool, write_pgm


def surface(rows, columns, reach=1000.0, seed=0):
    rng = np.random.default_rng(seed)
    y, x = np.mgrid[0:rows, 0:columns].astype(np.float32)
    z = reach * 0.1 * np.sin(x * 0.3) * np.cos(y * 0.2) + rng.normal(0, reach * 0.01, (rows, columns))
    positions = np.stack([x * reach / columns, -y * reach / rows, z], axis=-1)
    attributes = np.stack([rng.uniform(-100, 100, (rows, columns)), x * 0.01 - y * 0.5], axis=-1)
    return geoimage.GeoImage.from_arrays(positions, attributes=attributes, error=reach * 0.001,
                                         wrapx=seed % 2 == 1, wrapy=seed % 3 == 1)


class WrittenFilesTest(EngineTestCase):

    def check_within_precision(self, image, read, exponent):
        """Positions within 2^-e, the other channels within 2^-16 (loading
        normalises the normals again, so they are compared as directions)."""
        step = 2.0 ** -exponent
        np.testing.assert_array_less(np.abs(read.positions.astype(np.float64) - image.positions), step * 1.0001)
        np.testing.assert_array_less(np.abs(read.attributes.astype(np.float64) - image.attributes), 2.0 ** -16)
        np.testing.assert_allclose(read.normals, image.normals, atol=4 * 2.0 ** -16)
        self.assertLessEqual(abs(float(read.error) - float(image.error)), 2.0 ** -16)

    def test_engine_loads_what_the_package_writes(self):
        seed = 0
        for rows, columns in [(1, 1), (3, 5), (4, 4), (7, 5), (40, 70), (66, 129), (128, 64)]:
            for codec in (geoimage.CODEC_FLAT, geoimage.CODEC_PYRAMID):
                seed += 1
                with self.subTest(size=(rows, columns), codec=codec):
                    image = surface(rows, columns, reach=10.0 ** (seed % 7 - 2), seed=seed)
                    path = self.path("written.geo")
                    geoimage.write(path, image, codec=codec)
                    loaded = engine_load(path)
                    self.assertIsNotNone(loaded)
                    read = geoimage.read(path)
                    self.assertSameAsEngine(read, loaded)
                    self.assertEqual((read.wrapx, read.wrapy), (image.wrapx, image.wrapy))
                    self.check_within_precision(image, read, read.exponent)
                    small = rows < 4 or columns < 4
                    self.assertEqual(read.codec, geoimage.CODEC_FLAT if small else codec)

    def test_older_versions_fewer_channels_narrower_samples(self):
        """What the engine's writer never writes but its loader reads: each
        combination must load in the engine to the samples the package
        reads."""
        heights = terrain(19, 23, seed=1).astype(np.float64)
        image = geoimage.GeoImage.from_heights(heights - 800, spacing=(2.0, 3.0), scale=0.25)
        image.attributes[...] = np.stack([heights * 0.001, -heights * 0.002], axis=-1)
        cases = [(v, c, b, codec) for v in (0, 1, 2) for c in (3, 5, 6, 8) for b in (8, 16, 24, 32)
                 for codec in ("flat", "pyramid")]
        written = 0
        for version, channels, bits, codec in cases:
            with self.subTest(version=version, channels=channels, bits=bits, codec=codec):
                path = self.path("variant.geo")
                try:
                    geoimage.write(path, image, codec=codec, version=version, channels=channels, bits=bits)
                except ValueError as e:
                    # Only narrow samples are refused, and only when a value
                    # (or a pyramid difference) does not fit them.
                    self.assertLess(bits, 32)
                    self.assertIn("do not fit %d-bit samples" % bits, str(e))
                    continue
                written += 1
                read = geoimage.read(path)
                self.assertEqual((read.version, read.channels, read.bits), (version, channels, bits))
                self.assertSameAsEngine(read, engine_load(path))
        self.assertGreater(written, len(cases) // 2)

    def test_the_first_bytes_are_the_engines(self):
        """error 1.5, largest position magnitude 1.0, wrap x alone: the
        header the format describes for that image."""
        positions = np.zeros((4, 4, 3), np.float32)
        positions[1, 2] = (0.25, -1.0, 0.5)
        image = geoimage.GeoImage.from_arrays(positions, normals=(0, 0, 1), error=1.5, wrapx=True)
        out = io.BytesIO()
        geoimage.write(out, image)
        data = out.getvalue()
        self.assertEqual(data[:17], b"qGEO" + bytes.fromhex("00000002 00018000 0000001E 01"))
        raw = gunzip_section(data, 17)
        self.assertEqual(struct.unpack(">iiii", raw[:16]) + (raw[16],), (2, 4, 4, 8, 32))

    def test_position_exponent(self):
        for largest, exponent in [(1.0, 30), (0.75, 31), (3 * 2.0 ** 30, -1), (0.0, 0), (1e-30, 130),
                                  (2.0 ** 31 - 128, 0), (2.0 ** 31, -1)]:
            with self.subTest(largest=largest):
                positions = np.zeros((2, 3, 3), np.float32)
                positions[1, 1, 0] = -largest
                image = geoimage.GeoImage.from_arrays(positions, normals=(0, 1, 0))
                path = self.path("exponent.geo")
                geoimage.write(path, image, codec="flat")
                data = read_bytes(path)
                self.assertEqual(struct.unpack(">i", data[12:16])[0], exponent)
                read = geoimage.read(path)
                self.assertSameAsEngine(read, engine_load(path))
                self.assertEqual(float(read.positions[1, 1, 0]), -np.float32(largest))

    def test_values_beyond_the_range_are_clamped_with_a_warning(self):
        positions = np.zeros((4, 4, 3), np.float32)
        positions[0, 0] = (np.inf, np.nan, 1.0)
        image = geoimage.GeoImage.from_arrays(positions, normals=(0, 0, 1))
        image.attributes[0, 0] = (1e6, -1e6)  # beyond 16.16 fixed point
        path = self.path("clamped.geo")
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            geoimage.write(path, image)
        self.assertEqual(len(caught), 1)
        self.assertIn("4 values out of range, clamped", str(caught[0].message))
        read = geoimage.read(path)
        self.assertSameAsEngine(read, engine_load(path))
        self.assertEqual(tuple(read.positions[0, 0]), (np.float32(2.0 ** 31 - 1) * 2.0 ** -30, 0.0, 1.0))
        self.assertEqual(tuple(read.attributes[0, 0]), (32768, -32768))  # 2^31 - 1 and -2^31, x 2^-16

    def test_from_heights_writes_what_the_tool_converts(self):
        """A height map made a terrain here and by geoimage convert: the
        same positions and normals, so the same file contents."""
        heights = terrain(31, 45, seed=5)
        pgm = self.path("dem.pgm")
        write_pgm(pgm, heights)
        converted = self.path("tool.geo")
        run = tool("convert", "--spacing", "90", "--scale", "0.1", "--offset", "236", pgm, converted)
        self.assertEqual(run.returncode, 0, run.stderr)
        mine = self.path("mine.geo")
        geoimage.write(mine, geoimage.GeoImage.from_heights(heights, spacing=90, scale=0.1, offset=236))
        self.assertBitsEqual(engine_load(mine).pixels, engine_load(converted).pixels, "tool and package")
        self.assertEqual(gunzip_section(read_bytes(mine), 17), gunzip_section(read_bytes(converted), 17))

    def test_writing_replaces_the_target_only_when_done(self):
        path = self.path("target.geo")
        with open(path, "wb") as f:
            f.write(b"old contents")
        image = surface(8, 8)
        with self.assertRaises(ValueError):
            geoimage.write(path, image, codec="wavelet")
        with self.assertRaises(ValueError):
            geoimage.write(path, image, channels=8, bits=8)  # unit normals in 16.16 need 18 bits
        self.assertEqual(read_bytes(path), b"old contents")
        geoimage.write(path, image)
        self.assertSameAsEngine(geoimage.read(path), engine_load(path))

    def test_pyramid_worked_example(self):
        """One 4 x 4 channel holding 4y + x: the coarsest sample, then the
        2 x 2 level's differences, then the 4 x 4 level's."""
        planes = np.arange(16, dtype=np.int32).reshape(1, 4, 4)
        bw, bh, samples = cd.encode_pyramid(planes)
        self.assertEqual((bw, bh), (4, 4))
        self.assertEqual(samples.tolist(), [0, 2, 8, 10, 1, 1, 1, 1, 4, 4, 5, 5, 4, 4, 5, 5])
        extreme = np.array([[2 ** 31 - 1, -2 ** 31, 0, 5], [-2 ** 31, 2 ** 31 - 1, 7, -1]] * 2 + [[3] * 4],
                           np.int32).reshape(1, 5, 4)
        bw, bh, samples = cd.encode_pyramid(np.tile(extreme, (3, 1, 2)))
        header = cd.StreamHeader(cd.CODEC_PYRAMID, 8, 5, 3, 32)
        stream = bytes(25) + cd.encode_samples(samples, 4)
        np.testing.assert_array_equal(cd.decode_pyramid(stream, header, bw, bh), np.tile(extreme, (3, 1, 2)))

    def test_what_a_written_path_was(self):
        """A link stays a link and the file it leads to is replaced; a
        replaced file keeps its permission bits; a read-only file is refused
        and stays as it was; nothing is left beside the target."""
        image = surface(5, 6)
        real = self.path("real.geo")
        with open(real, "wb") as f:
            f.write(b"old")
        os.chmod(real, 0o640)
        link = self.path("link.geo")
        os.symlink("real.geo", link)
        geoimage.write(link, image)
        self.assertTrue(os.path.islink(link))
        self.assertEqual(os.stat(real).st_mode & 0o777, 0o640)
        self.assertSameAsEngine(geoimage.read(real), engine_load(real))
        locked = self.path("locked.geo")
        with open(locked, "wb") as f:
            f.write(b"keep")
        os.chmod(locked, 0o444)
        with self.assertRaises(PermissionError):
            geoimage.write(locked, image)
        self.assertEqual(read_bytes(locked), b"keep")
        self.assertEqual(sorted(os.listdir(self.dir)), ["link.geo", "locked.geo", "real.geo"])
