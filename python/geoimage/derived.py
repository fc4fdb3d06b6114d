"""What loading computes beside the samples: unit normals (rebuilt from the
positions when the file carries none), the bounding box and the radius.

Every formula is evaluated in 32-bit floats in the order the engine's loader
evaluates it, so that each value comes out bit for bit as the engine's:
sums of products left to right, one rounding per operation, no fused
multiply-add (NumPy has none in these ufuncs).
"""

import numpy as np

f32 = np.float32


def _cross(a, b):
    """Cross product of two (..., 3) float32 arrays, as three arrays."""
    return (a[..., 1] * b[..., 2] - a[..., 2] * b[..., 1],
            a[..., 2] * b[..., 0] - a[..., 0] * b[..., 2],
            a[..., 0] * b[..., 1] - a[..., 1] * b[..., 0])


@np.errstate(over="ignore", invalid="ignore")
def compute_normals(pixels):
    """Writes into pixels[..., 3:6] the area-weighted vertex normals of the
    grid's triangles: cell (x, y) with corners A (x, y), B (x+1, y),
    C (x, y+1), D (x+1, y+1) is split into (A, B, C) and (D, C, B). Each
    vertex sums its triangles in the order the cells are visited (row by
    row): as D, as C, as B, then as A of the cells around it."""
    h, w = pixels.shape[:2]
    acc = np.zeros((h, w, 3), f32)
    if h >= 2 and w >= 2:
        pos = pixels[..., 0:3]
        a, b, c, d = pos[:-1, :-1], pos[:-1, 1:], pos[1:, :-1], pos[1:, 1:]
        n = np.stack(_cross(c - a, b - a), axis=-1)
        m = np.stack(_cross(b - d, c - d), axis=-1)
        acc[1:, 1:] += m   # as D
        acc[1:, :-1] += n  # as C: (C + n) + m
        acc[1:, :-1] += m
        acc[:-1, 1:] += n  # as B: (B + n) + m
        acc[:-1, 1:] += m
        acc[:-1, :-1] += n  # as A
    pixels[..., 3:6] = acc


@np.errstate(over="ignore", invalid="ignore", divide="ignore")
def normalize_normals(pixels):
    """Rescales every normal to unit length: n * (1 / sqrt(n . n)). A normal
    of zero length stays (0, 0, 0)."""
    nx, ny, nz = pixels[..., 3], pixels[..., 4], pixels[..., 5]
    length = nx * nx
    length += ny * ny
    length += nz * nz
    np.sqrt(length, out=length)
    scale = length > 0
    inverse = np.divide(f32(1), length, out=np.ones_like(length), where=scale)
    nx *= inverse
    ny *= inverse
    nz *= inverse


def _first_extreme(values, reduce, started):
    """The extreme of `values` as a scan in index order keeps it: replaced
    only by a value strictly beyond, so of equal values (+0 and -0) the
    first stays. Before the scan has started the first value is taken
    whatever it is (a NaN then stays); after, NaN is never taken."""
    if not started and np.isnan(values.flat[0]):
        return values.flat[0]
    extreme = reduce.reduce(values, axis=None)
    if extreme == 0:
        return values.flat[int(np.argmax(values == 0))]
    return f32(extreme)


class Bounds:
    """The box of the positions and the largest squared distance from the
    origin, taken over stretches of samples given in index order."""

    def __init__(self):
        self.lo = None
        self.hi = None
        self.largest = f32(0)

    @np.errstate(over="ignore", invalid="ignore")
    def add(self, pixels):
        if pixels.size == 0:
            return
        started = self.lo is not None
        lo = [_first_extreme(pixels[..., k], np.fmin, started) for k in range(3)]
        hi = [_first_extreme(pixels[..., k], np.fmax, started) for k in range(3)]
        if not started:
            self.lo, self.hi = lo, hi
        else:
            self.lo = [b if b < a else a for a, b in zip(self.lo, lo)]
            self.hi = [b if b > a else a for a, b in zip(self.hi, hi)]
        x, y, z = pixels[..., 0], pixels[..., 1], pixels[..., 2]
        d = x * x
        d += y * y
        d += z * z
        largest = np.fmax.reduce(d, axis=None, initial=f32(0))
        if largest > self.largest:
            self.largest = f32(largest)

    def result(self):
        """(min, max, radius), each of min and max three float32."""
        if self.lo is None:
            zero = (f32(0),) * 3
            return zero, zero, f32(0)
        return tuple(self.lo), tuple(self.hi), np.sqrt(self.largest)


class PlaneBounds(Bounds):
    """What Bounds gives for a whole image, from its position planes x, y
    and z given in that order, each a (rows, columns) float32 array: the
    squared distances summed plane by plane in the same order."""

    def __init__(self):
        super().__init__()
        self.lo, self.hi = [], []
        self.squares = self.square = None

    @np.errstate(over="ignore", invalid="ignore")
    def add_axis(self, plane):
        self.lo.append(_first_extreme(plane, np.fmin, False))
        self.hi.append(_first_extreme(plane, np.fmax, False))
        if self.squares is None:
            self.squares = np.multiply(plane, plane)
        else:
            if self.square is None:
                self.square = np.empty_like(plane)
            np.multiply(plane, plane, out=self.square)
            self.squares += self.square
        if len(self.lo) == 3:
            self.largest = f32(np.fmax.reduce(self.squares, axis=None, initial=f32(0)))
            self.squares = self.square = None


def bounds(pixels):
    """(min, max, radius) of an image's pixels."""
    b = Bounds()
    b.add(pixels)
    return b.result()
