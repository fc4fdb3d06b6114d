#!/usr/bin/env python3
"""Draws the peer comparison of one benchmark run as an SVG chart: time of
the culling pass per frame (after a batch of moves, start box) against the
node count, log scales, one line per index found in the results. The
drawing is done by the project's svg-chart program.

usage: chart.py octree.json SVG_CHART_PROGRAM OUT.svg
"""
import os
import re
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from report import cpu_us, load  # noqa: E402

NAMES = {
    "Octree": "octree",
    "OctreeSettled": "octree, no moves (boxes valid)",
    "BruteForce": "brute force",
    "RTree": "R-tree (Boost)",
    "Grid": "uniform grid",
    "TunedGrid": "tuned grid",
}


def series(rows, box="0", world="0"):
    """{index: [(nodes, us per pass)]} from BM_Cull_<Index>/<nodes>/<box>[/<world>]
    (the flat world, the application's, by default; no world is the flat one)."""
    out = {}
    for name, row in rows.items():
        m = re.fullmatch(r"BM_Cull_(\w+)/(\d+)/(\d+)(?:/(\d+))?", name)
        if m and m.group(3) == box and (m.group(4) or "0") == world:
            out.setdefault(m.group(1), []).append((int(m.group(2)), cpu_us(row)))
    return {k: sorted(v) for k, v in out.items()}


def main():
    if len(sys.argv) != 4:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    data = series(load(sys.argv[1]))
    if not data:
        print(f"chart.py: no BM_Cull_* results in {sys.argv[1]}", file=sys.stderr)
        return 1
    order = [k for k in NAMES if k in data] + sorted(k for k in data if k not in NAMES)
    table = ""
    for index in order:
        table += f"series {NAMES.get(index, index)}\n"
        table += "".join(f"{n} {us:.3f}\n" for n, us in data[index])
    return subprocess.run([sys.argv[2], "--log-x", "--log-y", "-o", sys.argv[3],
                           "--title", "Culling pass after a batch of 1000 moves (flat world, start box)",
                           "--x-label", "nodes", "--y-label", "time per frame (us, CPU)"],
                          input=table, text=True).returncode


if __name__ == "__main__":
    sys.exit(main())
