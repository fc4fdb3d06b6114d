"""The codec section of a GeoImage file: a gzip stream whose decompressed
bytes are a 17-byte header (codec id, width, height, channels as big-endian
32-bit integers, then one byte of bits per sample) and the samples, stored
with the flat or the pyramid encoding.

Everything here works on whole NumPy arrays: a raster is decoded as a few
slices per pyramid level, never sample by sample.
"""

import os
import zlib

import numpy as np

from .errors import CorruptError, TooLargeError, TruncatedError

CODEC_FLAT = 1
CODEC_PYRAMID = 2
CODEC_NAMES = {CODEC_FLAT: "flat", CODEC_PYRAMID: "pyramid"}

STREAM_HEADER_BYTES = 17
GZIP_MAGIC = b"\x1f\x8b"
# Decompressed bytes read past the last needed one, to reach the end of its
# gzip member and check it; what lies beyond is not the raster's.
CHECK_BYTES = 64 * 1024
# Compressed bytes handed to zlib at a time, and the most decompressed
# bytes taken from it at a time: pieces small enough that decoding keeps
# pace with the decompression.
INPUT_CHUNK = 1 << 20
PIECE_BYTES = 4 << 20


class StreamHeader:
    """The codec header: what the section holds and how long it is."""

    def __init__(self, codec, width, height, channels, bits):
        self.codec = codec
        self.width = width
        self.height = height
        self.channels = channels
        self.bits = bits
        self.samplebytes = bits // 8

    @property
    def samples(self):
        return self.width * self.height * self.channels

    @property
    def payload_at(self):
        return STREAM_HEADER_BYTES + (8 if self.codec == CODEC_PYRAMID else 0)

    @property
    def stream_bytes(self):
        return self.payload_at + self.samples * self.samplebytes


# --- decompression ----------------------------------------------------------


class Inflation:
    """How the decompression of a section ended."""

    def __init__(self):
        self.produced = 0  # decompressed bytes handed out
        self.cut = False  # the gzip stream ended before its end


def inflate_pieces(section, limit, state):
    """Yields the decompressed section piece by piece, up to `limit` bytes,
    as zlib's gzip file layer reads it: a section that does not start with
    the gzip magic is passed through as it is; a gzip member may be followed
    by another, which starts with the magic, and anything else after a
    member is ignored. Sets state.cut when the last member ends early.
    Raises CorruptError for damaged data."""
    section = memoryview(section)
    if len(section) < 2 or section[:2] != GZIP_MAGIC:
        for at in range(0, min(len(section), limit), INPUT_CHUNK):
            piece = section[at:min(at + INPUT_CHUNK, limit)]
            state.produced += len(piece)
            yield piece
        return
    d = zlib.decompressobj(31)
    pos, pending = 0, b""
    while state.produced < limit:
        if d.eof:
            # Another member follows only where the magic does.
            after = bytes(d.unused_data[:2])
            if len(after) < 2:
                after += bytes(section[pos:pos + 2 - len(after)])
            if after != GZIP_MAGIC:
                return
            pending, d = d.unused_data, zlib.decompressobj(31)
        if pending:
            data, pending = pending, b""
        elif pos < len(section):
            data = section[pos:pos + INPUT_CHUNK]
            pos += len(data)
        else:
            state.cut = True
            return
        try:
            while data and state.produced < limit:
                out = d.decompress(data, min(limit - state.produced, PIECE_BYTES))
                data = d.unconsumed_tail
                if out:
                    state.produced += len(out)
                    yield out
        except zlib.error as e:
            raise CorruptError("compressed pixel data is damaged (%s)" % e) from None


def inflate(section, limit):
    """(the decompressed section up to `limit` bytes, its Inflation)."""
    state = Inflation()
    data = b"".join(inflate_pieces(section, limit, state))
    return data, state


def _probe(section, want):
    """The first `want` decompressed bytes (fewer if the stream has fewer),
    from as little of the section as gives them."""
    return inflate(section, want)[0]


# --- the stream header ------------------------------------------------------


def _be32(b, at):
    return int.from_bytes(b[at:at + 4], "big", signed=True)


def read_stream_header(section):
    """Reads and checks the codec header (and, for the pyramid, its block
    size). Returns (header, bw, bh); bw and bh are None for the flat codec."""
    head = _probe(section, STREAM_HEADER_BYTES + 8)
    if len(head) < 4:
        raise TruncatedError("the pixel data ends inside its header")
    codec = _be32(head, 0)
    if codec not in (CODEC_FLAT, CODEC_PYRAMID):
        raise CorruptError("unknown codec %d" % codec)
    if len(head) < STREAM_HEADER_BYTES:
        raise TruncatedError("the pixel data ends inside its header")
    width, height, channels = _be32(head, 4), _be32(head, 8), _be32(head, 12)
    bits = int.from_bytes(head[16:17], "big", signed=True)
    if width < 1 or height < 1 or channels < 1 or bits < 8 or bits > 32:
        raise CorruptError("invalid image dimensions (%dx%dx%dx%dbpp)" % (width, height, channels, bits))
    header = StreamHeader(codec, width, height, channels, bits)
    if codec == CODEC_FLAT:
        return header, None, None
    if len(head) < STREAM_HEADER_BYTES + 8:
        return header, 0, 0  # cut inside the block size: no sample arrived
    bw, bh = _be32(head, 17), _be32(head, 21)
    if not (1 <= bw <= width and 1 <= bh <= height):
        if len(head) == STREAM_HEADER_BYTES + 8 and len(_probe(section, STREAM_HEADER_BYTES + 9)) == len(head):
            return header, 0, 0  # the stream ends right behind it: cut
        raise CorruptError("invalid pyramid block size (%dx%d) for %dx%d image" % (bw, bh, width, height))
    return header, bw, bh


# --- the memory limit -------------------------------------------------------


def parse_byte_count(text):
    """GEOIMAGE_MAX_BYTES: digits with an optional K, M, G or T suffix."""
    text = text.strip()
    scale = 1
    if text and text[-1].upper() in "KMGT":
        scale = 1024 ** ("KMGT".index(text[-1].upper()) + 1)
        text = text[:-1]
    if not text.isdigit() or int(text) == 0:
        return None
    return int(text) * scale


def max_load_bytes():
    """The memory a load may hold: GEOIMAGE_MAX_BYTES, else half of the
    machine's physical memory."""
    env = os.environ.get("GEOIMAGE_MAX_BYTES")
    if env:
        value = parse_byte_count(env)
        if value:
            return value
    try:
        return os.sysconf("SC_PHYS_PAGES") * os.sysconf("SC_PAGE_SIZE") // 2
    except (ValueError, OSError):
        return 1 << 34


def load_bytes(header):
    """What a load holds at its peak: the decompressed stream, the samples as
    32-bit integers, the pixels as eight floats, a pyramid level array."""
    count = header.width * header.height
    level = count * header.channels * 4 if header.codec == CODEC_PYRAMID else 0
    return header.stream_bytes + count * header.channels * 4 + count * 32 + level


def check_size(header, max_bytes):
    limit = max_bytes if max_bytes is not None else max_load_bytes()
    need = load_bytes(header)
    if need > limit:
        raise TooLargeError("image too large (%dx%dx%dx%dbpp): loading it takes %d bytes, above the limit of %d"
                            % (header.width, header.height, header.channels, header.bits, need, limit))


# --- samples ----------------------------------------------------------------


def sample_view(data, count, samplebytes):
    """`count` big-endian samples of `samplebytes` bytes from the start of
    `data`, as an integer array NumPy reads in place where it can."""
    if samplebytes == 3:
        return decode_samples(data, 0, count, 3)
    return np.frombuffer(data, {4: ">i4", 2: ">i2", 1: np.int8}[samplebytes], count)


def decode_samples(data, at, count, samplebytes):
    """`count` big-endian samples of `samplebytes` bytes from data[at:],
    sign-extended to native int32."""
    if samplebytes == 4:
        return np.frombuffer(data, ">i4", count, at).astype(np.int32)
    if samplebytes == 2:
        return np.frombuffer(data, ">i2", count, at).astype(np.int32)
    if samplebytes == 1:
        return np.frombuffer(data, np.int8, count, at).astype(np.int32)
    b = np.frombuffer(data, np.uint8, count * 3, at).reshape(count, 3).astype(np.int32)
    v = (b[:, 0] << 16) | (b[:, 1] << 8) | b[:, 2]
    return (v ^ 0x800000) - 0x800000


def encode_samples(values, samplebytes):
    """The low-order `samplebytes` bytes of each int32, most significant first."""
    values = np.ascontiguousarray(values, dtype=np.int32)
    if samplebytes == 4:
        return values.astype(">i4").tobytes()
    if samplebytes == 2:
        return values.astype(">i2").tobytes()
    if samplebytes == 1:
        return values.astype(np.int8).tobytes()
    u = values.astype(np.uint32).reshape(-1, 1)
    b = np.concatenate([(u >> 16) & 0xFF, (u >> 8) & 0xFF, u & 0xFF], axis=1).astype(np.uint8)
    return b.tobytes()


def fits(values, samplebytes):
    """Whether every value survives being stored in `samplebytes` bytes."""
    if samplebytes == 4 or values.size == 0:
        return True
    bound = 1 << (8 * samplebytes - 1)
    return bool(values.min() >= -bound and values.max() < bound)


# --- the flat encoding ------------------------------------------------------


def encode_flat(planes):
    """planes: (channels, height, width) int32. The flat order."""
    return np.ascontiguousarray(np.moveaxis(planes, 0, -1)).reshape(-1)


# --- the pyramid encoding ---------------------------------------------------


def floor_power_of_two(n):
    p = 1
    while p <= n // 2:
        p *= 2
    return p


def _rebuild(a, level, bw, bh, out=None):
    """One channel's bh x bw corner from the next coarser level `a` (bh/2 x
    bw/2) and this level's samples (the top-right quadrant, then the bottom
    rows whole), into `out` when given. Follows the format's decoder for any
    block size the reader accepts, powers of two or not: odd sides leave
    their last row or column at 0."""
    hw, hh = bw // 2, bh // 2
    top = level[:hh * (bw - hw)].reshape(hh, bw - hw)
    bottom = level[hh * (bw - hw):].reshape(bh - hh, bw)
    t = out if out is not None else np.empty((bh, bw), np.int32)
    if (bw | bh) & 1:
        t.fill(0)
    # 32-bit sums that wrap, as the encoder's differences did.
    t[0:2 * hh:2, 0:2 * hw:2] = a
    np.add(a, top[:, :hw], out=t[0:2 * hh:2, 1:2 * hw:2])
    np.add(a, bottom[:hh, :hw], out=t[1:2 * hh:2, 0:2 * hw:2])
    np.add(a, bottom[:hh, hw:2 * hw], out=t[1:2 * hh:2, 1:2 * hw:2])
    return t


class PyramidDecoder:
    """Rebuilds the planes of a pyramid stream from its samples in stream
    order, one step at a time: `steps` lists each step's first sample, its
    sample count and the function that takes them. The order: each channel's border, each
    channel's coarsest block, then level by level from the coarsest to the
    finest, each channel's differences. on_plane(c, plane) is called once
    plane c is whole; with keep_planes false the next channel reuses its
    array."""

    def __init__(self, header, bw, bh, on_plane, keep_planes=True):
        h = header
        self.bw, self.bh = bw, bh
        # Every plane, or one reused for each channel in turn.
        self.planes = np.empty((h.channels if keep_planes else 1, h.height, h.width), np.int32)
        self.on_plane = on_plane
        self.coarse = [None] * h.channels
        self.border = [None] * h.channels
        # The levels the decoder visits, finest first: it halves until a
        # side is 2 or less, then reads the half-size block there.
        sizes = [(bw, bh)]
        while sizes[-1][0] > 2 and sizes[-1][1] > 2:
            sizes.append((sizes[-1][0] // 2, sizes[-1][1] // 2))
        w, height, c = h.width, h.height, h.channels
        steps = []  # (first sample, count, action)
        at = 0
        per = bh * (w - bw) + (height - bh) * w
        steps.append((at, per * c, self._border))
        at += per * c
        cw, ch = sizes[-1][0] // 2, sizes[-1][1] // 2
        steps.append((at, cw * ch * c, self._coarsest(cw, ch)))
        at += cw * ch * c
        for i in range(len(sizes) - 1, -1, -1):
            lw, lh = sizes[i]
            per = lh // 2 * (lw - lw // 2) + (lh - lh // 2) * lw
            for channel in range(c):
                steps.append((at, per, self._level(channel, lw, lh, finest=i == 0)))
                at += per
        self.steps = steps
        self.next = 0

    # Each step is handed its samples as a view it may not keep: what it
    # keeps, it copies.

    def _border(self, block):
        c = len(self.border)
        for k, b in enumerate(block.reshape(c, -1)):
            self.border[k] = np.array(b, np.int32)

    def _coarsest(self, cw, ch):
        def run(block):
            for c, b in enumerate(block.reshape(len(self.coarse), ch, cw)):
                self.coarse[c] = np.array(b, np.int32)
        return run

    def _level(self, c, lw, lh, finest):
        def run(block):
            if not finest:
                self.coarse[c] = _rebuild(self.coarse[c], block, lw, lh)
                return
            plane = self.planes[c if len(self.planes) > 1 else 0]
            w, bw, bh = plane.shape[1], self.bw, self.bh
            plane[:bh, bw:] = self.border[c][:bh * (w - bw)].reshape(bh, w - bw)
            plane[bh:, :] = self.border[c][bh * (w - bw):].reshape(-1, w)
            _rebuild(self.coarse[c], block, lw, lh, plane[:lh, :lw])
            self.coarse[c] = self.border[c] = None
            self.on_plane(c, plane)
        run.finest = finest
        return run

    def run_all(self, samples):
        """Every step, from the stream's samples in order."""
        for at, count, run in self.steps:
            run(samples[at:at + count])


def decode_pyramid(data, header, bw, bh):
    """The samples of a pyramid stream's bytes as a (channels, height,
    width) int32 array."""
    h = header
    if bw == 0:  # ended inside the block size: every sample 0
        return np.zeros((h.channels, h.height, h.width), np.int32)
    return rebuild_pyramid(decode_samples(data, h.payload_at, h.samples, h.samplebytes), header, bw, bh)


def rebuild_pyramid(samples, header, bw, bh):
    """The (channels, height, width) int32 planes of a pyramid stream's
    samples, in stream order."""
    decoder = PyramidDecoder(header, bw, bh, lambda c, plane: None)
    decoder.run_all(samples)
    return decoder.planes


def _save_level(corner):
    """The stream of one level and all coarser ones, for a (channels, bh, bw)
    corner of power-of-two sides: a list of (channels, n) arrays, coarsest
    first."""
    c, bh, bw = corner.shape
    if bw <= 1 or bh <= 1:
        return [corner.reshape(c, -1)]
    a = corner[:, 0::2, 0::2]
    with np.errstate(over="ignore"):
        top = corner[:, 0::2, 1::2] - a
        bottom = np.concatenate([corner[:, 1::2, 0::2] - a, corner[:, 1::2, 1::2] - a], axis=2)
    parts = _save_level(np.ascontiguousarray(a))
    parts.append(np.concatenate([top.reshape(c, -1), bottom.reshape(c, -1)], axis=1))
    return parts


def encode_pyramid(planes):
    """planes: (channels, height, width) int32, both sides at least 4.
    Returns (bw, bh, samples in stream order)."""
    c, height, w = planes.shape
    bw, bh = floor_power_of_two(w), floor_power_of_two(height)
    parts = [planes[:, :bh, bw:].reshape(c, -1), planes[:, bh:, :].reshape(c, -1)]
    parts = [np.concatenate(parts, axis=1)]
    parts += _save_level(planes[:, :bh, :bw])
    return bw, bh, np.concatenate([p.reshape(-1) for p in parts])


def stream_header_bytes(codec, width, height, channels, bits):
    return (codec.to_bytes(4, "big") + width.to_bytes(4, "big") + height.to_bytes(4, "big")
            + channels.to_bytes(4, "big") + bits.to_bytes(1, "big"))
