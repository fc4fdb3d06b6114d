#!/usr/bin/env python3
"""Writes a synthetic visibility dump for load and frame measurements.

    make_dump.py RECORDS [--kind mixed|node] [--seed N] > scene.dump

Mixed dumps hold, in a fixed proportion, every record kind the viewer reads,
in front of the dumped camera (at the origin, looking along -z), with a few
spheres above the drawing limit and a few words that are no keyword. The
same arguments give the same bytes in every run.
"""
import argparse
import random
import sys

# kind, share of the records
MIX = [("abb", 30), ("rej", 20), ("node", 20), ("ptl", 10), ("tiny", 10), ("bound", 10)]


def place(rng):
    """A point inside the dumped camera's view, 2 to 500 units ahead, spread
    evenly over the volume, as the objects of a scene are: most of them far
    and small on the screen, a few close and large."""
    z = -(2 + 498 * rng.random() ** (1 / 3))
    return rng.uniform(-0.7, 0.7) * -z, rng.uniform(-0.5, 0.5) * -z, z


def box(rng, kind):
    x, y, z = place(rng)
    s = rng.uniform(0.2, 6)
    # A translation in the matrix for every other box, corners about the
    # origin; the rest with the identity and the corners in place.
    if rng.random() < 0.5:
        m = [1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, x, y, z, 1]
        a = (-s, -s, -s)
        b = (s, s * 0.5, s)
    else:
        m = [1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1]
        a = (x - s, y - s, z - s)
        b = (x + s, y + s, z + s)
    nums = m + list(a) + list(b)
    return kind + " " + " ".join("%.6g" % v for v in nums)


def sphere(rng, kind):
    x, y, z = place(rng)
    r = rng.uniform(150, 400) if rng.random() < 0.02 else rng.uniform(0.1, 8)
    return "%s %.6g %.6g %.6g %.6g" % (kind, x, y, z, r)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("records", type=int)
    parser.add_argument("--kind", choices=["mixed", "node"], default="mixed")
    parser.add_argument("--seed", type=int, default=1)
    args = parser.parse_args()

    rng = random.Random(args.seed)
    kinds = [k for k, share in MIX for _ in range(share)]
    out = sys.stdout
    lines = []
    for i in range(args.records):
        kind = "node" if args.kind == "node" else rng.choice(kinds)
        lines.append(box(rng, kind) if kind in ("abb", "rej") else sphere(rng, kind))
        if args.kind == "mixed" and i % 100 == 99:
            lines.append("frame %d" % i)  # no keyword: two skipped words
        if len(lines) >= 10000:
            out.write("\n".join(lines) + "\n")
            lines = []
    if lines:
        out.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
