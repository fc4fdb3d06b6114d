#!/usr/bin/env python3
"""Draws the peer comparison of one octree_bench run as an SVG chart: time of
the culling pass (after a batch of 1000 moves) against the node count, log
scales, one line per contender found in the results; each point is the
median over repetitions of each repetition's median over frames, as in the
report's tables. The drawing is done by the project's svg-chart program.

usage: chart.py octree.json SVG_CHART_PROGRAM OUT.svg [--box start|tenth] [--world W]
"""
import json
import statistics
import subprocess
import sys

NAMES = {
    "octree": "octree (as the application grows it)",
    "octree-presplit": "octree, pre-split",
    "brute": "brute force (the application's)",
    "brute-compact": "brute force, compact array",
    "rtree": "R-tree (Boost, inserts)",
    "rtree-bulk": "R-tree (Boost, bulk-loaded)",
    "grid": "uniform grid",
    "tuned": "tuned grid",
}


def series(data, box="start", world="flat"):
    """{contender: [(nodes, us per pass)]}: the median over repetitions."""
    per = {}
    for g in data["groups"]:
        if g["box"] != box or g["world"] != world:
            continue
        for name, c in g["contenders"].items():
            if name in NAMES:
                per.setdefault(name, {}).setdefault(g["nodes"], []).append(c["pass_us"]["median"])
    return {k: sorted((n, statistics.median(v)) for n, v in by.items()) for k, by in per.items()}


def main(argv):
    args = argv[1:]
    box, world = "start", "flat"
    for flag in ("--box", "--world"):
        if flag in args:
            i = args.index(flag)
            if flag == "--box":
                box = args[i + 1]
            else:
                world = args[i + 1]
            del args[i:i + 2]
    if len(args) != 3:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    with open(args[0]) as f:
        data = json.load(f)
    found = series(data, box, world)
    if not found:
        print(f"chart.py: no {world} {box}-box groups in {args[0]}", file=sys.stderr)
        return 1
    table = ""
    for name in (k for k in NAMES if k in found):
        table += f"series {NAMES[name]}\n"
        table += "".join(f"{n} {us:.3f}\n" for n, us in found[name])
    what = "start box" if box == "start" else "a tenth of the world"
    title = f"Culling pass after 1000 moves, {world} world, {what}"
    return subprocess.run([args[1], "--log-x", "--log-y", "-o", args[2], "--title", title, "--x-label", "nodes",
                           "--y-label", "time per pass (us)"], input=table, text=True).returncode


if __name__ == "__main__":
    sys.exit(main(sys.argv))
