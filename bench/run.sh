#!/usr/bin/env bash
# Builds the benchmarks in Release, runs every allocator's executable in
# turn for several rounds, and writes bench/results.md and bench/results.png:
# each figure as a ratio against LowLevelAlloc measured in the same round,
# with the spread over the rounds.
# Usage: bench/run.sh [ROUNDS]   (environment: MIN_TIME, seconds per benchmark)
set -euo pipefail
cd "$(dirname "$0")/.."
rounds=${1:-3}
min_time=${MIN_TIME:-0.2}
cmake --preset release >/dev/null
cmake --build --preset release >/dev/null
out=bench/out
rm -rf "$out" && mkdir -p "$out"
allocators=()
for a in lla glibc mimalloc jemalloc; do
  [[ -x build/release/bench/alloc_bench_$a ]] && allocators+=("$a")
done
echo "allocators: ${allocators[*]}; rounds: $rounds"
for ((r = 1; r <= rounds; r++)); do
  for a in "${allocators[@]}"; do
    echo "round $r: $a"
    build/release/bench/alloc_bench_$a --benchmark_min_time="$min_time" \
      --benchmark_format=json --benchmark_out="$out/$a.$r.json" \
      --benchmark_out_format=json >/dev/null
  done
done
bash bench/count_instructions.sh > "$out/instructions.txt"
/usr/bin/python3 bench/report.py "$out" bench/results.md bench/results.png
echo "wrote bench/results.md and bench/results.png"
