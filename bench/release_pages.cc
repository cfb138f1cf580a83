// SPDX-License-Identifier: MIT
// What LowLevelAlloc::ReleaseFreePages gives back and what it costs.
//   release_pages rss      a working set of 256 MiB in blocks of 4 KiB to
//                          1 MiB, touched, with 15 of every 16 blocks freed:
//                          the resident size before and after a release
//   release_pages cost K   an arena with about K free blocks (W2 mix 1
//                          sizes, every other block of 2K freed): the time
//                          of a release that gives pages back, and of one
//                          right after that finds none (strace -c counts
//                          the mincore and madvise calls)
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "base/internal/low_level_alloc.h"

using trelv::base_internal::LowLevelAlloc;

namespace {

size_t ResidentBytes() {
  FILE *f = std::fopen("/proc/self/statm", "r");
  unsigned long size = 0, resident = 0;  // NOLINT(google-runtime-int)
  if (f == nullptr || std::fscanf(f, "%lu %lu", &size, &resident) != 2) {
    std::perror("/proc/self/statm");
    std::exit(1);
  }
  std::fclose(f);
  return resident * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

double Mib(size_t bytes) { return static_cast<double>(bytes) / (1 << 20); }

template <typename Fn>
double Microseconds(Fn fn) {
  const auto start = std::chrono::steady_clock::now();
  fn();
  return std::chrono::duration<double, std::micro>(
             std::chrono::steady_clock::now() - start)
      .count();
}

int Rss() {
  LowLevelAlloc::Arena *arena = LowLevelAlloc::NewArena(0);
  std::mt19937_64 rng(256);
  std::vector<std::pair<void *, size_t>> blocks;
  size_t total = 0;
  while (total < (size_t{256} << 20)) {
    // Log-uniform between 4 KiB and 1 MiB.
    const size_t n = size_t{4096} << (rng() % 9);
    const size_t size = n + rng() % n;
    void *p =
        LowLevelAlloc::AllocWithArena(std::min(size, size_t{1} << 20), arena);
    std::memset(p, 0x5A, LowLevelAlloc::UsableSize(p));
    blocks.emplace_back(p, LowLevelAlloc::UsableSize(p));
    total += LowLevelAlloc::UsableSize(p);
  }
  const size_t before_free = ResidentBytes();
  for (size_t i = 0; i < blocks.size(); i++) {
    if (i % 16 != 15) LowLevelAlloc::Free(blocks[i].first);
  }
  LowLevelAlloc::ArenaStats st;
  LowLevelAlloc::GetArenaStats(arena, &st);
  const size_t before = ResidentBytes();
  size_t released = 0;
  const double us =
      Microseconds([&] { released = LowLevelAlloc::ReleaseFreePages(arena); });
  const size_t after = ResidentBytes();
  size_t again = 0;
  const double us_again =
      Microseconds([&] { again = LowLevelAlloc::ReleaseFreePages(arena); });
  std::printf(
      "working set %.1f MiB in %zu blocks, resident %.1f MiB; 15 of 16 "
      "freed: %.1f MiB free in %zu free blocks, resident %.1f MiB\n"
      "release: %.1f MiB given back in %.0f us, resident %.1f MiB after "
      "(%.1f MiB less); a second call gave back %zu bytes in %.0f us\n",
      Mib(total), blocks.size(), Mib(before_free), Mib(st.free_bytes),
      st.free_blocks, Mib(before), Mib(released), us, Mib(after),
      Mib(before - after), again, us_again);
  for (size_t i = 15; i < blocks.size(); i += 16) {
    const auto *b = static_cast<const unsigned char *>(blocks[i].first);
    if (std::count(b, b + blocks[i].second, 0x5A) !=
        static_cast<long>(blocks[i].second)) {
      std::puts("a live block changed");
      return 1;
    }
    LowLevelAlloc::Free(blocks[i].first);
  }
  return LowLevelAlloc::DeleteArena(arena) ? 0 : 1;
}

int Cost(size_t k) {
  LowLevelAlloc::Arena *arena = LowLevelAlloc::NewArena(0);
  std::mt19937_64 rng(k);
  std::vector<void *> blocks;
  for (size_t i = 0; i < 2 * k; i++) {
    blocks.push_back(LowLevelAlloc::AllocWithArena(16 + rng() % 4081, arena));
  }
  constexpr int kRounds = 20;
  double first = 0, second = 0;
  size_t released = 0;
  LowLevelAlloc::ArenaStats st{};
  for (int r = 0; r < kRounds; r++) {
    // Every other block written and freed: free blocks between live ones,
    // their pages resident.
    for (size_t i = 0; i < blocks.size(); i += 2) {
      if (r > 0) {
        blocks[i] = LowLevelAlloc::AllocWithArena(16 + rng() % 4081, arena);
      }
      const size_t usable = LowLevelAlloc::UsableSize(blocks[i]);
      std::memset(blocks[i], 1, usable);
    }
    for (size_t i = 0; i < blocks.size(); i += 2) {
      LowLevelAlloc::Free(blocks[i]);
    }
    LowLevelAlloc::GetArenaStats(arena, &st);
    first += Microseconds(
        [&] { released = LowLevelAlloc::ReleaseFreePages(arena); });
    second += Microseconds([&] { LowLevelAlloc::ReleaseFreePages(arena); });
  }
  std::printf(
      "K=%zu: %zu free blocks; a release that gives back %.1f MiB takes "
      "%.0f us, one right after it %.0f us (mean of %d)\n",
      k, st.free_blocks, Mib(released), first / kRounds, second / kRounds,
      kRounds);
  for (size_t i = 1; i < blocks.size(); i += 2) LowLevelAlloc::Free(blocks[i]);
  return LowLevelAlloc::DeleteArena(arena) ? 0 : 1;
}

}  // namespace

int main(int argc, char **argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "rss") return Rss();
  if (mode == "cost" && argc > 2)
    return Cost(std::strtoull(argv[2], nullptr, 10));
  std::fprintf(stderr, "usage: %s rss | cost K\n", argv[0]);
  return 2;
}
