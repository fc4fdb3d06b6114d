#!/usr/bin/python3
"""A GeoImage read as a user meets it, once, in a fresh process: the Python
package's geoimage.read against the engine's GeoImage::Load (codec_bench
--cold-load), in turn, ROUNDS times, so that the machine's drift touches
both alike. By default on the Jacksboro elevation model tiled 6 x 6 (2418 x
2064 samples), converted by the geoimage tool with each codec.

Prints per file the median, minimum and maximum of each figure (the read
alone, in wall and process CPU time; the package's import) and of the
per-round ratios Python / C++; first it checks once that both give the
same samples.

Usage: /usr/bin/python3 python/bench/read_cold.py BUILD_DIR [ROUNDS] [FILE...]
(BUILD_DIR configured with -DBUILD_BENCH=ON: codec_bench, geoimage and
geoimage-dump are built there).
"""

import os
import statistics
import subprocess
import sys
import tempfile

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
PACKAGE = os.path.dirname(HERE)
DEM = "/usr/share/matplotlib/mpl-data/sample_data/jacksboro_fault_dem.npz"

CHILD = """
import sys, time
start = time.perf_counter()
sys.path.insert(0, %r)
import geoimage
imported = time.perf_counter()
cpu = time.process_time()
image = geoimage.read(sys.argv[1])
done = time.perf_counter()
cpu = time.process_time() - cpu
print("read_ms %%.3f cpu_ms %%.3f import_ms %%.3f" %% ((done - imported) * 1e3, cpu * 1e3, (imported - start) * 1e3))
""" % PACKAGE


def find(build, name):
    for root, _, files in os.walk(build):
        if name in files:
            return os.path.join(root, name)
    sys.exit("%s is not built in %s" % (name, build))


def make_files(build, directory):
    """The elevation model tiled 6 x 6 as a 16-bit PGM, converted by the
    tool with each codec."""
    heights = np.tile(np.load(DEM)["elevation"], (6, 6))
    pgm = os.path.join(directory, "jacksboro-6x6.pgm")
    with open(pgm, "wb") as f:
        f.write(b"P5\n%d %d\n65535\n" % (heights.shape[1], heights.shape[0]))
        f.write(heights.astype(">u2").tobytes())
    tool = find(build, "geoimage")
    files = []
    for codec in ("pyramid", "flat"):
        geo = os.path.join(directory, "jacksboro-6x6-%s.geo" % codec)
        subprocess.run([tool, "convert", "--codec", codec, "--spacing", "90", pgm, geo], check=True)
        files.append(geo)
    return files


def same_samples(build, path):
    """Whether the package reads every sample as the engine loads it."""
    sys.path.insert(0, PACKAGE)
    import geoimage
    with tempfile.TemporaryDirectory() as d:
        dump = os.path.join(d, "dump")
        subprocess.run([find(build, "geoimage-dump"), "load", path, dump], check=True)
        with open(dump, "rb") as f:
            f.readline()
            engine = np.frombuffer(f.read(), np.uint32)
    return bool(np.array_equal(geoimage.read(path).pixels.reshape(-1).view(np.uint32), engine))


def run(command):
    """The figures the process printed, by name."""
    child = subprocess.run(command, stdout=subprocess.PIPE, text=True)
    if child.returncode != 0:
        sys.exit("failed: %s" % " ".join(command))
    words = child.stdout.split()
    figures = {words[i]: float(words[i + 1]) for i in range(0, len(words) - 1, 2) if words[i].endswith("_ms")}
    return figures


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    build = sys.argv[1]
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 9
    bench = find(build, "codec_bench")
    with tempfile.TemporaryDirectory() as directory:
        files = sys.argv[3:] or make_files(build, directory)
        print("machine: %d processors; load average at start: %s; %d rounds, a fresh process per figure" % (
            os.cpu_count(), open("/proc/loadavg").read().split()[:3], rounds))
        print("%-26s %-22s %9s %9s %9s" % ("file", "figure", "median", "min", "max"))
        for path in files:
            name = os.path.basename(path)
            if not same_samples(build, path):
                sys.exit("%s: the package's samples differ from the engine's" % name)
            with open(path, "rb") as f:
                f.read()  # from the page cache, as a second look at a file would be
            rows = []
            for i in range(rounds):
                engine = run([bench, "--cold-load", path])
                python = run(["/usr/bin/python3", "-c", CHILD, path])
                rows.append((engine["load_ms"], engine["cpu_ms"], python["read_ms"], python["cpu_ms"],
                             python["import_ms"]))
            columns = list(zip(*rows))
            figures = [("C++ Load ms", columns[0]), ("C++ Load cpu ms", columns[1]),
                       ("Python read ms", columns[2]), ("Python read cpu ms", columns[3]),
                       ("Python import ms", columns[4]),
                       ("read / Load", [p / c for p, c in zip(columns[2], columns[0])]),
                       ("read cpu / Load cpu", [p / c for p, c in zip(columns[3], columns[1])]),
                       ("(read+import) / Load", [(p + m) / c for p, m, c in zip(columns[2], columns[4], columns[0])])]
            for label, values in figures:
                print("%-26s %-22s %9.3f %9.3f %9.3f" % (name, label, statistics.median(values), min(values),
                                                         max(values)))
            print("%-26s samples equal to the engine's: yes" % name)


if __name__ == "__main__":
    main()
