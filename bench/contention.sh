#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The stand-in lock under W3 on the shared heap, 1 to 8 threads: share of
# lock sections that take the slow path, futex calls and context switches
# per step, time spent spinning and sleeping in the slow path per step, and
# the slowest thread's steps against the fastest's. Needs root and Debian's
# linux-perf (uprobes on SlowLock and SlowUnlock, the futex tracepoints).
# Usage: bench/contention.sh [MILLISECONDS]   (wrap in taskset to pin;
# BUILD=DIR measures another release build)
set -uo pipefail
cd "$(dirname "$0")/.."
ms=${1:-1000}
# perf, and root for its probes, before anything runs. Debian's
# /usr/bin/perf is a wrapper that fails when the perf of no kernel version
# is installed, so it is run, not only looked for.
perf --version >/dev/null 2>&1 ||
  { echo "bench/contention.sh: needs perf: apt-get install linux-perf" >&2; exit 1; }
[[ $(id -u) -eq 0 ]] ||
  { echo "bench/contention.sh: needs root (for perf's uprobes and tracepoints)" >&2; exit 1; }
build=${BUILD:-build/release}
bench=$build/bench/alloc_bench_lla
[[ -x $bench ]] || { echo "no $bench: cmake --preset release && cmake --build --preset release"; exit 1; }
lib=$(readlink -f "$build/support/libmalloc_internal_standins.so")
ns=_ZN5trelv14lts_2020_09_2313base_internal8SpinLock
g=probe_malloc_internal_standins
perf probe -q -d "$g:*" 2>/dev/null || true
perf probe -q -x "$lib" --no-demangle -a "$g:slowlock=${ns}8SlowLockEv"
perf probe -q -x "$lib" --no-demangle -a "$g:slowlock_ret=${ns}8SlowLockEv%return"  # named slowlock_ret__return
perf probe -q -x "$lib" --no-demangle -a "$g:slowunlock=${ns}10SlowUnlockEj"
trap 'perf probe -q -d "$g:*" 2>/dev/null || true' EXIT
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"; perf probe -q -d "$g:*" 2>/dev/null || true' EXIT

printf '%-8s %9s %10s %11s %12s %12s %11s %12s %9s\n' threads ns/step slow-share futex/step cswitch/step spin-ns/step nap-ns/step sleep-ns/step slow/fast
for t in 1 2 4 8; do
  # Counts: every section is one lock; a churn step is a free and an
  # allocation, two sections (a step that maps a region takes one more
  # lock, which is rare once the heap is warm).
  perf stat -x, -o "$tmp/stat" -e "$g:slowlock,$g:slowunlock,syscalls:sys_enter_futex,context-switches" \
    -- "$bench" --contend "$t" "$ms" > "$tmp/run"
  # Times: SlowLock from entry to return, and the futex waits (sleeps) and
  # timed sleeps (naps) inside it; the rest of it is spinning.
  perf record -q -o "$tmp/perf.data" -e "$g:slowlock,$g:slowlock_ret__return,syscalls:sys_enter_futex,syscalls:sys_exit_futex,syscalls:sys_enter_clock_nanosleep,syscalls:sys_exit_clock_nanosleep" \
    -- "$bench" --contend "$t" "$ms" > "$tmp/run2"
  perf script -i "$tmp/perf.data" -F tid,time,event,trace 2>/dev/null > "$tmp/script"
  /usr/bin/python3 - "$t" "$tmp/run" "$tmp/stat" "$tmp/run2" "$tmp/script" <<'PY'
import re, sys
t, run, stat, run2, script = sys.argv[1:6]
def parse_run(path):
    f = dict(zip(*[iter(open(path).read().split())] * 2))
    return {k: float(v) for k, v in f.items()}
r = parse_run(run)
counts = {}
for line in open(stat):
    parts = line.strip().split(",")
    if len(parts) > 2 and parts[0].replace(".", "").isdigit():
        counts[parts[2].split(":")[-1]] = float(parts[0])
steps = r["steps"]
slow_share = counts.get("slowlock", 0) / (2 * steps)
futex = counts.get("sys_enter_futex", 0) / steps
cs = counts.get("context-switches", 0) / steps
# Durations from the trace of the second run.
r2 = parse_run(run2)
# Spans per thread: (start event, end event); futex waits and naps count
# only inside SlowLock.
kinds = {"lock": (":slowlock", ":slowlock_ret__return"),
         "sleep": ("sys_enter_futex", "sys_exit_futex"),
         "nap": ("sys_enter_clock_nanosleep", "sys_exit_clock_nanosleep")}
open_at = {k: {} for k in kinds}
total = {k: 0.0 for k in kinds}
for line in open(script):
    m = re.match(r"\s*(\d+)\s+([\d.]+):\s+(\S+):\s*(.*)", line)
    if not m:
        continue
    tid, ts, ev = m.group(1), float(m.group(2)), m.group(3)
    for k, (begin, end) in kinds.items():
        if ev.endswith(begin) and (k == "lock" or tid in open_at["lock"]):
            open_at[k][tid] = ts
        elif ev.endswith(end) and tid in open_at[k]:
            total[k] += ts - open_at[k].pop(tid)
lock_total, wait_total, nap_total = total["lock"], total["sleep"], total["nap"]
steps2 = r2["steps"]
spin = (lock_total - wait_total - nap_total) * 1e9 / steps2
nap = nap_total * 1e9 / steps2
sleep = wait_total * 1e9 / steps2
print(f"{t:<8} {r['ns_per_step']:9.1f} {slow_share:10.4f} {futex:11.4f} {cs:12.4f} {spin:12.1f} {nap:11.1f} {sleep:12.1f} {r['slowest'] / r['fastest']:9.2f}")
PY
done
echo "(per churn step of all threads together; ns/step, counts and slow/fast from a run without"
echo " tracing, spin, nap and sleep times (summed over threads) from a traced run, which is slower)"
