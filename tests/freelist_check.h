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
#include <utility>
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

// Starts the fit index of the list at `head`, with room grown as an
// allocation grows it, and keeps it however short the list becomes (its
// node count is raised by 2^30), so that a test exercises the index
// throughout. The caller keeps other threads off the arena.
inline void KeepIndex(AllocList *head) {
  LowLevelAlloc::Arena *arena = head->header.arena;
  ArenaLock section(arena);
  for (;;) {
    if (StartFitIndex(head)) {
      SetIndexedNodes(head, IndexedNodes(head) + (uint32_t{1} << 30));
      break;
    }
    const FitIndex *x = FitIndexOf(head);
    const size_t had = x == nullptr ? 0 : x->mapped;
    WantRoom(head);
    Grow(section, arena, 0);
    x = FitIndexOf(head);
    if (x == nullptr || x->mapped == had) break;  // the room was refused
  }
  section.Leave();
}

// Whether a mapping at `start` is one of the chunks of `arena`'s fit index:
// mapped by the library, but not a region, and not in `mapped_bytes`.
inline bool IsFitChunk(const LowLevelAlloc::Arena *arena, uintptr_t start) {
  const FitIndex *x = FitIndexOfArena(arena);
  for (const FitChunk *c = x != nullptr ? FirstFitChunk(x) : nullptr;
       c != nullptr; c = c->next) {
    if (reinterpret_cast<uintptr_t>(c) == start) return true;
  }
  return false;
}

// The entry and the level key of `granule` in index x, 0 where the tree
// has no path to it.
inline uint16_t IndexEntryAt(const FitIndex *x, uintptr_t granule) {
  return FitEntryAt(x, granule);
}
inline uint8_t IndexKeyAt(const FitIndex *x, uintptr_t granule) {
  return FitKeyAt(x, granule);
}

// The largest entry and key below `node` at `height` (0: a leaf), with the
// nonzero entries counted into `entries`; a violation of the inner nodes'
// maxima goes to `why`.
inline std::pair<uint16_t, uint8_t> CheckIndexTree(const void *node, int height,
                                                   size_t *entries,
                                                   std::string *why) {
  std::pair<uint16_t, uint8_t> most{0, 0};
  for (int s = 0; s < kFan; s++) {
    std::pair<uint16_t, uint8_t> below{0, 0};
    if (height == 0) {
      const auto *leaf = static_cast<const FitLeaf *>(node);
      below = {leaf->entry[s], leaf->key[s]};
      if (below.first != 0) ++*entries;
    } else {
      const auto *inner = static_cast<const FitNode *>(node);
      if (inner->child[s] != nullptr) {
        below = CheckIndexTree(inner->child[s], height - 1, entries, why);
      }
      if ((inner->most[s] != below.first || inner->top[s] != below.second) &&
          why->empty()) {
        std::ostringstream out;
        out << "inner node " << node << " at height " << height << " slot " << s
            << " holds " << inner->most[s] << " and key " << int{inner->top[s]}
            << ", below it " << below.first << " and " << int{below.second};
        *why = out.str();
      }
    }
    most.first = std::max(most.first, below.first);
    most.second = std::max(most.second, below.second);
  }
  return most;
}

// The fit index of the list at `head`, once the list keeps one: every
// node's entry, and with `whole_tree` no other entry and every inner
// node's maxima. Call on a list whose structure is sound.
inline std::string IndexViolation(const AllocList *head,
                                  bool whole_tree = true) {
  if (!Indexed(head)) return "";
  const FitIndex *x = FitIndexOf(head);
  if (x == nullptr) return "an indexed list without an index";
  size_t nodes = 0;
  for (const AllocList *n = head->levels > 0 ? head->next[0] : nullptr;
       n != nullptr; n = n->next[0]) {
    nodes++;
    if (IndexEntryAt(x, GranuleOf(n)) != EntryOf(n) ||
        IndexKeyAt(x, GranuleOf(n)) != KeyOf(n)) {
      std::ostringstream out;
      out << "node " << n << " of " << n->header.size << " bytes and "
          << n->levels << " levels has entry " << IndexEntryAt(x, GranuleOf(n))
          << " and key " << int{IndexKeyAt(x, GranuleOf(n))} << ", not "
          << EntryOf(n) << " and " << int{KeyOf(n)};
      return out.str();
    }
  }
  if (!whole_tree) return "";
  size_t entries = 0;
  std::string why;
  if (x->root != nullptr) CheckIndexTree(x->root, x->height, &entries, &why);
  if (!why.empty()) return why;
  if (entries != nodes) {
    std::ostringstream out;
    out << "the index holds " << entries << " entries for " << nodes
        << " nodes";
    return out.str();
  }
  return "";
}

// Every invariant of `arena`'s free list: the skiplist's, the head's
// record, free magic and owning arena in every node, no two free blocks
// touching, and the fit index. The caller keeps other threads off the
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
  return IndexViolation(head);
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
