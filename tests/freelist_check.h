// SPDX-License-Identifier: MIT
// White-box walkers over the allocator's free lists. Include after
// base/internal/low_level_alloc.cc in a test that compiles the allocator's
// translation unit itself.
#ifndef TESTS_FREELIST_CHECK_H_
#define TESTS_FREELIST_CHECK_H_

#include <algorithm>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

namespace trelv {
inline namespace lts_2020_09_23 {
namespace base_internal {
namespace testing {

// Addresses compare as unsigned integers.
inline bool Below(const AllocList *a, const AllocList *b) {
  return reinterpret_cast<uintptr_t>(a) < reinterpret_cast<uintptr_t>(b);
}

// A walk that takes more steps than this has met a cycle.
constexpr size_t kMaxWalk = size_t{1} << 24;

// The structural invariants of a skiplist with head `head`: order and
// termination on every level, every node on all lower levels, head levels
// equal to the tallest node, node levels between 1 and kMaxLevel. Returns
// the first violation, or an empty string.
inline std::string SkiplistViolation(const AllocList *head) {
  std::ostringstream why;
  if (head->levels < 0 || head->levels > kMaxLevel) {
    why << "head has " << head->levels << " levels";
    return why.str();
  }
  int tallest = 0;
  for (int i = 0; i < head->levels; i++) {
    // Level i - 1 is walked alongside: both rise in address, so every node
    // of level i must turn up there.
    const AllocList *below = i > 0 ? head->next[i - 1] : nullptr;
    size_t steps = 0;
    for (const AllocList *n = head->next[i]; n != nullptr; n = n->next[i]) {
      if (++steps > kMaxWalk) {
        why << "level " << i << " does not end";
        return why.str();
      }
      if (n->levels < 1 || n->levels > kMaxLevel) {
        why << "node " << n << " has " << n->levels << " levels";
        return why.str();
      }
      if (n->levels <= i) {
        why << "node " << n << " with " << n->levels << " levels is on level "
            << i;
        return why.str();
      }
      if (n->next[i] != nullptr && !Below(n, n->next[i])) {
        why << "level " << i << " is out of order at " << n;
        return why.str();
      }
      if (i > 0) {
        while (below != nullptr && Below(below, n)) below = below->next[i - 1];
        if (below != n) {
          why << "node " << n << " is on level " << i << " but not on level "
              << i - 1;
          return why.str();
        }
      }
      if (n->levels > tallest) tallest = n->levels;
    }
    if (steps == 0) {
      why << "level " << i << " of " << head->levels << " is empty";
      return why.str();
    }
  }
  if (tallest != head->levels) {
    why << "head has " << head->levels << " levels, tallest node " << tallest;
    return why.str();
  }
  return "";
}

// Starts the span index of the list at `head` and keeps it however short
// the list becomes (its node count is raised by 2^30), so that a test
// exercises the index throughout.
inline void KeepSpanIndex(AllocList *head) {
  StartSpanIndex(head);
  SetIndexedNodes(head, IndexedNodes(head) + (uint32_t{1} << 30));
}

// Every node's span maximum, against the largest size among the nodes from
// it up to its successor on its top level, walked on level 0, once the
// list keeps them. Call on a list whose structure is sound.
inline std::string SpanMaxViolation(const AllocList *head) {
  if (head->levels == 0 || !Indexed(head)) return "";
  for (const AllocList *n = head->next[0]; n != nullptr; n = n->next[0]) {
    const AllocList *end = n->next[n->levels - 1];
    uint32_t most = 0;
    for (const AllocList *m = n; m != end; m = m->next[0]) {
      most = std::max(most, Quanta(m->header.size));
    }
    if (SpanMax(n) != most) {
      std::ostringstream out;
      out << "node " << n << " has span maximum " << SpanMax(n)
          << ", its span holds " << most;
      return out.str();
    }
  }
  return "";
}

// Every invariant of `arena`'s free list: the skiplist's, the head's
// record, free magic and owning arena in every node, no two free blocks
// touching, and every span maximum. The caller keeps other threads off the
// arena.
inline std::string FreeListViolation(LowLevelAlloc::Arena *arena) {
  AllocList *head = &arena->freelist;
  std::string why = SkiplistViolation(head);
  if (!why.empty()) return why;
  std::ostringstream out;
  if (head->header.size != 0 || head->header.arena != arena ||
      head->header.magic != Magic(kMagicUnallocated, &head->header)) {
    return "the head's header is damaged";
  }
  if (head->levels == 0) return "";
  for (AllocList *n = head->next[0]; n != nullptr; n = n->next[0]) {
    if (n->header.magic != Magic(kMagicUnallocated, &n->header)) {
      out << "node " << n << " lacks the free magic";
      return out.str();
    }
    if (n->header.arena != arena) {
      out << "node " << n << " names arena " << n->header.arena;
      return out.str();
    }
    if (n->header.size < arena->min_block_size ||
        n->header.size % arena->size_quantum != 0) {
      out << "node " << n << " has size " << n->header.size;
      return out.str();
    }
    if (n->next[0] != nullptr &&
        reinterpret_cast<uintptr_t>(n) + n->header.size >=
            reinterpret_cast<uintptr_t>(n->next[0])) {
      out << "node " << n << " touches or overlaps its successor";
      return out.str();
    }
  }
  return SpanMaxViolation(head);
}

struct FreeBlock {
  uintptr_t start;
  size_t size;
  int levels;
};

// The free blocks of `arena` in address order.
inline std::vector<FreeBlock> FreeBlocks(LowLevelAlloc::Arena *arena) {
  std::vector<FreeBlock> blocks;
  if (arena->freelist.levels == 0) return blocks;
  for (AllocList *n = arena->freelist.next[0]; n != nullptr; n = n->next[0]) {
    blocks.push_back(
        {reinterpret_cast<uintptr_t>(n), n->header.size, n->levels});
  }
  return blocks;
}

inline size_t FreeBytes(LowLevelAlloc::Arena *arena) {
  size_t total = 0;
  for (const FreeBlock &b : FreeBlocks(arena)) total += b.size;
  return total;
}

// Free bytes plus handed-out bytes (the sum of the lengths of the blocks
// still out) equal the bytes mapped for the arena.
inline std::string AccountingViolation(LowLevelAlloc::Arena *arena,
                                       size_t handed_out, size_t mapped) {
  const size_t free_bytes = FreeBytes(arena);
  if (free_bytes + handed_out == mapped) return "";
  std::ostringstream out;
  out << free_bytes << " bytes free + " << handed_out
      << " handed out != " << mapped << " mapped";
  return out.str();
}

// The header of a block handed out at `v`.
inline AllocList::Header *HeaderOf(void *v) { return &BlockOf(v)->header; }

}  // namespace testing
}  // namespace base_internal
}  // namespace lts_2020_09_23
}  // namespace trelv

#endif  // TESTS_FREELIST_CHECK_H_
