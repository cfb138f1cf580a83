// SPDX-License-Identifier: MIT
// What a whole-arena check and walk cost, and what the record of regions
// takes beside the arenas' memory.
//   check_arena K   an arena with K live blocks of W2 mix 1 sizes (16 to
//                   4,096 bytes), after K steps of churn: the time of
//                   CheckArena and of VisitBlocks (median of 5), and the
//                   region map's memory (mapped, and resident as mincore
//                   reports it) against the arena's mapped_bytes.
// Compiles the allocator's source into itself to read the region map.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "base/internal/low_level_alloc.cc"  // NOLINT(bugprone-suspicious-include)

namespace {

using trelv::base_internal::LowLevelAlloc;
namespace regions = trelv::base_internal::regions;

template <typename Fn>
double Milliseconds(Fn fn) {
  const auto start = std::chrono::steady_clock::now();
  fn();
  return std::chrono::duration<double, std::milli>(
             std::chrono::steady_clock::now() - start)
      .count();
}

template <typename Fn>
double Median(Fn fn) {
  std::vector<double> times;
  for (int i = 0; i < 5; i++) times.push_back(Milliseconds(fn));
  std::sort(times.begin(), times.end());
  return times[2];
}

// Resident bytes of the region map's leaves; `leaves` counts them.
size_t ResidentLeafBytes(size_t *leaves) {
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  std::vector<unsigned char> vec(sizeof(regions::map_internal::Leaf) / page);
  size_t resident = 0;
  for (auto &slot : regions::map_internal::top) {
    void *leaf = slot.load();
    if (leaf == nullptr) continue;
    ++*leaves;
    if (mincore(leaf, sizeof(regions::map_internal::Leaf), vec.data()) != 0) {
      std::perror("mincore");
      std::exit(1);
    }
    for (unsigned char v : vec) resident += (v & 1u) * page;
  }
  return resident;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: check_arena K\n");
    return 2;
  }
  const size_t k = std::strtoul(argv[1], nullptr, 10);
  LowLevelAlloc::Arena *arena = LowLevelAlloc::NewArena(0);
  std::mt19937_64 rng(k);
  std::vector<void *> live;
  for (size_t i = 0; i < k; i++) {
    live.push_back(LowLevelAlloc::AllocWithArena(16 + rng() % 4081, arena));
  }
  for (size_t i = 0; i < k; i++) {
    const size_t j = rng() % live.size();
    LowLevelAlloc::Free(live[j]);
    live[j] = LowLevelAlloc::AllocWithArena(16 + rng() % 4081, arena);
  }
  LowLevelAlloc::ArenaStats st;
  LowLevelAlloc::GetArenaStats(arena, &st);
  size_t checked = 0, visited = 0;
  const double check_ms =
      Median([&] { checked = LowLevelAlloc::CheckArena(arena); });
  const double visit_ms = Median([&] {
    visited = LowLevelAlloc::VisitBlocks(
        arena, [](void *, size_t, bool, void *) {}, nullptr);
  });
  // The descriptor batches are written whole when they are mapped: all of
  // the map's memory that is not a leaf is resident.
  size_t leaves = 0;
  const size_t leaf_resident = ResidentLeafBytes(&leaves);
  const size_t descriptors =
      regions::MappedBytes() - leaves * sizeof(regions::map_internal::Leaf);
  const size_t resident = leaf_resident + descriptors;
  std::printf(
      "K=%zu: %zu blocks (%zu free), %.1f MiB mapped; CheckArena %.2f ms "
      "(%.0f ns a block), VisitBlocks %.2f ms; region map: %zu leaves of "
      "1 MiB with %.1f KiB resident, %.1f KiB of descriptors; resident "
      "%.3f %% of mapped_bytes\n",
      k, checked, st.free_blocks,
      static_cast<double>(st.mapped_bytes) / (1 << 20), check_ms,
      check_ms * 1e6 / static_cast<double>(checked), visit_ms, leaves,
      static_cast<double>(leaf_resident) / 1024,
      static_cast<double>(descriptors) / 1024,
      100.0 * static_cast<double>(resident) /
          static_cast<double>(st.mapped_bytes));
  if (visited != checked) return 1;
  for (void *p : live) LowLevelAlloc::Free(p);
  return LowLevelAlloc::DeleteArena(arena) ? 0 : 1;
}
