#!/usr/bin/env python3
"""Writes a synthetic visibility dump of a city, for quick-frame measurements.

    make_city_dump.py RECORDS [--seed N] > city.dump

The dumped camera stands in a street at eye height (the ground 1.7 units
below it), looking along -z down the street. Blocks of buildings line a grid
of streets ahead of it; each building is a box accepted or rejected (abb,
rej) with its rooms as smaller boxes, and within and around it the dense
detail a visibility computation meets: objects (node), doors and windows
(ptl), small objects (tiny) and bounds of groups (bound). Near buildings are
mostly accepted, far ones mostly rejected. The same arguments give the same
bytes in every run.
"""
import argparse
import random
import sys

GROUND = -1.7
BLOCK = 60.0   # pitch of the street grid
STREET = 14.0  # width of a street
PER_BUILDING = 48  # records a building holds, on average


def box(kind, x0, y0, z0, x1, y1, z1):
    nums = [1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, x0, y0, z0, x1, y1, z1]
    return kind + " " + " ".join("%.6g" % v for v in nums)


def sphere(kind, x, y, z, r):
    return "%s %.6g %.6g %.6g %.6g" % (kind, x, y, z, r)


def building(rng, x0, z0, w, d, out):
    """One building on the ground with its corner at (x0, z0), w wide, d deep."""
    h = rng.uniform(6, 45)
    far = -z0
    accepted = rng.random() < max(0.15, 1.0 - far / 900.0)
    out.append(box("abb" if accepted else "rej", x0, GROUND, z0 - d, x0 + w, GROUND + h, z0))
    floors = max(1, int(h / 3.5))
    rooms = rng.randint(3, 8)
    for _ in range(rooms):
        fx = rng.uniform(x0, x0 + w * 0.7)
        fz = rng.uniform(z0 - d, z0 - d * 0.3)
        fy = GROUND + 3.5 * rng.randrange(floors)
        kind = "abb" if accepted and rng.random() < 0.6 else "rej"
        out.append(box(kind, fx, fy, fz, fx + rng.uniform(2, w * 0.3), fy + 3.2, fz + rng.uniform(2, d * 0.3)))
    items = PER_BUILDING - 1 - rooms + rng.randint(-8, 8)
    for _ in range(max(0, items)):
        u = rng.random()
        x = rng.uniform(x0 - 2, x0 + w + 2)
        z = rng.uniform(z0 - d - 2, z0 + 2)
        y = GROUND + rng.uniform(0, h)
        if u < 0.40:
            out.append(sphere("node", x, y, z, rng.uniform(0.3, 2.5)))
        elif u < 0.60:
            # Doors and windows on the faces.
            if rng.random() < 0.5:
                x = x0 if rng.random() < 0.5 else x0 + w
            else:
                z = z0 if rng.random() < 0.5 else z0 - d
            out.append(sphere("ptl", x, y, z, rng.uniform(0.5, 1.5)))
        elif u < 0.80:
            out.append(sphere("tiny", x, y, z, rng.uniform(0.05, 0.4)))
        else:
            out.append(sphere("bound", x, y, z, rng.uniform(1.5, 6)))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("records", type=int)
    parser.add_argument("--seed", type=int, default=1)
    args = parser.parse_args()
    rng = random.Random(args.seed)

    buildings = max(1, args.records // PER_BUILDING)
    # Blocks of four buildings on a grid as wide as it is deep, ahead of the camera.
    blocks = (buildings + 3) // 4
    across = max(1, int((blocks / 2) ** 0.5))
    written = 0
    out = []
    i = 0
    while written < args.records:
        col = i % across - across // 2
        row = i // across
        i += 1
        bx = col * BLOCK + STREET / 2
        bz = -(row * BLOCK + STREET / 2 + 4)
        lot = (BLOCK - STREET) / 2
        for qx in range(2):
            for qz in range(2):
                w = rng.uniform(0.6, 0.95) * lot
                d = rng.uniform(0.6, 0.95) * lot
                building(rng, bx + qx * lot, bz - qz * lot, w, d, out)
        if len(out) + written >= args.records:
            out = out[: args.records - written]
        sys.stdout.write("\n".join(out) + "\n")
        written += len(out)
        out = []


if __name__ == "__main__":
    main()
