#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Model-checks the once-only runner and the spin lock word with spin: every
# claim of the models as written must hold, for 2 and 3 threads, and each
# model's known-faulty variant must be rejected by the claim named for it.
set -euo pipefail
models=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"

passed=0
failed=0

# verify MODEL N DEFINES CLAIM EXPECT: CLAIM is an ltl claim of the model,
# or "safety" for assertions and end states alone; EXPECT is hold or reject.
verify() {
  local model=$1 n=$2 defines=$3 claim=$4 expect=$5
  local label="$model N=$n ${defines:-(as written)} $claim"
  # shellcheck disable=SC2086
  spin -a -DN="$n" $defines "$models/$model.pml" >spin.log 2>&1 || { cat spin.log; exit 2; }
  local out
  if [[ $claim == safety ]]; then
    gcc -O2 -DNOCLAIM -DSAFETY -o pan pan.c
    out=$(./pan -m100000 2>&1)
  else
    gcc -O2 -DNFAIR=3 -o pan pan.c
    out=$(./pan -m100000 -a -f -N "$claim" 2>&1)
  fi
  local errors states
  errors=$(sed -n 's/.*errors: \([0-9]*\).*/\1/p' <<<"$out")
  states=$(sed -n 's/^ *\([0-9.e+]*\) states, stored.*/\1/p' <<<"$out")
  if grep -q 'max search depth too small' <<<"$out"; then errors=${errors:-0}; echo "warning: depth bound reached in $label"; fi
  local got=hold
  [[ ${errors:-1} != 0 ]] && got=reject
  if [[ $got == "$expect" ]]; then
    passed=$((passed + 1))
    printf 'ok    %-60s %s (%s states)\n' "$label" "$got" "$states"
  else
    failed=$((failed + 1))
    printf 'FAIL  %-60s expected %s, got %s\n' "$label" "$expect" "$got"
    grep -E 'assertion violated|acceptance cycle|invalid end state|errors:' <<<"$out" | head -5
  fi
}

for n in 2 3; do
  verify call_once $n "" safety hold
  verify call_once $n "" once hold
  verify call_once $n "" all_return hold
  verify call_once $n -DSPLIT_CAS all_return reject
  verify call_once $n -DUNBOUNDED_SLEEP all_return reject
  verify call_once $n -DUNBOUNDED_SLEEP safety reject   # a sleeper never ends

  verify spinlock $n "" safety hold
  verify spinlock $n "" free_word hold
  verify spinlock $n "" no_lost_wake hold
  verify spinlock $n -DMARK_FREE_WORD free_word reject
  verify spinlock $n -DMARK_FREE_WORD no_lost_wake reject
done

echo "$passed passed, $failed failed"
[[ $failed -eq 0 ]]
