// SPDX-License-Identifier: MIT
// The region map and its descriptor pool, on address ranges alone: the map
// never touches a region's memory, so nothing here is mapped at them.
#include "base/internal/region_map.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "tests/interpose.h"

namespace trelv::base_internal::regions {
namespace {

constexpr uintptr_t kPage = 4096;
constexpr uintptr_t kKiB = 1024;
constexpr uintptr_t kMiB = 1024 * kKiB;
constexpr uintptr_t kChunk = 64 * kKiB;
constexpr uintptr_t kLeafSpan = uintptr_t{1} << 32;
constexpr uintptr_t kTop = uintptr_t{1} << 47;

// Each test uses address space of its own, a few leaves apart, since the
// map is the process's and tests may share a process.
constexpr uintptr_t Band(int n) {
  return (uintptr_t{1} << 40) + static_cast<uintptr_t>(n) * 8 * kLeafSpan;
}

Region *Describe(uintptr_t start, size_t bytes) {
  Region *r = TakeRegion();
  if (r == nullptr) return nullptr;
  r->start = start;
  r->bytes = bytes;
  r->owner = nullptr;
  r->next = nullptr;
  return r;
}

bool Contains(const Region *r, uintptr_t a) {
  return a >= r->start && a - r->start < r->bytes;
}

// Regions at chunk-aligned and unaligned starts, two that touch inside one
// chunk, one across a leaf's edge; every edge of each, and the addresses
// that no region may ever answer for.
TEST(RegionMapTest, FindAnswersForEveryEdge) {
  const uintptr_t b = Band(0);
  const uintptr_t leaf_edge = b + kLeafSpan;
  struct Layout {
    uintptr_t start;
    size_t bytes;
  };
  const Layout layout[] = {
      {b, kChunk},                                   // 0: one aligned chunk
      {b + 3 * kChunk + kPage, 25 * kPage},          // 1: unaligned both ends
      {b + 3 * kChunk + 26 * kPage, 2 * kChunk},     // 2: touches 1 mid-chunk
      {b + 9 * kChunk, 3 * kChunk + 5 * kPage},      // 3: aligned, ends mid
      {leaf_edge - kChunk - 2 * kPage, 3 * kChunk},  // 4: across a leaf edge
  };
  Region *r[5];
  for (int i = 0; i < 5; ++i) {
    r[i] = Describe(layout[i].start, layout[i].bytes);
    ASSERT_NE(r[i], nullptr);
    ASSERT_TRUE(Publish(r[i]));
  }
  const uintptr_t end1 = r[1]->start + r[1]->bytes;
  const uintptr_t end2 = r[2]->start + r[2]->bytes;
  const uintptr_t end3 = r[3]->start + r[3]->bytes;
  const uintptr_t end4 = r[4]->start + r[4]->bytes;
  struct Case {
    const char *what;
    uintptr_t address;
    int region;  // -1: none
  };
  const Case cases[] = {
      {"0: first byte", b, 0},
      {"0: last byte", b + kChunk - 1, 0},
      {"0: one past the end, a gap", b + kChunk, -1},
      {"0: one before the start", b - 1, -1},
      {"a page in the gap", b + 2 * kChunk + 5 * kPage, -1},
      {"1: one before the start, same chunk", r[1]->start - 1, -1},
      {"1: first byte", r[1]->start, 1},
      {"1: a middle chunk, whole", b + 4 * kChunk + 7, 1},
      {"1: last byte", end1 - 1, 1},
      {"2: first byte, touching 1", end1, 2},
      {"2: last byte of its first chunk", (end1 | (kChunk - 1)), 2},
      {"2: last byte", end2 - 1, 2},
      {"2: one past the end", end2, -1},
      {"3: one before the start, 2's empty chunk", r[3]->start - 1, -1},
      {"3: first byte", r[3]->start, 3},
      {"3: last byte", end3 - 1, 3},
      {"3: one past the end, same chunk", end3, -1},
      {"4: one before the start", r[4]->start - 1, -1},
      {"4: first byte", r[4]->start, 4},
      {"4: last byte below the leaf edge", leaf_edge - 1, 4},
      {"4: first byte above the leaf edge", leaf_edge, 4},
      {"4: last byte", end4 - 1, 4},
      {"4: one past the end", end4, -1},
      {"address 0", 0, -1},
      {"the last user byte", kTop - 1, -1},
      {"2^47", kTop, -1},
      {"~0", ~uintptr_t{0}, -1},
      {"0's first byte with bit 47 set", b | kTop, -1},
      {"0's first byte, non-canonical", b | (uintptr_t{1} << 63), -1},
      {"1's last byte with every high bit set", (end1 - 1) | ~(kTop - 1), -1},
  };
  for (const Case &c : cases) {
    const Region *want = c.region < 0 ? nullptr : r[c.region];
    EXPECT_EQ(Find(c.address), want) << c.what;
  }

  // Withdrawing 1 frees its bytes and leaves its neighbour, in the chunk
  // they share, as it was; publishing it again brings it back.
  Withdraw(r[1]);
  EXPECT_EQ(Find(r[1]->start), nullptr);
  EXPECT_EQ(Find(end1 - 1), nullptr);
  EXPECT_EQ(Find(end1), r[2]);
  ASSERT_TRUE(Publish(r[1]));
  EXPECT_EQ(Find(end1 - 1), r[1]);
  Withdraw(r[2]);
  EXPECT_EQ(Find(end1 - 1), r[1]);
  EXPECT_EQ(Find(end1), nullptr);

  for (int i = 0; i < 5; ++i) {
    if (i != 2) Withdraw(r[i]);
  }
  for (const Case &c : cases) EXPECT_EQ(Find(c.address), nullptr) << c.what;
  for (Region *x : r) GiveRegion(x);
}

// The system refuses the mapping of a leaf: the region's first leaf, or,
// for a region across two leaves, its second, after its first is there.
// Nothing is entered either way, and the same call succeeds once the
// system agrees.
TEST(RegionMapTest, RefusedLeafMappingChangesNothing) {
  const uintptr_t b = Band(1);
  struct Case {
    const char *what;
    uintptr_t start;
    size_t bytes;
    uintptr_t first_leaf_before;  // a region that maps the first leaf
  };
  const Case cases[] = {
      {"one new leaf", b + 5 * kChunk + kPage, 4 * kChunk, 0},
      {"second of two leaves", b + 3 * kLeafSpan - kChunk - kPage, 2 * kChunk,
       b + 2 * kLeafSpan},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    if (c.first_leaf_before != 0) {
      Region *first = Describe(c.first_leaf_before, kChunk);
      ASSERT_TRUE(Publish(first));
      Withdraw(first);
      GiveRegion(first);
    }
    Region *r = Describe(c.start, c.bytes);
    ASSERT_NE(r, nullptr);
    const size_t mapped = MappedBytes();
    const int calls = interpose::counters().bookkeeping_mmap_calls.load();
    interpose::fail_next_sys_mmap = ENOMEM;
    EXPECT_FALSE(Publish(r));
    EXPECT_EQ(interpose::fail_next_sys_mmap.load(), 0) << "no leaf asked for";
    EXPECT_EQ(interpose::counters().bookkeeping_mmap_calls.load(), calls + 1);
    EXPECT_EQ(MappedBytes(), mapped);
    for (uintptr_t a = c.start; a < c.start + c.bytes; a += kPage) {
      ASSERT_EQ(Find(a), nullptr) << a - c.start;
    }
    ASSERT_TRUE(Publish(r));
    EXPECT_EQ(Find(c.start), r);
    EXPECT_EQ(Find(c.start + c.bytes - 1), r);
    EXPECT_EQ(MappedBytes(), mapped + (size_t{1} << 20));
    Withdraw(r);
    GiveRegion(r);
  }
}

// An empty pool whose new batch is refused hands out nothing, and the
// next call maps one. A batch is counted in MappedBytes when it is mapped.
TEST(RegionMapTest, PoolRefusedBatchGivesNull) {
  std::vector<Region *> held;
  // Empty the pool: take until a batch is mapped, then the rest of it.
  const size_t before = MappedBytes();
  while (MappedBytes() == before) {
    held.push_back(TakeRegion());
    ASSERT_NE(held.back(), nullptr);
  }
  EXPECT_EQ(MappedBytes(), before + map_internal::kBatchBytes);
  for (size_t i = 1; i < map_internal::kPerBatch; ++i) {
    held.push_back(TakeRegion());
  }
  EXPECT_EQ(MappedBytes(), before + map_internal::kBatchBytes);

  interpose::fail_next_sys_mmap = ENOMEM;
  EXPECT_EQ(TakeRegion(), nullptr);
  EXPECT_EQ(MappedBytes(), before + map_internal::kBatchBytes);
  Region *fresh = TakeRegion();
  ASSERT_NE(fresh, nullptr);
  held.push_back(fresh);
  EXPECT_EQ(MappedBytes(), before + 2 * map_internal::kBatchBytes);

  std::set<Region *> distinct(held.begin(), held.end());
  EXPECT_EQ(distinct.size(), held.size());
  for (Region *r : held) {
    EXPECT_EQ(reinterpret_cast<uintptr_t>(r) % alignof(Region), 0u);
    GiveRegion(r);
  }
}

// Eight writers publish and withdraw regions of their own, laid so that
// each touches its neighbours, of other writers, inside shared chunks and
// across a leaf's edge; readers ask at random addresses meanwhile. Every
// answer must be one of the regions and hold the address; a writer's own
// region must be found while published and not found once withdrawn.
TEST(RegionMapTest, ConcurrentPublishWithdrawFind) {
  constexpr int kWriters = 8;
  constexpr int kReaders = 4;
  constexpr int kRegions = 400;
  constexpr int kToggles = 100000;
  const uintptr_t zone = Band(2) + kLeafSpan - 16 * kMiB;
  std::mt19937_64 layout_rng(1);
  std::vector<Region *> regions;
  uintptr_t at = zone + 3 * kPage;
  for (int i = 0; i < kRegions; ++i) {
    const size_t bytes = (16 + layout_rng() % 40) * kPage;
    Region *r = Describe(at, bytes);
    ASSERT_NE(r, nullptr);
    regions.push_back(r);
    // Mostly touching; now and then a gap of a few pages.
    at += bytes + (layout_rng() % 4 == 0 ? (layout_rng() % 3) * kPage : 0);
  }
  const uintptr_t zone_end = at;
  ASSERT_GT(zone_end, zone + 16 * kMiB) << "crosses the leaf edge";
  const std::set<const Region *> known(regions.begin(), regions.end());

  std::atomic<bool> done{false};
  std::atomic<int> wrong{0};
  std::atomic<long> answered{0};
  std::vector<std::thread> threads;
  threads.reserve(kWriters + kReaders);
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      std::mt19937_64 rng(100 + w);
      std::vector<Region *> mine;
      std::vector<bool> published;
      for (int i = w; i < kRegions; i += kWriters) {
        mine.push_back(regions[i]);
        published.push_back(false);
      }
      for (int t = 0; t < kToggles; ++t) {
        const size_t k = rng() % mine.size();
        Region *r = mine[k];
        const uintptr_t inside = r->start + rng() % r->bytes;
        if (published[k]) {
          Withdraw(r);
          if (Find(inside) != nullptr) wrong++;
        } else {
          if (!Publish(r)) wrong++;
          if (Find(inside) != r) wrong++;
        }
        published[k] = !published[k];
      }
      for (size_t k = 0; k < mine.size(); ++k) {
        if (published[k]) Withdraw(mine[k]);
      }
    });
  }
  for (int q = 0; q < kReaders; ++q) {
    threads.emplace_back([&, q] {
      std::mt19937_64 rng(200 + q);
      const uintptr_t span = zone_end - zone + 2 * kChunk;
      while (!done.load(std::memory_order_relaxed)) {
        const uintptr_t a = zone - kChunk + rng() % span;
        const Region *r = Find(a);
        if (r == nullptr) continue;
        answered++;
        if (known.count(r) == 0 || !Contains(r, a)) wrong++;
      }
    });
  }
  for (int w = 0; w < kWriters; ++w) threads[w].join();
  done = true;
  for (size_t i = kWriters; i < threads.size(); ++i) threads[i].join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_GT(answered.load(), 0);
  for (uintptr_t a = zone; a < zone_end; a += kPage) {
    ASSERT_EQ(Find(a), nullptr);
  }
  for (Region *r : regions) GiveRegion(r);
}

// Many threads take and give descriptors at once; each stamps what it
// holds, including the owner's link, and finds the stamps intact before it
// gives them back: a descriptor handed out twice would be stamped by both
// holders (and ThreadSanitizer would see the two writes race).
TEST(RegionMapTest, PoolHandsEachDescriptorToOneHolder) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 5000;
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  threads.reserve(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 rng(t);
      Region *held[64];
      int token = 0;
      for (int round = 0; round < kRounds; ++round) {
        const int n = 1 + static_cast<int>(rng() % 64);
        for (int i = 0; i < n; ++i) {
          held[i] = TakeRegion();
          if (held[i] == nullptr) {
            wrong++;
            return;
          }
          held[i]->start = static_cast<uintptr_t>(round) * 64 + i;
          held[i]->owner = &token;
          held[i]->next = i > 0 ? held[i - 1] : nullptr;
        }
        std::this_thread::yield();
        for (int i = n - 1; i >= 0; --i) {
          if (held[i]->owner != &token ||
              held[i]->start != static_cast<uintptr_t>(round) * 64 + i ||
              held[i]->next != (i > 0 ? held[i - 1] : nullptr)) {
            wrong++;
          }
          GiveRegion(held[i]);
        }
      }
    });
  }
  for (std::thread &t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
  // A batch is mapped only when a taker finds the pool empty, so with at
  // most 64 held per thread the pool stays a few batches (besides what
  // earlier tests in this process mapped), however many rounds ran.
  constexpr size_t kBatches =
      size_t{kThreads} * 64 / map_internal::kPerBatch + 18;
  EXPECT_LE(MappedBytes(), kBatches * map_internal::kBatchBytes + 16 * kMiB);
}

// A handler that takes, publishes, finds, withdraws and gives, run at any
// point of the same calls on the thread it interrupts.
std::atomic<int> handler_wrong{0};
std::atomic<int> handler_runs{0};

void RoundTrip(uintptr_t start, std::atomic<int> *wrong) {
  Region *r = Describe(start, 2 * kChunk + kPage);
  if (r == nullptr) {
    (*wrong)++;
    return;
  }
  if (!Publish(r) || Find(start + kChunk) != r) (*wrong)++;
  Withdraw(r);
  if (Find(start) != nullptr) (*wrong)++;
  GiveRegion(r);
}

void Handler(int) {
  RoundTrip(Band(3) + kPage, &handler_wrong);
  handler_runs++;
}

TEST(RegionMapTest, SignalHandlerInterruptsTheSameCalls) {
  // Both bands once before any signal: their leaves, the first descriptor
  // batch and the tests' interposer (which looks the system's functions up
  // on first use, not a thing for a handler to do) are ready.
  std::atomic<int> warm_up{0};
  RoundTrip(Band(3) - 2 * kChunk, &warm_up);
  RoundTrip(Band(3) + kPage, &warm_up);
  ASSERT_EQ(warm_up.load(), 0);
  struct sigaction sa = {};
  sa.sa_handler = Handler;
  sigemptyset(&sa.sa_mask);
  ASSERT_EQ(sigaction(SIGUSR1, &sa, nullptr), 0);
  std::atomic<bool> sent{false};
  std::atomic<int> wrong{0};
  const pthread_t target = pthread_self();
  std::thread signaller([&] {
    for (int i = 0; i < 2000; ++i) {
      pthread_kill(target, SIGUSR1);
      std::this_thread::yield();
    }
    sent = true;
  });
  // This region ends a page into the chunk where the handler's starts, so
  // the two write the two halves of one slot.
  while (!sent.load()) RoundTrip(Band(3) - 2 * kChunk, &wrong);
  signaller.join();
  sa.sa_handler = SIG_IGN;  // a signal still pending is dropped
  ASSERT_EQ(sigaction(SIGUSR1, &sa, nullptr), 0);
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(handler_wrong.load(), 0);
  EXPECT_GT(handler_runs.load(), 0);
}

}  // namespace
}  // namespace trelv::base_internal::regions
