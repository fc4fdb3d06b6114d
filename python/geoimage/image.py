"""GeoImage files: a short uncompressed header, then the codec section.

    offset  size  field                                    versions
    0       4     magic "qGEO"                             all
    4       4     version (signed; negative reads as 0)    all
    8       4     error, 16.16 fixed point                 1, 2
    12      4     position exponent e                      1, 2
    16      1     flags: bit 0 wrap x, bit 1 wrap y        2
    then          the codec section, to the end of the file

Positions are stored as round-toward-zero(value * 2^e), the other channels
(normal, u, v) as 16.16 fixed point. A file of 8 channels stores position,
normal, u, v; 6 channels position and normal; 5 position, u, v; 3 position
alone (the missing normals are computed from the positions on loading).
"""

import errno
import math
import os
import secrets
import warnings
import zlib

import numpy as np

from . import codec as cd
from . import load as ld
from .derived import bounds, compute_normals, normalize_normals
from .errors import CorruptError, NotGeoImageError, TooLargeError, TruncatedError, UnsupportedVersionError

MAGIC = b"qGEO"
VERSION = 2
CHANNEL_COUNTS = (3, 5, 6, 8)
INT32_MAX = 2 ** 31 - 1
STORED = ld.STORED


class GeoImage:
    """A grid of surface samples, each eight float32 channels: position
    x, y, z, normal x, y, z, and the attributes u, v.

    `pixels` is the (height, width, 8) float32 array; `positions`,
    `normals`, `attributes` and `heights` are views of it. Row y, column x
    is the sample the engine indexes y * width + x.
    """

    def __init__(self, pixels, error=0.0, wrapx=False, wrapy=False):
        pixels = np.asarray(pixels, dtype=np.float32)
        if pixels.ndim != 3 or pixels.shape[2] != 8:
            raise ValueError("pixels must be a (height, width, 8) array, not %s" % (pixels.shape,))
        self.pixels = pixels
        self.error = np.float32(error)
        self.wrapx = bool(wrapx)
        self.wrapy = bool(wrapy)
        # What the file said; None for an image made in memory.
        self.version = None
        self.codec = None
        self.channels = None
        self.bits = None
        self.exponent = None
        self.complete = True
        self._bounds = None

    # --- construction ---------------------------------------------------

    @classmethod
    def from_arrays(cls, positions, normals=None, attributes=None, error=0.0, wrapx=False, wrapy=False):
        """An image from (height, width, 3) positions and, optionally,
        normals (computed from the positions when not given) and (height,
        width, 2) attributes u, v (0 when not given). Normals are rescaled
        to unit length, as loading does."""
        positions = np.asarray(positions, dtype=np.float32)
        if positions.ndim != 3 or positions.shape[2] != 3:
            raise ValueError("positions must be a (height, width, 3) array, not %s" % (positions.shape,))
        h, w = positions.shape[:2]
        pixels = np.zeros((h, w, 8), np.float32)
        pixels[..., 0:3] = positions
        if attributes is not None:
            pixels[..., 6:8] = np.broadcast_to(np.asarray(attributes, np.float32), (h, w, 2))
        if normals is None:
            compute_normals(pixels)
        else:
            pixels[..., 3:6] = np.broadcast_to(np.asarray(normals, np.float32), (h, w, 3))
        normalize_normals(pixels)
        return cls(pixels, error, wrapx, wrapy)

    @classmethod
    def from_heights(cls, heights, spacing=1.0, scale=1.0, offset=0.0, error=0.0):
        """A terrain from a (rows, columns) array of heights: the sample in
        column x, row y with height h is at (x * sx, y * sy, h * scale +
        offset), where spacing is sx or (sx, sy). Normals are computed."""
        heights = np.asarray(heights)
        if heights.ndim != 2:
            raise ValueError("heights must be a 2-D array, not %s" % (heights.shape,))
        sx, sy = (spacing, spacing) if np.isscalar(spacing) else spacing
        rows, columns = heights.shape
        positions = np.empty((rows, columns, 3), np.float32)
        positions[..., 0] = (np.arange(columns, dtype=np.float64) * sx).astype(np.float32)[None, :]
        positions[..., 1] = (np.arange(rows, dtype=np.float64) * sy).astype(np.float32)[:, None]
        positions[..., 2] = (heights.astype(np.float64) * scale + offset).astype(np.float32)
        return cls.from_arrays(positions, error=error)

    # --- views and derived data -------------------------------------------

    @property
    def height(self):
        """Rows."""
        return self.pixels.shape[0]

    @property
    def width(self):
        """Samples per row (columns)."""
        return self.pixels.shape[1]

    @property
    def size(self):
        """(width, height), as the format and the geoimage tool give it."""
        return self.width, self.height

    @property
    def positions(self):
        return self.pixels[..., 0:3]

    @property
    def normals(self):
        return self.pixels[..., 3:6]

    @property
    def attributes(self):
        """u and v, as a (height, width, 2) view."""
        return self.pixels[..., 6:8]

    @property
    def heights(self):
        """The z of every position: a (height, width) view."""
        return self.pixels[..., 2]

    @property
    def spacing(self):
        """(sx, sy): the mean step of x along a row and of y down a column,
        from the corner samples; 0 along an axis of one sample. For a
        terrain made from a height map these are its grid spacings."""
        p = self.pixels
        if p.size == 0:
            return 0.0, 0.0
        sx = float(p[0, -1, 0] - p[0, 0, 0]) / (self.width - 1) if self.width > 1 else 0.0
        sy = float(p[-1, 0, 1] - p[0, 0, 1]) / (self.height - 1) if self.height > 1 else 0.0
        return sx, sy

    def _derived(self):
        if self._bounds is None:
            self._bounds = bounds(self.pixels)
        return self._bounds

    @property
    def min(self):
        """Componentwise minimum of the positions (float32 x, y, z)."""
        return self._derived()[0]

    @property
    def max(self):
        return self._derived()[1]

    @property
    def radius(self):
        """The largest distance of a position from the origin."""
        return self._derived()[2]

    @property
    def codec_name(self):
        return cd.CODEC_NAMES.get(self.codec)

    def __repr__(self):
        return "<GeoImage %dx%d version %s codec %s error %g>" % (
            self.width, self.height, self.version, self.codec_name, self.error)


# --- reading ------------------------------------------------------------------


def _read_bytes(source):
    if hasattr(source, "read"):
        return source.read(), getattr(source, "name", "<stream>")
    with open(source, "rb") as f:
        return f.read(), os.fspath(source)


def _parse_header(data):
    """(version, error, multiplier, exponent, wrapx, wrapy, section offset)."""
    if len(data) < 4 or data[:4] != MAGIC:
        raise NotGeoImageError("not a GeoImage file (no 'qGEO' magic)")
    if len(data) < 8:
        raise TruncatedError("the file ends inside its header")
    version = int.from_bytes(data[4:8], "big", signed=True)
    if version > VERSION:
        raise UnsupportedVersionError("version %d, this reader knows version %d and lower" % (version, VERSION))
    error, exponent, multiplier, wrapx, wrapy, at = 0.0, None, 1.0, False, False, 8
    if version >= 1:
        if len(data) < 16:
            raise TruncatedError("the file ends inside its header")
        field = int.from_bytes(data[8:12], "big", signed=True)
        exponent = int.from_bytes(data[12:16], "big", signed=True)
        error = np.float32(field / 65536.0)
        with np.errstate(over="ignore", divide="ignore"):
            multiplier = float(np.float64(1.0) / np.ldexp(np.float64(1.0), exponent))
        at = 16
    if version >= 2:
        if len(data) < 17:
            raise TruncatedError("the file ends inside its header")
        wrapx, wrapy = bool(data[16] & 1), bool(data[16] & 2)
        at = 17
    return version, error, multiplier, exponent, wrapx, wrapy, at


def read(source, allow_incomplete=False, max_bytes=None):
    """Reads a GeoImage file (a path or a binary file object) into a
    GeoImage, with the samples the engine's loader gives, bit for bit.

    Raises a GeoImageError subclass for what the engine refuses (not a
    GeoImage, a newer version, a damaged header or stream, an unknown
    channel count, a raster above the memory limit) and, unless
    allow_incomplete, TruncatedError for a file whose pixel data was cut
    short. With allow_incomplete a cut file reads as the engine reads it:
    missing samples 0, `complete` False. max_bytes bounds the memory of
    the load (default GEOIMAGE_MAX_BYTES, else half the machine's memory).
    """
    data, name = _read_bytes(source)
    try:
        return _read(memoryview(data), allow_incomplete, max_bytes)
    except (NotGeoImageError, UnsupportedVersionError, TruncatedError, CorruptError, TooLargeError) as e:
        raise type(e)("%s: %s" % (name, e)) from None


def _read(data, allow_incomplete, max_bytes):
    version, error, multiplier, exponent, wrapx, wrapy, at = _parse_header(data)
    section = data[at:]
    header, bw, bh = cd.read_stream_header(section)
    if header.channels not in CHANNEL_COUNTS:
        raise CorruptError("indecipherable: %d channels (a GeoImage has 3, 5, 6 or 8)" % header.channels)
    cd.check_size(header, max_bytes)
    pixels, bounds, inflation, complete = ld.load_pixels(section, header, bw, bh, multiplier)
    if not allow_incomplete and (inflation.cut or not complete):
        got = max(0, inflation.produced - header.payload_at) // header.samplebytes
        raise TruncatedError("the pixel data is cut short: %d of %d samples arrived%s" % (
            min(got, header.samples), header.samples, " (its gzip trailer is missing)" if complete else ""))
    if not complete:
        data, _ = cd.inflate(section, header.stream_bytes)
        pixels, bounds = ld.decode_whole(data, header, bw, bh, multiplier)
    image = GeoImage(pixels, error, wrapx, wrapy)
    image._bounds = bounds.result()
    image.version = version
    image.codec = header.codec
    image.channels = header.channels
    image.bits = header.bits
    image.exponent = exponent
    # A stream cut after its last sample, in its gzip trailer, is not whole
    # either: its check was never read.
    image.complete = complete and not inflation.cut
    return image


# --- writing ------------------------------------------------------------------


def _to_fixed(values, clamped):
    """Round toward zero into int32; beyond the range saturated, NaN 0, each
    counted in clamped[0]."""
    with np.errstate(invalid="ignore"):
        high = values >= 2147483648.0
        low = values <= -2147483649.0
        nan = np.isnan(values)
        out = np.trunc(np.where(high | low | nan, 0.0, values)).astype(np.int32)
    out[high] = INT32_MAX
    out[low] = -INT32_MAX - 1
    clamped[0] += int(high.sum() + low.sum() + nan.sum())
    return out


def _exponent(pixels, top):
    """The largest e with every finite position magnitude * 2^e <= top."""
    p = pixels[..., 0:3]
    finite = np.abs(p[np.isfinite(p)]).astype(np.float64)
    largest = float(finite.max()) if finite.size else 0.0
    if largest <= 0:
        return 0
    e = int(math.floor(math.log(top / largest) / math.log(2.0)))
    while largest * math.ldexp(1.0, e) > top:
        e -= 1
    return e


def _stored_planes(image, channels, version, bits):
    """(exponent, (channels, height, width) int32 planes) as the file stores
    them."""
    pixels = image.pixels
    top = (1 << (bits - 1)) - 1 if bits < 32 else INT32_MAX
    exponent = _exponent(pixels, top) if version >= 1 else 0
    multiplier = math.ldexp(1.0, exponent)
    clamped = [0]
    h, w = pixels.shape[:2]
    planes = np.empty((channels, h, w), np.int32)
    for k, s in STORED[channels].items():
        scale = multiplier if k < 3 else 65536.0
        planes[s] = _to_fixed(pixels[..., k].astype(np.float64) * scale, clamped)
    if clamped[0]:
        warnings.warn("%d values out of range, clamped" % clamped[0])
    return exponent, planes


def write(target, image, codec=cd.CODEC_PYRAMID, level=6, version=VERSION, channels=8, bits=32):
    """Writes `image` (a GeoImage) as a GeoImage file the engine loads: by
    default what the engine's own writer writes, version 2 with 8 channels
    of 32-bit samples, positions scaled by the largest power of two that
    keeps them in the 32-bit range.

    codec: CODEC_PYRAMID (smaller for smooth surfaces; a raster under 4 x 4
    is written flat) or CODEC_FLAT, or their names. level: zlib's, 0-9; 9
    writes the smallest files (the engine's size) in some three times the
    time. One gzip member, as every reader expects.
    version 0 or 1 writes an older header (0: no error and positions
    unscaled; 1: no wrap flags); channels 3, 5 or 6 store fewer channels;
    bits 8, 16 or 24 narrower samples, refused (ValueError) when a value
    does not fit. target: a path (written beside it, then renamed over it)
    or a binary file object.
    """
    codec = {"flat": cd.CODEC_FLAT, "pyramid": cd.CODEC_PYRAMID}.get(codec, codec)
    if codec not in (cd.CODEC_FLAT, cd.CODEC_PYRAMID):
        raise ValueError("unknown codec %r (flat or pyramid)" % (codec,))
    if channels not in CHANNEL_COUNTS or bits not in (8, 16, 24, 32) or version not in (0, 1, 2):
        raise ValueError("channels must be 3, 5, 6 or 8, bits 8, 16, 24 or 32, version 0, 1 or 2")
    if image.width < 1 or image.height < 1:
        raise ValueError("an image of %dx%d samples has nothing to store" % image.size)
    exponent, planes = _stored_planes(image, channels, version, bits)
    if codec == cd.CODEC_PYRAMID and (image.width < 4 or image.height < 4):
        codec = cd.CODEC_FLAT
    stream = _encode_stream(planes, codec, bits)

    header = MAGIC + version.to_bytes(4, "big", signed=True)
    if version >= 1:
        error = _to_fixed(np.array([float(image.error) * 65536.0]), [0])[0]
        header += int(error).to_bytes(4, "big", signed=True) + exponent.to_bytes(4, "big", signed=True)
    if version >= 2:
        header += bytes([int(image.wrapx) | int(image.wrapy) << 1])
    packer = zlib.compressobj(level, zlib.DEFLATED, 31)
    body = [header] + [packer.compress(part) for part in stream] + [packer.flush()]
    _write_bytes(target, body)


def _encode_stream(planes, codec, bits):
    """The decompressed codec section, as a list of byte strings."""
    c, h, w = planes.shape
    samplebytes = bits // 8
    head = cd.stream_header_bytes(codec, w, h, c, bits)
    if codec == cd.CODEC_FLAT:
        samples = cd.encode_flat(planes)
        prefix = b""
    else:
        bw, bh, samples = cd.encode_pyramid(planes)
        prefix = bw.to_bytes(4, "big") + bh.to_bytes(4, "big")
    if not cd.fits(samples, samplebytes):
        raise ValueError("the samples%s do not fit %d-bit samples" % (
            " or their pyramid differences" if codec == cd.CODEC_PYRAMID else "", bits))
    return [head + prefix, cd.encode_samples(samples, samplebytes)]


def _write_bytes(target, parts):
    """Writes to a file object as it is; to a path through a temporary file
    beside it, synced and renamed over it only when whole. A symbolic link
    stays a link (the file it leads to is replaced); a replaced file keeps
    its permission bits, a new one gets 0666 less the umask; a read-only
    file (no write bit for anyone, or none for this user) is refused."""
    if hasattr(target, "write"):
        for part in parts:
            target.write(part)
        return
    path = os.path.realpath(os.fspath(target))
    if os.path.exists(path) and (not os.stat(path).st_mode & 0o222 or not os.access(path, os.W_OK)):
        raise PermissionError(errno.EACCES, "a read-only file is not replaced", path)
    directory, name = os.path.split(path)
    temporary = os.path.join(directory, ".%s.%s" % (name, secrets.token_hex(6)))
    fd = os.open(temporary, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC, 0o666)
    try:
        with os.fdopen(fd, "wb") as f:
            for part in parts:
                f.write(part)
            f.flush()
            os.fsync(f.fileno())
            if os.path.exists(path):
                os.chmod(temporary, os.stat(path).st_mode & 0o777)
        os.replace(temporary, path)
    except BaseException:
        os.unlink(temporary)
        raise
