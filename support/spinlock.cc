// SPDX-License-Identifier: MIT
// Stand-in for the spin lock's slow paths: spin briefly, nap, then sleep
// on a futex after setting the sleeper bit, so that the inline unlock calls
// SlowUnlock only when somebody sleeps.
//
// No lost wake-up: a thread sleeps only while the word still holds the
// value with the sleeper bit that it saw (the kernel compares it), and
// every unlock that replaces a word with the sleeper bit wakes one
// sleeper. A thread that has slept takes the lock with the sleeper bit set
// again, because other sleepers may remain and its own unlock must wake
// the next one.
#include "support/spinlock.h"

#include <pthread.h>
#include <sched.h>
#include <time.h>

#include "support/futex.h"

namespace trelv {
inline namespace lts_2020_09_23 {
namespace base_internal {
namespace {

// A waiter goes through three phases, each for as long as the one before
// did not get it the lock:
//   1. spin, reading the word with exponential backoff: right while the
//      holder runs on another CPU, so only while fewer threads spin (over
//      every lock) than the process has CPUs besides the holder's;
//   2. nap: sleep for a while without marking the word, so that the
//      holder's unlocks cost it nothing, then look again;
//   3. mark the word and sleep until an unlock wakes it.
// The holder keeps the lock, and the arena's data stay in its cache,
// while waiters are off the CPU and away from the lock's cache line: the
// naps, not the spinning, are what hands the lock to other threads, about
// as often as each waiter wakes.
constexpr int kSpinBudget = 1024;  // pauses spent on a held word, ~30 us
constexpr int kMaxBackoff = 64;    // pauses between two loads, at most
constexpr long kFirstNapNs = 20L * 1000;
constexpr long kMaxNapNs = 400L * 1000;
constexpr long kNapBudgetNs = 20L * 1000 * 1000;  // then mark and sleep

// After waking a marked sleeper, the unlocker leaves the word alone for up
// to kHandoffChecks looks at it, kHandoffPauses pauses apart (about 60 us),
// or as many yields.
constexpr int kHandoffChecks = 32;
constexpr int kHandoffPauses = 64;

// Threads in phase 1, on any lock. A fork child has only the thread that
// forked, which was not spinning: its count starts again from 0.
std::atomic<int> spinning{0};
__attribute__((constructor)) void ResetSpinningInForkChildren() {
  (void)pthread_atfork(nullptr, nullptr,
                       [] { spinning.store(0, std::memory_order_relaxed); });
}

// The CPUs this process may run on; read once (1 if it cannot be read).
int AllowedCpus() {
  static std::atomic<int> cpus{0};
  int n = cpus.load(std::memory_order_relaxed);
  if (n == 0) {
    cpu_set_t set;
    n = sched_getaffinity(0, sizeof(set), &set) == 0 ? CPU_COUNT(&set) : 1;
    cpus.store(n, std::memory_order_relaxed);
  }
  return n;
}

// Phase 1 on a word `v` with bit `held` set: returns the last value read,
// free or held.
uint32_t SpinWhileHeld(std::atomic<uint32_t> *word, uint32_t v, uint32_t held) {
  if (spinning.fetch_add(1, std::memory_order_relaxed) + 1 >= AllowedCpus()) {
    spinning.fetch_sub(1, std::memory_order_relaxed);
    return v;
  }
  for (int spent = 0, backoff = 1; spent < kSpinBudget && (v & held) != 0;) {
    for (int i = 0; i < backoff; ++i) futex::CpuRelax();
    spent += backoff;
    if (backoff < kMaxBackoff) backoff *= 2;
    v = word->load(std::memory_order_relaxed);
  }
  spinning.fetch_sub(1, std::memory_order_relaxed);
  return v;
}

// Phase 2: a plain timed sleep, not a futex wait on the word: a wake meant
// for a marked sleeper must never go to a napper instead.
void Nap(long ns) {
  struct timespec ts = {0, ns};
  nanosleep(&ts, nullptr);
}

}  // namespace

SpinLock::SpinLock(SchedulingMode mode)
    : lockword_(mode == kScheduleCooperativeAndKernel ? kSpinLockCooperative
                                                      : 0) {}

void SpinLock::SlowLock() {
  // Takes the free word `v` with bit `with` added; false, with `v`
  // reloaded, if the word changed.
  auto try_take = [this](uint32_t &v, uint32_t with) {
    return lockword_.compare_exchange_weak(
        v, v | with, std::memory_order_acquire, std::memory_order_relaxed);
  };
  // Phase 1: spin while the holder runs.
  uint32_t v = lockword_.load(std::memory_order_relaxed);
  while (true) {
    if ((v & kSpinLockHeld) != 0)
      v = SpinWhileHeld(&lockword_, v, kSpinLockHeld);
    if ((v & kSpinLockHeld) != 0) break;
    if (try_take(v, kSpinLockHeld)) return;
  }
  // Phase 2: nap, unmarked, and look again after each nap.
  for (long napped = 0, nap = kFirstNapNs; napped < kNapBudgetNs;) {
    Nap(nap);
    napped += nap;
    if (nap < kMaxNapNs) nap *= 2;
    v = lockword_.load(std::memory_order_relaxed);
    while ((v & kSpinLockHeld) == 0) {
      if (try_take(v, kSpinLockHeld)) return;
    }
  }
  // Phase 3: mark the word (only a held word is ever marked), then sleep
  // while it keeps exactly that value. A thread that has slept takes the
  // lock marked, for the sleepers that may remain.
  for (uint32_t take_with = kSpinLockHeld;;) {
    v = lockword_.load(std::memory_order_relaxed);
    if ((v & kSpinLockHeld) == 0) {
      if (try_take(v, take_with)) return;
      continue;
    }
    if ((v & kSpinLockSleeper) == 0) {
      if (!lockword_.compare_exchange_weak(v, v | kSpinLockSleeper,
                                           std::memory_order_relaxed,
                                           std::memory_order_relaxed)) {
        continue;
      }
      v |= kSpinLockSleeper;
    }
    futex::Wait(&lockword_, v, nullptr);
    take_with = kSpinLockHeld | kSpinLockSleeper;
  }
}

// A marked sleeper has waited through its spinning and its naps: the lock
// went to others all that time. After waking it, the unlocking thread waits
// a little, without touching the lock, so that the sleeper rather than the
// unlocker's next Lock takes it. Only a wake that found a sleeper waits.
void SpinLock::SlowUnlock(uint32_t /*lock_value*/) {
  if (futex::Wake(&lockword_, 1) == 0) return;
  // On few CPUs the woken thread may need this one: yield it instead of
  // spinning.
  const bool yield = AllowedCpus() <= 2;
  for (int i = 0; i < kHandoffChecks; i++) {
    if ((lockword_.load(std::memory_order_relaxed) & kSpinLockHeld) != 0) {
      return;
    }
    if (yield) {
      sched_yield();
    } else {
      for (int j = 0; j < kHandoffPauses; j++) futex::CpuRelax();
    }
  }
}

}  // namespace base_internal
}  // namespace lts_2020_09_23
}  // namespace trelv
