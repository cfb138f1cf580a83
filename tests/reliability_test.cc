// SPDX-License-Identifier: MIT
// The allocator under threads and signals: a stress test over the default
// arena, a shared arena and arenas that threads create and delete, and a
// signal storm on an async-signal-safe arena. White-box, so that the free
// lists can be checked and every mapped byte accounted for.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <random>
#include <thread>
#include <vector>

#include "base/internal/low_level_alloc.cc"  // NOLINT(bugprone-suspicious-include)
#include "tests/freelist_check.h"
#include "tests/interpose.h"

namespace trelv::base_internal {
namespace {

using testing::AccountingViolation;
using testing::FreeListViolation;
using testing::HeaderOf;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr int kScale = 10;  // sanitized builds run a tenth of the work
#else
constexpr int kScale = 1;
#endif

// A pattern tied to the block's address and a tag, written at the first 32
// words, then every 64th word, and at the last word: enough to catch a
// block handed out twice or overlapping another, at a bounded cost.
uint64_t PatternWord(const void *p, uint64_t tag, size_t i) {
  return (reinterpret_cast<uintptr_t>(p) * 0x9E3779B97F4A7C15u) ^ (tag << 40) ^
         i;
}
template <typename Visit>
void ForPatternWords(size_t n, Visit visit) {
  const size_t words = n / 8;
  for (size_t i = 0; i < words; i = i < 32 ? i + 1 : i + 64) visit(i);
  if (words > 0) visit(words - 1);
}
void Fill(void *p, size_t n, uint64_t tag) {
  auto *w = static_cast<uint64_t *>(p);
  ForPatternWords(n, [&](size_t i) { w[i] = PatternWord(p, tag, i); });
}
bool Intact(const void *p, size_t n, uint64_t tag) {
  const auto *w = static_cast<const uint64_t *>(p);
  bool ok = true;
  ForPatternWords(n,
                  [&](size_t i) { ok = ok && w[i] == PatternWord(p, tag, i); });
  return ok;
}

// Sizes from 1 byte to 200 KiB, uniform in their logarithm.
size_t RandomSize(std::mt19937_64 &rng) {
  std::uniform_real_distribution<double> log_size(0.0, std::log(200.0 * 1024));
  return static_cast<size_t>(std::exp(log_size(rng)));
}

size_t MappedBytesTagged(const void *tag) {
  size_t total = 0;
  for (const interpose::Range &r : interpose::Mapped()) {
    if (r.tag == tag) total += r.length;
  }
  return total;
}

// ---------------------------------------------------------------------------

struct Live {
  void *p;
  size_t n;
  LowLevelAlloc::Arena *arena;
};

struct StressResult {
  long ops = 0;
  int damaged = 0;
  int failed_deletes = 0;
  int own_arenas = 0;
  std::string violation;
};

// One thread's share: allocations on the default arena, the shared arena
// and an arena of its own, which it fills, empties, checks and deletes
// every few thousand operations.
void StressThread(int index, LowLevelAlloc::Arena *shared, long ops,
                  StressResult *out) {
  std::mt19937_64 rng(1000 + index);
  std::vector<Live> live;
  LowLevelAlloc::Arena *own = nullptr;
  uintptr_t own_tag = 0;
  size_t own_live_bytes = 0;
  const uint64_t tag = index + 1;

  auto release = [&](size_t k) {
    Live l = live[k];
    if (!Intact(l.p, l.n, tag)) out->damaged++;
    if (l.arena == own) own_live_bytes -= HeaderOf(l.p)->size;
    LowLevelAlloc::Free(l.p);
    live[k] = live.back();
    live.pop_back();
  };
  auto retire_own = [&] {
    for (size_t k = live.size(); k-- > 0;) {
      if (live[k].arena == own) release(k);
    }
    if (out->violation.empty()) out->violation = FreeListViolation(own);
    if (out->violation.empty()) {
      out->violation = AccountingViolation(
          own, own_live_bytes,
          MappedBytesTagged(reinterpret_cast<void *>(own_tag)));
    }
    if (!LowLevelAlloc::DeleteArena(own)) out->failed_deletes++;
    own = nullptr;
  };

  for (long op = 0; op < ops; op++) {
    if (own == nullptr) {
      own = LowLevelAlloc::NewArena(0);
      own_tag = (uintptr_t{1} << 48) | (uintptr_t(index) << 32) |
                uintptr_t(out->own_arenas++);
    }
    const uint64_t dice = rng() % 100;
    if (!live.empty() && (dice < 48 || live.size() > 400)) {
      release(rng() % live.size());
    } else {
      LowLevelAlloc::Arena *arena = dice < 70   ? LowLevelAlloc::DefaultArena()
                                    : dice < 90 ? shared
                                                : own;
      const size_t n = RandomSize(rng);
      interpose::SetThreadTag(arena == own ? reinterpret_cast<void *>(own_tag)
                                           : arena);
      void *p = arena == LowLevelAlloc::DefaultArena()
                    ? LowLevelAlloc::Alloc(n)
                    : LowLevelAlloc::AllocWithArena(n, arena);
      interpose::SetThreadTag(nullptr);
      Fill(p, n, tag);
      live.push_back({p, n, arena});
      if (arena == own) own_live_bytes += HeaderOf(p)->size;
    }
    if (op % 5000 == 4999) retire_own();
  }
  while (!live.empty()) release(live.size() - 1);
  if (own != nullptr) retire_own();
  out->ops = ops;
}

TEST(StressTest, EightThreadsOnSharedAndOwnArenas) {
  constexpr int kThreads = 8;
  const long ops_per_thread = 250000 / kScale;
  interpose::StartRecording();
  LowLevelAlloc::Arena *shared = LowLevelAlloc::NewArena(0);
  std::vector<StressResult> results(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back(StressThread, t, shared, ops_per_thread, &results[t]);
  }
  for (std::thread &t : threads) t.join();
  interpose::StopRecording();
  ASSERT_EQ(interpose::Dropped(), 0);

  long ops = 0;
  int own_arenas = 0;
  for (const StressResult &r : results) {
    EXPECT_EQ(r.damaged, 0);
    EXPECT_EQ(r.failed_deletes, 0);
    EXPECT_EQ(r.violation, "");
    ops += r.ops;
    own_arenas += r.own_arenas;
  }
  // Every block is back: the free lists hold exactly what was mapped.
  for (LowLevelAlloc::Arena *arena : {LowLevelAlloc::DefaultArena(), shared}) {
    EXPECT_EQ(FreeListViolation(arena), "");
    EXPECT_EQ(AccountingViolation(arena, 0, MappedBytesTagged(arena)), "");
    EXPECT_EQ(arena->allocation_count, 0);
  }
  EXPECT_TRUE(LowLevelAlloc::DeleteArena(shared));
  std::printf(
      "stress: %ld operations on 8 threads, %d arenas created and deleted\n",
      ops, own_arenas + 1);
}

// ---------------------------------------------------------------------------
// The signal storm: a worker thread allocates and frees on an
// async-signal-safe arena while a sender interrupts it with SIGUSR1, one
// signal at a time; the handler allocates, fills, checks and frees on the
// same arena.

LowLevelAlloc::Arena *storm_arena = nullptr;
std::atomic<int> storm_handled{0};
std::atomic<int> storm_faults{0};
std::atomic<bool> storm_on_altstack{true};
uintptr_t storm_stack_lo = 0, storm_stack_hi = 0;

void StormHandler(int) {
  const int saved_errno = errno;
  if (storm_stack_hi != 0) {
    const auto here = reinterpret_cast<uintptr_t>(&saved_errno);
    if (here < storm_stack_lo || here >= storm_stack_hi)
      storm_on_altstack = false;
  }
  const size_t n = 16 + static_cast<size_t>(storm_handled.load()) % 3000;
  void *p = LowLevelAlloc::AllocWithArena(n, storm_arena);
  Fill(p, n, 0x5157);
  if (!Intact(p, n, 0x5157)) storm_faults++;
  LowLevelAlloc::Free(p);
  storm_handled++;
  errno = saved_errno;
}

class SignalStormTest : public ::testing::TestWithParam<bool> {};

TEST_P(SignalStormTest, HandlerAndThreadShareTheArena) {
  const bool altstack = GetParam();
  const int kSignals = 30000 / kScale;
  storm_arena = LowLevelAlloc::NewArena(LowLevelAlloc::kAsyncSigSafe);
  storm_handled = 0;
  storm_faults = 0;

  struct sigaction sa = {}, old;
  sa.sa_handler = StormHandler;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = altstack ? SA_ONSTACK : 0;
  ASSERT_EQ(sigaction(SIGUSR1, &sa, &old), 0);

  std::atomic<bool> stop{false};
  std::atomic<bool> ready{false};
  std::atomic<int> worker_damaged{0};
  std::atomic<long> worker_ops{0};
  std::thread worker([&] {
    void *stack = nullptr;
    constexpr size_t kStack = 256 * 1024;
    if (altstack) {
      stack = mmap(nullptr, kStack, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      stack_t ss = {};
      ss.ss_sp = stack;
      ss.ss_size = kStack;
      storm_stack_lo = reinterpret_cast<uintptr_t>(stack);
      storm_stack_hi = storm_stack_lo + kStack;
      sigaltstack(&ss, nullptr);
    }
    std::mt19937_64 rng(77);
    std::vector<std::pair<void *, size_t>> live;
    ready = true;
    while (!stop.load()) {
      if (!live.empty() && (rng() % 2 == 0 || live.size() > 64)) {
        size_t k = rng() % live.size();
        if (!Intact(live[k].first, live[k].second, 0x7007)) worker_damaged++;
        LowLevelAlloc::Free(live[k].first);
        live[k] = live.back();
        live.pop_back();
      } else {
        const size_t n = RandomSize(rng) % 20000 + 1;
        void *p = LowLevelAlloc::AllocWithArena(n, storm_arena);
        Fill(p, n, 0x7007);
        live.emplace_back(p, n);
      }
      worker_ops++;
    }
    for (auto &[p, n] : live) {
      if (!Intact(p, n, 0x7007)) worker_damaged++;
      LowLevelAlloc::Free(p);
    }
    if (altstack) {
      stack_t off = {};
      off.ss_flags = SS_DISABLE;
      sigaltstack(&off, nullptr);
      storm_stack_lo = storm_stack_hi = 0;
      munmap(stack, kStack);
    }
  });
  while (!ready.load()) std::this_thread::yield();

  // One signal at a time: the next goes only once the last was handled, so
  // every signal runs the handler (pending signals would merge).
  int sent = 0;
  for (; sent < kSignals; sent++) {
    pthread_kill(worker.native_handle(), SIGUSR1);
    while (storm_handled.load() <= sent) std::this_thread::yield();
  }
  stop = true;
  worker.join();
  sigaction(SIGUSR1, &old, nullptr);

  EXPECT_EQ(storm_handled.load(), kSignals);
  EXPECT_EQ(storm_faults.load(), 0);
  EXPECT_EQ(worker_damaged.load(), 0);
#if !defined(__SANITIZE_THREAD__)  // ThreadSanitizer runs handlers itself, on
                                   // the thread's stack
  if (altstack) {
    EXPECT_TRUE(storm_on_altstack.load())
        << "the handler left the alternate stack";
  }
#endif
  EXPECT_EQ(FreeListViolation(storm_arena), "");
  EXPECT_EQ(storm_arena->allocation_count, 0);
  EXPECT_TRUE(LowLevelAlloc::DeleteArena(storm_arena));
  std::printf("storm: %d signals handled during %ld worker operations%s\n",
              kSignals, worker_ops.load(),
              altstack ? " (alternate stack)" : "");
}

INSTANTIATE_TEST_SUITE_P(Stacks, SignalStormTest,
                         ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &info) {
                           return info.param ? "AltStack" : "ThreadStack";
                         });

}  // namespace
}  // namespace trelv::base_internal
