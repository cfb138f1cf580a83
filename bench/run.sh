#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the benchmarks in Release, runs every allocator's executable in
# turn for several rounds, and writes the run's results into a new folder,
# bench/out/RUN/ (the raw JSON, results.md and results.png: each figure as
# a ratio against LowLevelAlloc measured in the same round, with the spread
# over the rounds). The committed results, bench/results.md and
# bench/results.png, and the figures that README.md and
# docs/performance.md take from them (bench/summary.py), change only with
# --replace. The CPUs the run was pinned to (taskset) are recorded.
# Usage: bench/run.sh [--replace] [ROUNDS]   (environment: MIN_TIME,
# seconds per benchmark)
set -euo pipefail
cd "$(dirname "$0")/.."
replace=false
if [[ ${1:-} == --replace ]]; then
  replace=true
  shift
fi
rounds=${1:-3}
min_time=${MIN_TIME:-0.2}
if ! /usr/bin/python3 -c 'import matplotlib' 2>/dev/null; then
  if [[ $(id -u) -eq 0 ]]; then
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq python3-matplotlib >/dev/null
  else
    echo "the report needs Debian's python3-matplotlib: apt-get install python3-matplotlib"
    exit 1
  fi
fi
cmake --preset release >/dev/null
cmake --build --preset release >/dev/null
out=bench/out/$(date -u +%Y%m%d-%H%M%S)
mkdir -p "$out"
echo "results: $out; CPUs: $(taskset -pc $$ | sed 's/.*: //')"
allocators=()
for a in lla glibc mimalloc jemalloc; do
  [[ -x build/release/bench/alloc_bench_$a ]] && allocators+=("$a")
done
echo "allocators: ${allocators[*]}; rounds: $rounds"
# The memory figures come from a process of their own each: the peers'
# statistics are process-wide, and memory an earlier benchmark left cached
# would hide what the trace needs.
memory_runs=()
for k in 1000 10000 100000; do
  for mix in 1 2; do memory_runs+=("BM_Memory/K:$k/mix:$mix/"); done
done
for ((r = 1; r <= rounds; r++)); do
  for a in "${allocators[@]}"; do
    echo "round $r: $a"
    run() {  # run PART FILTER
      build/release/bench/alloc_bench_$a --benchmark_min_time="$min_time" \
        --benchmark_filter="$2" --benchmark_format=json \
        --benchmark_out="$out/$a.$r.$1.json" --benchmark_out_format=json >/dev/null
    }
    run main -BM_Memory
    for i in "${!memory_runs[@]}"; do run "memory$i" "^${memory_runs[$i]}"; done
  done
done
# What ReleaseFreePages gives back, and its cost with 10,000 free blocks.
{
  build/release/bench/release_pages rss
  build/release/bench/release_pages cost 10000
} > "$out/release_pages.txt"
# What CheckArena and VisitBlocks cost, and the region map's memory.
for k in 1000 100000 1000000; do build/release/bench/check_arena "$k"; done \
  > "$out/check_arena.txt"
bash bench/count_instructions.sh > "$out/instructions.txt"
/usr/bin/python3 bench/report.py "$out" "$out/results.md" "$out/results.png"
echo "wrote $out/results.md and $out/results.png"
if $replace; then
  cp "$out/results.md" "$out/results.png" "$out/check_arena.txt" bench/
  /usr/bin/python3 bench/summary.py
  echo "replaced bench/results.md and bench/results.png, and the figures taken from them"
fi
