# SPDX-License-Identifier: MIT
"""Prints the markdown table of a bench/compare.sh run from its folder.

Reads run.txt and LABEL.ROUND.json; each cell is the median of the rounds'
cpu_time per step in ns, with the min and max. The ratio range divides
the extremes: min(x) / max(glibc) to max(x) / min(glibc).
"""
import glob
import json
import os
import statistics
import sys

TO_NS = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}
COLUMNS = ["glibc", "before-lla", "after-lla", "mimalloc", "jemalloc"]


def main(folder):
    with open(os.path.join(folder, "run.txt")) as f:
        run = dict(line.rstrip("\n").split(": ", 1) for line in f if ": " in line)
    times = {}  # (label, benchmark name) -> [ns per step, one per round]
    names = []
    for path in sorted(glob.glob(os.path.join(folder, "*.json"))):
        label = os.path.basename(path).split(".")[0]
        with open(path) as f:
            for b in json.load(f)["benchmarks"]:
                if b.get("run_type", "iteration") != "iteration":
                    continue
                if b["name"] not in names:
                    names.append(b["name"])
                ns = b["cpu_time"] * TO_NS[b.get("time_unit", "ns")]
                times.setdefault((label, b["name"]), []).append(ns)

    def cell(v):
        if not v:
            return "—"
        return f"{statistics.median(v):.1f} ({min(v):.1f}–{max(v):.1f})"

    def ratio(v, g):
        if not v or not g:
            return "—"
        m = statistics.median(v) / statistics.median(g)
        return f"{m:.2f} ({min(v) / max(g):.2f}–{max(v) / min(g):.2f})"

    print(f"before: {run['before']}; after: {run['after']}")
    print(f"CPU set: {run['cpu']} (taskset -c); rounds: {run['rounds']}; "
          f"--benchmark_min_time={run['min_time']}; time: cpu_time, ns per step, "
          "median (min–max) over the rounds")
    print()
    print("| point | " + " | ".join(COLUMNS) + " | before/glibc | after/glibc |")
    print("|---" * (len(COLUMNS) + 3) + "|")
    for name in names:
        get = lambda label: times.get((label, name), [])
        g = get("glibc")
        row = [cell(get(c)) for c in COLUMNS]
        row += [ratio(get("before-lla"), g), ratio(get("after-lla"), g)]
        print(f"| {name} | " + " | ".join(row) + " |")


if __name__ == "__main__":
    main(sys.argv[1])
