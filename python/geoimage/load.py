"""Loading a GeoImage file: the decompression runs in a thread of its own
(zlib lets go of the interpreter lock while it inflates) and hands its
pieces to this one, which decodes them as they come, so that most of the
decoding hides behind the decompression. A flat file's pixels are finished
a block at a time (converted, normals rescaled, bounds taken) while the
block is in cache; a pyramid's planes are rebuilt one channel after the
other, each turned into pixels once its finest level is in.

Whatever way the samples travel, they decode to what the whole stream
decoded at once gives: `decode_whole` is that way, and the one taken for a
stream that ended early.
"""

import queue
import threading

import numpy as np

from . import codec as cd
from .derived import Bounds, PlaneBounds, compute_normals, normalize_normals

FIXED = 1.0 / 65536.0
FLT_MAX = float(np.finfo(np.float32).max)
# Position multipliers 2^-e for which rounding the sample to float and then
# scaling is exact, and so the same as rounding the exact product.
FAST_LOW, FAST_HIGH = 2.0 ** -96, 2.0 ** 96
# Pixel channel (0-2 position, 3-5 normal, 6 u, 7 v) -> stored channel, per
# stored channel count; a pixel channel a file lacks reads as 0.
STORED = {
    3: {0: 0, 1: 1, 2: 2},
    5: {0: 0, 1: 1, 2: 2, 6: 3, 7: 4},
    6: {0: 0, 1: 1, 2: 2, 3: 3, 4: 4, 5: 5},
    8: {k: k for k in range(8)},
}
# Pixels finished at a time: a block of 512 KiB stays in cache from its
# conversion to its bounds, and its temporaries are small.
BLOCK_PIXELS = 16384
# Sections below this are decompressed on the calling thread.
THREADED_BYTES = 1 << 20
# Streams from this size on are loaded into small pages (_SmallPages).
LARGE_BYTES = 64 << 20
# Bytes of the pixels faulted in a piece before the first plane is whole.
PAGES_A_PIECE = 16 << 20
# Pieces the decompression may run ahead of their decoding.
PIECES_AHEAD = 4


def fast_scale(multiplier):
    return FAST_LOW <= multiplier <= FAST_HIGH


# --- conversion -----------------------------------------------------------------


@np.errstate(over="ignore", invalid="ignore")
def exact_to_float(samples, multiplier):
    exact = samples.astype(np.float64) * multiplier
    rounded = exact.astype(np.float32)
    # Beyond the float range the engine gives the infinity, even where IEEE
    # rounding would still give the largest float.
    rounded[exact > FLT_MAX] = np.inf
    rounded[exact < -FLT_MAX] = -np.inf
    return rounded


class Pixels:
    """The pixels of a file, filled a stored channel at a time: each value
    the exact product sample * 2^-e (positions) or sample * 2^-16 (the
    rest), rounded once. Once the positions are in, the normals are computed
    (files without them) and the bounds taken; once the normals are in,
    they are rescaled to unit length."""

    def __init__(self, header, multiplier):
        h = header
        self.channels = h.channels
        self.multiplier = multiplier
        self.pixels = np.empty((h.height, h.width, 8), np.float32)
        self.stored = STORED[h.channels]
        for k in range(8):
            if k not in self.stored:
                self.pixels[..., k] = 0
        self.missing = set(range(h.channels))
        # Taken from the position planes while they are whole arrays of
        # their own, before they are spread over the pixels.
        self.bounds = PlaneBounds()
        self.position = None  # each position plane as floats, in turn

    def plane(self, s, samples):
        """Stored channel s is whole: `samples`, (height, width), any
        integer type. The planes come in order."""
        k = next(k for k, t in self.stored.items() if t == s)
        out = self.pixels[..., k]
        if k >= 3:
            np.multiply(samples, np.float32(FIXED), out=out, dtype=np.float32, casting="unsafe")
        else:
            if fast_scale(self.multiplier):
                if self.position is None:
                    self.position = np.empty(samples.shape, np.float32)
                position = np.multiply(samples, np.float32(self.multiplier), out=self.position, dtype=np.float32,
                                       casting="unsafe")
            else:
                position = exact_to_float(samples, self.multiplier)
            out[...] = position
            self.bounds.add_axis(position)
        self.missing.discard(s)
        if self.channels in (3, 5) and s in (0, 1, 2) and not self.missing & {0, 1, 2}:
            compute_normals(self.pixels)
            for block in self.blocks():
                normalize_normals(block)
        if self.channels in (6, 8) and s in (3, 4, 5) and not self.missing & {3, 4, 5}:
            for block in self.blocks():
                normalize_normals(block)

    def blocks(self):
        """The pixels a few rows at a time, in index order: the temporaries
        of a block stay small and in cache."""
        rows = max(1, BLOCK_PIXELS // max(1, self.pixels.shape[1]))
        for r in range(0, self.pixels.shape[0], rows):
            yield self.pixels[r:r + rows]


def pixels_from_samples(samples, header, bw, bh, multiplier):
    """(pixels, bounds) of a stream's samples (int32, in stream order)."""
    h = header
    out = Pixels(h, multiplier)
    if h.codec == cd.CODEC_FLAT:
        interleaved = samples.reshape(h.height, h.width, h.channels)
        for s in range(h.channels):
            out.plane(s, interleaved[..., s])
    else:
        planes = cd.rebuild_pyramid(samples, h, bw, bh)
        for s in range(h.channels):
            out.plane(s, planes[s])
    return out.pixels, out.bounds


def decode_whole(data, header, bw, bh, multiplier):
    """(pixels, bounds) of the decompressed stream `data`, which may stop
    short: missing bytes read as 0, so a sample cut short keeps the bytes
    that came in its high-order places."""
    h = header
    if len(data) < h.stream_bytes:
        data = bytes(data) + bytes(h.stream_bytes - len(data))
    if h.codec == cd.CODEC_PYRAMID and bw == 0:  # ended inside the block size
        samples = np.zeros(h.samples, np.int32)
        return pixels_from_samples(samples, h, 1, 1, multiplier)
    samples = cd.decode_samples(data, h.payload_at, h.samples, h.samplebytes)
    return pixels_from_samples(samples, h, bw, bh, multiplier)


# --- taking the stream as it comes ---------------------------------------------


class _Sink:
    """Takes the decompressed pieces of a stream: skips its header, cuts the
    rest into whole units (a sample, or a pixel) and stores them in order,
    up to `total` units."""

    def __init__(self, skip, unit, total):
        self.skip, self.unit, self.total = skip, unit, total
        self.filled = 0
        self.carry = b""

    def feed(self, piece):
        piece = memoryview(piece).cast("B")
        if self.skip:
            n = min(self.skip, len(piece))
            piece, self.skip = piece[n:], self.skip - n
        if self.filled >= self.total or not piece:
            return
        if self.carry:
            need = self.unit - len(self.carry)
            self.carry += bytes(piece[:need])
            piece = piece[need:]
            if len(self.carry) < self.unit:
                return
            self._take(self.carry, 1)
            self.carry = b""
        whole = min(len(piece) // self.unit, self.total - self.filled)
        if whole:
            self._take(piece[:whole * self.unit], whole)
        if self.filled < self.total:
            self.carry = bytes(piece[whole * self.unit:])

    def _take(self, data, n):
        self.store(data, self.filled, n)
        self.filled += n

    @property
    def complete(self):
        return self.filled >= self.total


class SampleSink(_Sink):
    """Samples, as native int32: the flat streams PixelSink does not take."""

    def __init__(self, header):
        super().__init__(header.payload_at, header.samplebytes, header.samples)
        self.header = header
        self.samples = np.empty(header.samples, np.int32)

    def store(self, data, at, n):
        b = self.header.samplebytes
        if b == 3:
            self.samples[at:at + n] = cd.decode_samples(data, 0, n, 3)
        else:
            np.copyto(self.samples[at:at + n], np.frombuffer(data, {4: ">i4", 2: ">i2", 1: np.int8}[b], n))


class PyramidSink:
    """Takes the decompressed pieces of a pyramid stream and runs each step
    of its decoding once the step's samples are in: from the piece itself
    when the piece holds them all, else from a buffer the size of the
    largest step, reused. Planes become pixels as they become whole."""

    def __init__(self, header, bw, bh, multiplier):
        self.samplebytes = header.samplebytes
        self.out = Pixels(header, multiplier)
        decoder = cd.PyramidDecoder(header, bw, bh, self.out.plane, keep_planes=False)
        self.steps = [(count, run) for _, count, run in decoder.steps]
        self.buffer = np.empty(max(count for count, _ in self.steps) * self.samplebytes, np.uint8)
        self.skip = header.payload_at
        self.step = 0
        self.fill = 0  # bytes of the current step in the buffer
        # The pixels' pages are first written while the early steps arrive,
        # a slice a piece, rather than all at once by the first plane: the
        # cost of faulting them in then hides behind the decompression.
        self.untouched = self.out.pixels.reshape(-1).view(np.uint8)
        self.first_plane = next(i for i, (_, _, run) in enumerate(decoder.steps) if getattr(run, "finest", False))

    def feed(self, piece):
        piece = memoryview(piece).cast("B")
        if self.skip:
            n = min(self.skip, len(piece))
            piece, self.skip = piece[n:], self.skip - n
        if self.step < self.first_plane and len(self.untouched):
            self.untouched[:PAGES_A_PIECE] = 0
            self.untouched = self.untouched[PAGES_A_PIECE:]
        while self.step < len(self.steps) and (len(piece) or self.steps[self.step][0] == 0):
            count, run = self.steps[self.step]
            size = count * self.samplebytes
            take = min(size - self.fill, len(piece))
            if self.fill == 0 and take == size:
                block = piece[:size]
            else:
                self.buffer[self.fill:self.fill + take] = np.frombuffer(piece[:take], np.uint8)
                self.fill += take
                block = self.buffer[:size] if self.fill == size else None
            piece = piece[take:]
            if block is None:
                return
            run(cd.sample_view(block, count, self.samplebytes))
            self.step += 1
            self.fill = 0

    @property
    def complete(self):
        return self.step == len(self.steps)


class PixelSink(_Sink):
    """Pixels, finished as they come: for a flat stream of eight 32-bit
    channels, the pixels' own order."""

    def __init__(self, header, multiplier):
        super().__init__(header.payload_at, 32, header.width * header.height)
        self.header = header
        self.pixels = np.empty((header.width * header.height, 8), np.float32)
        self.scale = np.array([multiplier] * 3 + [FIXED] * 5, np.float32)
        self.bounds = Bounds()

    def store(self, data, at, n):
        raw = np.frombuffer(data, ">i4", n * 8).reshape(n, 8)
        for j in range(0, n, BLOCK_PIXELS):
            block = self.pixels[at + j:at + min(n, j + BLOCK_PIXELS)]
            np.multiply(raw[j:j + BLOCK_PIXELS], self.scale, out=block, dtype=np.float32, casting="unsafe")
            normalize_normals(block)
            self.bounds.add(block)


def pump(section, limit, state, sink):
    """Decompresses the section into the sink; a large one on a thread of
    its own while this one stores the pieces."""
    if len(section) < THREADED_BYTES:
        for piece in cd.inflate_pieces(section, limit, state):
            sink.feed(piece)
        return
    pieces = queue.Queue(maxsize=PIECES_AHEAD)
    failure = []

    def inflate():
        try:
            for piece in cd.inflate_pieces(section, limit, state):
                pieces.put(piece)
        except BaseException as e:  # handed to the caller below
            failure.append(e)
        finally:
            pieces.put(None)

    worker = threading.Thread(target=inflate, name="geoimage-inflate", daemon=True)
    worker.start()
    try:
        piece = pieces.get()
        while piece is not None:
            sink.feed(piece)
            piece = pieces.get()
    finally:
        # Storing failed: let the worker run out.
        while piece is not None:
            piece = pieces.get()
        worker.join()
    if failure:
        raise failure[0]


class _SmallPages:
    """While a large load runs, NumPy's arrays are not advised into huge
    pages. Each array of a load is written once, front to back; a huge page
    saves little there, and on a machine whose memory is fragmented the
    kernel compacts memory to find one at the fault, which was measured to
    double a load's time one run in two. Restored afterwards."""

    def __init__(self, large):
        self.toggle = getattr(np.core.multiarray, "_set_madvise_hugepage", None) if large else None

    def __enter__(self):
        if self.toggle:
            self.before = self.toggle(False)

    def __exit__(self, *exc):
        if self.toggle:
            self.toggle(self.before)


def load_pixels(section, header, bw, bh, multiplier):
    """(pixels, bounds, inflation, complete) of a whole stream; pixels None
    when the stream ended early (the caller decodes it whole then)."""
    with _SmallPages(header.stream_bytes >= LARGE_BYTES):
        return _load_pixels(section, header, bw, bh, multiplier)


def _load_pixels(section, header, bw, bh, multiplier):
    limit = header.stream_bytes + cd.CHECK_BYTES
    state = cd.Inflation()
    h = header
    if h.codec == cd.CODEC_FLAT and h.channels == 8 and h.samplebytes == 4 and fast_scale(multiplier):
        sink = PixelSink(h, multiplier)
        pump(section, limit, state, sink)
        if not sink.complete:
            return None, None, state, False
        return sink.pixels.reshape(h.height, h.width, 8), sink.bounds, state, True
    if h.codec == cd.CODEC_PYRAMID and bw:
        sink = PyramidSink(h, bw, bh, multiplier)
        pump(section, limit, state, sink)
        if not sink.complete:
            return None, None, state, False
        return sink.out.pixels, sink.out.bounds, state, True
    sink = SampleSink(h)
    pump(section, limit, state, sink)
    if not sink.complete:
        return None, None, state, False
    pixels, bounds = pixels_from_samples(sink.samples, h, bw, bh, multiplier)
    return pixels, bounds, state, True
