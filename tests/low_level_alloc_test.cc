// SPDX-License-Identifier: MIT
// Black-box tests of libmalloc_internal.so as callers load it, with the
// system services it calls counted by the interposers.
#include "base/internal/low_level_alloc.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include "tests/interpose.h"

namespace trelv::base_internal {
namespace {

using interpose::Range;

uintptr_t Addr(const void *p) { return reinterpret_cast<uintptr_t>(p); }

// The arena named in the header of the block at `p` (offset 16 of the
// 32-byte header in front of it). The header is off limits to callers, and
// poisoned under AddressSanitizer, so the read is made unchecked.
__attribute__((no_sanitize("address"))) LowLevelAlloc::Arena *OwnerOf(void *p) {
  return *reinterpret_cast<LowLevelAlloc::Arena *const *>(
      static_cast<char *>(p) - 16);
}

// Fills and checks a block with a pattern tied to its address and a tag.
uint64_t PatternWord(const void *p, uint64_t tag, size_t i) {
  return (Addr(p) * 0x9E3779B97F4A7C15u) ^ (tag << 32) ^ i;
}
void Fill(void *p, size_t n, uint64_t tag) {
  auto *w = static_cast<uint64_t *>(p);
  for (size_t i = 0; i < n / 8; i++) w[i] = PatternWord(p, tag, i);
}
bool Intact(const void *p, size_t n, uint64_t tag) {
  const auto *w = static_cast<const uint64_t *>(p);
  for (size_t i = 0; i < n / 8; i++) {
    if (w[i] != PatternWord(p, tag, i)) return false;
  }
  return true;
}

// Touching ranges merged, in address order.
std::vector<Range> Coalesced(std::vector<Range> ranges) {
  std::sort(ranges.begin(), ranges.end(),
            [](const Range &a, const Range &b) { return a.start < b.start; });
  std::vector<Range> out;
  for (const Range &r : ranges) {
    if (!out.empty() && out.back().start + out.back().length == r.start) {
      out.back().length += r.length;
    } else {
      out.push_back(r);
    }
  }
  return out;
}

struct Calls {
  int mmap, munmap, sys_mmap, sys_munmap;
  static Calls Now() {
    interpose::Counters &c = interpose::counters();
    return {c.mmap_calls.load(), c.munmap_calls.load(), c.sys_mmap_calls.load(),
            c.sys_munmap_calls.load()};
  }
  Calls Since(const Calls &before) const {
    return {mmap - before.mmap, munmap - before.munmap,
            sys_mmap - before.sys_mmap, sys_munmap - before.sys_munmap};
  }
};

// ---------------------------------------------------------------------------

TEST(LowLevelAllocTest, BlocksAreAlignedAndNameTheirArena) {
  LowLevelAlloc::Arena *arena = LowLevelAlloc::NewArena(0);
  std::vector<void *> blocks;
  for (size_t n : {1, 31, 32, 33, 100, 4096, 65504, 65505, 300000}) {
    void *p = LowLevelAlloc::AllocWithArena(n, arena);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(Addr(p) % 32, 0u);
    EXPECT_EQ(OwnerOf(p), arena);
    std::memset(p, 0xCD, n);
    blocks.push_back(p);
  }
  void *q = LowLevelAlloc::Alloc(10);
  EXPECT_EQ(OwnerOf(q), LowLevelAlloc::DefaultArena());
  EXPECT_EQ(LowLevelAlloc::AllocWithArena(0, arena), nullptr);
  EXPECT_EQ(LowLevelAlloc::Alloc(0), nullptr);
  LowLevelAlloc::Free(nullptr);
  LowLevelAlloc::Free(q);
  EXPECT_FALSE(LowLevelAlloc::DeleteArena(arena));
  for (void *p : blocks) LowLevelAlloc::Free(p);
  EXPECT_TRUE(LowLevelAlloc::DeleteArena(arena));
}

struct MappingCase {
  int32_t flags;
  bool direct;  // maps and unmaps through syscall()
};

void PrintTo(const MappingCase &c, std::ostream *os) {
  *os << "flags " << c.flags;
}

class MappingTest : public ::testing::TestWithParam<MappingCase> {};

TEST_P(MappingTest, UsesTheRightEntryAndReturnsEveryRegionOnce) {
  const bool direct = GetParam().direct;
  LowLevelAlloc::Arena *arena = LowLevelAlloc::NewArena(GetParam().flags);
  const Calls before = Calls::Now();
  interpose::StartRecording();
  std::vector<void *> blocks;
  for (int i = 0; i < 12; i++)
    blocks.push_back(LowLevelAlloc::AllocWithArena(100000, arena));
  for (int i = 0; i < 200; i++)
    blocks.push_back(LowLevelAlloc::AllocWithArena(3000, arena));
  for (void *p : blocks) LowLevelAlloc::Free(p);
  ASSERT_TRUE(LowLevelAlloc::DeleteArena(arena));
  interpose::StopRecording();
  const Calls made = Calls::Now().Since(before);
  const std::vector<Range> mapped = interpose::Mapped();
  const std::vector<Range> unmapped = interpose::Unmapped();
  ASSERT_GT(mapped.size(), 2u);
  for (const Range &r : mapped) EXPECT_EQ(r.length % 65536, 0u);
  // Regions the system placed back to back merged and go back in one call;
  // all others one call each, lowest address first.
  EXPECT_EQ(unmapped, Coalesced(mapped));
  EXPECT_EQ(direct ? made.mmap : made.sys_mmap, 0);
  EXPECT_EQ(direct ? made.munmap : made.sys_munmap, 0);
  EXPECT_EQ(direct ? made.sys_mmap : made.mmap,
            static_cast<int>(mapped.size()));
  EXPECT_EQ(direct ? made.sys_munmap : made.munmap,
            static_cast<int>(unmapped.size()));
}

INSTANTIATE_TEST_SUITE_P(
    Flags, MappingTest,
    ::testing::Values(MappingCase{0, false},
                      MappingCase{LowLevelAlloc::kHooked, false},
                      MappingCase{LowLevelAlloc::kAsyncSigSafe, true},
                      MappingCase{
                          LowLevelAlloc::kAsyncSigSafe | LowLevelAlloc::kHooked,
                          true}));

TEST(DeleteArenaTest, ANeverUsedArenaGoesWithoutUnmapping) {
  LowLevelAlloc::Arena *arena = LowLevelAlloc::NewArena(0);
  const Calls before = Calls::Now();
  EXPECT_TRUE(LowLevelAlloc::DeleteArena(arena));
  const Calls made = Calls::Now().Since(before);
  EXPECT_EQ(made.munmap + made.sys_munmap, 0);
}

TEST(DeleteArenaTest, RefusesWhileABlockIsOutAndStaysUsable) {
  LowLevelAlloc::Arena *arena =
      LowLevelAlloc::NewArena(LowLevelAlloc::kAsyncSigSafe);
  void *p = LowLevelAlloc::AllocWithArena(5000, arena);
  Fill(p, 5000, 1);
  const Calls before = Calls::Now();
  EXPECT_FALSE(LowLevelAlloc::DeleteArena(arena));
  EXPECT_FALSE(LowLevelAlloc::DeleteArena(arena));
  EXPECT_EQ(Calls::Now().Since(before).sys_munmap, 0);
  EXPECT_TRUE(Intact(p, 5000, 1));
  void *q = LowLevelAlloc::AllocWithArena(100, arena);  // still usable
  EXPECT_EQ(OwnerOf(q), arena);
  LowLevelAlloc::Free(q);
  LowLevelAlloc::Free(p);
  EXPECT_TRUE(LowLevelAlloc::DeleteArena(arena));
  EXPECT_EQ(Calls::Now().Since(before).sys_munmap, 1);
}

// Several threads allocate and free on one arena while it grows. Every
// block carries a pattern tied to its address and owner, checked before it
// is freed: a block handed out twice, or memory overlapping another
// block's, breaks some pattern.
void Churn(LowLevelAlloc::Arena *arena, int seed, int steps,
           std::atomic<int> *damaged) {
  std::mt19937 rng(seed);
  struct Live {
    void *p;
    size_t n;
  };
  std::vector<Live> live;
  for (int i = 0; i < steps; i++) {
    if (!live.empty() && (rng() % 2 == 0 || live.size() > 300)) {
      size_t k = rng() % live.size();
      if (!Intact(live[k].p, live[k].n, seed)) (*damaged)++;
      LowLevelAlloc::Free(live[k].p);
      live[k] = live.back();
      live.pop_back();
    } else {
      size_t n = rng() % 8 == 0 ? 1 + rng() % 100000 : 1 + rng() % 2000;
      void *p = arena ? LowLevelAlloc::AllocWithArena(n, arena)
                      : LowLevelAlloc::Alloc(n);
      Fill(p, n, seed);
      live.push_back({p, n});
    }
  }
  for (Live &l : live) {
    if (!Intact(l.p, l.n, seed)) (*damaged)++;
    LowLevelAlloc::Free(l.p);
  }
}

class SharedArenaTest : public ::testing::TestWithParam<int32_t> {};

TEST_P(SharedArenaTest, ThreadsNeverShareABlock) {
  LowLevelAlloc::Arena *arena = LowLevelAlloc::NewArena(GetParam());
  std::atomic<int> damaged{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; t++) {
    threads.emplace_back(Churn, arena, 100 + t, 20000, &damaged);
  }
  threads.emplace_back(Churn, nullptr, 99, 20000,
                       &damaged);  // the default arena
  for (std::thread &t : threads) t.join();
  EXPECT_EQ(damaged.load(), 0);
  EXPECT_TRUE(LowLevelAlloc::DeleteArena(arena));
}

INSTANTIATE_TEST_SUITE_P(Flags, SharedArenaTest,
                         ::testing::Values(0, LowLevelAlloc::kAsyncSigSafe));

// ---------------------------------------------------------------------------
// Giving free pages back.

constexpr size_t kPage = 4096;

// Pages of [start, end), page-aligned, that are resident.
size_t ResidentPagesIn(uintptr_t start, uintptr_t end) {
  std::vector<unsigned char> vec((end - start) / kPage);
  if (mincore(reinterpret_cast<void *>(start), end - start, vec.data()) != 0) {
    ADD_FAILURE() << "mincore failed";
    return 0;
  }
  size_t n = 0;
  for (unsigned char v : vec) n += v & 1u;
  return n;
}

// The whole pages inside the block at `p` of `n` bytes, past its first
// page: they hold no record of the library's when the block is free.
uintptr_t InnerStart(void *p) {
  return (Addr(p) + 2 * kPage - 1) & ~(kPage - 1);
}
uintptr_t InnerEnd(void *p, size_t n) { return (Addr(p) + n) & ~(kPage - 1); }

// The process's resident size, from /proc/self/statm.
size_t ResidentBytes() {
  FILE *f = std::fopen("/proc/self/statm", "r");
  unsigned long size = 0, resident = 0;  // NOLINT(google-runtime-int)
  if (f == nullptr || std::fscanf(f, "%lu %lu", &size, &resident) != 2) {
    ADD_FAILURE() << "cannot read /proc/self/statm";
  }
  if (f != nullptr) std::fclose(f);
  return resident * kPage;
}

class ReleaseTest : public ::testing::TestWithParam<int32_t> {
 protected:
  void SetUp() override {
    ASSERT_EQ(sysconf(_SC_PAGESIZE), static_cast<long>(kPage));
    arena_ = LowLevelAlloc::NewArena(GetParam());
  }
  void TearDown() override { EXPECT_TRUE(LowLevelAlloc::DeleteArena(arena_)); }
  bool Direct() const {
    return (GetParam() & LowLevelAlloc::kAsyncSigSafe) != 0;
  }
  int AdviceCalls() const {
    interpose::Counters &c = interpose::counters();
    return Direct() ? c.sys_madvise_calls.load() : c.madvise_calls.load();
  }

  LowLevelAlloc::Arena *arena_ = nullptr;
};

INSTANTIATE_TEST_SUITE_P(Flags, ReleaseTest,
                         ::testing::Values(0, LowLevelAlloc::kAsyncSigSafe));

// A working set of 64 blocks of 1 MiB, touched, with 15 of every 16 freed:
// the release gives back their whole pages, which mincore and the
// process's resident size both show gone; a second call finds nothing left.
TEST_P(ReleaseTest, FreePagesLeaveTheProcess) {
  constexpr size_t kBlock = size_t{1} << 20;
  constexpr int kBlocks = 64;
  std::vector<void *> blocks;
  for (int i = 0; i < kBlocks; i++) {
    blocks.push_back(LowLevelAlloc::AllocWithArena(kBlock, arena_));
    std::memset(blocks.back(), 0x5A, kBlock);
  }
  size_t freed_inner = 0;
  for (int i = 0; i < kBlocks; i++) {
    if (i % 16 == 15) continue;
    LowLevelAlloc::Free(blocks[i]);
    freed_inner += InnerEnd(blocks[i], kBlock) - InnerStart(blocks[i]);
  }
  const size_t resident_before = ResidentBytes();
  const int advice_before = AdviceCalls();
  const size_t released = LowLevelAlloc::ReleaseFreePages(arena_);
  const size_t resident_after = ResidentBytes();
  EXPECT_GT(AdviceCalls(), advice_before) << "the arena's own entry";
  EXPECT_GE(released, freed_inner);
  LowLevelAlloc::ArenaStats stats;
  LowLevelAlloc::GetArenaStats(arena_, &stats);
  EXPECT_LE(released, stats.free_bytes);
  EXPECT_GE(resident_before - resident_after, released / 10 * 9);
  for (int i = 0; i < kBlocks; i++) {
    const size_t resident =
        ResidentPagesIn(InnerStart(blocks[i]), InnerEnd(blocks[i], kBlock));
    if (i % 16 == 15) {
      EXPECT_EQ(resident,
                (InnerEnd(blocks[i], kBlock) - InnerStart(blocks[i])) / kPage)
          << "a live block lost pages";
    } else {
      EXPECT_EQ(resident, 0u) << "block " << i;
    }
  }
  EXPECT_EQ(LowLevelAlloc::ReleaseFreePages(arena_), 0u);
  // The free memory is as it was to the allocator, and reads as zeros: a
  // block that size fits only where freed blocks merged.
  void *again = LowLevelAlloc::AllocWithArena(kBlock, arena_);
  const auto *bytes = static_cast<const unsigned char *>(again);
  const size_t skip = InnerStart(again) - Addr(again);
  EXPECT_EQ(std::count(bytes + skip, bytes + kBlock, 0),
            static_cast<long>(kBlock - skip));
  std::memset(again, 0x33, kBlock);
  for (int i = 15; i < kBlocks; i += 16) {
    const auto *live = static_cast<const unsigned char *>(blocks[i]);
    EXPECT_EQ(std::count(live, live + kBlock, 0x5A), static_cast<long>(kBlock));
    LowLevelAlloc::Free(blocks[i]);
  }
  LowLevelAlloc::Free(again);
}

// A refused advice ends nothing: those pages stay and are not counted, and
// a later call gives them back.
TEST_P(ReleaseTest, ARefusedAdviceKeepsThePagesUncounted) {
  void *keep = LowLevelAlloc::AllocWithArena(100, arena_);
  void *p = LowLevelAlloc::AllocWithArena(size_t{1} << 20, arena_);
  std::memset(p, 1, size_t{1} << 20);
  void *fence = LowLevelAlloc::AllocWithArena(100, arena_);
  LowLevelAlloc::Free(p);  // one free block below 4 MiB: one advice
  const uintptr_t start = InnerStart(p), end = InnerEnd(p, size_t{1} << 20);
  interpose::fail_next_madvise = EINVAL;
  EXPECT_EQ(LowLevelAlloc::ReleaseFreePages(arena_), 0u);
  EXPECT_EQ(interpose::fail_next_madvise.load(), 0) << "no advice asked";
  EXPECT_EQ(ResidentPagesIn(start, end), (end - start) / kPage);
  EXPECT_GE(LowLevelAlloc::ReleaseFreePages(arena_), end - start);
  EXPECT_EQ(ResidentPagesIn(start, end), 0u);
  LowLevelAlloc::Free(keep);
  LowLevelAlloc::Free(fence);
}

// Threads churn blocks that carry a pattern, checked before each free,
// while another thread gives the free pages back over and over: a page
// advised while a block handed out used it would break a pattern.
TEST_P(ReleaseTest, NoLiveByteChangesWhileThreadsChurn) {
  std::atomic<int> damaged{0};
  std::atomic<bool> stop{false};
  size_t released = 0;
  int calls = 0;
  std::thread releaser([&] {
    while (!stop.load()) {
      released += LowLevelAlloc::ReleaseFreePages(arena_);
      if (++calls % 16 == 0) {
        released += LowLevelAlloc::ReleaseFreePages(nullptr);
      }
      // Room for the churn to take the lock between calls.
      std::this_thread::sleep_for(std::chrono::microseconds(20));
    }
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; t++) {
    threads.emplace_back(Churn, arena_, 300 + t, 20000, &damaged);
  }
  for (std::thread &t : threads) t.join();
  stop = true;
  releaser.join();
  std::printf("%d calls released %zu bytes\n", calls, released);
  EXPECT_EQ(damaged.load(), 0);
  EXPECT_GT(calls, 0);
  EXPECT_GT(released, 0u) << "pages should have gone back during the churn";
}

// A handler that gives an async-signal-safe arena's free pages back,
// interrupting that arena's own allocations on the thread it runs on,
// while another thread churns the arena too.
std::atomic<LowLevelAlloc::Arena *> release_arena{nullptr};
std::atomic<size_t> released_in_handler{0};
std::atomic<int> handler_releases{0};

void ReleaseInHandler(int) {
  released_in_handler += LowLevelAlloc::ReleaseFreePages(release_arena.load());
  handler_releases++;
}

TEST(ReleaseSignalTest, AHandlerReleasesTheArenaItInterrupted) {
  LowLevelAlloc::Arena *arena =
      LowLevelAlloc::NewArena(LowLevelAlloc::kAsyncSigSafe);
  release_arena = arena;
  struct sigaction sa = {}, old = {};
  sa.sa_handler = ReleaseInHandler;
  sigemptyset(&sa.sa_mask);
  ASSERT_EQ(sigaction(SIGUSR1, &sa, &old), 0);
  std::atomic<int> damaged{0};
  std::atomic<bool> started{false};
  std::thread target([&] {
    started = true;
    Churn(arena, 501, 30000, &damaged);
  });
  std::thread other(Churn, arena, 502, 30000, &damaged);
  while (!started.load()) std::this_thread::yield();
  for (int i = 0; i < 2000; i++) {
    pthread_kill(target.native_handle(), SIGUSR1);
    std::this_thread::sleep_for(std::chrono::microseconds(50));
  }
  target.join();
  other.join();
  sigaction(SIGUSR1, &old, nullptr);
  std::printf("%d releases in the handler gave back %zu bytes\n",
              handler_releases.load(), released_in_handler.load());
  EXPECT_EQ(damaged.load(), 0);
  EXPECT_GT(handler_releases.load(), 0);
  EXPECT_GT(released_in_handler.load(), 0u);
  EXPECT_TRUE(LowLevelAlloc::DeleteArena(arena));
}

}  // namespace
}  // namespace trelv::base_internal
