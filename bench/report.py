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
    if isinstance(ok, str):
        return ok
    return "met" if ok else "MISSED"


WORLDS = ("flat", "clustered", "volume")
COUNTS = [1000, 10000, 100000]
HUGE = 1000000


def fmt(row, width, digits):
    return f"{cpu_us(row):>{width}.{digits}f}" if row else f"{'-':>{width}}"


def octree_goals(kind, rows):
    """The goals' ratios, as (what, value, met), on the world of index `kind`;
    the goals proper are those of the flat world, the application's own."""
    def us(name):
        return cpu_us(rows[name])
    k = f"/{kind}"
    out = []
    ratio = us(f"BM_Move_Octree/100000{k}") / us(f"BM_Move_RTree/100000{k}")
    out.append(("move at 100 000 nodes <= 0.3 x R-tree remove+insert", ratio, ratio <= 0.3))
    for n, box, least, what in ((100000, 0, 30, "start box"), (100000, 1, 20, "a tenth of the world"),
                                (10000, 0, 5, "start box"), (10000, 1, 5, "a tenth of the world")):
        ratio = us(f"BM_Cull_BruteForce/{n}/{box}{k}") / us(f"BM_Cull_Octree/{n}/{box}{k}")
        count = f"{n:,}".replace(",", " ")
        out.append((f"pass after moves at {count} nodes, {what}: brute force >= {least} x octree", ratio,
                    ratio >= least))
    ratio = us(f"BM_Frame_Octree/100000{k}") / us(f"BM_Frame_Grid/100000{k}")
    out.append(("frame (1000 moves + pass) at 100 000 nodes <= 1.0 x grid frame", ratio, ratio <= 1.0))
    value = rows[f"BM_Memory_Octree/100000{k}"]["bytes_per_node"]
    out.append(("octree index bytes per node at 100 000 nodes <= 32", value, value <= 32))
    return out


def octree_world(world, rows):
    k = f"/{WORLDS.index(world)}"
    get = lambda name: rows.get(name + k)
    print(f"== World: {world}")
    print("Moves: ns per move (remove with the old box, move as the shuffle does, insert from the root)")
    print(f"{'nodes':>8} {'octree':>9} {'R-tree':>9} {'grid':>9} {'tuned':>9} {'octree/R-tree':>14}"
          f" {'octree/grid':>12}")
    for n in COUNTS:
        o, r, g, t = (cpu_us(get(f"BM_Move_{c}/{n}")) for c in ("Octree", "RTree", "Grid", "TunedGrid"))
        print(f"{n:>8} {o:>9.0f} {r:>9.0f} {g:>9.0f} {t:>9.0f} {o / r:>14.2f} {o / g:>12.2f}")
    print()
    print("Culling pass: us per pass after a batch of 1000 moves (box 0: start box, 1: a tenth of the world);")
    print("'no moves': the octree pass again right after one, all boxes valid")
    print(f"{'nodes/box':>12} {'octree':>9} {'brute':>9} {'R-tree':>9} {'grid':>9} {'tuned':>9} {'brute/octree':>13}"
          f" {'octree/R-tree':>14} {'visible':>8} {'working set':>12} {'no moves':>9}")
    for n in COUNTS + [HUGE]:
        for box in (0, 1):
            key = f"{n}/{box}"
            o, b = get(f"BM_Cull_Octree/{key}"), get(f"BM_Cull_BruteForce/{key}")
            if not o or not b:
                continue
            r, g, t, settled = (get(f"BM_Cull_{c}/{key}") for c in ("RTree", "Grid", "TunedGrid", "OctreeSettled"))
            present = [x for x in (o, b, r, g, t) if x]
            visible = {int(x["visible"]) for x in present}
            agree = "" if len(visible) == 1 else "  (DISAGREE: " + str(sorted(visible)) + ")"
            vs_rtree = f"{cpu_us(o) / cpu_us(r):>14.1f}" if r else f"{'-':>14}"
            print(f"{key:>12} {fmt(o, 9, 1)} {fmt(b, 9, 1)} {fmt(r, 9, 1)} {fmt(g, 9, 1)} {fmt(t, 9, 1)}"
                  f" {cpu_us(b) / cpu_us(o):>13.1f} {vs_rtree} {int(o['visible']):>8} {int(o['working_set']):>12}"
                  f" {fmt(settled, 9, 1)}{agree}")
    print()
    print("Frame: us per frame of the application (1000 moves, then the pass with the start box)")
    print(f"{'nodes':>8} {'octree':>9} {'R-tree':>9} {'grid':>9} {'tuned':>9} {'octree/grid':>12}"
          f" {'octree/tuned':>13}")
    for n in COUNTS:
        o, r, g, t = (cpu_us(get(f"BM_Frame_{c}/{n}")) for c in ("Octree", "RTree", "Grid", "TunedGrid"))
        print(f"{n:>8} {o:>9.0f} {r:>9.0f} {g:>9.0f} {t:>9.0f} {o / g:>12.2f} {o / t:>13.2f}")
    print()
    print("Memory: bytes per node the index holds beyond the Node objects (allocator blocks and headers)")
    print(f"{'nodes':>8} {'octree':>9} {'R-tree':>9} {'grid':>9} {'tuned':>9}")
    for n in COUNTS:
        o, r, g, t = (get(f"BM_Memory_{c}/{n}")["bytes_per_node"] for c in ("Octree", "RTree", "Grid", "TunedGrid"))
        print(f"{n:>8} {o:>9.1f} {r:>9.1f} {g:>9.1f} {t:>9.1f}")
    print()


def octree_tables(rows, goals):
    for world in WORLDS:
        octree_world(world, rows)
    disagree = []
    for name, row in rows.items():
        m = re.match(r"BM_(Cull|Frame)_\w+/(.*)", name)
        if m and "visible" in row:
            disagree.append((m.group(1) + "/" + m.group(2), int(row["visible"])))
    by_key = {}
    for key, visible in disagree:
        by_key.setdefault(key, set()).add(visible)
    for key, visible in sorted(by_key.items()):
        if len(visible) != 1:
            goals.append((f"same visible count from every index at {key}", str(sorted(visible)), False))
    for world in WORLDS:
        k = WORLDS.index(world)
        ratios = [(f"[{world}] {what}", f"{value:.2f}", ok) for what, value, ok in octree_goals(k, rows)]
        if world == "flat":
            goals.extend(ratios)
        else:
            goals.extend((what, value, "(met)" if ok else "(missed)") for what, value, ok in ratios)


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
    print("Goals (the flat world's; the other worlds' same ratios for information)")
    for what, value, ok in goals:
        print(f"  {verdict(ok):>8}  {what}: {value}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
