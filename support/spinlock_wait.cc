// SPDX-License-Identifier: MIT
// Stand-in for the wait and wake primitives: every move of the word is one
// compare-and-swap, and every sleep is bounded, so a waiter that was not
// woken (it marked the word after the waker last looked) still re-reads
// the word soon.
#include "support/spinlock_wait.h"

#include <climits>

#include "support/futex.h"

namespace trelv {
inline namespace lts_2020_09_23 {
namespace base_internal {
namespace {

constexpr int kSpinRounds = 16;              // rounds before sleeping
constexpr long kSleepNanos = 1000L * 1000L;  // one bounded sleep: 1 ms

// Waits a little while `*w` may still hold `v`, then returns for a re-read.
void WaitBounded(std::atomic<uint32_t> *w, uint32_t v, int round) {
  if (round < kSpinRounds) {
    for (int i = 0; i < 64; ++i) futex::CpuRelax();
    return;
  }
  const struct timespec timeout = {0, kSleepNanos};
  futex::Wait(w, v, &timeout);
}

}  // namespace

uint32_t SpinLockWait(std::atomic<uint32_t> *w, int n,
                      const SpinLockWaitTransition trans[],
                      SchedulingMode /*scheduling_mode*/) {
  for (int round = 0;; ++round) {
    uint32_t v = w->load(std::memory_order_acquire);
    int i = 0;
    while (i < n && trans[i].expected != v) ++i;
    if (i < n) {
      if (!w->compare_exchange_strong(v, trans[i].desired,
                                      std::memory_order_acquire,
                                      std::memory_order_relaxed)) {
        continue;  // the word moved between the read and the swap
      }
      if (trans[i].is_final) return trans[i].expected;
      v = trans[i].desired;
    }
    WaitBounded(w, v, round);
  }
}

}  // namespace base_internal
}  // namespace lts_2020_09_23
}  // namespace trelv

extern "C" void TrelvInternalSpinLockWake(std::atomic<uint32_t> *w, bool all) {
  trelv::base_internal::futex::Wake(w, all ? INT_MAX : 1);
}
