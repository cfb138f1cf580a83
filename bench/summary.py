#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""Writes the benchmark figures of README.md and docs/performance.md from
one results file of bench/run.sh (bench/results.md unless given).

Every generated passage lies between two markers,
<!-- figures:NAME begin (bench/summary.py) --> and <!-- figures:NAME end -->,
and names the results file it comes from; the sentences that sum up a
table are computed from the same rows. Nothing else of the pages changes.

Usage: bench/summary.py [--check] [RESULTS]
  --check  change nothing; fail, naming each passage, where a page differs
           from what RESULTS gives (the test bench_figures runs this).
"""
import os
import re
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PEERS = ["glibc malloc", "mimalloc heaps", "jemalloc arenas"]
RATIO = re.compile(r"([\d.]+) \(([\d.]+)–([\d.]+)\)")


def parse(path):
    """(header line, {benchmark: (LowLevelAlloc figure, {peer: (median, lo, hi)})}, text)"""
    text = open(path).read()
    lines = text.splitlines()
    header = next(l for l in lines if "rounds" in l and "CPU" in l)
    cols, rows = None, {}
    for line in lines:
        cells = [c.strip() for c in line.strip().strip("|").split("|")]
        if cells[0] == "benchmark":
            cols = cells
            continue
        if cols is None or not cells[0].startswith("BM_"):
            continue
        peers = {}
        for name, cell in zip(cols[2:], cells[2:]):
            m = RATIO.fullmatch(cell)
            if m:
                peers[name] = tuple(float(x) for x in m.groups())
        rows[cells[0]] = (float(cells[1]), peers)
    return header, rows, text


def ns(v):
    """A time for the pages: three significant digits at most."""
    if v >= 100:
        return f"{round(v):,}"
    return f"{v:.3g}"


def times(ratio):
    """How many times the peer's time LowLevelAlloc's is, from the ratio."""
    x = 1 / ratio
    return f"{x:.2g}" if x < 10 else f"{round(x)}"


def ratio_cell(peers, name):
    if name not in peers:
        return "–"
    med, lo, hi = peers[name]
    return f"{med:.2f} ({lo:.2f}–{hi:.2f})"


# The README's workloads: (label, benchmark).
README_ROWS = [
    ("allocate 64 bytes and free them", "BM_LifoPair/own_heap:0"),
    ("free a random block and allocate a new one, 1,000 live blocks of 16 B–4 KiB",
     "BM_Churn/K:1000/mix:1/heap:0"),
    ("the same, 10,000 live blocks", "BM_Churn/K:10000/mix:1/heap:0"),
    ("the same, 100,000 live blocks, after 100,000 steps",
     "BM_ChurnWarm/K:100000/mix:1/warmup:100000"),
    ("the same, 1,000,000 live blocks, after 1,000,000 steps",
     "BM_ChurnWarm/K:1000000/mix:1/warmup:1000000"),
    ("the same, 1,000 live blocks, 80 % of 16–128 B", "BM_Churn/K:1000/mix:2/heap:0"),
    ("the same, 100,000 live blocks, 80 % of 16–128 B, after 100,000 steps",
     "BM_ChurnWarm/K:100000/mix:2/warmup:100000"),
    ("the same, 1,000,000 live blocks, 80 % of 16–128 B, after 1,000,000 steps",
     "BM_ChurnWarm/K:1000000/mix:2/warmup:1000000"),
    ("a server's churn: 5,000 live blocks of 8–1,000 B", "BM_ChurnWarm/K:5000/mix:3/warmup:5000"),
    ("the 1,000-block churn on 8 threads, one shared heap (all threads' steps over the wall time)",
     "BM_ThreadedChurn/own_heap:0/real_time/threads:8"),
    ("the same, a heap per thread", "BM_ThreadedChurn/own_heap:1/real_time/threads:8"),
]
# Where a long list keeps its index.
INDEXED = ["BM_ChurnWarm/K:100000/mix:1/warmup:100000", "BM_ChurnWarm/K:100000/mix:2/warmup:100000",
           "BM_ChurnWarm/K:1000000/mix:1/warmup:1000000",
           "BM_ChurnWarm/K:1000000/mix:2/warmup:1000000"]


def span(rows, names, peer):
    """'A to B': LowLevelAlloc's time over the peer's, least and most, over the rows."""
    values = [rows[n][1][peer][0] for n in names if peer in rows[n][1]]
    return f"{times(max(values))} to {times(min(values))}"


def readme_blocks(rel, header, rows):
    cpus = re.search(r"machine: ([^.]*)\.", header).group(1)
    rounds = header.split(" rounds")[0]
    names = [n for _, n in README_ROWS]
    blocks = {}
    blocks["summary"] = (
        "**When not to use it.** It is not a general-purpose `malloc`. Each arena is\n"
        "one free list under one lock, searched first fit in address order: on the\n"
        f"workloads below it takes {span(rows, names, 'glibc malloc')} times glibc's time, "
        f"{span(rows, names, 'mimalloc heaps')} times\n"
        f"mimalloc's and {span(rows, names, 'jemalloc arenas')} times jemalloc's (a list whose searches grow\n"
        f"long keeps an index, which holds it at {span(rows, INDEXED, 'glibc malloc')} times glibc from\n"
        "100,000 to 1,000,000 live blocks); and one arena shared by threads serves\n"
        "one thread at a time.\n"
        "Use it where those allocators cannot be called; use them everywhere else.")
    table = [
        f"What an operation costs (one run, [`{rel}`]({rel}): {rounds} rounds, Release,",
        f"x86-64, {cpus}; `bash bench/run.sh --replace`): LowLevelAlloc's median time in ns,",
        "and each peer's time as a ratio to LowLevelAlloc's in the same round,",
        "median (lowest–highest); below 1 the peer is faster:",
        "",
        "| workload | LowLevelAlloc (ns) | glibc malloc | mimalloc heap | jemalloc arena |",
        "| --- | --- | --- | --- | --- |"]
    for label, name in README_ROWS:
        lla, peers = rows[name]
        table.append(f"| {label} | {ns(lla)} | " + " | ".join(ratio_cell(peers, p) for p in PEERS)
                     + " |")
    memory = [rows[n][0] for n in rows if n.startswith("BM_Memory/")]
    low, high = min(memory), max(memory)
    peak = f"{low:.1f}" if low == high else f"{low:.1f} to {high:.1f}"
    table += ["",
              "The peers' \"shared heap\" is the process-wide `malloc`, which gives each",
              "thread structures of its own; this library's is one arena under one lock.",
              f"Peak memory mapped is {peak} times the peak of the bytes requested on the",
              "churn workloads (`BM_Memory`). How this is measured, more workloads, the",
              "plot ([bench/results.png](bench/results.png)) and the history:",
              "[docs/performance.md](docs/performance.md)."]
    blocks["table"] = "\n".join(table)
    plain = rows["BM_LifoPair/own_heap:1"][0]
    safe = rows["BM_LifoPair/own_heap:2"][0]
    mask = rows["BM_SigmaskPair"][0]
    blocks["sigsafe"] = (
        "An async-signal-safe arena pays two signal-mask changes per operation:\n"
        f"in the run above ([`{rel}`]({rel})), a 64-byte pair took {ns(plain)} ns on a plain\n"
        f"arena and {ns(safe)} ns on an async-signal-safe one, where one block-and-restore\n"
        f"pair of the mask took {ns(mask)} ns (a system call each; cheaper on most machines).")
    stats = [(int(re.search(r"K:(\d+)", n).group(1)), rows[n][0])
             for n in rows if n.startswith("BM_ArenaStats/")]
    stats.sort()
    parts = [f"{us(v)} with {k:,} blocks out" for k, v in stats]
    blocks["stats"] = (
        "Measured cost of `GetArenaStats` on a churned arena (`BM_ArenaStats`, in\n"
        f"[`{rel}`]({rel})): " + ", ".join(parts) + ". What\n"
        "`ReleaseFreePages` gives back and costs is measured by\n"
        "`build/release/bench/release_pages` ([docs/performance.md](docs/performance.md));\n"
        "`bench/run.sh` records it with each run.")
    return blocks


def us(v_ns):
    v = v_ns / 1000
    return f"{v:.2g} µs" if v < 10 else f"{round(v):,} µs"


PERF_ROWS = [
    ("W1 LIFO pair", "BM_LifoPair/own_heap:0"),
    ("W2 K=1,000 mix 1", "BM_Churn/K:1000/mix:1/heap:0"),
    ("W2 K=10,000 mix 1", "BM_Churn/K:10000/mix:1/heap:0"),
    ("W2 K=100,000 mix 1", "BM_Churn/K:100000/mix:1/heap:0"),
    ("W2t K=100,000 mix 1, after 100,000 steps", "BM_ChurnWarm/K:100000/mix:1/warmup:100000"),
    ("W2t K=1,000,000 mix 1, after 1,000,000 steps", "BM_ChurnWarm/K:1000000/mix:1/warmup:1000000"),
    ("W2 K=1,000 mix 2", "BM_Churn/K:1000/mix:2/heap:0"),
    ("W2 K=10,000 mix 2", "BM_Churn/K:10000/mix:2/heap:0"),
    ("W2 K=100,000 mix 2", "BM_Churn/K:100000/mix:2/heap:0"),
    ("W2t K=100,000 mix 2, after 100,000 steps", "BM_ChurnWarm/K:100000/mix:2/warmup:100000"),
    ("W2t K=1,000,000 mix 2, after 1,000,000 steps", "BM_ChurnWarm/K:1000000/mix:2/warmup:1000000"),
    ("server churn, K=5,000 of 8..1,000 bytes", "BM_ChurnWarm/K:5000/mix:3/warmup:5000"),
    ("W5 lifecycle", "BM_Lifecycle"),
    ("W5 memory, K=100,000 mix 1 (ratio)", "BM_Memory/K:100000/mix:1/iterations:1"),
]


def perf_blocks(name_, rel, header, rows, text):
    rounds = header.split(" rounds")[0]
    cpus = re.search(r"machine: ([^.]*)\.", header).group(1)
    out = [f"The latest run, [`{name_}`]({rel}) ({rounds} rounds, {cpus}; peers as ratios",
           "to this library in the same round, median (lowest–highest); below 1 is faster).",
           "`BM_ChurnWarm`, the server's churn and the steps after K warm-up steps, runs",
           "on the default arena after W1 and W2, which run before it in the same process,",
           "so its figures carry what they left there. The README's table is the same run:",
           "",
           "| benchmark | LowLevelAlloc (ns/op) | glibc | mimalloc | jemalloc |",
           "| --- | --- | --- | --- | --- |"]
    for label, bench in PERF_ROWS:
        lla, peers = rows[bench]
        first = f"{lla:.1f}" if bench.startswith("BM_Memory") else ns(lla)
        out.append(f"| {label} | {first} | " + " | ".join(ratio_cell(peers, p) for p in PEERS)
                   + " |")
    # W3's scaling table and W4's line, as the results file gives them.
    lines = text.splitlines()
    i = next(k for k, l in enumerate(lines) if l.startswith("| threads |"))
    out += ["", "W3 on the shared heap, the results file's own table:", ""]
    for line in lines[i:]:
        if not line.startswith("|"):
            break
        out.append(line)
    one = rows["BM_ThreadedChurn/own_heap:1/real_time/threads:1"][0]
    eight = rows["BM_ThreadedChurn/own_heap:1/real_time/threads:8"][0]
    w4 = next((l for l in lines if l.startswith("Async-signal-safe arena (W4)")), None)
    out += ["", f"Each thread on its own arena: {one / eight:.1f} times one thread's throughput at",
            "8 threads in that run."]
    if w4:
        out += [f"W4: {w4[len('Async-signal-safe arena (W4): '):]}"]
    return {"latest": "\n".join(out)}


def replace(page, blocks, check):
    path = os.path.join(ROOT, page)
    text = open(path).read()
    new, stale = text, []
    for name, body in blocks.items():
        pattern = re.compile(rf"(<!-- figures:{name} begin \(bench/summary\.py\) -->\n)(.*?)"
                             rf"(\n<!-- figures:{name} end -->)", re.S)
        m = pattern.search(new)
        if not m:
            sys.exit(f"{page}: no markers for figures:{name}")
        if m.group(2) != body:
            stale.append(name)
        new = new[:m.start(2)] + body + new[m.end(2):]
    if check:
        for name in stale:
            print(f"{page}: figures:{name} differs from the results file")
        return not stale
    if new != text:
        open(path, "w").write(new)
        print(f"wrote {page}")
    return True


def main(argv):
    check = "--check" in argv
    args = [a for a in argv if a != "--check"]
    results = os.path.abspath(args[0] if args else os.path.join(ROOT, "bench/results.md"))
    header, rows, text = parse(results)
    from_root = os.path.relpath(results, ROOT)
    from_docs = os.path.relpath(results, os.path.join(ROOT, "docs"))
    ok = replace("README.md", readme_blocks(from_root, header, rows), check)
    ok = replace("docs/performance.md", perf_blocks(from_root, from_docs, header, rows, text), check) and ok
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
