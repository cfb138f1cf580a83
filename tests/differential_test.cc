// SPDX-License-Identifier: MIT
// The allocation and free paths against a model: the plain form of the
// same rules, in which every list operation searches from the head and a
// merge is two deletes and an insert. A long seeded sequence of
// allocations and frees runs on two arenas, one through the model and one
// through the library, and after every operation the whole free-list state
// must be the same: offsets from the arena's first region, sizes and levels
// on every level, the generator state, the counts and every block handed out.
// The library's side also gives its free pages back now and then, which
// must change nothing of that state.
#include <gtest/gtest.h>
#include <sys/syscall.h>

#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "base/internal/low_level_alloc.cc"  // NOLINT(bugprone-suspicious-include)
#include "tests/freelist_check.h"
#include "tests/pool_mmap.h"
#include "tests/sanitizer_scale.h"

namespace trelv::base_internal {
namespace model {

// The plain paths.

void Coalesce(AllocList *a) {
  AllocList *n = a->next[0];
  if (n == nullptr || reinterpret_cast<char *>(a) + a->header.size !=
                          reinterpret_cast<char *>(n)) {
    return;
  }
  LowLevelAlloc::Arena *arena = a->header.arena;
  a->header.size += n->header.size;
  n->header.magic = 0;
  n->header.arena = nullptr;
  AllocList *prev[kSkiplistMaxLevels] = {};
  LLA_SkiplistDelete(&arena->freelist, n, prev);
  LLA_SkiplistDelete(&arena->freelist, a, prev);
  a->levels = LLA_SkiplistLevels(a->header.size, arena->min_block_size,
                                 &arena->random_state);
  LLA_SkiplistInsert(&arena->freelist, a, prev);
}

void AddToFreelist(void *v, LowLevelAlloc::Arena *arena) {
  AllocList *f = BlockOf(v);
  LLA_CHECK(f->header.magic == Magic(kMagicAllocated, &f->header),
            "bad magic number in AddToFreelist()");
  LLA_CHECK(f->header.arena == arena, "bad arena pointer in AddToFreelist()");
  f->levels = LLA_SkiplistLevels(f->header.size, arena->min_block_size,
                                 &arena->random_state);
  AllocList *prev[kSkiplistMaxLevels] = {};
  LLA_SkiplistInsert(&arena->freelist, f, prev);
  f->header.magic = Magic(kMagicUnallocated, &f->header);
  model::Coalesce(f);
  model::Coalesce(prev[0]);
}

void Free(void *v) {
  LowLevelAlloc::Arena *arena = BlockOf(v)->header.arena;
  ArenaLock section(arena);
  model::AddToFreelist(v, arena);
  LLA_CHECK(arena->allocation_count > 0, "nothing in arena to free");
  arena->allocation_count--;
  section.Leave();
}

void *Alloc(size_t request, LowLevelAlloc::Arena *arena) {
  ArenaLock section(arena);
  const size_t rounded =
      AlignUp(CheckedSum(request, kHeaderSize), arena->size_quantum);
  const int i = LLA_SkiplistLevels(rounded, arena->min_block_size, nullptr) - 1;
  AllocList *s;
  for (;;) {
    if (i < arena->freelist.levels) {
      AllocList *p = &arena->freelist;
      while ((s = Next(i, p, arena)) != nullptr && s->header.size < rounded)
        p = s;
      if (s != nullptr) break;
    }
    arena->lock.Unlock();
    const size_t grow_size = AlignUp(rounded, arena->pagesize * 16);
    void *region =
        MapRegion(grow_size, RegionUnit(arena), IsAsyncSigSafe(arena));
    arena->lock.Lock();
    s = static_cast<AllocList *>(region);
    s->header.size = grow_size;
    s->header.magic = Magic(kMagicAllocated, &s->header);
    s->header.arena = arena;
    model::AddToFreelist(UserAddressOf(s), arena);
  }
  AllocList *prev[kSkiplistMaxLevels] = {};
  LLA_SkiplistDelete(&arena->freelist, s, prev);
  if (CheckedSum(rounded, arena->min_block_size) <= s->header.size) {
    AllocList *n =
        reinterpret_cast<AllocList *>(reinterpret_cast<char *>(s) + rounded);
    n->header.size = s->header.size - rounded;
    n->header.magic = Magic(kMagicAllocated, &n->header);
    n->header.arena = arena;
    s->header.size = rounded;
    model::AddToFreelist(UserAddressOf(n), arena);
  }
  s->header.magic = Magic(kMagicAllocated, &s->header);
  arena->allocation_count++;
  section.Leave();
  return UserAddressOf(s);
}

}  // namespace model

namespace {

constexpr int kSteps = scale::Steps(200000, 30000);

struct Side {
  LowLevelAlloc::Arena *arena;
  char *pool;
  size_t used = 0;

  uintptr_t Offset(const void *p) const {
    return reinterpret_cast<uintptr_t>(p) - reinterpret_cast<uintptr_t>(pool);
  }
  // Every level of the free list as offsets, sizes and levels, with the
  // head, the generator and the count.
  std::string State() const {
    std::ostringstream out;
    const AllocList &head = arena->freelist;
    out << "levels " << head.levels << " state " << arena->random_state
        << " count " << arena->allocation_count << "\n";
    for (int i = 0; i < head.levels; i++) {
      out << i << ":";
      for (const AllocList *n = head.next[i]; n != nullptr; n = n->next[i]) {
        out << " " << Offset(n) << "/" << n->header.size << "/" << n->levels;
      }
      out << "\n";
    }
    return out.str();
  }
};

// Whether both sides hold the same free-list state, walked side by side.
bool SameState(const Side &a, const Side &b) {
  const AllocList &ha = a.arena->freelist, &hb = b.arena->freelist;
  if (ha.levels != hb.levels ||
      a.arena->random_state != b.arena->random_state ||
      a.arena->allocation_count != b.arena->allocation_count) {
    return false;
  }
  for (int i = 0; i < ha.levels; i++) {
    const AllocList *x = ha.next[i], *y = hb.next[i];
    for (; x != nullptr && y != nullptr; x = x->next[i], y = y->next[i]) {
      if (a.Offset(x) != b.Offset(y) || x->header.size != y->header.size ||
          x->levels != y->levels) {
        return false;
      }
    }
    if (x != y) return false;  // one list is longer
  }
  return true;
}

Side MakeSide() {
  Side side{LowLevelAlloc::NewArena(0), nullptr};
  side.pool = reinterpret_cast<char *>(syscall(
      SYS_mmap, 0L, pools::kPoolSize, static_cast<long>(PROT_READ | PROT_WRITE),
      static_cast<long>(MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE), -1L, 0L));
  return side;
}

// Runs `op` with the side's pool serving its mappings.
template <typename Op>
void OnPool(Side &side, Op op) {
  pools::current = side.pool;
  pools::used = &side.used;
  op();
  pools::current = nullptr;
  pools::used = nullptr;
}

size_t RandomRequest(std::mt19937_64 &rng) {
  switch (rng() % 8) {
    case 0:
      return 1 + rng() % 300000;  // beyond one region
    case 1:
    case 2:
      return 1 + rng() % 8000;
    default:
      return 1 + rng() % 400;
  }
}

// The library's arena as it comes (its list starts its fit index once
// walks grow long, or never), or with the index kept from the start.
class DifferentialTest : public ::testing::TestWithParam<bool> {};

TEST_P(DifferentialTest, LibraryMatchesThePlainPathsStepByStep) {
  Side model_side = MakeSide();
  Side lib_side = MakeSide();
  if (GetParam()) testing::KeepIndex(&lib_side.arena->freelist);
  std::mt19937_64 rng(2024);
  std::vector<std::pair<void *, void *>> live;  // (model block, library block)
  long merges_seen = 0;
  size_t released = 0;  // by the library's side alone, which the model lacks
  for (int step = 0; step < kSteps; step++) {
    if (step % 97 == 0) {
      released += LowLevelAlloc::ReleaseFreePages(lib_side.arena);
    }
    const size_t free_before = lib_side.arena->freelist.levels
                                   ? testing::FreeBlocks(lib_side.arena).size()
                                   : 0;
    bool freeing =
        !live.empty() && (rng() % 100 < (live.size() > 500 ? 70 : 45));
    if (freeing) {
      const size_t k = rng() % live.size();
      OnPool(model_side, [&] { model::Free(live[k].first); });
      OnPool(lib_side, [&] { LowLevelAlloc::Free(live[k].second); });
      live[k] = live.back();
      live.pop_back();
      if (testing::FreeBlocks(lib_side.arena).size() <= free_before)
        merges_seen++;
    } else {
      const size_t n = RandomRequest(rng);
      void *m = nullptr;
      void *l = nullptr;
      OnPool(model_side, [&] { m = model::Alloc(n, model_side.arena); });
      OnPool(lib_side,
             [&] { l = LowLevelAlloc::AllocWithArena(n, lib_side.arena); });
      ASSERT_EQ(model_side.Offset(m), lib_side.Offset(l)) << "step " << step;
      ASSERT_EQ(testing::HeaderOf(m)->size, testing::HeaderOf(l)->size)
          << "step " << step;
      live.emplace_back(m, l);
    }
    if (!SameState(model_side, lib_side)) {
      ASSERT_EQ(model_side.State(), lib_side.State()) << "after step " << step;
    }
    ASSERT_EQ(testing::IndexViolation(&lib_side.arena->freelist), "")
        << "after step " << step;
    if (step % 1000 == 0) {
      ASSERT_EQ(testing::FreeListViolation(lib_side.arena), "");
    }
  }
  EXPECT_GT(merges_seen, kSteps / 20) << "the sequence should merge often";
  EXPECT_EQ(model_side.used, lib_side.used);
  EXPECT_GT(released, 0u) << "free pages should have gone back";
  std::printf(
      "differential: %d steps, %ld frees that merged, %zu bytes mapped per "
      "side, %zu bytes of free pages released, fit index %s\n",
      kSteps, merges_seen, lib_side.used, released,
      Indexed(&lib_side.arena->freelist) ? "kept" : "never started");
}

INSTANTIATE_TEST_SUITE_P(Index, DifferentialTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool> &info) {
                           return info.param ? "FromTheStart" : "AsItComes";
                         });

}  // namespace
}  // namespace trelv::base_internal
