// SPDX-License-Identifier: MIT
// White-box tests: the allocator's translation unit is compiled into this
// executable, so its internal records, skiplist and global state can be
// inspected. ctest runs every test in a process of its own; the tests named
// FreshProcess* rely on that.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <thread>
#include <tuple>
#include <vector>

#include "base/internal/low_level_alloc.cc"  // NOLINT(bugprone-suspicious-include)
#include "tests/freelist_check.h"
#include "tests/interpose.h"
#include "tests/report.h"

namespace trelv::base_internal {
namespace {

using testing::FreeBlock;
using testing::FreeBlocks;
using testing::FreeListViolation;
using testing::HeaderOf;
using testing::SkiplistViolation;

constexpr size_t kRegion = 65536;  // 16 pages of 4 KiB

uintptr_t Addr(const void *p) { return reinterpret_cast<uintptr_t>(p); }

void RequireFreshProcess() {
  ASSERT_EQ(create_globals_once.load(), kOnceFresh)
      << "this test needs a process of its own (ctest gives it one)";
  ASSERT_EQ(sysconf(_SC_PAGESIZE), 4096) << "layouts assume 4 KiB pages";
}

// The level rule's generator, written out as a model: one geometric draw.
int ModelDraw(uint32_t *state) {
  int count = 1;
  for (;;) {
    *state = *state * 1103515245u + 12345u;
    if (*state & (1u << 30)) return count;
    ++count;
  }
}

// A random mix of allocations and frees on one arena, the workload of the
// tests that follow an arena through churn. Each step frees a random live
// block, with probability `free_percent` in 100 while any is live, or
// allocates size(rng) bytes.
class Churn {
 public:
  struct Step {
    void *block;     // the block allocated; null for a free
    size_t request;  // what it was asked for
  };

  Churn(LowLevelAlloc::Arena *arena, uint64_t seed)
      : arena_(arena), rng_(seed) {}
  Churn(const Churn &) = delete;
  Churn &operator=(const Churn &) = delete;
  ~Churn() { FreeAll(); }

  template <typename Size>
  Step Next(int free_percent, Size size) {
    if (!live_.empty() && static_cast<int>(rng_() % 100) < free_percent) {
      Free(rng_() % live_.size());
      return {nullptr, 0};
    }
    const size_t request = size(rng_);
    void *p = LowLevelAlloc::AllocWithArena(request, arena_);
    live_.push_back(p);
    return {p, request};
  }

  // Frees live block k; the last one takes its place.
  void Free(size_t k) {
    LowLevelAlloc::Free(live_[k]);
    live_[k] = live_.back();
    live_.pop_back();
  }

  void FreeAll() {
    for (void *p : live_) LowLevelAlloc::Free(p);
    live_.clear();
  }

  const std::vector<void *> &live() const { return live_; }

 private:
  LowLevelAlloc::Arena *arena_;
  std::mt19937_64 rng_;
  std::vector<void *> live_;
};

// Uniform sizes lo .. hi.
auto Between(size_t lo, size_t hi) {
  return [lo, hi](std::mt19937_64 &rng) { return lo + rng() % (hi - lo + 1); };
}

// How an arena's free list is searched in a test: walked, or by its fit
// index, kept however short the list becomes.
enum class ListKind { kWalked, kIndexed };

void PrintTo(ListKind kind, std::ostream *os) {
  *os << (kind == ListKind::kWalked ? "walked" : "indexed");
}

LowLevelAlloc::Arena *NewArenaWith(ListKind kind) {
  LowLevelAlloc::Arena *arena = LowLevelAlloc::NewArena(0);
  if (kind == ListKind::kIndexed) testing::KeepIndex(&arena->freelist);
  return arena;
}

// ---------------------------------------------------------------------------
// The level rule.

struct LevelCase {
  size_t size;
  bool random;
  uint32_t state_before;
  int levels;
  uint32_t state_after;
};

void PrintTo(const LevelCase &c, std::ostream *os) {
  *os << "size " << c.size << (c.random ? " random" : " minimum");
}

class LevelRuleTest : public ::testing::TestWithParam<LevelCase> {};

TEST_P(LevelRuleTest, GivesLevelsAndAdvancesTheGenerator) {
  const LevelCase &c = GetParam();
  uint32_t state = c.state_before;
  EXPECT_EQ(LLA_SkiplistLevels(c.size, 64, c.random ? &state : nullptr),
            c.levels);
  EXPECT_EQ(state, c.state_after);
}

INSTANTIATE_TEST_SUITE_P(
    Table, LevelRuleTest,
    ::testing::Values(
        LevelCase{64, false, 0, 1, 0},      // base size: one level
        LevelCase{160, false, 0, 3, 0},     // two halvings plus one
        LevelCase{65536, false, 0, 11, 0},  // ten halvings plus one
        LevelCase{48, false, 7, 1, 7},      // one pointer fits; state untouched
        LevelCase{64, true, 0, 2, 0xD3DC167E},
        LevelCase{64, true, 0xD3DC167E, 2, 0xD6651C2C},
        LevelCase{65536, true, 0, 12, 0xD3DC167E},
        LevelCase{65376, true, 0xD3DC167E, 12, 0xD6651C2C},
        LevelCase{~size_t{0}, false, 0, kMaxLevel, 0}));  // capped at 29

// The allocation's own forms of the block length and of its level agree
// with the general rules at every length a request can have.
TEST(LevelRule, AllocationShortcutsAgreeWithTheRules) {
  std::vector<size_t> requests;
  for (size_t r = 1; r <= 70000; r++) requests.push_back(r);
  for (int bit = 17; bit < 64; bit++) {
    for (size_t d : {size_t{0}, size_t{1}, size_t{95}}) {
      requests.push_back((size_t{1} << bit) - d);
      requests.push_back((size_t{1} << bit) + d);
    }
  }
  requests.push_back(~size_t{0} - (kHeaderSize + kSizeQuantum - 1));
  for (size_t r : requests) {
    const size_t rounded = CheckedBlockLength(r);
    ASSERT_EQ(rounded, AlignUp(CheckedSum(r, kHeaderSize), kSizeQuantum)) << r;
    ASSERT_EQ(LevelOfLength(rounded),
              LLA_SkiplistLevels(rounded, 64, nullptr) - 1)
        << r;
  }
}

TEST(LevelRule, NeverExceedsWhatFitsOrTheCap) {
  uint32_t state = 0;
  for (int i = 0; i < 20000; i++) {
    ASSERT_LE(LLA_SkiplistLevels(64, 64, &state), 3);  // (64 - 40) / 8
    ASSERT_LE(LLA_SkiplistLevels(size_t{1} << 40, 64, &state), kMaxLevel);
  }
}

TEST(LevelRule, GeneratorFollowsItsSequenceFromZero) {
  // r' = r * 1103515245 + 12345 mod 2^32; a draw stops at the first r'
  // with bit 30 set. From 0: 12345 (clear), then 0xD3DC167E (set).
  uint32_t state = 0;
  uint32_t model = 0;
  std::vector<int> counts;
  for (int i = 0; i < 1000; i++) {
    int expected = ModelDraw(&model);
    ASSERT_EQ(LLA_SkiplistLevels(64 << 20, 64, &state),
              std::min(20 + expected, kMaxLevel));
    ASSERT_EQ(state, model);
    counts.push_back(expected);
  }
  // About half the draws are 1.
  long ones = std::count(counts.begin(), counts.end(), 1);
  EXPECT_GT(ones, 400);
  EXPECT_LT(ones, 600);
}

// ---------------------------------------------------------------------------
// The skiplist on blocks laid out by hand.

class HandSkiplist : public ::testing::Test {
 protected:
  static constexpr int kBlocks = 96;
  static constexpr size_t kBlockSize = 512;  // room for 29 levels

  void SetUp() override {
    std::memset(&head_, 0, sizeof(head_));
    buffer_.assign(kBlocks * kBlockSize / sizeof(uint64_t) + 8, 0);
    // Every block of an arena starts on the quantum.
    const uintptr_t data = reinterpret_cast<uintptr_t>(buffer_.data());
    base_ = reinterpret_cast<char *>((data + kSizeQuantum - 1) &
                                     ~(uintptr_t{kSizeQuantum} - 1));
  }
  AllocList *Block(int i) {
    return reinterpret_cast<AllocList *>(base_ + i * kBlockSize);
  }

  AllocList head_;
  std::vector<uint64_t> buffer_;
  char *base_ = nullptr;
};

TEST_F(HandSkiplist, RandomSequenceMatchesASortedModel) {
  std::mt19937 rng(12345);
  uint32_t state = 0;
  std::set<int> model;
  AllocList *prev[kSkiplistMaxLevels];
  for (int step = 0; step < 20000; step++) {
    int i = static_cast<int>(rng() % kBlocks);
    if (model.count(i) == 0) {
      AllocList *e = Block(i);
      e->levels = LLA_SkiplistLevels(kBlockSize << (rng() % 12), 64, &state);
      e->header.size = kSizeQuantum * (1 + rng() % 1000);
      LLA_SkiplistInsert(&head_, e, prev);
      model.insert(i);
      for (int l = 0; l < e->levels; l++) ASSERT_EQ(prev[l]->next[l], e);
    } else {
      LLA_SkiplistDelete(&head_, Block(i), prev);
      model.erase(i);
    }
    ASSERT_EQ(SkiplistViolation(&head_), "") << "after step " << step;
    std::vector<AllocList *> level0;
    for (AllocList *n = head_.levels ? head_.next[0] : nullptr; n;
         n = n->next[0]) {
      level0.push_back(n);
    }
    std::vector<AllocList *> expected;
    for (int m : model) expected.push_back(Block(m));
    ASSERT_EQ(level0, expected) << "after step " << step;
  }
}

TEST_F(HandSkiplist, HeadLevelsFollowTheTallestNode) {
  AllocList *prev[kSkiplistMaxLevels];
  AllocList *low = Block(3);
  AllocList *tall = Block(7);
  low->levels = 2;
  tall->levels = 9;
  LLA_SkiplistInsert(&head_, low, prev);
  EXPECT_EQ(head_.levels, 2);
  LLA_SkiplistInsert(&head_, tall, prev);
  EXPECT_EQ(head_.levels, 9);
  LLA_SkiplistDelete(&head_, tall, prev);
  EXPECT_EQ(head_.levels, 2);
  EXPECT_EQ(tall->levels, 9) << "delete writes nothing into the node";
  LLA_SkiplistDelete(&head_, low, prev);
  EXPECT_EQ(head_.levels, 0);
}

// ---------------------------------------------------------------------------
// The fit index.

// Free nodes laid out by hand in a buffer, kMinBlockSize bytes apart (the
// least that a block handed out leaves between two free ones), on the list
// of an arena record of their own; the list keeps its index once Index()
// is called.
class HandFitList : public ::testing::Test {
 protected:
  void SetUp() override {
    arena_ = &(new (storage_) ArenaRecord(0))->arena;
    buffer_.assign((kBufferBytes + kSizeQuantum) / sizeof(uint64_t), 0);
  }
  void TearDown() override {
    EXPECT_EQ(SkiplistViolation(head()), "");
    EXPECT_EQ(testing::IndexViolation(head()), "");
    FreeListGiveBackRoom(head());
  }

  AllocList *head() { return &arena_->freelist; }

  // A node of `size` bytes with `extra` levels above the fewest that its
  // size gives, as many as fit: every node keeps the levels that the
  // allocation search counts on.
  AllocList *Add(size_t size, int extra) {
    // Blocks start on the quantum, as the search checks.
    const uintptr_t base = AlignUp(Addr(buffer_.data()), kSizeQuantum);
    auto *n = reinterpret_cast<AllocList *>(base + used_);
    used_ += size + kMinBlockSize;
    EXPECT_LE(used_, kBufferBytes);
    n->header.size = size;
    n->header.magic = Magic(kMagicUnallocated, &n->header);
    n->header.arena = arena_;
    const int fit = static_cast<int>((size - 40) / 8);
    n->levels = std::min(
        {LLA_SkiplistLevels(size, 64, nullptr) + extra, fit, kMaxLevel});
    AllocList *prev[kSkiplistMaxLevels];
    LLA_SkiplistInsert(head(), n, prev);
    nodes_.push_back(n);
    return n;
  }

  void Index() { testing::KeepIndex(head()); }

  // The first fit for `rounded` bytes, as allocation calls it.
  AllocList *Search(size_t rounded) {
    IndexedPredecessors prev;
    return FreeListFirstFit(head(), arena_, LevelOfLength(rounded), rounded,
                            prev)
        .node;
  }

  // The same, by looking at every node in address order.
  AllocList *FirstFitOfAll(size_t rounded) {
    for (AllocList *n : nodes_) {
      if (n->header.size >= rounded) return n;
    }
    return nullptr;
  }

  static constexpr size_t kBufferBytes = size_t{8} << 20;
  alignas(ArenaRecord) unsigned char storage_[sizeof(ArenaRecord)];
  LowLevelAlloc::Arena *arena_ = nullptr;
  std::vector<uint64_t> buffer_;
  size_t used_ = 0;
  std::vector<AllocList *> nodes_;
};

struct FitSearchCase {
  const char *name;
  std::vector<std::pair<size_t, int>> nodes;  // size, extra levels
  size_t rounded;
  int fit;  // index of the node found; -1: none
};

void PrintTo(const FitSearchCase &c, std::ostream *os) { *os << c.name; }

class FitSearch : public HandFitList,
                  public ::testing::WithParamInterface<FitSearchCase> {};

TEST_P(FitSearch, FindsTheFirstFit) {
  const FitSearchCase &c = GetParam();
  for (const auto &[size, extra] : c.nodes) Add(size, extra);
  Index();
  AllocList *found = Search(c.rounded);
  EXPECT_EQ(found, c.fit < 0 ? nullptr : nodes_[c.fit]);
  EXPECT_EQ(found, FirstFitOfAll(c.rounded));
}

// A 256-byte node with 8 extra levels has 11, a 1024-byte node with 10
// extra 15; a 4096-byte block needs 7 levels, so its search runs on level
// 6. Past 16383 quanta (524,256 bytes) entries saturate, and larger
// requests walk.
INSTANTIATE_TEST_SUITE_P(
    Layouts, FitSearch,
    ::testing::Values(
        FitSearchCase{"TheFirstNodeFits", {{4096, 0}, {8192, 0}}, 4096, 0},
        FitSearchCase{"AFitBehindTallerNodes",
                      {{256, 8}, {128, 0}, {4096, 0}, {65536, 12}},
                      2048,
                      2},
        FitSearchCase{"SmallerNodesArePassed",
                      {{256, 8}, {512, 0}, {1024, 10}, {4096, 0}},
                      4096,
                      3},
        FitSearchCase{"NoFit", {{256, 8}, {1024, 0}}, 4096, -1},
        FitSearchCase{"TheFitEndsTheList",
                      {{256, 8}, {512, 4}, {256, 6}, {1024, 2}, {8192, 0}},
                      8192,
                      4},
        FitSearchCase{"ASaturatedEntryFitsARequestBelowIt",
                      {{1024, 0}, {size_t{1} << 20, 0}, {size_t{2} << 20, 0}},
                      size_t{1} << 19,
                      1},
        FitSearchCase{"ARequestPastSaturationWalks",
                      {{1024, 0}, {size_t{1} << 20, 0}, {size_t{2} << 20, 0}},
                      (size_t{3} << 19),
                      2}));

TEST_F(HandFitList, RandomListsGiveTheFirstFitOfAll) {
  std::mt19937_64 rng(5);
  for (int i = 0; i < 600; i++) {
    const size_t size = kSizeQuantum * (2 + rng() % (i % 7 == 0 ? 2000 : 60));
    int extra = 0;
    while (rng() % 2 == 0) extra++;
    Add(size, extra);
  }
  Index();
  for (size_t rounded = 64; rounded <= 70000; rounded += kSizeQuantum * 3) {
    ASSERT_EQ(Search(rounded), FirstFitOfAll(rounded)) << "rounded " << rounded;
  }
}

// The tree alone: entries and level keys set, and moved from one or two
// granules to another (mostly in one leaf), at random over a few leaves,
// with few values, so that entries and keys tie inside a leaf and across
// leaves, rise, fall and go back to 0; after every edit each granule holds
// what was written last and every inner maximum is the largest below it.
TEST_F(HandFitList, TreeMaximaFollowEveryEdit) {
  Index();
  FitIndex *x = FitIndexOf(head());
  ASSERT_NE(x, nullptr);
  std::mt19937_64 rng(11);
  std::map<uintptr_t, std::pair<uint16_t, uint8_t>> model;
  // Granules in three windows of 32 leaves each, far apart: the root first
  // covers the window of the first set, and grows over it for the others,
  // below it and above it.
  const uintptr_t bases[] = {uintptr_t{1} << 12, uintptr_t{1} << 20,
                             uintptr_t{5} << 25};
  auto near = [&](uintptr_t granule) {
    // A granule in the same leaf, or three leaves below.
    return (granule & ~uintptr_t{kFan - 1}) - (rng() % 4 == 0 ? 3 * kFan : 0) +
           rng() % kFan;
  };
  for (int step = 0; step < 20000; step++) {
    const uintptr_t granule = bases[rng() % 3] + rng() % (32 * kFan);
    const bool none = rng() % 3 == 0;
    const auto place = static_cast<unsigned>(rng() % 4);
    const auto entry =
        static_cast<uint16_t>(none ? 0 : (1 + rng() % 4) << 2 | place);
    const auto key =
        static_cast<uint8_t>(none ? 0 : (1 + rng() % 4) << 2 | place);
    if (rng() % 2 == 0) {
      ASSERT_TRUE(FitIndexSet(x, granule, entry, key));
    } else {
      const uintptr_t from = near(granule);
      const uintptr_t also = rng() % 2 == 0 ? from : near(granule);
      ASSERT_TRUE(FitIndexMove(x, from, also, granule, entry, key));
      model[from] = model[also] = {0, 0};
    }
    model[granule] = {entry, key};
    size_t entries = 0;
    std::string why;
    testing::CheckIndexTree(x->root, x->height, &entries, &why);
    ASSERT_EQ(why, "") << "after step " << step;
    ASSERT_EQ(testing::IndexEntryAt(x, granule), entry);
    ASSERT_EQ(testing::IndexKeyAt(x, granule), key);
  }
  for (const auto &[granule, held] : model) {
    ASSERT_EQ(testing::IndexEntryAt(x, granule), held.first);
    ASSERT_EQ(testing::IndexKeyAt(x, granule), held.second);
    ASSERT_TRUE(FitIndexSet(x, granule, 0, 0));  // the list has no node
  }
}

// The stairs of a place name, on every level l, the last node below it
// with more than l levels (its predecessor there) and the first at or past
// it, as the nodes in address order say: for places at every node, inside
// it and at its end (where a freed block would start), and below and above
// them all, outside the root's window; named a few levels at a time, as
// the edits ask. Nodes of mixed sizes and levels leave leaves with several
// nodes, and empty leaves between them.
TEST_F(HandFitList, StairsNameEachLevelsNeighbours) {
  std::mt19937_64 rng(17);
  while (used_ < kBufferBytes - (size_t{96} << 10)) {
    int extra = 0;
    while (rng() % 2 == 0) extra++;
    Add(kSizeQuantum * (rng() % 8 == 0 ? 2 + rng() % 3000 : 2 + rng() % 60),
        extra);
  }
  Index();
  const FitIndex *x = FitIndexOf(head());
  ASSERT_NE(x, nullptr);
  std::vector<std::vector<uintptr_t>> taller(kSkiplistMaxLevels);
  for (AllocList *n : nodes_) {
    for (int l = 0; l < n->levels; l++) taller[l].push_back(Addr(n));
  }
  std::vector<uintptr_t> places = {uintptr_t{1} << 16,
                                   Addr(nodes_.back()) + (uintptr_t{1} << 32)};
  for (AllocList *n : nodes_) {
    places.insert(places.end(),
                  {Addr(n), Addr(n) + kSizeQuantum, Addr(n) + n->header.size});
  }
  for (const uintptr_t a : places) {
    IndexedPlace n;
    StartIndexedPlace(x, a, &n);
    for (int want = 0; want < kSkiplistMaxLevels;) {
      want =
          std::min(kSkiplistMaxLevels, want + 1 + static_cast<int>(rng() % 4));
      NameBothTo(&n, want);
    }
    for (int l = 0; l < kSkiplistMaxLevels; l++) {
      const auto &v = taller[l];
      const auto at = std::lower_bound(v.begin(), v.end(), a);
      ASSERT_EQ(n.pred[l], at == v.begin() ? 0 : *(at - 1))
          << "level " << l << " below " << a;
      ASSERT_EQ(n.succ[l], at == v.end() ? 0 : *at)
          << "level " << l << " at or past " << a;
    }
    const auto first = std::lower_bound(
        nodes_.begin(), nodes_.end(), a,
        [](AllocList *m, uintptr_t at) { return Addr(m) < at; });
    if (first != nodes_.end()) {
      ASSERT_EQ(n.first_levels, (*first)->levels) << "at or past " << a;
    }
  }
}

// A free list walked at length starts its fit index, built in one pass
// over the nodes already there, keeps it through churn, and goes back to
// walking once it is short again.
TEST(FitIndex, StartsOnLongWalksAndStopsWhenShort) {
  LowLevelAlloc::Arena *arena = NewArenaWith(ListKind::kWalked);
  {
    Churn churn(arena, 7);
    for (int i = 0; i < 8000; i++) churn.Next(0, Between(16, 4015));
    // Every other block back, from the top: the blocks that take their
    // places are kept ones, so thousands of free blocks too small for what
    // follows lie below the free tail, none touching another.
    for (size_t k = (churn.live().size() - 1) & ~size_t{1};; k -= 2) {
      churn.Free(k);
      if (k == 0) break;
    }
    ASSERT_FALSE(Indexed(&arena->freelist));
    int steps = 0;
    while (!Indexed(&arena->freelist) && steps < 10000) {
      churn.Next(0, Between(4000, 7999));
      steps++;
    }
    ASSERT_TRUE(Indexed(&arena->freelist)) << "after " << steps << " walks";
    ASSERT_EQ(FreeListViolation(arena), "") << "as built";
    for (int step = 0; step < 20000; step++) {
      churn.Next(50, Between(16, 4015));
      if (step % 997 == 0) {
        ASSERT_EQ(FreeListViolation(arena), "") << "after step " << step;
      }
    }
  }
  EXPECT_FALSE(Indexed(&arena->freelist)) << "a list of whole regions";
  EXPECT_EQ(FreeListViolation(arena), "");
  EXPECT_TRUE(LowLevelAlloc::DeleteArena(arena));
}

// Small blocks freed against large free neighbours: the merged block's
// links overwrite the record of the neighbour it absorbs, and its entry
// must still follow, on a list that keeps its index throughout.
// Whether a stale read of that record shows depends on the addresses the
// system gives, so the sequence runs with several seeds.
TEST(FitIndex, EntriesFollowSmallBlocksMergingIntoLargeOnes) {
  for (int seed = 1; seed <= 16; seed++) {
    LowLevelAlloc::Arena *arena = NewArenaWith(ListKind::kIndexed);
    {
      Churn churn(arena, seed);
      auto size = [](std::mt19937_64 &rng) -> size_t {
        return rng() % 10 == 0 ? 2000 + rng() % 30000 : 1 + rng() % 64;
      };
      for (int step = 0; step < 40000; step++) {
        churn.Next(48, size);
        // The whole tree now and then: it is the costly part.
        ASSERT_EQ(testing::IndexViolation(&arena->freelist, step % 64 == 0), "")
            << "seed " << seed << ", after step " << step;
      }
    }
    ASSERT_TRUE(LowLevelAlloc::DeleteArena(arena));
  }
}

// ---------------------------------------------------------------------------
// The arena record.

class ArenaConstructorTest : public ::testing::TestWithParam<uint32_t> {};

TEST_P(ArenaConstructorTest, LeavesTheFreshState) {
  const uint32_t flags = GetParam();
  alignas(
      LowLevelAlloc::Arena) unsigned char storage[sizeof(LowLevelAlloc::Arena)];
  std::memset(storage, 0xAB, sizeof(storage));  // old data in the storage
  auto *arena = new (storage) LowLevelAlloc::Arena(flags);
  EXPECT_EQ(reinterpret_cast<std::atomic<uint32_t> *>(&arena->lock)->load(),
            0u);
  EXPECT_EQ(arena->flags, flags);
  EXPECT_EQ(arena->allocation_count, 0);
  EXPECT_EQ(arena->pagesize, static_cast<size_t>(sysconf(_SC_PAGESIZE)));
  EXPECT_EQ(arena->size_quantum, 32u);
  EXPECT_EQ(arena->min_block_size, 64u);
  EXPECT_EQ(arena->random_state, 0u);
  EXPECT_EQ(arena->freelist.header.size, 0u);
  EXPECT_EQ(arena->freelist.header.magic,
            kMagicUnallocated ^ Addr(&arena->freelist.header));
  EXPECT_EQ(arena->freelist.header.arena, arena);
  EXPECT_EQ(Addr(arena->freelist.header.reserved), 0xABABABABABABABABu)
      << "never written";
  EXPECT_EQ(arena->freelist.levels, 0);
  for (AllocList *next : arena->freelist.next) EXPECT_EQ(next, nullptr);
}

INSTANTIATE_TEST_SUITE_P(Flags, ArenaConstructorTest,
                         ::testing::Values(0u, 1u, 2u, 3u, 0xFFFF0004u));

// ---------------------------------------------------------------------------
// The global arenas.

TEST(FreshProcessGlobals, SixteenThreadsShareArenasBuiltOnce) {
  ASSERT_NO_FATAL_FAILURE(RequireFreshProcess());
  constexpr int kThreads = 16;
  std::atomic<int> waiting{0};
  std::atomic<bool> go{false};
  LowLevelAlloc::Arena *seen[kThreads];
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&, t] {
      waiting++;
      while (!go.load()) {
      }
      seen[t] = LowLevelAlloc::DefaultArena();
    });
  }
  while (waiting.load() != kThreads) {
  }
  const int queries_before = interpose::counters().pagesize_queries.load();
  go = true;
  for (std::thread &t : threads) t.join();
  // Each construction asks for the page size once: three arenas, once.
  EXPECT_EQ(interpose::counters().pagesize_queries.load() - queries_before, 3);
  for (LowLevelAlloc::Arena *a : seen) EXPECT_EQ(a, seen[0]);
  EXPECT_EQ(seen[0],
            reinterpret_cast<LowLevelAlloc::Arena *>(default_arena_storage));
  EXPECT_EQ(create_globals_once.load(), kOnceFinished);
  EXPECT_EQ(UnhookedArena()->flags, 0u);
  EXPECT_EQ(UnhookedAsyncSigSafeArena()->flags, 2u);
  EXPECT_EQ(LowLevelAlloc::DefaultArena()->flags, 1u);
  EXPECT_EQ(interpose::counters().pagesize_queries.load() - queries_before, 3);
}

TEST(FreshProcessGlobals, AllocZeroBuildsTheArenasAndMapsNothing) {
  ASSERT_NO_FATAL_FAILURE(RequireFreshProcess());
  const int mmaps_before = interpose::counters().mmap_calls.load();
  EXPECT_EQ(LowLevelAlloc::Alloc(0), nullptr);
  EXPECT_EQ(create_globals_once.load(), kOnceFinished);
  EXPECT_EQ(interpose::counters().mmap_calls.load(), mmaps_before);
  EXPECT_EQ(LowLevelAlloc::DefaultArena()->allocation_count, 0);
}

// The first request of an arena: it maps one region, is handed the
// region's start, and leaves the rest free behind its block (none when it
// takes the region whole). Freeing it leaves the region whole again.
struct LayoutCase {
  size_t request;
  size_t block;      // length of the block handed out
  size_t region;     // length of the region mapped for it
  size_t remainder;  // free bytes left behind the block (0: none)
};

void PrintTo(const LayoutCase &c, std::ostream *os) {
  *os << "request " << c.request;
}

struct FirstRegion {
  void *block;
  interpose::Range region;
};

void AllocFirstRegion(const std::function<void *()> &alloc, const LayoutCase &c,
                      FirstRegion *first) {
  interpose::StartRecording();
  first->block = alloc();
  interpose::StopRecording();
  LowLevelAlloc::Arena *arena = HeaderOf(first->block)->arena;
  ASSERT_EQ(interpose::Mapped().size(), 1u);
  first->region = interpose::Mapped()[0];
  EXPECT_EQ(first->region.length, c.region);
  EXPECT_EQ(Addr(first->block), first->region.start + 32);
  EXPECT_EQ(HeaderOf(first->block)->size, c.block);
  const std::vector<FreeBlock> free_blocks = FreeBlocks(arena);
  if (c.remainder == 0) {
    EXPECT_TRUE(free_blocks.empty());
    EXPECT_EQ(arena->freelist.levels, 0);
  } else {
    ASSERT_EQ(free_blocks.size(), 1u);
    EXPECT_EQ(free_blocks[0].start, first->region.start + c.block);
    EXPECT_EQ(free_blocks[0].size, c.remainder);
  }
}

void FreeFirstRegion(LowLevelAlloc::Arena *arena, const FirstRegion &first) {
  LowLevelAlloc::Free(first.block);
  const std::vector<FreeBlock> free_blocks = FreeBlocks(arena);
  ASSERT_EQ(free_blocks.size(), 1u);
  EXPECT_EQ(free_blocks[0].start, first.region.start);
  EXPECT_EQ(free_blocks[0].size, first.region.length);
}

// The first allocations of a process, from the default arena.
struct FirstAllocCase {
  LayoutCase layout;
  int remainder_levels;
};

void PrintTo(const FirstAllocCase &c, std::ostream *os) {
  *os << "Alloc(" << c.layout.request << ")";
}

class FreshProcessFirstAlloc : public ::testing::TestWithParam<FirstAllocCase> {
};

TEST_P(FreshProcessFirstAlloc, SplitsOneRegion) {
  ASSERT_NO_FATAL_FAILURE(RequireFreshProcess());
  const FirstAllocCase &c = GetParam();
  FirstRegion first;
  ASSERT_NO_FATAL_FAILURE(
      AllocFirstRegion([&] { return LowLevelAlloc::Alloc(c.layout.request); },
                       c.layout, &first));
  LowLevelAlloc::Arena *arena = LowLevelAlloc::DefaultArena();
  void *p = first.block;
  EXPECT_EQ(HeaderOf(p)->arena, arena);
  EXPECT_EQ(HeaderOf(p)->magic, kMagicAllocated ^ (Addr(p) - 32));
  // The region took 12 levels (10 + a draw of 2 from state 0), the
  // remainder 10 + a draw of 2 from 0xD3DC167E.
  EXPECT_EQ(FreeBlocks(arena)[0].levels, c.remainder_levels);
  EXPECT_EQ(arena->random_state, 0xD6651C2Cu);
  EXPECT_EQ(arena->allocation_count, 1);
  EXPECT_EQ(FreeListViolation(arena), "");

  ASSERT_NO_FATAL_FAILURE(FreeFirstRegion(arena, first));
  EXPECT_EQ(arena->allocation_count, 0);
  EXPECT_EQ(HeaderOf(p)->magic, kMagicUnallocated ^ (Addr(p) - 32));
  EXPECT_EQ(Addr(HeaderOf(p)->arena), Addr(arena));
}

INSTANTIATE_TEST_SUITE_P(
    Requests, FreshProcessFirstAlloc,
    ::testing::Values(FirstAllocCase{{1, 64, kRegion, kRegion - 64}, 12},
                      FirstAllocCase{{100, 160, kRegion, kRegion - 160}, 12}));

// ---------------------------------------------------------------------------
// The lock section.

uint32_t LockWord(LowLevelAlloc::Arena *arena) {
  return reinterpret_cast<std::atomic<uint32_t> *>(&arena->lock)->load();
}

// An arena of the test's own, whole and deleted at the end.
class ArenaLockTest : public ::testing::Test {
 protected:
  LowLevelAlloc::Arena *Make(int32_t flags) {
    arena_ = LowLevelAlloc::NewArena(flags);
    return arena_;
  }
  void TearDown() override {
    EXPECT_EQ(testing::FreeListViolation(arena_), "");
    EXPECT_TRUE(LowLevelAlloc::DeleteArena(arena_));
  }

 private:
  LowLevelAlloc::Arena *arena_ = nullptr;
};

TEST_F(ArenaLockTest, PlainArenaMakesNoSignalCalls) {
  LowLevelAlloc::Arena *arena = Make(0);
  const int before = interpose::counters().sigmask_calls.load();
  {
    ArenaLock section(arena);
    EXPECT_EQ(LockWord(arena) & 1, 1u);
    section.Leave();
  }
  LowLevelAlloc::Free(LowLevelAlloc::AllocWithArena(100, arena));
  EXPECT_EQ(interpose::counters().sigmask_calls.load(), before);
}

// An allocation and a free on an async-signal-safe arena that has its
// region already: one block and one restore of the mask each, no more.
TEST_F(ArenaLockTest, AsyncSigSafeSectionChangesTheMaskTwice) {
  LowLevelAlloc::Arena *arena = Make(LowLevelAlloc::kAsyncSigSafe);
  LowLevelAlloc::Free(LowLevelAlloc::AllocWithArena(100, arena));
  const int before = interpose::counters().sigmask_calls.load();
  void *p = LowLevelAlloc::AllocWithArena(100, arena);
  EXPECT_EQ(interpose::counters().sigmask_calls.load() - before, 2);
  LowLevelAlloc::Free(p);
  EXPECT_EQ(interpose::counters().sigmask_calls.load() - before, 4);
}

TEST_F(ArenaLockTest, AsyncSigSafeArenaBlocksEverySignalInside) {
  LowLevelAlloc::Arena *arena = Make(LowLevelAlloc::kAsyncSigSafe);
  sigset_t caller, inside, after;
  sigemptyset(&caller);
  sigaddset(&caller, SIGUSR2);
  ASSERT_EQ(pthread_sigmask(SIG_SETMASK, &caller, nullptr), 0);
  {
    ArenaLock section(arena);
    pthread_sigmask(SIG_BLOCK, nullptr, &inside);
    section.Leave();
  }
  pthread_sigmask(SIG_BLOCK, nullptr, &after);
  sigset_t all;
  sigfillset(&all);
  for (int sig = 1; sig < NSIG; sig++) {
    if (sig == SIGKILL || sig == SIGSTOP || !sigismember(&all, sig)) continue;
    EXPECT_TRUE(sigismember(&inside, sig)) << "signal " << sig;
    EXPECT_EQ(sigismember(&after, sig), sigismember(&caller, sig))
        << "signal " << sig;
  }
  sigemptyset(&caller);
  pthread_sigmask(SIG_SETMASK, &caller, nullptr);
}

TEST_F(ArenaLockTest, FailedBlockingRestoresNothing) {
  LowLevelAlloc::Arena *arena = Make(LowLevelAlloc::kAsyncSigSafe);
  interpose::fail_next_sigmask_block = EINVAL;
  const int before = interpose::counters().sigmask_calls.load();
  {
    ArenaLock section(arena);
    section.Leave();
  }
  EXPECT_EQ(interpose::counters().sigmask_calls.load() - before,
            1);  // the failed block
}

// An async-signal-safe arena of the test's own, and a SIGUSR1 handler of
// its own, put back as it was at the end; handlers find the arena in
// signal_arena.
std::atomic<LowLevelAlloc::Arena *> signal_arena{nullptr};

class SignalArenaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    arena_ = LowLevelAlloc::NewArena(LowLevelAlloc::kAsyncSigSafe);
    signal_arena = arena_;
  }
  void TearDown() override {
    if (installed_) sigaction(SIGUSR1, &old_, nullptr);
    EXPECT_EQ(FreeListViolation(arena_), "");
    EXPECT_TRUE(LowLevelAlloc::DeleteArena(arena_));
  }
  void Handle(void (*handler)(int)) {
    struct sigaction sa = {};
    sa.sa_handler = handler;
    sigemptyset(&sa.sa_mask);
    ASSERT_EQ(sigaction(SIGUSR1, &sa, &old_), 0);
    installed_ = true;
  }

  LowLevelAlloc::Arena *arena_ = nullptr;
  struct sigaction old_ = {};
  bool installed_ = false;
};

std::atomic<int> handler_runs{0};
std::atomic<uint32_t> handler_saw_lock{0xFFFFFFFF};

void RecordLockState(int) {
  handler_saw_lock = LockWord(signal_arena.load());
  handler_runs++;
}

TEST_F(SignalArenaTest, SignalWaitsUntilTheLockIsReleased) {
  ASSERT_NO_FATAL_FAILURE(Handle(RecordLockState));
  {
    ArenaLock section(arena_);
    raise(SIGUSR1);
    EXPECT_EQ(handler_runs.load(), 0) << "delivered inside the section";
    section.Leave();
  }
  EXPECT_EQ(handler_runs.load(), 1);
  EXPECT_EQ(handler_saw_lock.load() & 1, 0u)
      << "the handler ran with the lock held";
}

// ---------------------------------------------------------------------------
// Returning blocks and allocation, on arenas of their own: every test runs
// on a walked list and on one that keeps its fit index throughout, and
// the fixture proves the arena whole at the end.

class ArenaTest : public ::testing::Test {
 protected:
  void MakeArena(ListKind kind) {
    kind_ = kind;
    arena_ = NewArenaWith(kind);
  }
  void TearDown() override {
    EXPECT_EQ(FreeListViolation(arena_), "");
    EXPECT_EQ(Indexed(&arena_->freelist), kind_ == ListKind::kIndexed);
    EXPECT_TRUE(LowLevelAlloc::DeleteArena(arena_));
  }
  void *Alloc(size_t n) { return LowLevelAlloc::AllocWithArena(n, arena_); }

  ListKind kind_ = ListKind::kWalked;
  LowLevelAlloc::Arena *arena_ = nullptr;
};

const auto kBothLists =
    ::testing::Values(ListKind::kWalked, ListKind::kIndexed);

class ArenaOnEachList : public ArenaTest,
                        public ::testing::WithParamInterface<ListKind> {
 protected:
  void SetUp() override { MakeArena(GetParam()); }
};

INSTANTIATE_TEST_SUITE_P(Lists, ArenaOnEachList, kBothLists);

// A table of cases, each on both kinds of list.
template <typename Case>
class ArenaCaseTest
    : public ArenaTest,
      public ::testing::WithParamInterface<std::tuple<Case, ListKind>> {
 protected:
  void SetUp() override { MakeArena(std::get<1>(this->GetParam())); }
  const Case &TestCase() const { return std::get<0>(this->GetParam()); }
};

class FirstRequestLayout : public ArenaCaseTest<LayoutCase> {};

TEST_P(FirstRequestLayout, TakesOrSplitsTheFirstRegion) {
  FirstRegion first;
  ASSERT_NO_FATAL_FAILURE(AllocFirstRegion(
      [&] { return Alloc(TestCase().request); }, TestCase(), &first));
  ASSERT_NO_FATAL_FAILURE(FreeFirstRegion(arena_, first));
}

INSTANTIATE_TEST_SUITE_P(
    Requests, FirstRequestLayout,
    ::testing::Combine(
        ::testing::Values(
            LayoutCase{1, 64, kRegion, kRegion - 64},
            LayoutCase{65504, kRegion, kRegion, 0},        // exact fit
            LayoutCase{65472, kRegion, kRegion, 0},        // 32 over
            LayoutCase{65505, 65568, 2 * kRegion, 65504},  // two units
            LayoutCase{200000, 200032, 4 * kRegion, 4 * kRegion - 200032}),
        kBothLists));

// A second request against the 65536 - 1024 bytes left free by a first one.
struct SecondRequestCase {
  size_t rounded;    // the second request's rounded size
  size_t block;      // what it is handed
  size_t remainder;  // what stays free (0: nothing)
};

void PrintTo(const SecondRequestCase &c, std::ostream *os) {
  *os << "rounded " << c.rounded;
}

class SplitOrWhole : public ArenaCaseTest<SecondRequestCase> {};

TEST_P(SplitOrWhole, SplitsOnlyWhenAMinimumBlockRemains) {
  const SecondRequestCase &c = TestCase();
  void *first = Alloc(1024 - 32);
  ASSERT_EQ(FreeBlocks(arena_).size(), 1u);
  ASSERT_EQ(FreeBlocks(arena_)[0].size, kRegion - 1024);
  const uint32_t state_before = arena_->random_state;
  void *second = Alloc(c.rounded - 32);
  EXPECT_EQ(Addr(second), Addr(first) + 1024);
  EXPECT_EQ(HeaderOf(second)->size, c.block);
  std::vector<FreeBlock> free_blocks = FreeBlocks(arena_);
  if (c.remainder == 0) {
    EXPECT_TRUE(free_blocks.empty());
    EXPECT_EQ(arena_->random_state, state_before)
        << "no draw for a whole block";
  } else {
    ASSERT_EQ(free_blocks.size(), 1u);
    EXPECT_EQ(free_blocks[0].size, c.remainder);
    EXPECT_EQ(free_blocks[0].start, Addr(second) - 32 + c.block);
    uint32_t model = state_before;
    ModelDraw(&model);  // the remainder's insertion
    EXPECT_EQ(arena_->random_state, model);
  }
  LowLevelAlloc::Free(second);
  LowLevelAlloc::Free(first);
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, SplitOrWhole,
    ::testing::Combine(
        ::testing::Values(
            SecondRequestCase{kRegion - 1024, kRegion - 1024, 0},
            SecondRequestCase{kRegion - 1024 - 32, kRegion - 1024, 0},
            SecondRequestCase{kRegion - 1024 - 64, kRegion - 1024 - 64, 64}),
        kBothLists));

TEST_P(ArenaOnEachList, FirstFitTakesTheLowestFittingBlock) {
  void *a = Alloc(1000);
  void *b = Alloc(1000);
  void *c = Alloc(1000);
  void *d = Alloc(1000);
  LowLevelAlloc::Free(a);
  LowLevelAlloc::Free(c);  // the higher one last
  EXPECT_EQ(Alloc(1000), a);
  EXPECT_EQ(Alloc(1000), c);
  for (void *p : {a, b, c, d}) LowLevelAlloc::Free(p);
}

TEST_P(ArenaOnEachList, FreeBetweenTwoFreeNeighboursLeavesOneBlock) {
  void *a = Alloc(1000);
  void *b = Alloc(1000);
  void *c = Alloc(1000);
  void *d = Alloc(1000);  // keeps c from the free tail
  LowLevelAlloc::Free(a);
  LowLevelAlloc::Free(c);
  const uint32_t state_before = arena_->random_state;
  LowLevelAlloc::Free(b);
  std::vector<FreeBlock> free_blocks = FreeBlocks(arena_);
  ASSERT_EQ(free_blocks.size(), 2u);  // a+b+c, and the tail behind d
  EXPECT_EQ(free_blocks[0].start, Addr(a) - 32);
  EXPECT_EQ(free_blocks[0].size, 3 * 1056u);
  for (void *absorbed : {b, c}) {
    EXPECT_EQ(HeaderOf(absorbed)->magic, 0u);
    EXPECT_EQ(HeaderOf(absorbed)->arena, nullptr);
  }
  // One draw for b's insertion, one for each merge; the merged block's
  // levels follow its new size.
  uint32_t model = state_before;
  ModelDraw(&model);
  ModelDraw(&model);
  int last = ModelDraw(&model);
  EXPECT_EQ(arena_->random_state, model);
  EXPECT_EQ(free_blocks[0].levels, HalvingCount(3 * 1056, 64) + last);
  LowLevelAlloc::Free(d);
  free_blocks = FreeBlocks(arena_);
  ASSERT_EQ(free_blocks.size(), 1u);
  EXPECT_EQ(free_blocks[0].size, kRegion);
}

TEST_P(ArenaOnEachList, FreeMergesOnlyWithTheTouchingSide) {
  void *a = Alloc(1000);
  void *b = Alloc(1000);
  void *c = Alloc(1000);
  LowLevelAlloc::Free(a);  // free, but b lies between it and c
  LowLevelAlloc::Free(c);  // touches the free tail
  std::vector<FreeBlock> free_blocks = FreeBlocks(arena_);
  ASSERT_EQ(free_blocks.size(), 2u);
  EXPECT_EQ(free_blocks[0].start, Addr(a) - 32);
  EXPECT_EQ(free_blocks[0].size, 1056u);
  EXPECT_EQ(free_blocks[1].start, Addr(c) - 32);
  EXPECT_EQ(free_blocks[1].size, kRegion - 2 * 1056);
  LowLevelAlloc::Free(b);
}

TEST_P(ArenaOnEachList, RegionsComeBackWholeAfterEveryBlockIsFreed) {
  Churn churn(arena_, 7);
  interpose::StartRecording();
  for (int i = 0; i < 3000; i++) {
    churn.Next(33, Between(1, 3000));
    ASSERT_EQ(FreeListViolation(arena_), "") << "after step " << i;
  }
  interpose::StopRecording();
  churn.FreeAll();
  // The free list now holds exactly the mapped regions, touching ones merged.
  std::vector<interpose::Range> regions = interpose::Mapped();
  std::sort(regions.begin(), regions.end(),
            [](const interpose::Range &x, const interpose::Range &y) {
              return x.start < y.start;
            });
  std::vector<interpose::Range> merged;
  for (const interpose::Range &r : regions) {
    if (!merged.empty() &&
        merged.back().start + merged.back().length == r.start) {
      merged.back().length += r.length;
    } else {
      merged.push_back(r);
    }
  }
  std::vector<interpose::Range> free_ranges;
  for (const FreeBlock &b : FreeBlocks(arena_))
    free_ranges.push_back({b.start, b.size});
  EXPECT_EQ(free_ranges, merged);
  EXPECT_GT(regions.size(), 1u);
}

// ---------------------------------------------------------------------------
// Arena creation and deletion, and the live lists. Arena records live in
// the global arena that the flags choose.

struct MetaCase {
  int32_t flags;
  LowLevelAlloc::Arena *(*meta)();
};

void PrintTo(const MetaCase &c, std::ostream *os) {
  *os << "flags " << c.flags;
}

class MetaDataArena : public ::testing::TestWithParam<MetaCase> {};

TEST_P(MetaDataArena, HoldsTheRecord) {
  LowLevelAlloc::Arena *meta = GetParam().meta();
  const int32_t count_before = meta->allocation_count;
  LowLevelAlloc::Arena *arena = LowLevelAlloc::NewArena(GetParam().flags);
  EXPECT_EQ(HeaderOf(arena)->arena, meta);
  // The record's block is as long as the arena alone makes it, whatever
  // else the record's rounding carries.
  EXPECT_EQ(HeaderOf(arena)->size, 384u);
  EXPECT_EQ(meta->allocation_count, count_before + 1);
  EXPECT_EQ(arena->flags, static_cast<uint32_t>(GetParam().flags));
  EXPECT_TRUE(LowLevelAlloc::DeleteArena(arena));
  EXPECT_EQ(meta->allocation_count, count_before);
}

INSTANTIATE_TEST_SUITE_P(
    Flags, MetaDataArena,
    ::testing::Values(
        MetaCase{0, UnhookedArena},
        MetaCase{LowLevelAlloc::kHooked, LowLevelAlloc::DefaultArena},
        MetaCase{LowLevelAlloc::kAsyncSigSafe, UnhookedAsyncSigSafeArena},
        MetaCase{LowLevelAlloc::kAsyncSigSafe | LowLevelAlloc::kHooked,
                 UnhookedAsyncSigSafeArena}));

// Created arenas stay on the live list of their kind, which fork walks,
// from NewArena to a DeleteArena that succeeds; the list is sound after
// every removal, from its head, middle or end.
std::vector<LowLevelAlloc::Arena *> LiveOf(bool async) {
  LiveArenas *list =
      LiveList(async ? ArenaKind::kAsyncSigSafe : ArenaKind::kPlain);
  std::vector<LowLevelAlloc::Arena *> out;
  for (ArenaRecord *c = list->first; c != nullptr; c = c->live_next) {
    out.push_back(&c->arena);
  }
  std::sort(out.begin(), out.end());
  return out;
}

TEST(LiveArenas, FollowNewArenaAndDeleteArena) {
  LowLevelAlloc::DefaultArena();
  const std::vector<LowLevelAlloc::Arena *> plain_before = LiveOf(false);
  const std::vector<LowLevelAlloc::Arena *> async_before = LiveOf(true);
  const int32_t kinds[] = {
      0,
      LowLevelAlloc::kAsyncSigSafe,
      LowLevelAlloc::kHooked,
      LowLevelAlloc::kAsyncSigSafe | LowLevelAlloc::kHooked,
      0,
      LowLevelAlloc::kHooked};
  std::vector<LowLevelAlloc::Arena *> arenas;
  for (int32_t flags : kinds) arenas.push_back(LowLevelAlloc::NewArena(flags));
  // Kept busy: a refused delete leaves the arena on its list.
  void *busy = LowLevelAlloc::AllocWithArena(10, arenas[2]);
  ASSERT_FALSE(LowLevelAlloc::DeleteArena(arenas[2]));
  LowLevelAlloc::Free(busy);
  // First made is last on the list, last made first: this order removes
  // from the middle, the end and the head.
  for (size_t k : {2u, 0u, 5u, 1u, 4u, 3u}) {
    std::vector<LowLevelAlloc::Arena *> plain = plain_before;
    std::vector<LowLevelAlloc::Arena *> async = async_before;
    for (size_t i = 0; i != arenas.size(); i++) {
      if (arenas[i] == nullptr) continue;
      ((kinds[i] & LowLevelAlloc::kAsyncSigSafe) != 0 ? async : plain)
          .push_back(arenas[i]);
    }
    std::sort(plain.begin(), plain.end());
    std::sort(async.begin(), async.end());
    EXPECT_EQ(LiveOf(false), plain);
    EXPECT_EQ(LiveOf(true), async);
    ASSERT_TRUE(LowLevelAlloc::DeleteArena(arenas[k]));
    arenas[k] = nullptr;
  }
  EXPECT_EQ(LiveOf(false), plain_before);
  EXPECT_EQ(LiveOf(true), async_before);
}

// ---------------------------------------------------------------------------
// Introspection: GetArenaStats and UsableSize.

// The figures of `arena` against what the free-list walkers see and what
// the caller holds: `live` lists every block out.
void ExpectStatsMatch(LowLevelAlloc::Arena *arena,
                      const std::vector<void *> &live) {
  LowLevelAlloc::ArenaStats st;
  LowLevelAlloc::GetArenaStats(arena, &st);
  size_t out_bytes = 0;
  for (void *p : live) out_bytes += HeaderOf(p)->size;
  const std::vector<FreeBlock> free_blocks = FreeBlocks(arena);
  size_t largest = 0;
  for (const FreeBlock &b : free_blocks) largest = std::max(largest, b.size);
  EXPECT_EQ(st.mapped_bytes, st.free_bytes + out_bytes);
  EXPECT_EQ(st.mapped_bytes % kRegion, 0u);
  EXPECT_EQ(st.free_bytes, testing::FreeBytes(arena));
  EXPECT_EQ(st.free_blocks, free_blocks.size());
  EXPECT_EQ(st.largest_free_block, largest);
  EXPECT_EQ(st.blocks_out, live.size());
}

class ArenaStatsTest : public ::testing::TestWithParam<int32_t> {};

TEST_P(ArenaStatsTest, FiguresFollowARandomWorkload) {
  LowLevelAlloc::Arena *arena = LowLevelAlloc::NewArena(GetParam());
  {
    Churn churn(arena, 99 + GetParam());
    ExpectStatsMatch(arena, churn.live());  // nothing mapped yet
    auto size = [](std::mt19937_64 &rng) -> size_t {
      return rng() % 8 == 0 ? 1 + rng() % 200000 : 1 + rng() % 3000;
    };
    for (int step = 0; step < 6000; step++) {
      const Churn::Step s = churn.Next(45, size);
      if (s.block != nullptr) {
        const size_t usable = LowLevelAlloc::UsableSize(s.block);
        ASSERT_GE(usable, s.request);
        ASSERT_LT(usable - s.request, 64u)
            << "rounding and a block taken whole";
        ASSERT_EQ(usable, HeaderOf(s.block)->size - 32);
        std::memset(s.block, 0xA5, usable);
      }
      if (step == 3000) {
        // A fit index from here on.
        testing::KeepIndex(&arena->freelist);
      }
      if (step % 250 == 0) ExpectStatsMatch(arena, churn.live());
    }
    ExpectStatsMatch(arena, churn.live());
    churn.FreeAll();
    ExpectStatsMatch(arena, churn.live());
  }
  EXPECT_EQ(FreeListViolation(arena), "");
  EXPECT_TRUE(LowLevelAlloc::DeleteArena(arena));
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, ArenaStatsTest,
    ::testing::Values(0, LowLevelAlloc::kHooked, LowLevelAlloc::kAsyncSigSafe,
                      LowLevelAlloc::kAsyncSigSafe | LowLevelAlloc::kHooked),
    [](const ::testing::TestParamInfo<int32_t> &info) {
      return std::string("Flags") + std::to_string(info.param);
    });

LowLevelAlloc::ArenaStats StatsOf(LowLevelAlloc::Arena *arena) {
  LowLevelAlloc::ArenaStats st;
  LowLevelAlloc::GetArenaStats(arena, &st);
  return st;
}

// The sum over the process is the sum over the global arenas and both live
// lists, and a deleted arena leaves it.
TEST(ArenaStatsSum, CoversEveryLiveArenaAndDropsADeletedOne) {
  LowLevelAlloc::Arena *kept = LowLevelAlloc::NewArena(0);
  LowLevelAlloc::Arena *other =
      LowLevelAlloc::NewArena(LowLevelAlloc::kAsyncSigSafe);
  void *a = LowLevelAlloc::AllocWithArena(70000, kept);
  void *b = LowLevelAlloc::AllocWithArena(100, other);
  LowLevelAlloc::Free(b);
  std::vector<LowLevelAlloc::Arena *> all = {LowLevelAlloc::DefaultArena(),
                                             UnhookedArena(),
                                             UnhookedAsyncSigSafeArena()};
  for (bool async : {false, true}) {
    for (LowLevelAlloc::Arena *x : LiveOf(async)) all.push_back(x);
  }
  LowLevelAlloc::ArenaStats expected{};
  for (LowLevelAlloc::Arena *x : all) {
    const LowLevelAlloc::ArenaStats st = StatsOf(x);
    expected.mapped_bytes += st.mapped_bytes;
    expected.free_bytes += st.free_bytes;
    expected.free_blocks += st.free_blocks;
    expected.largest_free_block =
        std::max(expected.largest_free_block, st.largest_free_block);
    expected.blocks_out += st.blocks_out;
  }
  const LowLevelAlloc::ArenaStats sum = StatsOf(nullptr);
  EXPECT_EQ(sum.mapped_bytes, expected.mapped_bytes);
  EXPECT_EQ(sum.free_bytes, expected.free_bytes);
  EXPECT_EQ(sum.free_blocks, expected.free_blocks);
  EXPECT_EQ(sum.largest_free_block, expected.largest_free_block);
  EXPECT_EQ(sum.blocks_out, expected.blocks_out);
  const LowLevelAlloc::ArenaStats gone = StatsOf(other);
  ASSERT_TRUE(LowLevelAlloc::DeleteArena(other));
  const LowLevelAlloc::ArenaStats after = StatsOf(nullptr);
  EXPECT_EQ(after.mapped_bytes, sum.mapped_bytes - gone.mapped_bytes);
  EXPECT_EQ(after.blocks_out, sum.blocks_out - 1) << "other's record";
  EXPECT_EQ(StatsOf(kept).blocks_out, 1u);
  LowLevelAlloc::Free(a);
  EXPECT_TRUE(LowLevelAlloc::DeleteArena(kept));
}

// A handler that interrupts one thread's allocations on an
// async-signal-safe arena, while a second thread uses it too, reads
// figures of one state every time. Every request rounds to 128 bytes, and
// so every free block is a multiple of 128 and every block out exactly 128
// bytes: the regions hold the free blocks and the blocks out exactly.
std::atomic<int> stats_reads{0};
std::atomic<int> stats_bad{0};

void ReadStatsInHandler(int) {
  LowLevelAlloc::ArenaStats st;
  LowLevelAlloc::GetArenaStats(signal_arena.load(), &st);
  const bool sound = st.mapped_bytes == st.free_bytes + 128 * st.blocks_out &&
                     st.mapped_bytes % kRegion == 0 &&
                     st.largest_free_block <= st.free_bytes &&
                     (st.free_blocks == 0) == (st.largest_free_block == 0);
  if (!sound) stats_bad++;
  stats_reads++;
}

TEST_F(SignalArenaTest, HandlerReadsStatsOfOneStateWhileTheArenaWorks) {
  ASSERT_NO_FATAL_FAILURE(Handle(ReadStatsInHandler));
  std::atomic<bool> stop{false};
  auto churn = [&](uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::vector<void *> mine(300, nullptr);
    while (!stop.load(std::memory_order_relaxed)) {
      void *&slot = mine[rng() % mine.size()];
      LowLevelAlloc::Free(slot);
      slot = LowLevelAlloc::AllocWithArena(65 + rng() % 32, arena_);
    }
    for (void *p : mine) LowLevelAlloc::Free(p);
  };
  std::thread target(churn, 1);
  std::thread other(churn, 2);
  const pthread_t t = target.native_handle();
  for (int i = 0; i < 3000; i++) {
    pthread_kill(t, SIGUSR1);
    if (i % 100 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  while (stats_reads.load() == 0) std::this_thread::yield();
  stop = true;
  target.join();
  other.join();
  std::printf("figures read in the handler: %d\n", stats_reads.load());
  EXPECT_GT(stats_reads.load(), 0);
  EXPECT_EQ(stats_bad.load(), 0) << "of " << stats_reads.load() << " reads";
  EXPECT_EQ(StatsOf(arena_).blocks_out, 0u);
}

// ---------------------------------------------------------------------------
// Walking, checking and bounding an arena.

// An arena of each kind the four calls treat apart: plain, async-signal-
// safe, and reserved; each walked or with its fit index.
struct WholeArenaCase {
  const char *name;
  int32_t flags;
  bool reserved;
  ListKind list;
};

void PrintTo(const WholeArenaCase &c, std::ostream *os) { *os << c.name; }

LowLevelAlloc::Arena *MakeArena(const WholeArenaCase &c) {
  if (!c.reserved) {
    LowLevelAlloc::Arena *arena = LowLevelAlloc::NewArena(c.flags);
    if (c.list == ListKind::kIndexed) testing::KeepIndex(&arena->freelist);
    return arena;
  }
  return LowLevelAlloc::NewReservedArena(c.flags, size_t{8} << 20);
}

class WholeArenaTest : public ::testing::TestWithParam<WholeArenaCase> {
 protected:
  void SetUp() override { arena_ = MakeArena(GetParam()); }
  void TearDown() override {
    EXPECT_EQ(FreeListViolation(arena_), "");
    EXPECT_TRUE(LowLevelAlloc::DeleteArena(arena_));
  }
  LowLevelAlloc::Arena *arena_ = nullptr;
};

struct Visited {
  uintptr_t block;
  size_t usable;
  bool in_use;
  bool operator<(const Visited &o) const { return block < o.block; }
};

std::vector<Visited> Visit(LowLevelAlloc::Arena *arena, size_t *count) {
  std::vector<Visited> seen;
  *count = LowLevelAlloc::VisitBlocks(
      arena,
      [](void *block, size_t usable, bool in_use, void *arg) {
        static_cast<std::vector<Visited> *>(arg)->push_back(
            {Addr(block), usable, in_use});
      },
      &seen);
  return seen;
}

// After every few steps of churn, the walk names exactly the blocks out
// (with UsableSize's figure) and the free blocks, each once, in address
// order within a region, and the whole check agrees and counts the same.
TEST_P(WholeArenaTest, WalkAndCheckFollowAChurn) {
  Churn churn(arena_, 41);
  for (int round = 0; round < 40; round++) {
    for (int i = 0; i < 50; i++) churn.Next(45, Between(1, 3000));
    size_t count = 0;
    std::vector<Visited> seen = Visit(arena_, &count);
    ASSERT_EQ(count, seen.size());
    std::vector<Visited> expected;
    for (void *p : churn.live()) {
      expected.push_back({Addr(p), LowLevelAlloc::UsableSize(p), true});
    }
    for (const FreeBlock &b : FreeBlocks(arena_)) {
      expected.push_back({b.start + 32, b.size - 32, false});
    }
    std::vector<Visited> sorted = seen;
    std::sort(sorted.begin(), sorted.end());
    std::sort(expected.begin(), expected.end());
    ASSERT_EQ(sorted.size(), expected.size()) << "round " << round;
    for (size_t k = 0; k < sorted.size(); k++) {
      EXPECT_EQ(sorted[k].block, expected[k].block);
      EXPECT_EQ(sorted[k].usable, expected[k].usable);
      EXPECT_EQ(sorted[k].in_use, expected[k].in_use);
    }
    // Each block starts where the one before it ends, except where the
    // walk moves to another region.
    size_t regions = 0;
    for (const regions::Region *r = ArenaRecordOf(arena_)->regions;
         r != nullptr; r = r->next) {
      regions++;
    }
    size_t jumps = seen.empty() ? 0 : 1;
    for (size_t k = 1; k < seen.size(); k++) {
      if (seen[k].block != seen[k - 1].block + seen[k - 1].usable + 32) jumps++;
    }
    EXPECT_LE(jumps, regions);
    EXPECT_EQ(LowLevelAlloc::CheckArena(arena_), count);
    EXPECT_GE(LowLevelAlloc::CheckArena(nullptr), count);
  }
}

// Where memory runs out, TryAllocWithArena says no and changes nothing:
// a reserved arena that is full, or any other whose next mapping the
// system refuses.
TEST_P(WholeArenaTest, TryAllocSaysNoAndChangesNothing) {
  const WholeArenaCase &c = GetParam();
  std::vector<void *> held;
  if (c.reserved) {
    const interpose::Counters &calls = interpose::counters();
    const int maps = calls.mmap_calls + calls.sys_mmap_calls;
    while (void *p = LowLevelAlloc::TryAllocWithArena(4000, arena_)) {
      held.push_back(p);
    }
    EXPECT_EQ(calls.mmap_calls + calls.sys_mmap_calls, maps)
        << "a reserved arena mapped again";
    EXPECT_GT(held.size(), 1500u);  // 8 MiB of 4,032-byte blocks
  } else {
    held.push_back(LowLevelAlloc::AllocWithArena(100, arena_));
  }
  const LowLevelAlloc::ArenaStats before = StatsOf(arena_);
  if (!c.reserved) {
    // The next mapping, the region's, is refused.
    std::atomic<int> &fail = (c.flags & LowLevelAlloc::kAsyncSigSafe) != 0
                                 ? interpose::fail_next_sys_mmap
                                 : interpose::fail_next_mmap;
    fail = ENOMEM;
  }
  EXPECT_EQ(LowLevelAlloc::TryAllocWithArena(size_t{1} << 24, arena_), nullptr);
  interpose::fail_next_sys_mmap = 0;
  interpose::fail_next_mmap = 0;
  const LowLevelAlloc::ArenaStats after = StatsOf(arena_);
  EXPECT_EQ(after.mapped_bytes, before.mapped_bytes);
  EXPECT_EQ(after.free_bytes, before.free_bytes);
  EXPECT_EQ(after.free_blocks, before.free_blocks);
  EXPECT_EQ(after.blocks_out, before.blocks_out);
  EXPECT_EQ(LowLevelAlloc::CheckArena(arena_), held.size() + after.free_blocks);
  EXPECT_EQ(LowLevelAlloc::TryAllocWithArena(0, arena_), nullptr);
  EXPECT_EQ(LowLevelAlloc::TryAllocWithArena(~size_t{0} - 100, arena_),
            nullptr);
  if (!c.reserved) {
    void *p = LowLevelAlloc::TryAllocWithArena(size_t{1} << 24, arena_);
    EXPECT_NE(p, nullptr) << "a later mapping goes through";
    held.push_back(p);
  }
  for (void *p : held) LowLevelAlloc::Free(p);
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, WholeArenaTest,
    ::testing::Values(
        WholeArenaCase{"PlainWalked", 0, false, ListKind::kWalked},
        WholeArenaCase{"PlainIndexed", 0, false, ListKind::kIndexed},
        WholeArenaCase{"AsyncSigSafeWalked", LowLevelAlloc::kAsyncSigSafe,
                       false, ListKind::kWalked},
        WholeArenaCase{"AsyncSigSafeIndexed", LowLevelAlloc::kAsyncSigSafe,
                       false, ListKind::kIndexed},
        WholeArenaCase{"Reserved", 0, true, ListKind::kWalked},
        WholeArenaCase{"ReservedAsyncSigSafe", LowLevelAlloc::kAsyncSigSafe,
                       true, ListKind::kWalked}),
    [](const ::testing::TestParamInfo<WholeArenaCase> &info) {
      return std::string(info.param.name);
    });

TEST(ReservedArenaTest, MapsItsRoundedSizeOnceAndGivesItBack) {
  for (size_t bytes : {size_t{1}, size_t{65536}, size_t{100000}}) {
    const int before = interpose::counters().mmap_calls;
    LowLevelAlloc::Arena *arena = LowLevelAlloc::NewReservedArena(0, bytes);
    ASSERT_NE(arena, nullptr);
    // The record's block may map the unhooked arena's first region too.
    EXPECT_LE(interpose::counters().mmap_calls - before, 2);
    const size_t expect = std::max<size_t>((bytes + 4095) / 4096 * 4096, 65536);
    EXPECT_EQ(StatsOf(arena).mapped_bytes, expect);
    EXPECT_EQ(StatsOf(arena).largest_free_block, expect);
    EXPECT_TRUE(LowLevelAlloc::DeleteArena(arena));
  }
  interpose::fail_next_mmap = ENOMEM;
  EXPECT_EQ(LowLevelAlloc::NewReservedArena(0, 1 << 20), nullptr);
  interpose::fail_next_mmap = 0;
  EXPECT_EQ(LowLevelAlloc::NewReservedArena(0, ~size_t{0}), nullptr);
  EXPECT_EQ(LowLevelAlloc::NewReservedArena(0, size_t{1} << 62), nullptr);
}

// A handler takes blocks from a reserved async-signal-safe arena that the
// thread it interrupted is also using, and gives them back.
std::atomic<LowLevelAlloc::Arena *> reserved_signal_arena{nullptr};
std::atomic<int> reserved_handler_got{0};

void TakeAndGiveInAHandler(int) {
  LowLevelAlloc::Arena *arena = reserved_signal_arena.load();
  void *p = LowLevelAlloc::TryAllocWithArena(500, arena);
  if (p != nullptr) {
    reserved_handler_got++;
    LowLevelAlloc::Free(p);
  }
  (void)LowLevelAlloc::CheckArena(arena);
}

TEST(ReservedArenaTest, WorksInsideASignalHandler) {
  LowLevelAlloc::Arena *arena = LowLevelAlloc::NewReservedArena(
      LowLevelAlloc::kAsyncSigSafe, size_t{1} << 20);
  ASSERT_NE(arena, nullptr);
  reserved_signal_arena = arena;
  struct sigaction sa = {}, old = {};
  sa.sa_handler = TakeAndGiveInAHandler;
  sigemptyset(&sa.sa_mask);
  ASSERT_EQ(sigaction(SIGUSR2, &sa, &old), 0);
  std::vector<void *> held;
  for (int i = 0; i < 200; i++) {
    if (void *p = LowLevelAlloc::TryAllocWithArena(3000, arena)) {
      held.push_back(p);
    }
    raise(SIGUSR2);
  }
  sigaction(SIGUSR2, &old, nullptr);
  EXPECT_EQ(reserved_handler_got.load(), 200);
  EXPECT_EQ(LowLevelAlloc::CheckArena(arena),
            held.size() + FreeBlocks(arena).size());
  for (void *p : held) LowLevelAlloc::Free(p);
  EXPECT_EQ(FreeListViolation(arena), "");
  EXPECT_TRUE(LowLevelAlloc::DeleteArena(arena));
}

// ---------------------------------------------------------------------------
// Fatal reports: every check and direct report, with its whole text. Rows
// named Damaged* overwrite one field of a header, a free-list node, a
// region or the arena and name it.

struct DeathCase {
  std::string name;
  std::function<void()> die;
  std::string report;
};

void PrintTo(const DeathCase &c, std::ostream *os) { *os << c.name; }

class LowLevelAllocDeathTest : public ::testing::TestWithParam<DeathCase> {};

TEST_P(LowLevelAllocDeathTest, ReportsAndEnds) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(GetParam().die(), GetParam().report);
}

// Fresh arenas for the dying children; the parent never runs these.
LowLevelAlloc::Arena *Fresh() { return LowLevelAlloc::NewArena(0); }

// Three blocks of 1000 bytes in a fresh arena, `a` freed: the search for
// 1000 bytes meets a's node first.
struct ThreeBlocks {
  // By default its list keeps the fit index from the start, so that the
  // search asks the index rather than walking one level, and every edit
  // takes its predecessors from the index; a walked list searches by the
  // walk and the descent.
  explicit ThreeBlocks(ListKind kind = ListKind::kIndexed)
      : arena(NewArenaWith(kind)) {
    LowLevelAlloc::Free(a);
  }
  LowLevelAlloc::Arena *arena;
  void *a = LowLevelAlloc::AllocWithArena(1000, arena);
  void *b = LowLevelAlloc::AllocWithArena(1000, arena);
  void *c = LowLevelAlloc::AllocWithArena(1000, arena);
  AllocList *FreeNode() { return BlockOf(a); }
  // a's link on its top level: on an indexed list a is the free tail's
  // predecessor there, named by the index, and the link must name the
  // tail.
  AllocList *&TopLink() { return FreeNode()->next[FreeNode()->levels - 1]; }
  // Both searches start on level 5, where a lies (a 1056-byte block has at
  // least 5 + 1 levels): the first stops at a, the second steps past it.
  void Search() { LowLevelAlloc::AllocWithArena(1000, arena); }
  void SearchPastTheNode() { LowLevelAlloc::AllocWithArena(2000, arena); }
};

// Five blocks of 1000 bytes in a fresh walked arena, a and c freed: two
// free nodes apart from the free tail, for the whole-arena check.
struct FiveBlocks {
  LowLevelAlloc::Arena *arena = LowLevelAlloc::NewArena(0);
  void *a = LowLevelAlloc::AllocWithArena(1000, arena);
  void *b = LowLevelAlloc::AllocWithArena(1000, arena);
  void *c = LowLevelAlloc::AllocWithArena(1000, arena);
  void *d = LowLevelAlloc::AllocWithArena(1000, arena);
  FiveBlocks() {
    LowLevelAlloc::Free(a);
    LowLevelAlloc::Free(c);
  }
  void Check() { LowLevelAlloc::CheckArena(arena); }
};

// A freed block that starts a free block: its header keeps its arena and
// the free magic.
void *FreedAtTheStartOfAFreeBlock() {
  LowLevelAlloc::Arena *arena = Fresh();
  void *a = LowLevelAlloc::AllocWithArena(100, arena);
  LowLevelAlloc::AllocWithArena(100, arena);  // keeps a from merging
  LowLevelAlloc::Free(a);
  return a;
}

// A freed block merged into its free predecessor: its header names no
// arena.
void *FreedIntoItsPredecessor() {
  LowLevelAlloc::Arena *arena = Fresh();
  void *a = LowLevelAlloc::AllocWithArena(100, arena);
  void *b = LowLevelAlloc::AllocWithArena(100, arena);
  LowLevelAlloc::AllocWithArena(100, arena);
  LowLevelAlloc::Free(a);
  LowLevelAlloc::Free(b);  // merges into a
  return b;
}

// An arena with one free region and no blocks out, ready to delete.
AllocList *EmptyArenaRegion(LowLevelAlloc::Arena *arena) {
  LowLevelAlloc::Free(LowLevelAlloc::AllocWithArena(100, arena));
  return arena->freelist.next[0];
}

// An arena that DeleteArena has taken back.
LowLevelAlloc::Arena *Deleted() {
  LowLevelAlloc::Arena *arena = Fresh();
  LowLevelAlloc::DeleteArena(arena);
  return arena;
}

// A link that rises and lies on the quantum but outside user memory, as
// stale caller data such as a memset pattern can.
AllocList *const kOutOfUserMemory =
    reinterpret_cast<AllocList *>(uintptr_t{0xa0a0a0a0a0a0a0a0});

// Frees the caller address of a forged header on the stack that names
// `arena`.
void FreeForgedHeader(LowLevelAlloc::Arena *arena) {
  alignas(32) AllocList::Header forged[2] = {};
  forged[0].arena = arena;
  LowLevelAlloc::Free(&forged[1]);
}

std::string SumCheck() {
  return report::Check("sum >= a", "LowLevelAlloc arithmetic overflow");
}

// A node that the index named as a predecessor and that failed `condition`.
std::string NamedPredecessorCheck(const char *condition) {
  return report::Check(condition,
                       "fit index predecessor disagrees with freelist");
}

const DeathCase kDeathCases[] = {
    {"LevelCheck", [] { LLA_SkiplistLevels(40, 64, nullptr); },
     report::Check("level >= 1", "block not big enough for even one level")},
    {"DeleteOfANodeNotOnTheList",
     [] {
       AllocList head = {}, node = {};
       AllocList *prev[kSkiplistMaxLevels];
       node.levels = 1;
       LLA_SkiplistDelete(&head, &node, prev);
     },
     report::Check("e == found", "element not in freelist")},
    {"SectionNotLeft", [] { ArenaLock section(Fresh()); },
     report::Check("left_", "haven't left Arena region")},
    {"SectionUnwound",
     [] {
       try {
         ArenaLock section(Fresh());
         throw 1;
       } catch (int) {
       }
     },
     report::Check("left_", "haven't left Arena region")},
    {"RestoringTheMaskFails",
     [] {
       LowLevelAlloc::Arena *arena =
           LowLevelAlloc::NewArena(LowLevelAlloc::kAsyncSigSafe);
       interpose::fail_next_sigmask_setmask = EINVAL;
       LowLevelAlloc::AllocWithArena(8, arena);
     },
     report::Fatal("pthread_sigmask failed: 22")},
    {"DoubleFreeOfABlockThatHeadsAFreeBlock",
     [] { LowLevelAlloc::Free(FreedAtTheStartOfAFreeBlock()); },
     report::Check("f->header.magic == Magic(kMagicAllocated, &f->header)",
                   "bad magic number in AddToFreelist()")},
    {"DoubleFreeOfABlockMergedIntoItsPredecessor",
     [] { LowLevelAlloc::Free(FreedIntoItsPredecessor()); },
     report::Check("arena != nullptr", "bad arena pointer in Free()")},
    {"DamagedHandedOutMagic",
     [] {
       void *p = LowLevelAlloc::AllocWithArena(100, Fresh());
       HeaderOf(p)->magic ^= 1;
       LowLevelAlloc::Free(p);
     },
     report::Check("f->header.magic == Magic(kMagicAllocated, &f->header)",
                   "bad magic number in AddToFreelist()")},
    {"BlockOfAnotherArena",
     [] {
       LowLevelAlloc::Arena *other = Fresh();
       void *p = LowLevelAlloc::AllocWithArena(100, Fresh());
       ArenaLock section(other);
       AddToFreelist<tools::Tested>(p, other);
     },
     report::Check("f->header.arena == arena",
                   "bad arena pointer in AddToFreelist()")},
    {"DamagedArenaAllocationCount",
     [] {
       LowLevelAlloc::Arena *arena = Fresh();
       void *p = LowLevelAlloc::AllocWithArena(100, arena);
       arena->allocation_count = 0;
       LowLevelAlloc::Free(p);
     },
     report::Check("arena->allocation_count > 0", "nothing in arena to free")},
    {"DamagedHandedOutSize",
     [] {
       void *p = LowLevelAlloc::AllocWithArena(100, Fresh());
       HeaderOf(p)->size = 40;  // no room for a single link
       LowLevelAlloc::Free(p);
     },
     report::Check("level >= 1", "block not big enough for even one level")},
    {"DamagedHandedOutArena",
     [] {
       void *p = LowLevelAlloc::AllocWithArena(100, Fresh());
       HeaderOf(p)->arena = nullptr;
       LowLevelAlloc::Free(p);
     },
     report::Check("arena != nullptr", "bad arena pointer in Free()")},
    {"DamagedFreeNodeNextOnLevelZero",
     [] {
       ThreeBlocks t(ListKind::kWalked);
       t.FreeNode()->next[0] = nullptr;  // the free tail drops off level 0 only
       LowLevelAlloc::AllocWithArena(5000, t.arena);  // found on a higher level
     },
     report::Check("e == found", "element not in freelist")},
    {"NullArenaRequestZero", [] { LowLevelAlloc::AllocWithArena(0, nullptr); },
     report::Check("arena != nullptr", "must pass a valid arena")},
    {"NullArenaRequestSixteen",
     [] { LowLevelAlloc::AllocWithArena(16, nullptr); },
     report::Check("arena != nullptr", "must pass a valid arena")},
    {"OverflowAddingTheHeader", [] { LowLevelAlloc::Alloc(~size_t{0} - 31); },
     SumCheck()},
    {"OverflowAddingTheHeaderMax", [] { LowLevelAlloc::Alloc(~size_t{0}); },
     SumCheck()},
    {"OverflowRoundingLow", [] { LowLevelAlloc::Alloc(~size_t{0} - 62); },
     SumCheck()},
    {"OverflowRoundingHigh", [] { LowLevelAlloc::Alloc(~size_t{0} - 32); },
     SumCheck()},
    {"OverflowGrowing", [] { LowLevelAlloc::Alloc(~size_t{0} - 63); },
     SumCheck()},
    {"DamagedFreeNodeLevels",
     [] {
       ThreeBlocks t(ListKind::kWalked);
       t.FreeNode()->levels = 0;
       t.SearchPastTheNode();
     },
     report::Check("i < prev->levels", "too few levels in Next()")},
    {"DamagedFreeNodeMagic",
     [] {
       ThreeBlocks t;
       t.FreeNode()->header.magic = 0;
       t.Search();
     },
     report::Check(
         "next->header.magic == Magic(kMagicUnallocated, &next->header)",
         "bad magic number in Next()")},
    {"DamagedFreeNodeArena",
     [] {
       ThreeBlocks t;
       t.FreeNode()->header.arena = Fresh();
       t.Search();
     },
     report::Check("next->header.arena == arena",
                   "bad arena pointer in Next()")},
    {"DamagedFreeNodeNextInsideItsBlock",
     [] {
       ThreeBlocks t(ListKind::kWalked);
       // A forged free node inside a's block, linked as a's successor on
       // level 5, which the walk takes: in order, but a's block reaches
       // past it.
       auto *fake = reinterpret_cast<AllocList *>(
           reinterpret_cast<char *>(t.FreeNode()) + 512);
       fake->header.size = 64;
       fake->header.magic = Magic(kMagicUnallocated, &fake->header);
       fake->header.arena = t.arena;
       fake->levels = kMaxLevel;
       t.FreeNode()->next[5] = fake;
       t.SearchPastTheNode();
     },
     report::Check("reinterpret_cast<char *>(prev) + prev->header.size < "
                   "reinterpret_cast<char *>(next)",
                   "malformed freelist")},
    {"DamagedFreeNodeNextToItself",
     [] {
       // The index names a as the free tail's predecessor on a's top level.
       ThreeBlocks t;
       t.TopLink() = t.FreeNode();
       t.SearchPastTheNode();
     },
     NamedPredecessorCheck(
         "p->next[l] == reinterpret_cast<AllocList *>(n.succ[l])")},
    {"DamagedFreeNodeNextToItselfOnTheWalk",
     [] {
       // Without the index the search walks level 5, where a lies.
       LowLevelAlloc::Arena *arena = Fresh();
       void *a = LowLevelAlloc::AllocWithArena(1000, arena);
       LowLevelAlloc::AllocWithArena(1000, arena);
       LowLevelAlloc::Free(a);
       BlockOf(a)->next[5] = BlockOf(a);
       LowLevelAlloc::AllocWithArena(2000, arena);
     },
     report::Check("prev < next", "unordered freelist")},
    {"DamagedFreeNodeNextToItselfBelowAFreedBlock",
     [] {
       // The search for b's place on level 0 meets a's self-link.
       ThreeBlocks t(ListKind::kWalked);
       t.FreeNode()->next[0] = t.FreeNode();
       LowLevelAlloc::Free(t.b);
     },
     report::Check("prev < next", "unordered freelist")},
    {"DamagedIndexEntry",
     [] {
       // a's entry now promises 4096 bytes.
       ThreeBlocks t;
       FitIndexSet(FitIndexOf(&t.arena->freelist), GranuleOf(t.FreeNode()),
                   static_cast<uint16_t>((4096 / kSizeQuantum) << 2 |
                                         (EntryOf(t.FreeNode()) & 3)),
                   KeyOf(t.FreeNode()));
       t.SearchPastTheNode();
     },
     report::Check("EntryOf(e) == answer.promised",
                   "fit index entry disagrees with freelist")},
    {"DamagedIndexMaximumOverNoNode",
     [] {
       // The root's maximum over a's and the tail's subtree stays, but the
       // subtree is gone: the promise is kept by no node.
       ThreeBlocks t;
       FitIndex *x = FitIndexOf(&t.arena->freelist);
       x->root->child[SlotAt(GranuleOf(t.FreeNode()), x->height)] = nullptr;
       t.SearchPastTheNode();
     },
     report::Check("entry_max == kEntryMaxSaturated",
                   "entry maximum without a fit in freelist")},
    {"DamagedIndexKeyMaximumOverNoChild",
     [] {
       // The root promises a node of every level count in the empty slot
       // beside c's: the stair that names c's predecessors below steps
       // into it.
       ThreeBlocks t;
       FitIndex *x = FitIndexOf(&t.arena->freelist);
       const int s = SlotAt(GranuleOf(BlockOf(t.c)), x->height);
       const int beside = s > 0 ? s - 1 : s + 1;
       if (x->root->child[beside] != nullptr) {
         std::fputs("fixture: the slot beside c's is not empty\n", stderr);
         std::abort();
       }
       x->root->top[beside] = static_cast<uint8_t>(kMaxLevel << 2 | 3);
       LowLevelAlloc::Free(t.c);
     },
     report::Check("child != nullptr",
                   "fit index maximum without a node below")},
    {"DamagedIndexKeyMaximumOverAnEmptiedLeaf",
     [] {
       // a's key is gone from its leaf, but its parent's maximum still
       // promises it: the stair that names c's predecessors below, from
       // c's own leaf, steps into a's and finds no key there.
       LowLevelAlloc::Arena *arena = NewArenaWith(ListKind::kIndexed);
       void *a = LowLevelAlloc::AllocWithArena(5000, arena);
       LowLevelAlloc::AllocWithArena(5000, arena);
       void *c = LowLevelAlloc::AllocWithArena(5000, arena);
       LowLevelAlloc::Free(a);
       FitIndex *x = FitIndexOf(&arena->freelist);
       auto *leaf = const_cast<FitLeaf *>(FitLeafAt(x, GranuleOf(BlockOf(a))));
       if (leaf == FitLeafAt(x, GranuleOf(BlockOf(c)))) {
         std::fputs("fixture: a and c share a leaf\n", stderr);
         std::abort();
       }
       leaf->key[SlotAt(GranuleOf(BlockOf(a)), 0)] = 0;
       LowLevelAlloc::Free(c);
     },
     report::Check("bits != 0", "fit index maximum without a node below")},
    {"DamagedFreeNodeAboveAMergeLevelsLowered",
     [] {
       // z, above y, keeps its link on the level above its lowered count;
       // freeing y merges x, y and z into x.
       LowLevelAlloc::Arena *arena = NewArenaWith(ListKind::kIndexed);
       void *x = LowLevelAlloc::AllocWithArena(1000, arena);
       void *y = LowLevelAlloc::AllocWithArena(1000, arena);
       void *z = LowLevelAlloc::AllocWithArena(1000, arena);
       LowLevelAlloc::AllocWithArena(1000, arena);
       LowLevelAlloc::Free(x);
       LowLevelAlloc::Free(z);
       BlockOf(z)->levels -= 1;
       LowLevelAlloc::Free(y);
     },
     report::Check("above >= head->levels || (above < a->levels ? a : "
                   "PredecessorOn(head, prev, above)) ->next[above] != n",
                   "element not in freelist")},
    {"DamagedFreeNodeSizeRaisedIntoALiveBlockOnAnIndexedList",
     [] {
       // y's size now reaches into z, short of the free tail; a, first on
       // the search's level, is too small, so the index names y.
       LowLevelAlloc::Arena *arena = NewArenaWith(ListKind::kIndexed);
       void *a = LowLevelAlloc::AllocWithArena(1000, arena);
       LowLevelAlloc::AllocWithArena(1000, arena);
       void *y = LowLevelAlloc::AllocWithArena(3000, arena);
       LowLevelAlloc::AllocWithArena(1000, arena);
       LowLevelAlloc::Free(a);
       LowLevelAlloc::Free(y);
       BlockOf(y)->header.size += 512;
       LowLevelAlloc::AllocWithArena(2000, arena);
     },
     report::Check("EntryOf(e) == answer.promised",
                   "fit index entry disagrees with freelist")},
    {"DamagedIndexNamingABlockHandedOut",
     [] {
       // An entry at b, which is handed out, and no level key: the first
       // node that the keys name at b's place is the free tail.
       ThreeBlocks t;
       FitIndexSet(FitIndexOf(&t.arena->freelist), GranuleOf(BlockOf(t.b)),
                   static_cast<uint16_t>((4096 / kSizeQuantum) << 2 |
                                         (Addr(BlockOf(t.b)) / 32 & 3)),
                   0);
       t.SearchPastTheNode();
     },
     report::Check("e == found", "element not in freelist")},
    {"DamagedFreeNodeLevelsLowered",
     [] {
       // a keeps its links on the levels above its count: taking it off
       // the list would leave it linked there.
       ThreeBlocks t;
       t.FreeNode()->levels -= 1;
       t.Search();
     },
     report::Check("e == found", "element not in freelist")},
    {"DamagedFreeNodeSizeRaised",
     [] {
       // a would reach past b into the free block after c; on a walked
       // list a, first on the search's level, fits by that size.
       ThreeBlocks t(ListKind::kWalked);
       t.FreeNode()->header.size = 4096;
       t.Search();
     },
     report::Check("EndsBeforeItsSuccessor(s)", "malformed freelist")},
    {"DamagedFreeNodeNextIntoAHandedOutBlock",
     [] {
       // The search for c's place follows a's link into b, which is handed
       // out: c would be linked through b's memory.
       ThreeBlocks t(ListKind::kWalked);
       t.FreeNode()->next[0] = BlockOf(t.b);
       LowLevelAlloc::Free(t.c);
     },
     report::Check(
         "p == head || p->header.magic == Magic(kMagicUnallocated, &p->header)",
         "malformed freelist")},
    {"DamagedFreeNodeTopLinkOffTheQuantum",
     [] {
       // Never followed: the index's name for the link is the free tail.
       ThreeBlocks t;
       t.TopLink() = reinterpret_cast<AllocList *>(Addr(t.FreeNode()) + 8);
       t.SearchPastTheNode();
     },
     NamedPredecessorCheck(
         "p->next[l] == reinterpret_cast<AllocList *>(n.succ[l])")},
    // A node that the index names as a predecessor is checked before its
    // links are read: here a, named below the free tail (an allocation
    // that a is too small for) and below b (a free of b, which a touches).
    {"NamedPredecessorMagic",
     [] {
       ThreeBlocks t;
       t.FreeNode()->header.magic =
           Magic(kMagicAllocated, &t.FreeNode()->header);
       LowLevelAlloc::Free(t.c);
     },
     NamedPredecessorCheck(
         "p->header.magic == Magic(kMagicUnallocated, &p->header)")},
    {"NamedPredecessorArena",
     [] {
       ThreeBlocks t;
       t.FreeNode()->header.arena = Fresh();
       LowLevelAlloc::Free(t.b);
     },
     NamedPredecessorCheck("p->header.arena == arena")},
    {"NamedPredecessorLevelsBelowItsName",
     [] {
       ThreeBlocks t;
       t.FreeNode()->levels = 1;
       t.SearchPastTheNode();
     },
     NamedPredecessorCheck(
         "LevelCountValid(p->levels) && p->levels >= levels")},
    {"NamedPredecessorLevelsPastTheMost",
     [] {
       ThreeBlocks t;
       t.FreeNode()->levels = kSkiplistMaxLevels;
       LowLevelAlloc::Free(t.c);
     },
     NamedPredecessorCheck(
         "LevelCountValid(p->levels) && p->levels >= levels")},
    {"NamedPredecessorSizeOverItsPlace",
     [] {
       // a's size now reaches into b, which is being freed.
       ThreeBlocks t;
       t.FreeNode()->header.size += kSizeQuantum;
       LowLevelAlloc::Free(t.b);
     },
     NamedPredecessorCheck("p->header.size <= end - Addr(p)")},
    {"NamedPredecessorLinkOnLevelZero",
     [] {
       // a's level-0 link skips the free tail that the index names.
       ThreeBlocks t;
       t.FreeNode()->next[0] = nullptr;
       LowLevelAlloc::Free(t.b);
     },
     NamedPredecessorCheck(
         "p->next[l] == reinterpret_cast<AllocList *>(n.succ[l])")},
    {"DamagedFreeNodeNextOutOfUserMemoryInTheStats",
     [] {
       ThreeBlocks t;
       t.FreeNode()->next[0] = kOutOfUserMemory;
       LowLevelAlloc::ArenaStats stats;
       LowLevelAlloc::GetArenaStats(t.arena, &stats);
     },
     report::Check("PlausibleNodeAddress(n->next[0])", "malformed freelist")},
    // b freed between two free blocks: its successor c, merged in, has a
    // level count that bounds the levels it is unlinked from.
    {"MergedSuccessorWithLevelsBelowOne",
     [] {
       ThreeBlocks t;
       LowLevelAlloc::Free(t.c);
       BlockOf(t.c)->levels = -1000;
       LowLevelAlloc::Free(t.b);
     },
     report::Check("LevelCountValid(n->levels)",
                   "bad level count in freelist")},
    {"MergedSuccessorWithLevelsPastTheMost",
     [] {
       ThreeBlocks t;
       LowLevelAlloc::Free(t.c);
       BlockOf(t.c)->levels = INT32_MAX;
       LowLevelAlloc::Free(t.b);
     },
     report::Check("LevelCountValid(n->levels)",
                   "bad level count in freelist")},
    {"DamagedFreeNodeNextOutOfUserMemoryWhenTheIndexStarts",
     [] {
       LowLevelAlloc::Arena *arena = Fresh();
       void *a = LowLevelAlloc::AllocWithArena(1000, arena);
       LowLevelAlloc::AllocWithArena(1000, arena);
       LowLevelAlloc::Free(a);
       BlockOf(a)->next[0] = kOutOfUserMemory;
       testing::KeepIndex(&arena->freelist);
     },
     report::Check("PlausibleNodeAddress(n->next[0])", "malformed freelist")},
    {"FreeOfAForgedHeaderOnTheStack", [] { FreeForgedHeader(Fresh()); },
     report::Check("region != nullptr",
                   "Free of memory not from LowLevelAlloc")},
    {"FreeIntoADeletedArena",
     [] {
       LowLevelAlloc::Arena *arena = Fresh();
       void *p = LowLevelAlloc::AllocWithArena(100, arena);
       HeaderOf(p)->arena = Deleted();
       LowLevelAlloc::Free(p);
     },
     report::Check("arena == region->owner", "bad arena pointer in Free()")},
    {"FreeOfABlockWhoseSizeLeavesItsRegion",
     [] {
       void *p = LowLevelAlloc::AllocWithArena(100, Fresh());
       HeaderOf(p)->size = size_t{1} << 40;
       LowLevelAlloc::Free(p);
     },
     report::Check(
         "EndsInRegion(f, Tools::LoadUnwatched(&f->header.size), region)",
         "bad block size in Free()")},
    {"UsableSizeOfABlockWhoseSizeLeavesItsRegion",
     [] {
       void *p = LowLevelAlloc::AllocWithArena(100, Fresh());
       HeaderOf(p)->size = size_t{1} << 40;
       LowLevelAlloc::UsableSize(p);
     },
     report::Check("EndsInRegion(f, size, region)",
                   "bad block size in UsableSize()")},
    {"CheckOfAFreeBlockWithABadMagic",
     [] {
       FiveBlocks t;
       BlockOf(t.c)->header.magic ^= 1;
       t.Check();
     },
     report::Damage("free list node that is not a free block")},
    {"CheckOfAFreeBlockWithItsSizeRaised",
     [] {
       FiveBlocks t;
       BlockOf(t.a)->header.size += 512;
       t.Check();
     },
     report::Damage("block with a bad magic number")},
    {"CheckOfAFreeBlockWithItsSizeLowered",
     [] {
       FiveBlocks t;
       BlockOf(t.a)->header.size -= 64;
       t.Check();
     },
     report::Damage("block with a bad magic number")},
    {"CheckOfALinkIntoALiveBlock",
     [] {
       FiveBlocks t;
       BlockOf(t.a)->next[0] = BlockOf(t.b);
       t.Check();
     },
     report::Damage("free list node that is not a free block")},
    {"CheckOfTwoLinksSwapped",
     [] {
       FiveBlocks t;
       std::swap(BlockOf(t.a)->next[0], BlockOf(t.c)->next[0]);
       t.Check();
     },
     report::Damage("free list node missing a level below")},
    {"CheckOfAFreeBlockTakenOffTheList",
     [] {
       // c keeps its free header, but no level links it.
       FiveBlocks t;
       AllocList *prev[kSkiplistMaxLevels];
       LLA_SkiplistDelete(&t.arena->freelist, BlockOf(t.c), prev);
       t.Check();
     },
     report::Damage("free block missing from the free list")},
    {"CheckOfACountOfBlocksOut",
     [] {
       FiveBlocks t;
       t.arena->allocation_count++;
       t.Check();
     },
     report::Damage("count of blocks handed out that disagrees")},
    {"CheckOfALiveBlockNamingAnotherArena",
     [] {
       FiveBlocks t;
       HeaderOf(t.b)->arena = Fresh();
       t.Check();
     },
     report::Damage("block naming another arena")},
    {"CheckOfALinkIntoAnotherArena",
     [] {
       FiveBlocks t;
       BlockOf(t.a)->next[0] =
           BlockOf(LowLevelAlloc::AllocWithArena(1000, Fresh()));
       t.Check();
     },
     report::Damage("free list link out of the arena")},
    {"CheckOfAFreeNodeWithNoLevels",
     [] {
       FiveBlocks t;
       BlockOf(t.c)->levels = 0;
       t.Check();
     },
     report::Damage("free list node with a bad level count")},
    {"CheckOfAFreeNodeReachingTheNext",
     [] {
       // a's size now ends where c starts: two free nodes touching.
       FiveBlocks t;
       BlockOf(t.a)->header.size += BlockOf(t.b)->header.size;
       t.Check();
     },
     report::Damage("free list out of order or touching")},
    {"CheckOfAHeadWithALevelTooMany",
     [] {
       // The head's new top level holds no node.
       FiveBlocks t;
       t.arena->freelist.levels++;
       t.Check();
     },
     report::Damage("free list level with nodes missing")},
    {"CheckOfAHeadWithABadLevelCount",
     [] {
       FiveBlocks t;
       t.arena->freelist.levels = kSkiplistMaxLevels + 1;
       t.Check();
     },
     report::Damage("free list head with a bad level count")},
    {"CheckOfAHeadWithALevelTooFew",
     [] {
       // Nodes still have the level the head no longer has.
       FiveBlocks t;
       t.arena->freelist.levels--;
       t.Check();
     },
     report::Damage("free list head with too few levels")},
    {"CheckOfAListedNodeInsideALiveBlock",
     [] {
       // A well-formed free node forged inside b and linked on level 0
       // between a and c: the list holds it, the blocks of the region do
       // not.
       FiveBlocks t;
       auto *f = reinterpret_cast<AllocList *>(
           reinterpret_cast<char *>(BlockOf(t.b)) + 256);
       f->header.size = kMinBlockSize;
       f->header.magic = Magic(kMagicUnallocated, &f->header);
       f->header.arena = t.arena;
       f->levels = 1;
       f->next[0] = BlockOf(t.a)->next[0];
       BlockOf(t.a)->next[0] = f;
       t.Check();
     },
     report::Damage("free list holding blocks that are not free")},
    {"CheckOfAWalkedListMarkedIndexed",
     [] {
       FiveBlocks t;
       t.arena->freelist.index_word |= kIndexed;
       t.Check();
     },
     report::Damage("indexed list without index")},
    {"CheckOfAnIndexKeyWithoutItsEntry",
     [] {
       // A level key at b's place, which holds no entry.
       ThreeBlocks t;
       auto *leaf = const_cast<FitLeaf *>(
           FitLeafAt(FitIndexOf(&t.arena->freelist), GranuleOf(BlockOf(t.b))));
       leaf->key[SlotAt(GranuleOf(BlockOf(t.b)), 0)] =
           static_cast<uint8_t>(1 << 2 | (Addr(BlockOf(t.b)) / 32 & 3));
       LowLevelAlloc::CheckArena(t.arena);
     },
     report::Damage("fit index key without its entry")},
    {"CheckOfAnIndexMaximumRaised",
     [] {
       ThreeBlocks t;
       FitIndex *x = FitIndexOf(&t.arena->freelist);
       x->root->most[SlotAt(GranuleOf(t.FreeNode()), x->height)] += 4;
       LowLevelAlloc::CheckArena(t.arena);
     },
     report::Damage("fit index maximum that is not its largest")},
    {"CheckOfAnIndexEntryRaised",
     [] {
       // a's entry now promises 4096 bytes, its key unchanged.
       ThreeBlocks t;
       FitIndexSet(FitIndexOf(&t.arena->freelist), GranuleOf(t.FreeNode()),
                   static_cast<uint16_t>((4096 / kSizeQuantum) << 2 |
                                         (EntryOf(t.FreeNode()) & 3)),
                   KeyOf(t.FreeNode()));
       LowLevelAlloc::CheckArena(t.arena);
     },
     report::Damage("fit index entry that disagrees")},
    {"CheckOfAnIndexKeyWithALevelMore",
     [] {
       ThreeBlocks t;
       FitIndexSet(FitIndexOf(&t.arena->freelist), GranuleOf(t.FreeNode()),
                   EntryOf(t.FreeNode()),
                   static_cast<uint8_t>(KeyOf(t.FreeNode()) + 4));
       LowLevelAlloc::CheckArena(t.arena);
     },
     report::Damage("fit index level key that disagrees")},
    {"CheckOfAnIndexEntryAtABlockHandedOut",
     [] {
       // An entry and a key at b, which is handed out: the index names a
       // node more than the list holds.
       ThreeBlocks t;
       const auto place = static_cast<uint16_t>(Addr(BlockOf(t.b)) / 32 & 3);
       FitIndexSet(FitIndexOf(&t.arena->freelist), GranuleOf(BlockOf(t.b)),
                   static_cast<uint16_t>((1024 / kSizeQuantum) << 2 | place),
                   static_cast<uint8_t>(1 << 2 | place));
       LowLevelAlloc::CheckArena(t.arena);
     },
     report::Damage("fit index entries that name no node")},
    {"CheckOfABlockWithAnOddLength",
     [] {
       FiveBlocks t;
       HeaderOf(t.b)->size += 8;
       t.Check();
     },
     report::Damage("block with a bad length")},
    {"CheckOfMappedBytesRaised",
     [] {
       FiveBlocks t;
       ArenaRecordOf(t.arena)->mapped_bytes += 65536;
       t.Check();
     },
     report::Damage("mapped bytes that disagree with the regions")},
    {"StatsOfAHeadLinkOffTheQuantum",
     [] {
       FiveBlocks t;
       t.arena->freelist.next[0] = reinterpret_cast<AllocList *>(
           reinterpret_cast<char *>(BlockOf(t.a)) + 8);
       LowLevelAlloc::ArenaStats stats;
       LowLevelAlloc::GetArenaStats(t.arena, &stats);
     },
     report::Check("PlausibleNodeAddress(head->next[0])",
                   "malformed freelist")},
    {"CheckOfADeletedArena", [] { LowLevelAlloc::CheckArena(Deleted()); },
     report::Check("ArenaHeadIntact(arena)", "bad arena in CheckArena()")},
    {"VisitOfADeletedArena",
     [] {
       LowLevelAlloc::VisitBlocks(
           Deleted(), [](void *, size_t, bool, void *) {}, nullptr);
     },
     report::Check("arena != nullptr && ArenaHeadIntact(arena)",
                   "bad arena in VisitBlocks()")},
    {"VisitOfADamagedBlock",
     [] {
       FiveBlocks t;
       HeaderOf(t.b)->magic = 0;
       LowLevelAlloc::VisitBlocks(
           t.arena, [](void *, size_t, bool, void *) {}, nullptr);
     },
     report::Damage("block with a bad magic number")},
    {"ReservedArenaExhausted",
     [] {
       LowLevelAlloc::Arena *arena = LowLevelAlloc::NewReservedArena(0, 1);
       for (;;) LowLevelAlloc::AllocWithArena(4000, arena);
     },
     report::Fatal("reserved arena exhausted")},
    {"TryAllocationFromADeletedArena",
     [] { LowLevelAlloc::TryAllocWithArena(100, Deleted()); },
     report::Check("ArenaHeadIntact(arena)", "bad arena in AllocWithArena()")},
    {"AllocationFromADeletedArena",
     [] { LowLevelAlloc::AllocWithArena(100, Deleted()); },
     report::Check("ArenaHeadIntact(arena)", "bad arena in AllocWithArena()")},
    {"DeleteOfADeletedArena", [] { LowLevelAlloc::DeleteArena(Deleted()); },
     report::Check("ArenaHeadIntact(arena)", "bad arena in DeleteArena()")},
    {"StatsOfADeletedArena",
     [] {
       LowLevelAlloc::ArenaStats stats;
       LowLevelAlloc::GetArenaStats(Deleted(), &stats);
     },
     report::Check("ArenaHeadIntact(arena)", "bad arena in GetArenaStats()")},
    {"ReleaseOfADeletedArena",
     [] { LowLevelAlloc::ReleaseFreePages(Deleted()); },
     report::Check("ArenaHeadIntact(arena)",
                   "bad arena in ReleaseFreePages()")},
    {"MappingRefused",
     [] {
       // Past the end of the user address space: no system grants it.
       LowLevelAlloc::AllocWithArena(size_t{1} << 47, Fresh());
     },
     report::Fatal("mmap error: 12")},
    {"StatsIntoNull", [] { LowLevelAlloc::GetArenaStats(Fresh(), nullptr); },
     report::Check("stats != nullptr", "must pass a valid stats record")},
    {"UsableSizeOfAFreedBlock",
     [] { LowLevelAlloc::UsableSize(FreedAtTheStartOfAFreeBlock()); },
     report::Check("magic == Magic(kMagicAllocated, &f->header)",
                   "bad magic number in UsableSize()")},
    {"UsableSizeOfABlockMergedAway",
     [] { LowLevelAlloc::UsableSize(FreedIntoItsPredecessor()); },
     report::Check("arena != nullptr", "bad arena pointer in UsableSize()")},
    {"DeleteNull", [] { LowLevelAlloc::DeleteArena(nullptr); },
     report::Check("arena != nullptr && arena != DefaultArena() && arena != "
                   "UnhookedArena()",
                   "may not delete default arena")},
    {"DeleteDefault",
     [] { LowLevelAlloc::DeleteArena(LowLevelAlloc::DefaultArena()); },
     report::Check("arena != nullptr && arena != DefaultArena() && arena != "
                   "UnhookedArena()",
                   "may not delete default arena")},
    {"DeleteUnhooked", [] { LowLevelAlloc::DeleteArena(UnhookedArena()); },
     report::Check("arena != nullptr && arena != DefaultArena() && arena != "
                   "UnhookedArena()",
                   "may not delete default arena")},
    {"DamagedRegionMagic",
     [] {
       LowLevelAlloc::Arena *arena = Fresh();
       EmptyArenaRegion(arena)->header.magic = 0;
       LowLevelAlloc::DeleteArena(arena);
     },
     report::Check(
         "region->header.magic == Magic(kMagicUnallocated, &region->header)",
         "bad magic number in DeleteArena()")},
    {"DamagedRegionArena",
     [] {
       LowLevelAlloc::Arena *arena = Fresh();
       EmptyArenaRegion(arena)->header.arena = Fresh();
       LowLevelAlloc::DeleteArena(arena);
     },
     report::Check("region->header.arena == arena",
                   "bad arena pointer in DeleteArena()")},
    {"DamagedRegionSize",
     [] {
       LowLevelAlloc::Arena *arena = Fresh();
       EmptyArenaRegion(arena)->header.size -= 64;
       LowLevelAlloc::DeleteArena(arena);
     },
     report::Check("size % arena->pagesize == 0",
                   "empty arena has non-page-aligned block size")},
    {"DamagedRegionSizeAtUnalignedStart",
     [] {
       LowLevelAlloc::Arena *arena = Fresh();
       LowLevelAlloc::AllocWithArena(32, arena);   // [0, 64) of the region
       AllocList *tail = arena->freelist.next[0];  // [64, 65536)
       tail->header.size = kRegion;  // a page multiple at an unaligned address
       arena->allocation_count = 0;
       LowLevelAlloc::DeleteArena(arena);
     },
     report::Check("reinterpret_cast<uintptr_t>(region) % arena->pagesize == 0",
                   "empty arena has non-page-aligned block")},
    {"UnmappingRefused",
     [] {
       LowLevelAlloc::Arena *arena = Fresh();
       EmptyArenaRegion(arena);
       interpose::fail_next_munmap = EINVAL;
       LowLevelAlloc::DeleteArena(arena);
     },
     report::Fatal("LowLevelAlloc::DeleteArena: munmap failed: 22")},
};

// Addresses that no block of the library has, given to Free and to
// UsableSize, for every kind of arena: each is reported before any header
// is read where it could lie in memory that is not mapped.
struct ArenaKindCase {
  const char *name;
  LowLevelAlloc::Arena *(*make)();
  bool deletable;
};
const ArenaKindCase kArenaKinds[] = {
    {"Default", [] { return LowLevelAlloc::DefaultArena(); }, false},
    {"Plain", [] { return LowLevelAlloc::NewArena(0); }, true},
    {"Hooked", [] { return LowLevelAlloc::NewArena(LowLevelAlloc::kHooked); },
     true},
    {"AsyncSigSafe",
     [] { return LowLevelAlloc::NewArena(LowLevelAlloc::kAsyncSigSafe); },
     true},
    {"Reserved", [] { return LowLevelAlloc::NewReservedArena(0, 1 << 20); },
     true},
};

// A live block of `arena` whose bytes are stale caller data.
void *LiveBlock(LowLevelAlloc::Arena *arena) {
  void *p = LowLevelAlloc::AllocWithArena(200, arena);
  std::memset(p, 0xa0, 200);
  return p;
}

// An address at `offset` into a page whose preceding page is not mapped.
void *AfterAnUnmappedPage(size_t offset) {
  auto *two = static_cast<char *>(mmap(nullptr, 8192, PROT_READ | PROT_WRITE,
                                       MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  munmap(two, 4096);
  return two + 4096 + offset;
}

std::vector<DeathCase> BadAddressCases() {
  const std::string not_ours = "region != nullptr";
  std::vector<DeathCase> cases;
  for (auto [fn_name, fn] :
       {std::pair<const char *, void (*)(void *)>{
            "Free", [](void *v) { LowLevelAlloc::Free(v); }},
        {"UsableSize", [](void *v) { (void)LowLevelAlloc::UsableSize(v); }}}) {
    const std::string f = fn_name;
    const std::string not_from = f + " of memory not from LowLevelAlloc";
    auto add = [&](const std::string &what, std::function<void()> die,
                   const std::string &report) {
      cases.push_back({f + "Of" + what, std::move(die), report});
    };
    add(
        "UnmappedMemory", [fn] { fn(AfterAnUnmappedPage(0)); },
        report::Check(not_ours, not_from));
    add(
        "ThePageAfterAnUnmappedOne", [fn] { fn(AfterAnUnmappedPage(32)); },
        report::Check(not_ours, not_from));
    add(
        "AStackBuffer",
        [fn] {
          alignas(64) char buffer[256] = {};
          fn(buffer + 64);
        },
        report::Check(not_ours, not_from));
    for (const ArenaKindCase &kind : kArenaKinds) {
      const std::string in = std::string("In") + kind.name;
      auto make = kind.make;
      for (size_t offset : {1, 16}) {
        add(
            "PPlus" + std::to_string(offset) + in,
            [fn, make, offset] {
              fn(static_cast<char *>(LiveBlock(make())) + offset);
            },
            report::Check(not_ours, not_from));
      }
      add(
          "PPlus64" + in,
          [fn, make] { fn(static_cast<char *>(LiveBlock(make())) + 64); },
          report::Check("arena == region->owner",
                        "bad arena pointer in " + f + "()"));
      if (kind.deletable) {
        add(
            "ABlockOfADeletedArena" + in,
            [fn, make] {
              LowLevelAlloc::Arena *arena = make();
              void *p = LowLevelAlloc::AllocWithArena(100, arena);
              LowLevelAlloc::Free(p);
              LowLevelAlloc::DeleteArena(arena);
              fn(p);
            },
            report::Check(not_ours, not_from));
      }
    }
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(BadAddresses, LowLevelAllocDeathTest,
                         ::testing::ValuesIn(BadAddressCases()),
                         [](const ::testing::TestParamInfo<DeathCase> &info) {
                           return info.param.name;
                         });

INSTANTIATE_TEST_SUITE_P(Table, LowLevelAllocDeathTest,
                         ::testing::ValuesIn(kDeathCases),
                         [](const ::testing::TestParamInfo<DeathCase> &info) {
                           return info.param.name;
                         });

}  // namespace
}  // namespace trelv::base_internal
