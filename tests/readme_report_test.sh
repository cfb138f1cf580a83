#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The README quotes the library's report of a double free, line number
# included. Runs the double free and checks that every line the README
# quotes as a report of the library ("[low_level_alloc.cc:...") is the line
# the library prints, exactly: a change of the report's line or text fails
# here until the README follows.
# Usage: readme_report_test.sh DOUBLE_FREE_PROGRAM README
set -uo pipefail
bin=${1:?usage: readme_report_test.sh DOUBLE_FREE_PROGRAM README}
readme=${2:?usage: readme_report_test.sh DOUBLE_FREE_PROGRAM README}
out=$("$bin" 2>&1 >/dev/null)
status=$?
printed=$(grep -E '^\[low_level_alloc\.cc:[0-9]+\] FATAL: ' <<<"$out")
if ((status == 0)) || [[ -z $printed ]]; then
  echo "FAIL: the double free did not end with the library's report (exit status $status):"
  echo "$out"
  exit 1
fi
echo "printed: $printed"
mapfile -t quoted < <(grep -E '^[[:space:]]*\[low_level_alloc\.cc:' "$readme" | sed -E 's/^[[:space:]]+//')
if ((${#quoted[@]} == 0)); then
  echo "FAIL: $readme quotes no report of the library"
  exit 1
fi
failures=0
for q in "${quoted[@]}"; do
  if [[ $q != "$printed" ]]; then
    echo "FAIL: $readme quotes: $q"
    failures=$((failures + 1))
  fi
done
echo "$((${#quoted[@]} - failures)) passed, $failures failed"
((failures == 0))
