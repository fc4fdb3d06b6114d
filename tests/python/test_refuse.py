"""Files the engine refuses, or loads only in part: the package raises a
GeoImageError that says what is wrong, and for a cut file asked for anyway
gives what the engine gives."""

import os
import struct

import geoimage
from support import GOLDEN, bad_check, EngineTestCase, engine_load, engine_make, gunzip_section, gzip, read_bytes


def patched(raw, at, fmt, *values):
    raw = bytearray(raw)
    raw[at:at + struct.calcsize(fmt)] = struct.pack(fmt, *values)
    return bytes(raw)


class RefusedFilesTest(EngineTestCase):

    def setUp(self):
        super().setUp()
        path = self.path("base.geo")
        engine_make(path, 70, 40, "pyramid", 3)
        self.file = read_bytes(path)
        self.header = self.file[:17]
        self.raw = gunzip_section(self.file, 17)

    def check(self, name, data, error, message, even_if_incomplete_allowed=True):
        path = self.write_bytes(name.replace(" ", "-") + ".geo", data)
        for allow in (False, True) if even_if_incomplete_allowed else (False,):
            with self.assertRaises(error, msg=name) as raised:
                geoimage.read(path, allow_incomplete=allow)
            self.assertIsInstance(raised.exception, geoimage.GeoImageError)
            self.assertIn(message, str(raised.exception), name)
        return path

    def test_what_the_engine_refuses(self):
        h, raw = self.header, self.raw
        cases = [
            ("empty", b"", geoimage.NotGeoImageError, "not a GeoImage file"),
            ("wrong magic", b"qGEP" + self.file[4:], geoimage.NotGeoImageError, "not a GeoImage file"),
            ("a PNG", b"\x89PNG\r\n\x1a\n" + bytes(40), geoimage.NotGeoImageError, "not a GeoImage file"),
            ("version 3", patched(self.file, 4, ">i", 3), geoimage.UnsupportedVersionError,
             "version 3, this reader knows version 2 and lower"),
            ("cut in the version", self.file[:6], geoimage.TruncatedError, "ends inside its header"),
            ("cut in the exponent", self.file[:14], geoimage.TruncatedError, "ends inside its header"),
            ("cut before the flags", self.file[:16], geoimage.TruncatedError, "ends inside its header"),
            ("no pixel data", self.file[:17], geoimage.TruncatedError, "ends inside its header"),
            ("cut in the codec header", h + gzip(raw[:11]), geoimage.TruncatedError, "ends inside its header"),
            ("unknown codec", h + gzip(patched(raw, 0, ">i", 3)), geoimage.CorruptError, "unknown codec 3"),
            ("width 0", h + gzip(patched(raw, 4, ">i", 0)), geoimage.CorruptError,
             "invalid image dimensions (0x40x8x32bpp)"),
            ("negative height", h + gzip(patched(raw, 8, ">i", -40)), geoimage.CorruptError,
             "invalid image dimensions"),
            ("7 bits", h + gzip(patched(raw, 16, ">b", 7)), geoimage.CorruptError, "(70x40x8x7bpp)"),
            ("33 bits", h + gzip(patched(raw, 16, ">b", 33)), geoimage.CorruptError, "(70x40x8x33bpp)"),
            ("4 channels", h + gzip(patched(raw, 12, ">i", 4)), geoimage.CorruptError, "indecipherable: 4 channels"),
            ("7 channels", h + gzip(patched(raw, 12, ">i", 7)), geoimage.CorruptError, "indecipherable: 7 channels"),
            ("pyramid block wider than the image", h + gzip(patched(raw, 17, ">i", 128)), geoimage.CorruptError,
             "invalid pyramid block size (128x32) for 70x40 image"),
            ("pyramid block of 0 rows", h + gzip(patched(raw, 21, ">i", 0)), geoimage.CorruptError,
             "invalid pyramid block size (64x0)"),
            ("a raster too large for memory", h + gzip(patched(raw, 4, ">ii", 1 << 30, 1 << 20)),
             geoimage.TooLargeError, "image too large (1073741824x1048576x8x32bpp)"),
        ]
        for name, data, error, message in cases:
            with self.subTest(name):
                path = self.check(name, data, error, message)
                self.assertIsNone(engine_load(path), "the engine loads '%s'" % name)

    def test_damaged_compressed_data(self):
        """The engine keeps what came before the damage and marks the image
        incomplete (or refuses it); the package refuses it whole, even when
        asked for incomplete files, as what it holds cannot be told."""
        packed = bytearray(self.file[17:])
        middle = bytearray(packed)
        for i in range(len(middle) // 2, len(middle) // 2 + 40):
            middle[i] ^= 0x5A
        crc = bytearray(packed)
        crc[-6] ^= 1
        length = bytearray(packed)
        length[-2] ^= 1
        cases = [("damaged in the middle", middle, "damaged"), ("wrong check value", crc, "incorrect data check"),
                 ("wrong length", length, "incorrect length check"),
                 ("a damaged second member", gzip(self.raw[:500]) + b"\x1f\x8b\x08\x00garbage!" + bytes(300),
                  "damaged"),
                 ("bytes past the samples, then a wrong check value", bad_check(gzip(self.raw + bytes(10000))),
                  "incorrect data check")]
        for name, section, message in cases:
            with self.subTest(name):
                path = self.check(name, self.header + bytes(section), geoimage.CorruptError, message)
                loaded = engine_load(path)
                self.assertTrue(loaded is None or not loaded.complete, "the engine takes '%s' as whole" % name)

    def test_cut_files(self):
        """Cut anywhere in its pixel data, a file is refused; with
        allow_incomplete it reads as the engine reads it: what arrived, the
        rest 0, complete False."""
        h, raw = self.header, self.raw
        golden = read_bytes(os.path.join(GOLDEN, "v2-6ch-pyramid-24bit.geo"))
        golden_raw = gunzip_section(golden, 17)
        flat = self.path("flat.geo")
        engine_make(flat, 33, 17, "flat", 8)
        flat = read_bytes(flat)
        cases = [
            ("compressed bytes cut", self.file[:len(self.file) * 2 // 3]),
            ("cut in the pyramid block size", h + gzip(raw[:21])),
            ("cut right behind the block size", h + gzip(raw[:25])),
            ("a bad block size, then nothing", h + gzip(patched(raw, 17, ">i", 128)[:25])),
            ("plain, cut inside a 32-bit sample", h + raw[:17 + 8 + 4 * 1001 + 3]),
            ("plain, cut inside a 24-bit sample", golden[:17] + golden_raw[:17 + 8 + 3 * 300 + 2]),
            ("plain, cut inside a 24-bit sample by a byte", golden[:17] + golden_raw[:17 + 8 + 3 * 300 + 1]),
            ("flat, cut", flat[:len(flat) // 3]),
            ("the second member cut", h + gzip(raw[:5000]) + gzip(raw[5000:])[:-2000]),
            ("bytes past the samples, then cut", h + gzip(raw + os.urandom(1000))[:-600]),
        ]
        for name, data in cases:
            with self.subTest(name):
                path = self.check(name, data, geoimage.TruncatedError, "the pixel data is cut short", False)
                loaded = engine_load(path)
                self.assertIsNotNone(loaded)
                self.assertFalse(loaded.complete)
                image = geoimage.read(path, allow_incomplete=True)
                self.assertSameAsEngine(image, loaded, name)

    def test_gzip_trailer_cut_after_every_sample(self):
        """Every sample arrived but the member's check value did not: the
        file is refused, as its contents cannot be checked; asked for
        incomplete files, it reads as the engine loads it, every sample
        there and the image marked incomplete."""
        path = self.path("trailer.geo")
        with open(path, "wb") as f:
            f.write(self.file[:-5])
        with self.assertRaises(geoimage.TruncatedError) as raised:
            geoimage.read(path)
        self.assertIn("gzip trailer is missing", str(raised.exception))
        loaded = engine_load(path)
        image = geoimage.read(path, allow_incomplete=True)
        self.assertSameAsEngine(image, loaded)
        self.assertFalse(image.complete)
        self.assertBitsEqual(image.pixels, geoimage.read(self.path("base.geo")).pixels, "samples")
