// SPDX-License-Identifier: MIT
// Wait and wake primitives on a 32-bit word, used by the spin lock's
// family and by the once-only runner.
//
// This header is the interface; spinlock_wait.cc in this folder is a
// stand-in for tests, benchmarks and examples.
#ifndef SUPPORT_SPINLOCK_WAIT_H_
#define SUPPORT_SPINLOCK_WAIT_H_

#include <atomic>
#include <cstdint>

namespace trelv {
inline namespace lts_2020_09_23 {
namespace base_internal {

// How a waiter may be scheduled. The allocator passes 0 everywhere.
enum SchedulingMode {
  kScheduleKernelOnly = 0,
  kScheduleCooperativeAndKernel = 1,
};

// One allowed move of the word: when it holds `expected`, replace it with
// `desired`; a final move ends the wait.
struct SpinLockWaitTransition {
  uint32_t expected;
  uint32_t desired;
  bool is_final;
};

// Reads `*w` until it equals the `expected` of one of the `n` entries of
// `trans`, then replaces it with that entry's `desired` by one
// compare-and-swap. Returns the replaced value once a swap of a final
// entry succeeds; after a non-final swap, or while no entry matches, it
// sleeps for a bounded time and reads again. The read behind a returned
// value is an acquire.
__attribute__((visibility("default"))) uint32_t SpinLockWait(
    std::atomic<uint32_t> *w, int n, const SpinLockWaitTransition trans[],
    SchedulingMode scheduling_mode);

}  // namespace base_internal
}  // namespace lts_2020_09_23
}  // namespace trelv

// Wakes threads sleeping in SpinLockWait on `w`: every one when `all`,
// otherwise at least one.
extern "C" __attribute__((visibility("default"))) void
TrelvInternalSpinLockWake(std::atomic<uint32_t> *w, bool all);

#endif  // SUPPORT_SPINLOCK_WAIT_H_
