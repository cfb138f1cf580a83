#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs tests/tools/tool_workload.cc under one debugging tool (asan, tsan or
# memcheck) in every mode that tool is asked to judge, and checks the whole
# outcome: the quiet workload runs to its end with no report, and each
# fault is reported by the tool, in its own words, at the faulting line.
# Usage: tools_test.sh TOOL BINARY
set -uo pipefail
tool=${1:?usage: tools_test.sh TOOL BINARY}
bin=${2:?usage: tools_test.sh TOOL BINARY}
src=$(cd "$(dirname "$0")" && pwd)/tools/tool_workload.cc
failures=0
passed=0

# The line of the fault a mode commits, found by its marker comment.
line_of() { grep -n "$1" "$src" | head -1 | cut -d: -f1; }

run() {
  case $tool in
    asan) ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 "$bin" "$@" ;;
    tsan) TSAN_OPTIONS=halt_on_error=0 "$bin" "$@" ;;
    memcheck) valgrind --error-exitcode=99 --leak-check=full \
                --errors-for-leak-kinds=definite "$bin" "$@" ;;
  esac
}

# expect MODE ARGS... -- PATTERN...: the mode's output must match every
# pattern (extended regular expressions, each on some line).
expect() {
  local mode=$1; shift
  local args=()
  while [[ $1 != -- ]]; do args+=("$1"); shift; done
  shift
  local out status
  out=$(run "$mode" "${args[@]}" 2>&1)
  status=$?
  local missing=()
  for pattern in "$@"; do
    grep -Eq -- "$pattern" <<<"$out" || missing+=("$pattern")
  done
  if [[ $mode == quiet ]]; then
    ((status == 0)) || missing+=("exit status 0 (got $status)")
  else
    ((status != 0)) || missing+=("a failing exit status")
  fi
  if ((${#missing[@]} > 0)); then
    echo "FAIL $tool $mode: missing:"
    printf '  %s\n' "${missing[@]}"
    echo "--- output:"; echo "$out" | head -60
    failures=$((failures + 1))
  else
    echo "ok   $tool $mode"
    passed=$((passed + 1))
  fi
}

# The quiet run must not carry any report of the tool, either.
quiet_clean() {
  local out
  out=$(run quiet "$@" 2>&1)
  if grep -Eq 'ERROR: (Address|Leak)Sanitizer|WARNING: ThreadSanitizer|Invalid (read|write)|uninitialised|definitely lost: [1-9]' <<<"$out"; then
    echo "FAIL $tool quiet: the tool reported:"; echo "$out" | head -60
    failures=$((failures + 1))
  fi
}

raf=$(line_of 'sink = p\[10\]')
rar=$(line_of 'sink = p\[50000\]')
wpr=$(line_of 'p\[128\] = 1')
wh=$(line_of 'p\[-8\] = 1')
case $tool in
  asan)
    expect quiet -- '^quiet: done$'
    quiet_clean
    expect read-after-free -- 'ERROR: AddressSanitizer: use-after-poison' '^READ of size 1 ' \
      "in ReadAfterFree .*tool_workload.cc:$raf"
    expect read-after-release -- 'ERROR: AddressSanitizer: use-after-poison' '^READ of size 1 ' \
      "in ReadAfterRelease .*tool_workload.cc:$rar"
    expect write-past-usable-size -- 'ERROR: AddressSanitizer: use-after-poison' '^WRITE of size 1 ' \
      "in WritePastUsableSize .*tool_workload.cc:$wpr"
    expect write-header -- 'ERROR: AddressSanitizer: use-after-poison' '^WRITE of size 1 ' \
      "in WriteHeader .*tool_workload.cc:$wh"
    expect leak-after-delete -- 'ERROR: LeakSanitizer: detected memory leaks' \
      '^Direct leak of 77 byte\(s\) in 1 object' '^Direct leak of 78 byte\(s\) in 1 object'
    expect leak-in-freed-block -- 'ERROR: LeakSanitizer: detected memory leaks' \
      '^Direct leak of 79 byte\(s\) in 1 object'
    ;;
  tsan)
    expect quiet -- '^quiet: done$'
    quiet_clean
    expect race -- 'WARNING: ThreadSanitizer: data race' \
      "^  Write of size 1 at .* by thread T1:" "^  Previous write of size 1 at .* by main thread:" \
      "#0 Race .*tool_workload.cc:$(line_of '  p\[1\] = 1;')"
    ;;
  memcheck)
    command -v valgrind >/dev/null || { echo "valgrind is not installed"; exit 1; }
    expect quiet 200 -- '^quiet: done$' 'ERROR SUMMARY: 0 errors'
    quiet_clean 200
    expect read-after-free -- 'Invalid read of size 1' \
      "ReadAfterFree.*tool_workload.cc:$raf" 'is 10 bytes inside a block of size 128 free.d' \
      'LowLevelAlloc::Free'
    expect read-after-release -- 'Invalid read of size 1' \
      "ReadAfterRelease.*tool_workload.cc:$rar" 'is 50,000 bytes inside a block of size 100,000 free.d'
    expect write-past-usable-size -- 'Invalid write of size 1' \
      "WritePastUsableSize.*tool_workload.cc:$wpr" 'is 0 bytes after a block of size 128 alloc.d'
    expect write-header -- 'Invalid write of size 1' \
      "WriteHeader.*tool_workload.cc:$wh" 'is 8 bytes before a block of size 128 alloc.d'
    expect leak-in-freed-block -- '79 bytes in 1 blocks are definitely lost'
    ;;
  *) echo "unknown tool $tool"; exit 2 ;;
esac
echo "$passed passed, $failures failed"
((failures == 0))
