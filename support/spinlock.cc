// Stand-in for the spin lock's slow paths: spin briefly, then sleep on a
// futex after setting the sleeper bit, so that the inline unlock calls
// SlowUnlock only when somebody sleeps.
//
// No lost wake-up: a thread sleeps only while the word still holds the
// value with the sleeper bit that it saw (the kernel compares it), and
// every unlock that replaces a word with the sleeper bit wakes one
// sleeper. A thread that has slept takes the lock with the sleeper bit set
// again, because other sleepers may remain and its own unlock must wake
// the next one.
#include "support/spinlock.h"

#include "support/futex.h"

namespace trelv {
inline namespace lts_2020_09_23 {
namespace base_internal {
namespace {

constexpr uint32_t kHeld = 1;
constexpr uint32_t kCooperative = 2;
constexpr uint32_t kSleeper = 8;  // bit 3: a thread sleeps, or is about to
// Spinning ends after about 0.3 ms, with at most about 17 us between two
// loads of the word (a pause takes about 17 ns here): long enough to ride
// out a short critical section on another core, short enough not to keep
// a small machine busy while the holder waits for a CPU.
constexpr int kSpinBudget = 16384;  // pauses spent on a held word
constexpr int kMaxBackoff = 1024;   // pauses between two loads, at most

}  // namespace

SpinLock::SpinLock(SchedulingMode mode)
    : lockword_(mode == kScheduleCooperativeAndKernel ? kCooperative : 0) {}

void SpinLock::SlowLock() {
  uint32_t take_with = kHeld;
  for (;;) {
    uint32_t v = lockword_.load(std::memory_order_relaxed);
    // Spin with exponential backoff: fewer loads of a contended word leave
    // the holder's cache line alone, and let a thread that just unlocked
    // take the lock again while its data are still in its cache.
    for (int spent = 0, backoff = 1; spent < kSpinBudget && (v & kHeld) != 0;) {
      for (int i = 0; i < backoff; ++i) futex::CpuRelax();
      spent += backoff;
      if (backoff < kMaxBackoff) backoff *= 2;
      v = lockword_.load(std::memory_order_relaxed);
    }
    if ((v & kHeld) == 0) {
      if (lockword_.compare_exchange_weak(v, v | take_with,
                                          std::memory_order_acquire,
                                          std::memory_order_relaxed)) {
        return;
      }
      continue;
    }
    // Held: mark the word (only a held word is ever marked), then sleep
    // while it keeps exactly that value.
    if ((v & kSleeper) == 0) {
      if (!lockword_.compare_exchange_weak(v, v | kSleeper,
                                           std::memory_order_relaxed,
                                           std::memory_order_relaxed)) {
        continue;
      }
      v |= kSleeper;
    }
    futex::Wait(&lockword_, v, nullptr);
    take_with = kHeld | kSleeper;
  }
}

void SpinLock::SlowUnlock(uint32_t /*lock_value*/) {
  futex::Wake(&lockword_, 1);
}

}  // namespace base_internal
}  // namespace lts_2020_09_23
}  // namespace trelv
