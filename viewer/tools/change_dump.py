#!/usr/bin/env python3
"""Writes a later version of a visibility dump, for comparison measurements.

    change_dump.py [--flip P] [--remove P] [--add P] [--seed N] < before.dump > after.dump

Each record (a keyword line as make_dump.py writes them) is, with the given
percentages: given another kind of its class (abb and rej swap; a sphere
kind becomes the next of node, ptl, tiny, bound), left out, or followed by a
new record of any kind, placed and sized as make_dump.py makes them. Lines that are no record are copied. The same
input and arguments give the same bytes in every run. A summary of what was
done goes to standard error, as the comparison should count it.
"""
import argparse
import os
import random
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import make_dump  # noqa: E402

BOXES = ["abb", "rej"]
SPHERES = ["node", "ptl", "tiny", "bound"]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--flip", type=float, default=5.0)
    parser.add_argument("--remove", type=float, default=1.0)
    parser.add_argument("--add", type=float, default=1.0)
    parser.add_argument("--seed", type=int, default=2)
    args = parser.parse_args()

    rng = random.Random(args.seed)
    flipped = removed = added = kept = 0
    out = []
    for line in sys.stdin:
        words = line.split(None, 1)
        kind = words[0] if words else ""
        if kind not in BOXES and kind not in SPHERES:
            out.append(line)
            continue
        u = rng.random() * 100
        if u < args.remove:
            removed += 1
        elif u < args.remove + args.flip:
            if kind in BOXES:
                other = BOXES[1 - BOXES.index(kind)]
            else:
                other = SPHERES[(SPHERES.index(kind) + 1) % len(SPHERES)]
            out.append(other + " " + words[1])
            flipped += 1
        else:
            out.append(line)
            kept += 1
        if rng.random() * 100 < args.add:
            # A new record placed and sized as make_dump.py places them.
            new_kind = rng.choice(make_dump.MIX)[0]
            if new_kind in BOXES:
                out.append(make_dump.box(rng, new_kind) + "\n")
            else:
                out.append(make_dump.sphere(rng, new_kind) + "\n")
            added += 1
        if len(out) >= 10000:
            sys.stdout.write("".join(out))
            out = []
    sys.stdout.write("".join(out))
    sys.stderr.write("kept %d, flipped %d, removed %d, added %d\n" % (kept, flipped, removed, added))


if __name__ == "__main__":
    main()
