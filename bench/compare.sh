#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Before/after comparison of LowLevelAlloc in one run: builds Release of
# revision BEFORE_REV in a throwaway worktree (/tmp/lla-before-REV, reused
# when present) and of the current working tree, then runs, pinned to one
# CPU and interleaved round by round (before-lla, after-lla, glibc,
# mimalloc, jemalloc), the W1 point, W2 at K = 1000 and 10,000 (mix 1 and
# 2) and every BM_ChurnWarm point. Raw JSON and summary.md go into
# bench/out/compare-UTC/; the table is also printed. Times are cpu_time.
# Usage: bench/compare.sh BEFORE_REV [ROUNDS]   (environment: MIN_TIME,
# seconds per benchmark, default the library's own 0.5 s: a round takes
# about five minutes, most of it the untimed K = 1e6 warm-ups, which a
# smaller MIN_TIME barely shortens; CPU, the CPU to pin to, default the
# highest-numbered one this process may use)
set -euo pipefail
cd "$(dirname "$0")/.."
if [[ $# -lt 1 ]]; then
  echo "usage: bench/compare.sh BEFORE_REV [ROUNDS]" >&2
  exit 2
fi
before_rev=$(git rev-parse --short "$1^{commit}")
rounds=${2:-3}
min_time=${MIN_TIME:-0.5}
cpu=${CPU:-$(/usr/bin/python3 -c 'import os; print(max(os.sched_getaffinity(0)))')}
start=$(date +%s)

tree=/tmp/lla-before-$before_rev
if [[ ! -d $tree ]]; then
  git worktree add --detach "$tree" "$before_rev" >/dev/null
fi
echo "building before ($before_rev) in $tree"
(cd "$tree" && cmake --preset release >/dev/null &&
  cmake --build --preset release --target alloc_bench_lla >/dev/null)

echo "building after (working tree) in build/release"
cmake --preset release >/dev/null
targets=()
for a in lla glibc mimalloc jemalloc; do
  if cmake --build --preset release --target help | grep -q "^alloc_bench_$a:"; then
    targets+=("alloc_bench_$a")
  fi
done
cmake --build --preset release --target "${targets[@]}" >/dev/null

# Label and executable of each run, in the order of a round.
labels=(before-lla after-lla)
exes=("$tree/build/release/bench/alloc_bench_lla" build/release/bench/alloc_bench_lla)
for a in glibc mimalloc jemalloc; do
  if [[ -x build/release/bench/alloc_bench_$a ]]; then
    labels+=("$a")
    exes+=("build/release/bench/alloc_bench_$a")
  fi
done

filter='^(BM_LifoPair/own_heap:0|BM_Churn/K:(1000|10000)/mix:(1|2)/heap:0|BM_ChurnWarm/.*)$'
out=bench/out/compare-$(date -u +%Y%m%d-%H%M%S)
mkdir -p "$out"
after_desc="$(git rev-parse --short HEAD)$(git diff --quiet HEAD -- . || echo ' + uncommitted changes')"
cat > "$out/run.txt" <<EOF
before: $before_rev
after: working tree at $after_desc
cpu: $cpu
rounds: $rounds
min_time: $min_time
runs: ${labels[*]}
EOF
echo "results: $out; CPU: $cpu; rounds: $rounds; min_time: ${min_time}s; runs: ${labels[*]}"

for ((r = 1; r <= rounds; r++)); do
  round_start=$(date +%s)
  for i in "${!labels[@]}"; do
    taskset -c "$cpu" "${exes[$i]}" --benchmark_min_time="$min_time" \
      --benchmark_filter="$filter" --benchmark_format=json \
      --benchmark_out="$out/${labels[$i]}.$r.json" --benchmark_out_format=json >/dev/null
  done
  echo "round $r: $(($(date +%s) - round_start)) s"
done

/usr/bin/python3 bench/compare.py "$out" | tee "$out/summary.md"
echo "wall time: $(($(date +%s) - start)) s; wrote $out/summary.md"
