// SPDX-License-Identifier: MIT
// Black-box tests of libmalloc_internal.so as callers load it, with the
// system services it calls counted by the interposers.
#include "base/internal/low_level_alloc.h"

#include <gtest/gtest.h>

#include <algorithm>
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

}  // namespace
}  // namespace trelv::base_internal
