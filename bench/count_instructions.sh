#!/usr/bin/env bash
# Instructions per operation of the measured loops, counted by callgrind:
# W1 (a 64-byte alloc+free pair on the default arena) and W2 (one churn step
# with K = 10,000, sizes 16..4096). Counts repeat exactly for the same
# binary and input. Usage: bench/count_instructions.sh [BUILD_DIR]
set -euo pipefail
build=${1:-build/release}
bench=$build/bench/alloc_bench_lla
[[ -x $bench ]] || { echo "no $bench: cmake --preset release && cmake --build --preset release"; exit 1; }
command -v valgrind >/dev/null || { echo "valgrind is not installed"; exit 1; }
steps=100000
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
for w in w1 w2; do
  valgrind --tool=callgrind --collect-atstart=no --callgrind-out-file="$out/$w" \
    "$bench" --count "$w" "$steps" >/dev/null 2>&1
  total=$(sed -n 's/^totals: \([0-9]*\).*/\1/p' "$out/$w")
  case $w in
    w1) what="W1 alloc+free pair, 64 bytes" ;;
    w2) what="W2 churn step, K=10000, mix 1" ;;
  esac
  awk -v t="$total" -v s="$steps" -v w="$what" 'BEGIN { printf "%-32s %8.1f instructions per operation\n", w, t / s }'
done
