#!/usr/bin/env python3
"""Turns one run of the benchmarks into tables: octree_bench's JSON (the
octree and its peers, interleaved frame by frame) and, optionally, the codec
benchmark's Google Benchmark JSON.

Every octree figure is the median over repetitions of each repetition's
median over frames; the spread beside it is the range of the repetitions'
medians. A ratio is taken within each repetition (its contenders ran side by
side, frame by frame) and reported the same way: median, then the range.

usage: report.py octree.json [codec.json] [--ratios OUT.json] [--query query.json]
       report.py --compare RATIOS_A.json RATIOS_B.json
"""
import json
import math
import re
import statistics
import sys

CONTENDERS = [
    ("octree", "octree"),
    ("octree-presplit", "pre-split"),
    ("brute", "brute"),
    ("brute-compact", "compact"),
    ("rtree", "R-tree"),
    ("rtree-bulk", "R-bulk"),
    ("grid", "grid"),
    ("tuned", "tuned"),
    ("empty", "empty"),
]
WORLDS = ("flat", "clustered", "volume")


def fmt_count(n):
    return f"{n:,}".replace(",", " ")


class Run:
    """The groups of one octree_bench output, by (world, nodes, box)."""

    def __init__(self, data):
        self.data = data
        self.groups = {}
        for g in data["groups"]:
            self.groups.setdefault((g["world"], g["nodes"], g["box"]), []).append(g)
        for reps in self.groups.values():
            reps.sort(key=lambda g: g["repetition"])

    def keys(self, world):
        return sorted({(n, b) for (w, n, b) in self.groups if w == world}, key=lambda k: (k[0], k[1] != "start"))

    def values(self, world, nodes, box, contender, field):
        """Each repetition's median of `field` for the contender; [] when absent."""
        out = []
        for g in self.groups.get((world, nodes, box), []):
            c = g["contenders"].get(contender)
            if c and field in c:
                v = c[field]
                out.append(v["median"] if isinstance(v, dict) else v)
        return out

    def ratio(self, world, nodes, box, a, b, field_a, field_b=None):
        """a / b within each repetition."""
        va = self.values(world, nodes, box, a, field_a)
        vb = self.values(world, nodes, box, b, field_b or field_a)
        return [x / y for x, y in zip(va, vb) if y > 0]


def med(values):
    return statistics.median(values) if values else None


def cell(values, width, digits, spread=True):
    """The median and the repetitions' range as +-% of it."""
    if not values:
        return f"{'-':>{width}}"
    m = med(values)
    text = f"{m:.{digits}f}"
    if spread and len(values) > 1 and m:
        dev = max(abs(max(values) - m), abs(m - min(values))) / abs(m) * 100
        text += f" ±{dev:.0f}%"
    return f" {text:>{width - 1}}"


def ratio_cell(values, width):
    if not values:
        return f"{'-':>{width}}"
    m = med(values)
    digits = 2 if m < 10 else 1
    text = f"{m:.{digits}f}"
    if len(values) > 1:
        text += f" ({min(values):.{digits}f}-{max(values):.{digits}f})"
    return f"{text:>{width}}"


# The ratios that the documentation quotes, by name: (world, nodes, box,
# numerator, denominator, field).
def ratio_specs(run):
    specs = []
    for world in WORLDS:
        for nodes, box in run.keys(world):
            where = f"{world} {nodes} {box}"
            for a, b in (("brute", "octree"), ("brute", "octree-presplit"), ("brute-compact", "octree"),
                         ("brute", "brute-compact"), ("octree", "rtree"), ("octree", "rtree-bulk"),
                         ("octree", "tuned"), ("octree", "grid")):
                specs.append((f"pass {where}: {a} / {b}", world, nodes, box, a, b, "pass_us"))
            if box == "start":
                for a, b in (("octree", "rtree"), ("octree", "rtree-bulk"), ("octree", "grid"), ("octree", "tuned"),
                             ("octree", "octree-presplit")):
                    specs.append((f"move {world} {nodes}: {a} / {b}", world, nodes, box, a, b, "move_ns"))
                for a, b in (("octree", "grid"), ("octree", "tuned"), ("octree", "brute-compact"),
                             ("octree", "rtree-bulk")):
                    specs.append((f"frame {world} {nodes}: {a} / {b}", world, nodes, box, a, b, "frame_us"))
    return specs


def all_ratios(run):
    out = {}
    for name, world, nodes, box, a, b, field in ratio_specs(run):
        values = run.ratio(world, nodes, box, a, b, field)
        if values:
            out[name] = {"median": med(values), "min": min(values), "max": max(values)}
    return out


def header(run):
    d = run.data
    switched = d.get("sections_switched", 0) / max(d.get("sections", 1), 1) * 100
    reps = d["repetitions"]
    frames = sorted({g["frames"] for g in d["groups"]})
    print(f"octree_bench: {reps} repetitions, {'/'.join(map(str, frames))} timed frames a group after "
          f"{d['warmup']} untimed, {d['moves_per_frame']} moves a frame; {d['seconds']:.0f} s")
    cost = d["timer_cost_ns"]
    print(f"Timer: wall clock, {cost['wall']:.0f} ns an empty section subtracted; {switched:.1f} % of sections "
          f"were cut by the scheduler and timed by thread CPU time ({cost['cpu']:.0f} ns subtracted)")
    print(f"Load average at start {d['load_start']}, at end {d['load_end']}")
    big = max(d["groups"], key=lambda g: g["nodes"])
    if "node_bytes" in big:
        print(f"Node: {big['node_bytes']} bytes; consecutive nodes of a world lie a median {big['node_stride']:.0f}"
              f" bytes apart ({fmt_count(big['nodes'])} nodes)")
    n = d["mismatch_count"]
    print(f"Cross-check: every frame's visible set of every contender against brute force: "
          f"{'no mismatch' if n == 0 else f'{n} MISMATCHES (figures void)'}")
    for text in d["mismatches"][:10]:
        print("  " + text)
    print()


def world_tables(run, world):
    keys = run.keys(world)
    if not keys:
        return
    print(f"== World: {world}")
    present = [(c, label) for c, label in CONTENDERS
               if any(run.values(world, n, b, c, "pass_us") for n, b in keys)]

    print("Culling pass after a batch of 1000 moves, us (start: the start box; tenth: a tenth of the world)")
    print(f"{'nodes box':>15}" + "".join(f"{label:>12}" for _, label in present))
    for nodes, box in keys:
        row = f"{fmt_count(nodes):>9} {box:>5}"
        for c, _ in present:
            values = run.values(world, nodes, box, c, "pass_us")
            row += cell(values, 12, 1 if values and med(values) >= 10 else 2)
        print(row)
    print()
    print(f"{'nodes box':>15} {'brute/octree':>19} {'brute/pre-split':>19} {'compact/octree':>19}"
          f" {'brute/compact':>19} {'octree/R-bulk':>19} {'octree/tuned':>19}")
    for nodes, box in keys:
        row = f"{fmt_count(nodes):>9} {box:>5}"
        for a, b in (("brute", "octree"), ("brute", "octree-presplit"), ("brute-compact", "octree"),
                     ("brute", "brute-compact"), ("octree", "rtree-bulk"), ("octree", "tuned")):
            row += " " + ratio_cell(run.ratio(world, nodes, box, a, b, "pass_us"), 19)
        print(row)
    print()

    print("Octree after the frames: its cells, the largest cell's nodes; after one more batch of moves, the cells")
    print("left stale and the nodes they hold (the next pass reads them again to recompute boxes); the median")
    print("working set (candidates of the exact test); the pass again with no moves since the last, us")
    print(f"{'nodes box':>15} {'tree':>10} {'cells':>8} {'largest':>8} {'stale':>7} {'re-read':>8} {'working':>8}"
          f" {'no moves':>13}")
    for nodes, box in keys:
        for c, label in (("octree", "octree"), ("octree-presplit", "pre-split")):
            cells = med(run.values(world, nodes, box, c, "cells"))
            if cells is None:
                continue
            largest = med(run.values(world, nodes, box, c, "largest_cell"))
            stale = med(run.values(world, nodes, box, c, "stale_cells")) or 0
            reread = med(run.values(world, nodes, box, c, "stale_nodes")) or 0
            ws = med(run.values(world, nodes, box, c, "working_set"))
            settled = run.values(world, nodes, box, c, "settled_us")
            where = f"{fmt_count(nodes):>9} {box:>5}" if label == "octree" else f"{'':>15}"
            print(f"{where} {label:>10} {cells:>8.0f} {largest:>8.0f} {stale:>7.0f} {reread:>8.0f} {ws:>8.0f}"
                  f" {cell(settled, 13, 1)}")
    print()

    starts = [(n, b) for n, b in keys if b == "start"]
    movers = [(c, label) for c, label in present if c != "empty"]
    print("Moves: ns per move (remove with the old box, move, insert), start-box groups;"
          " brute and compact: the move alone (and the array entry)")
    print(f"{'nodes':>10}" + "".join(f"{label:>12}" for _, label in movers)
          + f" {'octree/R-tree':>19} {'octree/grid':>19} {'octree/tuned':>19}")
    for nodes, box in starts:
        row = f"{fmt_count(nodes):>10}"
        for c, _ in movers:
            row += cell(run.values(world, nodes, box, c, "move_ns"), 12, 0)
        for b in ("rtree", "grid", "tuned"):
            row += " " + ratio_cell(run.ratio(world, nodes, box, "octree", b, "move_ns"), 19)
        print(row)
    print()

    print("Frame: us per frame of the application (1000 moves, then the pass with the start box)")
    print(f"{'nodes':>10}" + "".join(f"{label:>12}" for _, label in movers)
          + f" {'octree/grid':>19} {'octree/tuned':>19} {'octree/compact':>19}")
    for nodes, box in starts:
        row = f"{fmt_count(nodes):>10}"
        for c, _ in movers:
            values = run.values(world, nodes, box, c, "frame_us")
            row += cell(values, 12, 0 if values and med(values) >= 100 else 1)
        for b in ("grid", "tuned", "brute-compact"):
            row += " " + ratio_cell(run.ratio(world, nodes, box, "octree", b, "frame_us"), 19)
        print(row)
    print()

    print("Memory: bytes per node the index holds beyond the nodes (allocator chunks; the octree's"
          " includes its 24 bytes in each Node), after the frames, start box")
    memory = [(c, label) for c, label in movers if c != "brute"]
    print(f"{'nodes':>10}" + "".join(f"{label:>12}" for _, label in memory))
    for nodes, box in starts:
        row = f"{fmt_count(nodes):>10}"
        for c, _ in memory:
            row += cell(run.values(world, nodes, box, c, "bytes_per_node"), 12, 1, spread=False)
        print(row)
    print()


def sweep_table(run):
    sweeps = run.data.get("sweep", [])
    if not sweeps:
        return
    print("Tuned grid cell size sweep (interleaved; moves then the pass, boxes alternating by frame):")
    slack = sweeps[0].get("frame_slack")
    print("frame = move x 1000 + the mean of the two passes; pass = the geometric mean of the two passes; us")
    if slack is None:
        print("the least frame is chosen (*)")
    else:
        print(f"chosen (*): the least pass among the sizes whose frame is within {slack * 100:g} % of the least")
    sizes = [c["nodes_per_cell"] for c in sweeps[0]["cells"]]
    print(f"{'world nodes':>23}" + "".join(f"{s:>9g}" for s in sizes))
    for s in sweeps:
        for field, label in (("frame_us", "frame"), ("pass", "pass")):
            row = f"{s['world'] if label == 'frame' else '':>9} {fmt_count(s['nodes']) if label == 'frame' else '':>7} {label:>5}"
            for c in s["cells"]:
                mark = "*" if c["nodes_per_cell"] == s["chosen"] else " "
                value = c["frame_us"] if field == "frame_us" else math.sqrt(c["start_us"] * c["tenth_us"])
                row += f"{value:>8.1f}{mark}"
            print(row)
    print()


# The octree's goals: (name, field, nodes, box, a, b, op, bound, worlds).
# "brute-compact" is the scan of a compact array of the nodes' boxes,
# "tuned" the uniform grid tuned by its cell-size sweep.
GOALS = [
    ("pass / compact scan at 100 000 nodes, start box <= 0.10", "pass_us", 100000, "start", "octree",
     "brute-compact", "<=", 0.10, ("flat",)),
    ("pass / compact scan at 100 000 nodes, tenth box <= 0.10", "pass_us", 100000, "tenth", "octree",
     "brute-compact", "<=", 0.10, ("flat",)),
    ("pass / compact scan at 1 000 000 nodes, start box <= 0.01", "pass_us", 1000000, "start", "octree",
     "brute-compact", "<=", 0.01, ("flat",)),
    ("pass / compact scan at 1 000 000 nodes, tenth box <= 0.01", "pass_us", 1000000, "tenth", "octree",
     "brute-compact", "<=", 0.01, ("flat",)),
    ("frame (1000 moves + pass) / tuned grid at 100 000 nodes <= 1.5 (mark 1.0)", "frame_us", 100000, "start",
     "octree", "tuned", "<=", 1.5, ("flat", "clustered", "volume")),
]

# The octree's index bytes a node on the flat world at 100 000 nodes before
# the cells kept copies of their nodes' boxes (octree_bench on that code).
BYTES_BEFORE_COPIES = 35.1


def octree_goals(run, goals):
    for world in WORLDS:
        for name, field, nodes, box, a, b, op, bound, worlds in GOALS:
            values = run.ratio(world, nodes, box, a, b, field)
            if not values:
                continue
            v = med(values)
            ok = v <= bound if op == "<=" else v >= bound
            pre = run.ratio(world, nodes, box, a.replace("octree", "octree-presplit"),
                            b.replace("octree", "octree-presplit"), field)
            extra = f" (pre-split tree: {med(pre):.3f})" if pre else ""
            goals.append((f"[{world}] {name}", f"{v:.3f}{extra}", ok if world in worlds else
                          ("(met)" if ok else "(missed)")))
        values = run.values(world, 100000, "start", "octree", "bytes_per_node")
        if values and world == "flat":
            v = med(values)
            goals.append((f"[{world}] extra index bytes a node at 100 000 nodes <= 32 (now {v:.1f}, "
                          f"{BYTES_BEFORE_COPIES} before the box copies)", f"{v - BYTES_BEFORE_COPIES:.1f}",
                          v - BYTES_BEFORE_COPIES <= 32))


def query_goals(path, goals):
    """The read-only frustum over a volume / the compact scan, from octree_query_bench's JSON."""
    with open(path) as f:
        rows = json.load(f)["benchmarks"]
    times = {}
    for r in rows:
        if r.get("aggregate_name", "median") == "median":
            name = r.get("run_name", r["name"])
            times[name] = r["real_time"]
    print("Read-only frustum over 100 000 volume nodes, prepared tree, us (median of repetitions)")
    print(f"{'in view':>9} {'octree':>10} {'compact':>10} {'ratio':>8}")
    for share, bound in ((18, 0.5), (100, 1.0)):
        o = times.get(f"VolumeFrustum/octree-readonly/{share}")
        c = times.get(f"VolumeFrustum/compact-scan/{share}")
        if o is None or not c:
            continue
        print(f"{share:>8}% {o:>10.1f} {c:>10.1f} {o / c:>8.3f}")
        goals.append((f"read-only frustum / compact scan, volume, {share} % in view <= {bound}", f"{o / c:.3f}",
                      o / c <= bound))
    print()


def verdict(ok):
    if isinstance(ok, str):
        return ok
    return "met" if ok else "MISSED"


# --- Codec (Google Benchmark JSON of codec_bench) ----------------------------

def load_gbench(path):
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


def wall_us(row):
    scale = {"ns": 1e-3, "us": 1.0, "ms": 1e3, "s": 1e6}[row["time_unit"]]
    return row["real_time"] * scale


def codec_table(rows, goals, ratios):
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
        for what, value in (("save cpu / zlib -9", cpu), ("save wall / zlib -9", wall), ("size / zlib -9", size),
                            ("load / inflate", ratio)):
            ratios[f"codec {codec}: {what}"] = {"median": value, "min": value, "max": value}
        goals.append((f"{codec} save CPU <= 0.33 x zlib level-9 compression", f"{cpu:.3f}", cpu <= 0.33))
        goals.append((f"{codec} save wall <= 0.2 x zlib level-9 compression", f"{wall:.3f}", wall <= 0.2))
        goals.append((f"{codec} file size <= 1.00 x zlib level 9", f"{size:.3f}", size <= 1.0))
        goals.append((f"{codec} load <= 1.0 x zlib inflate", f"{ratio:.2f}", ratio <= 1.0))
    print()


# --- Comparing two runs ------------------------------------------------------

def compare(path_a, path_b):
    """Every ratio of two runs side by side with the difference of the second
    from the first; exit status 1 when one differs by more than 25 %."""
    with open(path_a) as f:
        a = json.load(f)
    with open(path_b) as f:
        b = json.load(f)
    worst = 0.0
    beyond = 0
    print(f"{'ratio':<52} {'run A':>9} {'run B':>9} {'B / A - 1':>10}")
    for name in a:
        if name not in b:
            continue
        va, vb = a[name]["median"], b[name]["median"]
        diff = vb / va - 1 if va else float("inf")
        worst = max(worst, abs(diff))
        flag = "  > 25 %" if abs(diff) > 0.25 else ""
        beyond += abs(diff) > 0.25
        print(f"{name:<52} {va:>9.3g} {vb:>9.3g} {diff * 100:>9.1f}%{flag}")
    print(f"{len(a)} ratios; largest difference {worst * 100:.1f} %; {beyond} beyond 25 %")
    return 1 if beyond else 0


def main(argv):
    if len(argv) == 4 and argv[1] == "--compare":
        return compare(argv[2], argv[3])
    args = [a for a in argv[1:]]
    ratios_out = None
    if "--ratios" in args:
        i = args.index("--ratios")
        ratios_out = args[i + 1]
        del args[i:i + 2]
    query_path = None
    if "--query" in args:
        i = args.index("--query")
        query_path = args[i + 1]
        del args[i:i + 2]
    if not args:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    with open(args[0]) as f:
        run = Run(json.load(f))
    goals = []
    header(run)
    for world in WORLDS:
        world_tables(run, world)
    sweep_table(run)
    octree_goals(run, goals)
    if query_path:
        query_goals(query_path, goals)
    ratios = all_ratios(run)
    if len(args) > 1:
        codec_table(load_gbench(args[1]), goals, ratios)
    if goals:
        print("Goals (on the tree the application grows; in parentheses: other worlds', for information)")
        for what, value, ok in goals:
            print(f"  {verdict(ok):>8}  {what}: {value}")
    if ratios_out:
        with open(ratios_out, "w") as f:
            json.dump(ratios, f, indent=1)
    return 1 if run.data["mismatch_count"] else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
