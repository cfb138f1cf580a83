// SPDX-License-Identifier: MIT
// The once-only runner: runs a function exactly once for a control word,
// and makes every other caller wait until it has finished.
//
// All of its state is the caller's 32-bit control word, 0 before first
// use. Callers test the word for kOnceFinished (with acquire ordering)
// first and call CallOnceImpl only when it differs. Waiting and waking go
// to the spin lock family's wait primitives.
#ifndef BASE_INTERNAL_CALL_ONCE_H_
#define BASE_INTERNAL_CALL_ONCE_H_

#include <atomic>
#include <cstdint>
#include <utility>

#include "support/spinlock_wait.h"

namespace trelv {
inline namespace lts_2020_09_23 {
namespace base_internal {

// Values of a control word: 0 -> kOnceBusy -> (kOnceBusyWaited) -> 221.
// It never returns to 0.
enum : uint32_t {
  kOnceFresh = 0,                // nobody has started the work
  kOnceBusy = 0x65C2937B,        // the work runs, nobody waits
  kOnceBusyWaited = 0x05A308D2,  // the work runs, someone waits for it
  kOnceFinished = 221,           // the work is done
};

// Runs fn(args...) exactly once for `control`; every caller returns only
// after the run has finished, and sees everything it wrote. The table
// `trans` is one object per instantiation, unique in the process, so that
// every library that instantiates the runner shares it.
template <typename Callable, typename... Args>
__attribute__((visibility("default"))) void CallOnceImpl(
    std::atomic<uint32_t> *control, SchedulingMode scheduling_mode,
    Callable &&fn, Args &&...args) {
  static const SpinLockWaitTransition trans[] = {
      {kOnceFresh, kOnceBusy, true},          // claim the work
      {kOnceBusy, kOnceBusyWaited, false},    // mark the word, then wait
      {kOnceFinished, kOnceFinished, true}};  // done: return at once

  uint32_t old_control = kOnceFresh;
  if (control->compare_exchange_strong(old_control, kOnceBusy,
                                       std::memory_order_relaxed) ||
      SpinLockWait(control, 3, trans, scheduling_mode) == kOnceFresh) {
    std::forward<Callable>(fn)(std::forward<Args>(args)...);
    // A load and then a store, not one exchange: a waiter that marks the
    // word between the two gets no wake call here and relies on its
    // bounded sleep instead.
    old_control = control->load(std::memory_order_relaxed);
    control->store(kOnceFinished, std::memory_order_release);
    if (old_control == kOnceBusyWaited)
      TrelvInternalSpinLockWake(control, true);
  }
}

}  // namespace base_internal
}  // namespace lts_2020_09_23
}  // namespace trelv

#endif  // BASE_INTERNAL_CALL_ONCE_H_
