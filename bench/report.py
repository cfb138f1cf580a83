#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""Turns the benchmark rounds of bench/run.sh into a table and a plot.

Each figure is the median over the rounds; a peer's figure is given as its
ratio against LowLevelAlloc measured in the same round (time ratio: above 1
means the peer is slower), with the lowest and highest ratio of the rounds.
"""
import glob
import json
import os
import re
import statistics
import sys

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
from matplotlib.ticker import FuncFormatter, LogLocator, NullFormatter  # noqa: E402

NAMES = {"lla": "LowLevelAlloc", "glibc": "glibc malloc", "mimalloc": "mimalloc heaps",
         "jemalloc": "jemalloc arenas"}


def load(out):
    """{allocator: {round: {benchmark: entry}}}"""
    runs = {}
    for path in sorted(glob.glob(os.path.join(out, "*.json"))):
        alloc, rnd = os.path.basename(path).split(".")[:2]
        with open(path) as f:
            data = json.load(f)
        table = runs.setdefault(alloc, {}).setdefault(int(rnd), {})
        table.update({b["name"]: b for b in data["benchmarks"]})
    return runs


def value(entry):
    """Time per operation in ns (or the memory ratio for BM_Memory)."""
    if "mapped_over_live" in entry:
        return entry["mapped_over_live"]
    if "wall_steps_per_second" in entry:
        return 1e9 / entry["wall_steps_per_second"]
    if "items_per_second" in entry:
        return 1e9 / entry["items_per_second"]
    return entry["real_time"]


def order(name):
    """Benchmarks in workload order, then by their arguments."""
    rank = ["BM_LifoPair", "BM_Churn", "BM_ThreadedChurn", "BM_ChurnAlone", "BM_SigmaskPair",
            "BM_Lifecycle", "BM_Memory"]
    base = name.split("/")[0]
    args = [int(x) for x in re.findall(r":(\d+)", name)]
    return (rank.index(base) if base in rank else len(rank), args)


def shared(table, t):
    """W3 on the shared heap at t threads: all threads' steps per wall second."""
    entry = table.get(f"BM_ThreadedChurn/own_heap:0/real_time/threads:{t}")
    return entry["wall_steps_per_second"] if entry else None


def scaling(runs, rounds, t):
    """Shared-heap throughput at t threads over one thread, per round."""
    return [shared(runs[r], t) / shared(runs[r], 1)
            for r in rounds if shared(runs[r], t) and shared(runs[r], 1)]


def efficiency(runs, rounds, t):
    """Shared-heap throughput at t threads over one thread on the same live set."""
    out = []
    for r in rounds:
        alone = runs[r].get(f"BM_ChurnAlone/sets:{t}/real_time")
        if shared(runs[r], t) and alone:
            out.append(shared(runs[r], t) / alone["items_per_second"])
    return out


def fmt_ratio(values):
    """Median (lowest–highest), to three significant digits: small ratios
    keep enough of their value for their inverse to be computed."""
    med = statistics.median(values)
    return f"{med:.3g} ({min(values):.3g}–{max(values):.3g})"


def cpus():
    """The machine's CPUs and those this run may use: a run pinned with
    taskset (run.sh's children inherit the pinning) says which."""
    allowed = sorted(os.sched_getaffinity(0))
    total = os.cpu_count()
    if len(allowed) == total:
        return f"{total} CPUs, not pinned"
    ranges, start = [], allowed[0]
    for a, b in zip(allowed, allowed[1:] + [None]):
        if b != a + 1:
            ranges.append(f"{start}" if start == a else f"{start}-{a}")
            start = b
    return f"{total} CPUs, pinned to {len(allowed)} (CPUs {','.join(ranges)})"


def main(out, md_path, png_path):
    runs = load(out)
    allocs = [a for a in ["lla", "glibc", "mimalloc", "jemalloc"] if a in runs]
    rounds = sorted(runs["lla"])
    names = sorted(runs["lla"][rounds[0]].keys(), key=order)
    lines = ["# Benchmark results", "",
             f"{len(rounds)} rounds, every allocator in turn in each round; machine: "
             f"{cpus()}. LowLevelAlloc: median time per operation in ns "
             "(for BM_Memory: peak bytes mapped over peak live requested bytes). Peers: ratio "
             "to LowLevelAlloc in the same round, median (lowest–highest); above 1 is slower "
             "(or more memory).", "",
             "| benchmark | " + " | ".join(NAMES[a] for a in allocs) + " |",
             "|---|" + "---|" * len(allocs)]
    for name in names:
        lla = [value(runs["lla"][r][name]) for r in rounds]
        row = [f"{statistics.median(lla):.1f}"]
        for a in allocs[1:]:
            ratios = [value(runs[a][r][name]) / value(runs["lla"][r][name])
                      for r in rounds if name in runs[a].get(r, {})]
            row.append(fmt_ratio(ratios) if ratios else "–")
        lines.append(f"| {name} | " + " | ".join(row) + " |")

    # Scaling on one shared arena: throughput at n threads over 1 thread
    # (1,000 live blocks), and over one thread holding the same n x 1,000
    # live blocks (the contention efficiency: the heap's size taken out).
    lines += ["", "Throughput on one shared heap (W3): relative to one thread with 1,000 live "
              "blocks (scaling), and relative to one thread holding the same T x 1,000 live "
              "blocks (contention efficiency, `BM_ChurnAlone/sets:T`):", "",
              "| threads | " + " | ".join(f"{NAMES[a]}: scaling | efficiency" for a in allocs)
              + " |", "|---|" + "---|---|" * len(allocs)]
    for t in (2, 4, 8):
        row = []
        for a in allocs:
            row += [fmt_ratio(scaling(runs[a], rounds, t) or [0]),
                    fmt_ratio(efficiency(runs[a], rounds, t) or [0])]
        lines.append(f"| {t} | " + " | ".join(row) + " |")

    # Async-signal-safe overhead in units of one signal-mask block+restore pair.
    over = []
    for r in rounds:
        b = runs["lla"][r]
        try:
            pair = value(b["BM_SigmaskPair"])
            over.append((value(b["BM_LifoPair/own_heap:2"]) - value(b["BM_LifoPair/own_heap:1"])) / pair)
        except KeyError:
            pass
    if over:
        lines += ["", "Async-signal-safe arena (W4): extra cost of an alloc+free pair over a plain "
                  f"arena, in signal-mask block+restore pairs: {fmt_ratio(over)}."]

    # The free blocks that BM_ArenaStats walked, per K (the benchmark's counter).
    walked = []
    for name in names:
        if name.startswith("BM_ArenaStats/"):
            counts = [runs["lla"][r][name].get("free_blocks") for r in rounds]
            counts = [c for c in counts if c is not None]
            if counts:
                walked.append(f"`{name}` {statistics.median(counts):,.0f}")
    if walked:
        lines += ["", "Free blocks walked by each `GetArenaStats` call (median of the rounds): "
                  + ", ".join(walked) + "."]

    pages = os.path.join(out, "release_pages.txt")
    if os.path.exists(pages):
        lines += ["", "ReleaseFreePages (`release_pages rss`, then `release_pages cost K`):", "",
                  "```"]
        lines += open(pages).read().rstrip().splitlines() + ["```"]

    instr = os.path.join(out, "instructions.txt")
    if os.path.exists(instr):
        lines += ["", "Instructions per operation (callgrind, exact for a given binary):", "", "```"]
        lines += open(instr).read().rstrip().splitlines() + ["```"]
    with open(md_path, "w") as f:
        f.write("\n".join(lines) + "\n")

    # The plot: one colour per allocator in every panel, one line style per
    # variant, a single legend below the panels so that no line is hidden.
    fig, (left, warm, right, third) = plt.subplots(1, 4, figsize=(22, 5.2))
    colors = {a: f"C{i}" for i, a in enumerate(["lla", "glibc", "mimalloc", "jemalloc"])}
    for a in allocs:
        color = colors[a]
        for mix, style in ((1, "-"), (2, "--")):
            ks, ts = [], []
            for k in (1000, 10000, 100000):
                name = f"BM_Churn/K:{k}/mix:{mix}/heap:0"
                vals = [value(runs[a][r][name]) for r in rounds if name in runs[a].get(r, {})]
                if vals:
                    ks.append(k)
                    ts.append(statistics.median(vals))
            left.plot(ks, ts, style, marker="o", color=color, label=f"{NAMES[a]}, mix {mix}")
            ks, ts = [], []
            for k in (100000, 1000000):
                name = f"BM_ChurnWarm/K:{k}/mix:{mix}/warmup:{k}"
                vals = [value(runs[a][r][name]) for r in rounds if name in runs[a].get(r, {})]
                if vals:
                    ks.append(k)
                    ts.append(statistics.median(vals))
            warm.plot(ks, ts, style, marker="o", color=color)
        for own, style in ((0, "-"), (1, ":")):
            th, tp = [], []
            for t in (1, 2, 4, 8):
                name = f"BM_ThreadedChurn/own_heap:{own}/real_time/threads:{t}"
                vals = [1e3 / value(runs[a][r][name]) for r in rounds
                        if name in runs[a].get(r, {})]
                if vals:
                    th.append(t)
                    tp.append(statistics.median(vals))
            right.plot(th, tp, style, marker="s", color=color,
                       label=f"{NAMES[a]}, {'a heap per thread' if own else 'one shared heap'}")
        ths = [t for t in (2, 4, 8) if efficiency(runs[a], rounds, t)]
        third.plot(ths, [statistics.median(efficiency(runs[a], rounds, t)) for t in ths], "-",
                   marker="^", color=color, label=f"{NAMES[a]}, contention efficiency")
        third.plot(ths, [statistics.median(scaling(runs[a], rounds, t)) for t in ths], "-.",
                   marker="x", color=color, label=f"{NAMES[a]}, scaling")
    left.set(xscale="log", yscale="log", xlabel="live blocks K (log scale)",
             ylabel="ns per step (log scale; lower is better)",
             title="Churn: free a random block, allocate a new one")
    warm.set(xscale="log", yscale="log", xlabel="live blocks K (log scale)",
             ylabel="ns per step (log scale; lower is better)",
             title="The same churn after K untimed steps")
    right.set(xlabel="threads", ylabel="million steps per second (log scale; higher is better)",
              yscale="log", title="Churn with 1,000 live blocks per thread")
    third.set(xlabel="threads", ylabel="throughput ratio (higher is better)",
              title="One shared heap: threads against one thread")
    third.axhline(1.0, color="grey", linewidth=0.5)
    right.set_xticks([1, 2, 4, 8])
    third.set_xticks([2, 4, 8])
    for ax in (left, warm, right):
        ax.yaxis.set_major_locator(LogLocator(base=10, subs=(1.0, 2.0, 5.0)))
        ax.yaxis.set_major_formatter(FuncFormatter(lambda v, _: f"{v:g}"))
        ax.yaxis.set_minor_formatter(NullFormatter())
        ax.grid(True, which="major", linewidth=0.3)
    third.grid(True, linewidth=0.3)
    handles, labels = [], []
    for ax in (left, right, third):
        h, l = ax.get_legend_handles_labels()
        handles += h
        labels += l
    fig.legend(handles, labels, loc="lower center", ncol=4, fontsize=7, frameon=False)
    fig.tight_layout(rect=(0, 0.2, 1, 1))
    fig.savefig(png_path, dpi=110)


if __name__ == "__main__":
    main(*sys.argv[1:4])
