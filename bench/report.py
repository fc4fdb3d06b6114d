#!/usr/bin/env python3
"""Turns one run of the benchmarks (Google Benchmark JSON files) into a table
of ratios. Only ratios of benchmarks measured side by side in the same run
mean anything on a shared machine; CPU time is used, so time the process
spent waiting for the processor does not count.

usage: report.py octree.json [codec.json]
"""
import json
import re
import sys


def load(path):
    with open(path) as f:
        data = json.load(f)
    rows = {}
    for b in data["benchmarks"]:
        # With repetitions, keep the median; a single run is its own median.
        if b.get("run_type") == "aggregate" and b.get("aggregate_name") != "median":
            continue
        name = re.sub(r"/(iterations|repeats):\d+", "", b.get("run_name", b["name"]))
        if b.get("run_type") == "aggregate" or name not in rows:
            rows[name] = b
    return rows


def cpu_us(row):
    scale = {"ns": 1e-3, "us": 1.0, "ms": 1e3, "s": 1e6}[row["time_unit"]]
    return row["cpu_time"] * scale


def verdict(ok):
    return "met" if ok else "MISSED"


def octree_tables(rows, goals):
    counts = [1000, 10000, 100000]
    print("Moves: ns per move (remove with the old box, move as the shuffle does, insert from the root)")
    print(f"{'nodes':>8} {'octree':>9} {'R-tree':>9} {'grid':>9} {'octree/R-tree':>14}")
    for n in counts:
        o, r, g = (cpu_us(rows[f"BM_Move_{k}/{n}"]) for k in ("Octree", "RTree", "Grid"))
        ratio = o / r
        print(f"{n:>8} {o:>9.0f} {r:>9.0f} {g:>9.0f} {ratio:>14.2f}")
        if n == 100000:
            goals.append(("move at 100 000 nodes <= 0.2 x R-tree remove+insert", f"{ratio:.2f}", ratio <= 0.2))
    print()
    print("Culling pass: us per pass after a batch of 1000 moves (box 0: start box, 1: a tenth of the world);")
    print("'no moves': the octree pass again right after one, all boxes valid")
    print(f"{'nodes/box':>10} {'octree':>9} {'brute':>9} {'R-tree':>9} {'grid':>9} {'brute/octree':>13}"
          f" {'octree/R-tree':>14} {'visible':>8} {'working set':>12} {'no moves':>9}")
    for n in counts:
        for box in (0, 1):
            key = f"{n}/{box}"
            o, b, r, g = (rows[f"BM_Cull_{k}/{key}"] for k in ("Octree", "BruteForce", "RTree", "Grid"))
            visible = {int(x["visible"]) for x in (o, b, r, g)}
            agree = "" if len(visible) == 1 else "  (DISAGREE: " + str(sorted(visible)) + ")"
            speedup = cpu_us(b) / cpu_us(o)
            vs_rtree = cpu_us(o) / cpu_us(r)
            print(f"{key:>10} {cpu_us(o):>9.1f} {cpu_us(b):>9.1f} {cpu_us(r):>9.1f} {cpu_us(g):>9.1f}"
                  f" {speedup:>13.1f} {vs_rtree:>14.1f} {int(o['visible']):>8} {int(o['working_set']):>12}"
                  f" {cpu_us(rows[f'BM_Cull_OctreeSettled/{key}']):>9.1f}{agree}")
            if len(visible) != 1:
                goals.append((f"same visible count from every index at {key}", str(sorted(visible)), False))
            if key == "100000/0":
                goals.append(("cull at 100 000, start box >= 50 x faster than brute force", f"{speedup:.1f}",
                              speedup >= 50))
                goals.append(("cull at 100 000, start box no slower than the R-tree query", f"{vs_rtree:.1f}",
                              vs_rtree <= 1))
    print()
    print("Memory: bytes per node the index holds beyond the Node objects (allocator blocks and headers)")
    print(f"{'nodes':>8} {'octree':>9} {'R-tree':>9} {'grid':>9}")
    for n in counts:
        o, r, g = (rows[f"BM_Memory_{k}/{n}"]["bytes_per_node"] for k in ("Octree", "RTree", "Grid"))
        print(f"{n:>8} {o:>9.1f} {r:>9.1f} {g:>9.1f}")
        if n == 100000:
            goals.append(("octree bytes per node <= 48", f"{o:.1f}", o <= 48))
    print()


def wall_us(row):
    scale = {"ns": 1e-3, "us": 1.0, "ms": 1e3, "s": 1e6}[row["time_unit"]]
    return row["real_time"] * scale


def codec_table(rows, goals):
    # Save runs on every core: its CPU time is the process's (all threads),
    # and its wall time is set against zlib's, which runs on one.
    print("Codec: ms per 1024 x 1024 image against zlib level 9 on the same decompressed stream bytes;")
    print("load against zlib's inflate of the same file section; size = file / zlib level-9 size")
    print(f"{'codec':>8} {'save cpu':>9} {'wall':>8} {'zlib -9':>8} {'cpu':>6} {'wall':>6} {'size':>6}"
          f" {'load':>8} {'inflate':>8} {'ratio':>6}")
    for arg, codec in ((0, "flat"), (1, "pyramid")):
        save = rows[f"Save/{arg}/process_time"]
        comp, load_, decomp = (rows[f"{k}/{arg}"] for k in ("ZlibCompress", "Load", "ZlibDecompress"))
        cpu = cpu_us(save) / cpu_us(comp)
        wall = wall_us(save) / wall_us(comp)
        size = save["packed"] / comp["packed"]
        ratio = cpu_us(load_) / cpu_us(decomp)
        print(f"{codec:>8} {cpu_us(save) / 1000:>9.1f} {wall_us(save) / 1000:>8.1f} {cpu_us(comp) / 1000:>8.1f}"
              f" {cpu:>6.3f} {wall:>6.3f} {size:>6.3f} {cpu_us(load_) / 1000:>8.1f} {cpu_us(decomp) / 1000:>8.1f}"
              f" {ratio:>6.2f}")
        goals.append((f"{codec} save CPU <= 0.33 x zlib level-9 compression", f"{cpu:.3f}", cpu <= 0.33))
        goals.append((f"{codec} save wall <= 0.2 x zlib level-9 compression", f"{wall:.3f}", wall <= 0.2))
        goals.append((f"{codec} file size <= 1.00 x zlib level 9", f"{size:.3f}", size <= 1.0))
        goals.append((f"{codec} load <= 1.0 x zlib inflate", f"{ratio:.2f}", ratio <= 1.0))
    print()


def main():
    if len(sys.argv) < 2:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    goals = []
    octree_tables(load(sys.argv[1]), goals)
    if len(sys.argv) > 2:
        codec_table(load(sys.argv[2]), goals)
    print("Goals")
    for what, value, ok in goals:
        print(f"  {verdict(ok):>6}  {what}: {value}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
