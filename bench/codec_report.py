#!/usr/bin/env python3
"""Prints the codec table from codec_bench's JSON results (medians when the
runs were repeated): Save against zlib levels 9 and 6 and one libdeflate call,
Load against one zlib inflate and one libdeflate call, in CPU and wall time.
The file sizes on real terrain are printed by codec_bench itself.

usage: codec_report.py codec.json
"""
import json
import sys

CODECS = ("flat", "pyramid")
TO_MS = {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1e3}


def load(path):
    """{(benchmark, arg): (cpu ms, wall ms, counters)} of the medians, or of single runs."""
    rows = {}
    for b in json.load(open(path))["benchmarks"]:
        if b.get("run_type") == "aggregate" and b.get("aggregate_name") != "median":
            continue
        if b.get("error_occurred"):
            continue
        name, _, arg = b["run_name"].replace("/process_time", "").partition("/")
        arg = arg.split("/")[0]
        unit = TO_MS[b.get("time_unit", "ns")]
        rows[(name, int(arg))] = (b["cpu_time"] * unit, b["real_time"] * unit, b)
    return rows


def main():
    if len(sys.argv) != 2:
        print(__doc__, file=sys.stderr)
        return 1
    rows = load(sys.argv[1])

    def get(name, i, k=0):
        r = rows.get((name, i))
        return r[k] if r else float("nan")

    goals = []
    print("Save: ms per call (Save: process CPU and wall; baselines one call each on the same stream)")
    print(f"{'codec':>8} {'cpu':>8} {'wall':>8} {'zlib -9':>8} {'zlib -6':>8} {'libdefl':>8}"
          f" {'wall/z9':>8} {'cpu/z9':>7} {'cpu/z6':>7} {'cpu/ld':>7} {'size/z9':>8}")
    for i, codec in enumerate(CODECS):
        cpu, wall = get("Save", i), get("Save", i, 1)
        z9, z9wall, z6, ld = get("ZlibCompress", i), get("ZlibCompress", i, 1), get("Zlib6Compress", i), \
            get("LibdeflateCompress", i)
        save, zlib = rows.get(("Save", i)), rows.get(("ZlibCompress", i))
        size = save[2]["packed"] / zlib[2]["packed"] if save and zlib else float("nan")
        print(f"{codec:>8} {cpu:>8.1f} {wall:>8.1f} {z9:>8.1f} {z6:>8.1f} {ld:>8.1f}"
              f" {wall / z9wall:>8.3f} {cpu / z9:>7.3f} {cpu / z6:>7.3f} {cpu / ld:>7.3f} {size:>8.4f}")
        goals.append((f"{codec} save wall <= 0.33 x zlib level 9", wall / z9wall, wall / z9wall <= 0.33))
    print()
    print("Load: ms per call (Load: process CPU and wall; baselines one call each of the same section)")
    print(f"{'codec':>8} {'cpu':>8} {'wall':>8} {'inflate':>8} {'inf wall':>8} {'libdefl':>8}"
          f" {'wall/inf':>8} {'cpu/inf':>8} {'cpu/ld':>7}")
    for i, codec in enumerate(CODECS):
        cpu, wall = get("Load", i), get("Load", i, 1)
        inf, infwall, ld = get("ZlibDecompress", i), get("ZlibDecompress", i, 1), get("LibdeflateDecompress", i)
        print(f"{codec:>8} {cpu:>8.1f} {wall:>8.1f} {inf:>8.1f} {infwall:>8.1f} {ld:>8.1f}"
              f" {wall / infwall:>8.3f} {cpu / inf:>8.3f} {cpu / ld:>7.3f}")
        goals.append((f"{codec} load wall <= 1.5 x one zlib inflate", wall / infwall, wall / infwall <= 1.5))
    print()
    print("Goals")
    for what, value, met in goals:
        print(f"  {'met' if met else 'MISSED':>6}  {what}: {value:.3f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
