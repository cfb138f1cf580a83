#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The damage trials that docs/reports.md cites: 1,500 trials (100 of each
# kind) on a walked and on an indexed list, each with seeds 1000 and 2000,
# written to bench/damage_trials.txt (or to OUT). The counts do not depend
# on timing, but on where the kernel places the regions, so a second run
# gives figures close to these, not the same.
# Usage: bench/damage_trials.sh [BUILD_DIR]   (default build/default;
# environment: OUT, the file to write)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/default}
bin=$build/bench/damage_trials
out=${OUT:-bench/damage_trials.txt}
trials=1500  # 100 of each kind
[[ -x $bin ]] || { echo "no $bin: cmake --workflow --preset default" >&2; exit 1; }
{
  echo "# bash bench/damage_trials.sh, $(git rev-parse --short HEAD 2>/dev/null || echo 'no git')$(git diff --quiet HEAD -- base 2>/dev/null || echo ' with changes to base/'), $(date -u +%Y-%m-%d)"
  for list in walked indexed; do
    for seed in 1000 2000; do
      echo
      echo "## list $list, seed $seed, $trials trials"
      if [[ $list == indexed ]]; then "$bin" $trials "$seed" indexed; else "$bin" $trials "$seed"; fi
    done
  done
} >"$out"
echo "wrote $out"
