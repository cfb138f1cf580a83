// SPDX-License-Identifier: MIT
// Nodes examined per allocation search, on the W2 churn trace: by the
// search as built (every node whose header a checked step reads, the fit
// index's descent to the node it names included), and by the walk along
// one level that the search replaced (every node on the level of the
// request up to the first fit), on the same free lists. And the nodes read
// besides, per allocation and per free: by the searches for a block's
// place (each node a descent steps onto); and the fit index's tree nodes,
// 64 or 320 bytes each, that its searches and edits read, with the bytes
// the index maps beside the arena's regions. And the distinct nodes into
// which an allocation and a free write links as predecessors (the head
// not counted), which the searches' reads are measured against.
// Usage: search_nodes K MIX STEPS WARMUP
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

namespace {
unsigned long long search_examined = 0;
unsigned long long list_reads = 0;
unsigned long long index_reads = 0;
std::vector<const void *> written;  // by the operation under way
}  // namespace
#define LLA_SEARCH_EXAMINES(node) (++search_examined)
#define LLA_LIST_READS(node) (++list_reads)
#define LLA_INDEX_READS(node) (++index_reads)
#define LLA_LINK_WRITTEN(node) (written.push_back(node))
#define LLA_TELL_MEMORY_TOOLS 0
#include "base/internal/low_level_alloc.cc"  // NOLINT(bugprone-suspicious-include)

namespace trelv::base_internal {
namespace {

// Nodes that a walk along level i from the head visits up to the first
// node of at least `rounded` bytes, that node included.
unsigned long long WalkLength(LowLevelAlloc::Arena *arena, size_t request) {
  const size_t rounded = AlignUp(request + kHeaderSize, kSizeQuantum);
  const int i = LLA_SkiplistLevels(rounded, kMinBlockSize, nullptr) - 1;
  if (i >= arena->freelist.levels) return 0;
  unsigned long long n = 0;
  for (AllocList *z = arena->freelist.next[i]; z != nullptr; z = z->next[i]) {
    n++;
    if (z->header.size >= rounded) break;
  }
  return n;
}

// The distinct nodes other than `head` that the operation just ended wrote
// links into as a predecessor; starts the next operation's count.
unsigned long long DistinctWritten(const void *head) {
  std::sort(written.begin(), written.end());
  written.erase(std::unique(written.begin(), written.end()), written.end());
  const auto n = static_cast<unsigned long long>(
      written.size() - std::count(written.begin(), written.end(), head));
  written.clear();
  return n;
}

int Run(size_t k, int mix, size_t steps, size_t warmup) {
  LowLevelAlloc::Arena *arena = LowLevelAlloc::NewArena(0);
  std::mt19937_64 rng(0x5EED0000 + k * 10 + mix);
  auto draw = [&]() -> size_t {
    if (mix == 1) return 16 + rng() % (4096 - 16 + 1);
    if (rng() % 100 < 80) return 16 + rng() % (128 - 16 + 1);
    return 16 + rng() % (65536 - 16 + 1);
  };
  std::vector<void *> live;
  for (size_t i = 0; i < k; i++) {
    live.push_back(LowLevelAlloc::AllocWithArena(draw(), arena));
  }
  unsigned long long walked = 0;
  unsigned long long searched = 0;
  unsigned long long long_walks = 0;   // walks past the first node
  unsigned long long passed = 0;       // nodes those walks passed
  unsigned long long alloc_reads = 0;  // besides the search
  unsigned long long free_reads = 0;
  unsigned long long alloc_index_reads = 0;
  unsigned long long free_index_reads = 0;
  unsigned long long alloc_written = 0;
  unsigned long long free_written = 0;
  const void *head = &arena->freelist;
  for (size_t s = 0; s < warmup + steps; s++) {
    void *&slot = live[rng() % k];
    const unsigned long long before_free = list_reads;
    const unsigned long long index_before_free = index_reads;
    written.clear();
    LowLevelAlloc::Free(slot);
    const unsigned long long freed_into = DistinctWritten(head);
    const unsigned long long after_free = list_reads;
    const unsigned long long index_after_free = index_reads;
    const size_t request = draw();
    // The walk is only counted, so the warm-up need not take it.
    const unsigned long long walk =
        s >= warmup ? WalkLength(arena, request) : 0;
    const unsigned long long before = search_examined;
    slot = LowLevelAlloc::AllocWithArena(request, arena);
    const unsigned long long allocated_into = DistinctWritten(head);
    if (s >= warmup) {
      free_written += freed_into;
      alloc_written += allocated_into;
      free_reads += after_free - before_free;
      alloc_reads += list_reads - after_free;
      free_index_reads += index_after_free - index_before_free;
      alloc_index_reads += index_reads - index_after_free;
      walked += walk;
      searched += search_examined - before;
      if (walk > 1) {
        long_walks++;
        passed += walk - 1;
      }
    }
  }
  size_t free_nodes = 0;
  for (AllocList *n = arena->freelist.next[0]; n != nullptr; n = n->next[0]) {
    free_nodes++;
  }
  std::printf(
      "K=%zu mix %d after %zu steps, %zu searches: %.1f nodes examined per "
      "search, "
      "%.1f by the walk along one level (%.1f past the first node in the "
      "%.0f%% of walks that go past it); %zu free blocks\n",
      k, mix, warmup, steps, static_cast<double>(searched) / steps,
      static_cast<double>(walked) / steps,
      long_walks ? static_cast<double>(passed) / long_walks : 0.0,
      100.0 * long_walks / steps, free_nodes);
  std::printf(
      "  nodes read per allocation: %.1f (%.1f by the search, %.1f by the "
      "search for its place); per free: %.1f\n",
      static_cast<double>(searched + alloc_reads) / steps,
      static_cast<double>(searched) / steps,
      static_cast<double>(alloc_reads) / steps,
      static_cast<double>(free_reads) / steps);
  std::printf(
      "  distinct predecessors written per allocation: %.1f; per free: %.1f\n",
      static_cast<double>(alloc_written) / steps,
      static_cast<double>(free_written) / steps);
  LowLevelAlloc::ArenaStats stats;
  LowLevelAlloc::GetArenaStats(arena, &stats);
  const FitIndex *index = FitIndexOf(&arena->freelist);
  const size_t index_bytes = index != nullptr ? index->mapped : 0;
  size_t index_taken = 0;  // bytes of chunks that hold tree nodes
  for (const FitChunk *c = index != nullptr ? FirstFitChunk(index) : nullptr;
       c != nullptr; c = c->next) {
    index_taken += c == index->chunk ? index->taken : c->bytes;
    if (c == index->chunk) break;
  }
  std::printf(
      "  fit index %s: tree nodes read per allocation %.1f, per free %.1f; "
      "%zu bytes mapped for it (%zu in use), %.2f%% of the regions' %zu\n",
      Indexed(&arena->freelist) ? "kept" : "not kept",
      static_cast<double>(alloc_index_reads) / steps,
      static_cast<double>(free_index_reads) / steps, index_bytes, index_taken,
      100.0 * static_cast<double>(index_bytes) /
          static_cast<double>(stats.mapped_bytes),
      stats.mapped_bytes);
  for (void *p : live) LowLevelAlloc::Free(p);
  return LowLevelAlloc::DeleteArena(arena) ? 0 : 1;
}

}  // namespace
}  // namespace trelv::base_internal

int main(int argc, char **argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s K MIX STEPS WARMUP\n", argv[0]);
    return 2;
  }
  return trelv::base_internal::Run(
      std::strtoull(argv[1], nullptr, 10), std::atoi(argv[2]),
      std::strtoull(argv[3], nullptr, 10), std::strtoull(argv[4], nullptr, 10));
}
