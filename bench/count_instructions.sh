#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Instructions per operation of the measured loops, counted by callgrind:
# W1 (a 64-byte alloc+free pair on the default arena) and W2 churn steps
# (K live blocks, mix 1 sizes 16..4096, mix 2 mostly small), after a warm-up
# of 20,000 steps, and of 100,000 at K = 100,000. Counts repeat exactly for
# the same binary and input. Usage: bench/count_instructions.sh [BUILD_DIR]
set -euo pipefail
build=${1:-build/release}
bench=$build/bench/alloc_bench_lla
[[ -x $bench ]] || { echo "no $bench: cmake --preset release && cmake --build --preset release"; exit 1; }
command -v valgrind >/dev/null || { echo "valgrind is not installed"; exit 1; }
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
# name, what, steps, arguments after the step count
runs=(
  "w1|W1 alloc+free pair, 64 bytes|100000|"
  "w2|W2 churn step, K=1000, mix 1|100000|1000 1 20000"
  "w2|W2 churn step, K=1000, mix 2|100000|1000 2 20000"
  "w2|W2 churn step, K=10000, mix 1|100000|10000 1 20000"
  "w2|W2 churn step, K=10000, mix 2|100000|10000 2 20000"
  "w2|W2 churn step, K=100000, mix 1|20000|100000 1 100000"
  "w2|W2 churn step, K=100000, mix 2|20000|100000 2 100000"
)
for i in "${!runs[@]}"; do
  IFS='|' read -r w what steps args <<<"${runs[$i]}"
  # shellcheck disable=SC2086
  valgrind --tool=callgrind --collect-atstart=no --callgrind-out-file="$out/$i" \
    "$bench" --count "$w" "$steps" $args >/dev/null 2>&1
  total=$(sed -n 's/^totals: \([0-9]*\).*/\1/p' "$out/$i")
  awk -v t="$total" -v s="$steps" -v w="$what" 'BEGIN { printf "%-36s %9.1f instructions per operation\n", w, t / s }'
done
