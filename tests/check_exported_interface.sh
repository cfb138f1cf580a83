#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Checks the binary interface of libmalloc_internal.so: the dynamic symbols
# it defines, the functions in the malloc_hook section, the libraries it
# records as needed, and the absence of start-up and exit code. Prints the
# difference and fails when any of it changes.
set -euo pipefail
lib=${1:?usage: check_exported_interface.sh path/to/libmalloc_internal.so}
status=0
fail() { echo "FAIL: $1"; status=1; }

ns=_ZN5trelv14lts_2020_09_2313base_internal
lla=${ns}13LowLevelAlloc
once=${ns}12CallOnceImplIRFvvEJEEEvPSt6atomicIjENS1_14SchedulingModeEOT_DpOT0_

expected_defined=$(sort <<LIST
T ${lla}11DeleteArenaEPNS2_5ArenaE
T ${lla}12DefaultArenaEv
T ${lla}14AllocWithArenaEmPNS2_5ArenaE
T ${lla}4FreeEPv
T ${lla}5AllocEm
T ${lla}5ArenaC1Ej
T ${lla}5ArenaC2Ej
T ${lla}8NewArenaEi
T ${lla}13GetArenaStatsEPNS2_5ArenaEPNS2_10ArenaStatsE
T ${lla}10UsableSizeEPKv
T ${lla}16ReleaseFreePagesEPNS2_5ArenaE
T ${lla}11VisitBlocksEPNS2_5ArenaEPFvPvmbS5_ES5_
T ${lla}10CheckArenaEPNS2_5ArenaE
T ${lla}16NewReservedArenaEim
T ${lla}17TryAllocWithArenaEmPNS2_5ArenaE
W ${once}
u _ZZ${once#_Z}E5trans
LIST
)
actual_defined=$(nm -D --defined-only "$lib" | awk '{print $2, $3}' | sort)
if [[ "$expected_defined" != "$actual_defined" ]]; then
  fail "the dynamic symbol table defines other symbols (< expected, > built):"
  diff <(echo "$expected_defined" | c++filt) <(echo "$actual_defined" | c++filt) || true
fi

# Every symbol of an outside component stays undefined here.
for sym in "${ns}8SpinLockC1ENS1_14SchedulingModeE" "${ns}8SpinLock8SlowLockEv" \
           "${ns}8SpinLock10SlowUnlockEj" TrelvInternalSpinLockWake \
           "${ns}12SpinLockWaitEPSt6atomicIjEiPKNS1_22SpinLockWaitTransitionENS1_14SchedulingModeE" \
           _ZN5trelv14lts_2020_09_2320raw_logging_internal6RawLogENS0_11LogSeverityEPKciS4_z; do
  nm -D --undefined-only "$lib" | grep -qx " *U $sym" ||
    fail "$(echo "$sym" | c++filt) is not an undefined reference"
done

# Exactly the four allocation and free entry points live in malloc_hook.
hook_index=$(readelf -SW "$lib" | sed -n 's/^ *\[ *\([0-9]*\)\] malloc_hook .*/\1/p')
if [[ -z "$hook_index" ]]; then
  fail "no malloc_hook section"
else
  expected_hook=$(printf '%s\n' "${lla}14AllocWithArenaEmPNS2_5ArenaE" "${lla}4FreeEPv" "${lla}5AllocEm" \
    "${lla}17TryAllocWithArenaEmPNS2_5ArenaE" | sort)
  actual_hook=$(readelf -sW "$lib" | awk -v idx="$hook_index" '$4 == "FUNC" && $7 == idx {print $8}' | sort -u)
  if [[ "$expected_hook" != "$actual_hook" ]]; then
    fail "malloc_hook holds other functions (< expected, > built):"
    diff <(echo "$expected_hook" | c++filt) <(echo "$actual_hook" | c++filt) || true
  fi
fi

# The outside components are bound at load time, never recorded as needed.
needed=$(readelf -dW "$lib" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
for n in $needed; do
  case "$n" in
    libc.so.*|libm.so.*|libstdc++.so.*|libgcc_s.so.*) ;;
    *) fail "DT_NEEDED names $n" ;;
  esac
done

# No start-up or exit code of the allocator's own.
if nm "$lib" | grep -E '_GLOBAL__sub_I|__cxa_atexit|_GLOBAL__sub_D' >/dev/null; then
  fail "the library has static initialisation or exit code:"
  nm "$lib" | grep -E '_GLOBAL__sub_I|__cxa_atexit|_GLOBAL__sub_D' | c++filt
fi

if [[ $status -eq 0 ]]; then echo "exported interface as pinned: $(echo "$actual_defined" | wc -l) symbols"; fi
exit $status
