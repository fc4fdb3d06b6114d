#!/usr/bin/env python3
"""The SVG charts parse as XML and hold what a reader looks for: the named
series with one point per row, both axes with labels, and a legend entry per
series. Checks svg-chart on a small table and octree-bench --svg on a short run.

usage: chart_xml_test.py SVG_CHART OCTREE_BENCH CHART_PY
"""
import json
import subprocess
import sys
import tempfile
import os
import xml.etree.ElementTree as ET

NS = {"svg": "http://www.w3.org/2000/svg"}
svg_chart, octree_bench, chart_py = sys.argv[1], sys.argv[2], sys.argv[3]
failures = []


def check(ok, what):
    if not ok:
        failures.append(what)
        print("FAIL:", what)


def parts(path):
    root = ET.parse(path).getroot()  # raises on malformed XML
    groups = {}
    for g in root.iter("{%s}g" % NS["svg"]):
        groups.setdefault(g.get("class"), []).append(g)
    return root, groups


def series_points(group):
    points = []
    for line in group.findall("svg:polyline", NS):
        points += line.get("points").split()
    return points


def texts(group):
    return ["".join(t.itertext()) for t in group.iter("{%s}text" % NS["svg"])]


with tempfile.TemporaryDirectory() as d:
    # svg-chart: two series on log axes, one name that needs escaping.
    table = "series octree\n1000 12.4\n10000 45.2\n100000 192.4\n# comment\n\nseries R-tree <quadratic>\n" \
            "1000 2.9\n10000 3.1\n100000 4.9\n"
    out = os.path.join(d, "peers.svg")
    p = subprocess.run([svg_chart, "--log-x", "--log-y", "--title", "cull & compare", "--x-label", "nodes",
                        "--y-label", "time per pass (us)", "-o", out], input=table, text=True, capture_output=True)
    check(p.returncode == 0, f"svg-chart exits 0 ({p.stderr.strip()})")
    root, groups = parts(out)
    series = groups.get("series", [])
    check([g.get("data-name") for g in series] == ["octree", "R-tree <quadratic>"], "svg-chart series names")
    check(all(len(series_points(g)) == 3 for g in series), "three points per series")
    check(len(groups.get("axis x", [])) == 1 and "nodes" in texts(groups["axis x"][0]), "x axis and its label")
    check(len(groups.get("axis y", [])) == 1 and "time per pass (us)" in texts(groups["axis y"][0]),
          "y axis and its label")
    check(texts(groups["axis x"][0])[:3] == ["1k", "10k", "100k"], "log x ticks are decades")
    check(texts(groups.get("legend", [root])[0]) == ["octree", "R-tree <quadratic>"], "legend names every series")
    check(root.find("svg:title", NS).text == "cull & compare", "title")
    bad = subprocess.run([svg_chart], input="1 2\n", text=True, capture_output=True)
    check(bad.returncode == 1 and "expected 'series NAME'" in bad.stderr, "a point before any series is refused")

    # octree-bench --svg: four time series, one point per frame.
    out = os.path.join(d, "frames.svg")
    p = subprocess.run([octree_bench, "--nodes", "3000", "--frames", "12", "--svg", out], capture_output=True,
                       text=True)
    check(p.returncode == 0, f"octree-bench --svg exits 0 ({p.stderr.strip()})")
    root, groups = parts(out)
    names = [g.get("data-name") for g in groups.get("series", [])]
    check(names == ["shuffle (moves)", "octree walk", "exact test", "brute force"], f"bench series: {names}")
    # A zero time would break a log line: the chart goes logarithmic only when
    # every time is positive, so all 12 frames are drawn either way.
    for g in groups.get("series", []):
        n = len(series_points(g))
        check(n == 12, f"{g.get('data-name')}: {n} points")
    check("frame" in texts(groups["axis x"][0]) and "time (us)" in texts(groups["axis y"][0]), "bench axis labels")
    check(len(texts(groups["legend"][0])) == 4, "bench legend")
    check("3000 nodes" in root.find("svg:title", NS).text, "bench title names the node count")
    p = subprocess.run([octree_bench, "--nodes", "100", "--frames", "2", "--svg", os.path.join(d, "no", "x.svg")],
                       capture_output=True, text=True)
    check(p.returncode == 1 and "SvgChart::Save" in p.stderr, "an unwritable chart path fails the run")

    # bench/chart.py on an octree_bench result file: one line per contender
    # (known ones in their order, the empty timing section left out), nodes
    # ascending, the median of the repetitions' medians, tenth-box and other
    # worlds' groups left out.
    groups = []
    for rep, scale in ((0, 1.0), (1, 1.2), (2, 50.0)):
        for world in ("flat", "volume"):
            for n in (100000, 1000, 10000):
                for box in ("start", "tenth"):
                    off = box != "start" or world != "flat"
                    contenders = {name: {"pass_us": {"median": 1e9 if off else base * n / 1000 * scale}}
                                  for name, base in (("rtree", 3.0), ("octree", 10.0), ("empty", 0.01))}
                    groups.append({"repetition": rep, "world": world, "nodes": n, "box": box,
                                   "contenders": contenders})
    results = os.path.join(d, "octree.json")
    with open(results, "w") as f:
        json.dump({"repetitions": 3, "groups": groups}, f)
    out = os.path.join(d, "peers-from-json.svg")
    p = subprocess.run([sys.executable, chart_py, results, svg_chart, out], capture_output=True, text=True)
    check(p.returncode == 0, f"chart.py exits 0 ({p.stderr.strip()})")
    root, groups = parts(out)
    names = [g.get("data-name") for g in groups.get("series", [])]
    check(names == ["octree (as the application grows it)", "R-tree (Boost, inserts)"],
          f"chart.py: known contenders in their order, no empty section: {names}")
    xs = [float(pt.split(",")[0]) for pt in series_points(groups["series"][0])]
    ys = [float(pt.split(",")[1]) for pt in series_points(groups["series"][0])]
    check(len(xs) == 3 and xs == sorted(xs) and ys == sorted(ys, reverse=True),
          "chart.py: three points, nodes ascending, time rising (the medians, not 1e9)")

print(f"{len(failures)} failed" if failures else "charts: well-formed, with series, axes and legend")
sys.exit(1 if failures else 0)
