// SPDX-License-Identifier: MIT
// A lock of one 32-bit word. Lock and Unlock are inline and touch only the
// word on the uncontended path; contention goes to the out-of-line slow
// paths of the lock's own library.
//
// The word:
//   bit 0      held
//   bit 1      fixed by the constructor (cooperative scheduling); every
//              unlock carries it through
//   bit 2      cleared by unlock; never calls for the slow unlock
//   bits 3..31 owned by the slow paths; any of them set in the value an
//              unlock replaces means SlowUnlock must hear of it
// A free word always holds the value the constructor left (bit 1 as set,
// all else clear). Only an acquiring swap changes a free word, so a failed
// swap always meets a held word. The slow paths set bits 3 and up only
// while the lock is held.
//
// This header is the interface; spinlock.cc in this folder is a stand-in
// for tests, benchmarks and examples.
#ifndef SUPPORT_SPINLOCK_H_
#define SUPPORT_SPINLOCK_H_

#include <atomic>
#include <cstdint>

#include "support/spinlock_wait.h"

namespace trelv {
inline namespace lts_2020_09_23 {
namespace base_internal {

class __attribute__((visibility("default"))) SpinLock {
 public:
  // Sets the whole word; the storage may hold old data.
  explicit SpinLock(SchedulingMode mode);

  SpinLock(const SpinLock &) = delete;
  SpinLock &operator=(const SpinLock &) = delete;

  // Not recursive.
  inline void Lock() {
    uint32_t v = lockword_.load(std::memory_order_relaxed);
    if ((v & kSpinLockHeld) != 0 ||
        !lockword_.compare_exchange_strong(v, v | kSpinLockHeld,
                                           std::memory_order_acquire,
                                           std::memory_order_relaxed)) {
      SlowLock();
    }
  }

  inline void Unlock() {
    uint32_t v =
        lockword_.load(std::memory_order_relaxed) & kSpinLockCooperative;
    uint32_t old = lockword_.exchange(v, std::memory_order_release);
    if ((old & ~kSpinLockLowBits) != 0) SlowUnlock(old);
  }

 private:
  static constexpr uint32_t kSpinLockHeld = 1;
  static constexpr uint32_t kSpinLockCooperative = 2;
  static constexpr uint32_t kSpinLockLowBits = 7;
  // Bit 3, the slow paths' own: a thread sleeps on the word, or is about
  // to, and the unlock that replaces it must wake one.
  static constexpr uint32_t kSpinLockSleeper = 8;

  // Returns with the lock held by the caller.
  void SlowLock();
  // Called after an unlock that replaced `lock_value` with a bit from 3 up.
  void SlowUnlock(uint32_t lock_value);

  std::atomic<uint32_t> lockword_;
};

static_assert(sizeof(SpinLock) == 4, "SpinLock is the lock word alone");

}  // namespace base_internal
}  // namespace lts_2020_09_23
}  // namespace trelv

#endif  // SUPPORT_SPINLOCK_H_
