// SPDX-License-Identifier: MIT
// A caller's program for the debugging tools: built with
// -fsanitize=address, with -fsanitize=thread, or plain for Valgrind's
// memcheck, and linked with the plain library as an installed library is
// linked. `tool_workload quiet` is an ordinary workload that no tool may
// report on; every other mode commits one fault that the tool must report.
// tests/tools_test.sh runs the modes and checks the reports.
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "base/internal/low_level_alloc.h"

using trelv::base_internal::LowLevelAlloc;

namespace {

constexpr int32_t kKinds[] = {
    0, LowLevelAlloc::kHooked, LowLevelAlloc::kAsyncSigSafe,
    LowLevelAlloc::kAsyncSigSafe | LowLevelAlloc::kHooked};

int iterations = 2000;

[[noreturn]] void Fail(const char *what) {
  std::fprintf(stderr, "tool_workload: %s\n", what);
  std::exit(2);
}

void Fill(void *p, size_t n, unsigned char tag) {
  std::memset(p, tag, n);
  if (static_cast<unsigned char *>(p)[n - 1] != tag) Fail("lost a write");
}

// Threads that take and give back 64-byte blocks of one arena, so that each
// reuses blocks the others wrote.
void ReuseBlocks(LowLevelAlloc::Arena *arena, unsigned char tag) {
  for (int i = 0; i < iterations; i++) {
    void *p = arena != nullptr ? LowLevelAlloc::AllocWithArena(64, arena)
                               : LowLevelAlloc::Alloc(64);
    Fill(p, 64, tag);
    LowLevelAlloc::Free(p);
  }
}

// Arenas of every kind created, grown by several regions (some of them
// back to back, so that they merge), emptied and deleted.
void ArenaLives(int seed) {
  for (int i = 0; i < iterations / 50; i++) {
    LowLevelAlloc::Arena *arena =
        LowLevelAlloc::NewArena(kKinds[(seed + i) % 4]);
    std::vector<std::pair<void *, size_t>> blocks;
    for (size_t n : {size_t{100}, size_t{70000}, size_t{5000}, size_t{65000},
                     size_t{300000}, size_t{40}}) {
      void *p = LowLevelAlloc::AllocWithArena(n, arena);
      // All of the usable size is the caller's, past the request too.
      const size_t usable = LowLevelAlloc::UsableSize(p);
      if (usable < n) Fail("UsableSize below the request");
      Fill(p, usable, static_cast<unsigned char>(i));
      blocks.emplace_back(p, n);
    }
    // Half of them back, their free pages given back to the system, and
    // as much again taken: every byte of the new blocks is the caller's.
    for (size_t k = 0; k < blocks.size(); k += 2) {
      LowLevelAlloc::Free(blocks[k].first);
    }
    LowLevelAlloc::ReleaseFreePages(arena);
    for (size_t k = 0; k < blocks.size(); k += 2) {
      void *p = LowLevelAlloc::AllocWithArena(blocks[k].second, arena);
      Fill(p, LowLevelAlloc::UsableSize(p), static_cast<unsigned char>(i + 1));
      blocks[k].first = p;
    }
    for (auto &[p, n] : blocks) LowLevelAlloc::Free(p);
    if (!LowLevelAlloc::DeleteArena(arena))
      Fail("DeleteArena refused an empty arena");
  }
}

LowLevelAlloc::Arena *signal_arena;
std::atomic<int> handled{0};
void UseArenaInHandler(int) {
  void *p = LowLevelAlloc::AllocWithArena(200, signal_arena);
  std::memset(p, 9, 200);
  LowLevelAlloc::Free(p);
  LowLevelAlloc::ReleaseFreePages(signal_arena);
  handled.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

// A pointer from malloc kept nowhere but in a block of `arena`, which
// block_holders keeps (a global of external linkage, so that its stores
// stay): not a leak.
void *block_holders[2];

namespace {

__attribute__((noinline)) void KeepOnlyInBlock(int i,
                                               LowLevelAlloc::Arena *arena) {
  void **block = static_cast<void **>(LowLevelAlloc::AllocWithArena(64, arena));
  block[3] = std::malloc(55);
  block_holders[i] = block;
}

// A region of a deleted arena: its first block's address less the header.
char *DeletedRegion(int32_t flags) {
  LowLevelAlloc::Arena *arena = LowLevelAlloc::NewArena(flags);
  void *p = LowLevelAlloc::AllocWithArena(1000, arena);
  Fill(p, 1000, 5);
  LowLevelAlloc::Free(p);
  if (!LowLevelAlloc::DeleteArena(arena))
    Fail("DeleteArena refused an empty arena");
  return static_cast<char *>(p) - 32;
}

// Other code maps the addresses of a deleted arena's region again.
constexpr size_t kRegion = 65536;
char *MapAgain(char *region) {
  void *m = mmap(region, kRegion, PROT_READ | PROT_WRITE,
                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
  if (m != region) Fail("could not map the deleted region's addresses again");
  return region;
}

__attribute__((noinline)) void KeepOnlyIn(char *memory, size_t n) {
  void *leak = std::malloc(n);
  std::memcpy(memory + 64, &leak, sizeof(leak));
}

int Quiet() {
  // Blocks reused across threads on the default, a plain and an
  // async-signal-safe arena, and arenas living and dying on four threads,
  // while a signal handler uses the async-signal-safe arena.
  LowLevelAlloc::Arena *plain = LowLevelAlloc::NewArena(0);
  signal_arena = LowLevelAlloc::NewArena(LowLevelAlloc::kAsyncSigSafe);
  struct sigaction sa = {};
  sa.sa_handler = UseArenaInHandler;
  sigaction(SIGUSR1, &sa, nullptr);
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; t++) {
    threads.emplace_back(ReuseBlocks, nullptr, 1);
    threads.emplace_back(ReuseBlocks, plain, 2);
    threads.emplace_back(ReuseBlocks, signal_arena, 3);
  }
  for (int t = 0; t < 4; t++) threads.emplace_back(ArenaLives, t);
  for (int i = 0; i < 50; i++) {
    pthread_kill(pthread_self(), SIGUSR1);
    ReuseBlocks(signal_arena, 4);
  }
  for (std::thread &t : threads) t.join();
  if (handled.load() != 50) Fail("a signal was not handled");

  // Pointers kept only in blocks, on a plain and an async-signal-safe
  // arena, stay reachable until the process ends.
  KeepOnlyInBlock(0, LowLevelAlloc::DefaultArena());
  KeepOnlyInBlock(1, signal_arena);
  LowLevelAlloc::ReleaseFreePages(nullptr);  // and after a release

  // The addresses of deleted arenas' regions are ordinary memory again.
  for (int32_t flags : {0, int32_t{LowLevelAlloc::kAsyncSigSafe}}) {
    char *memory = MapAgain(DeletedRegion(flags));
    std::memset(memory, 7, kRegion);
    munmap(memory, kRegion);
  }
  if (!LowLevelAlloc::DeleteArena(plain))
    Fail("DeleteArena refused an empty arena");
  std::puts("quiet: done");
  return 0;
}

volatile unsigned char sink;

// Each fault's mode is kept out of line, as its name is part of what the
// tool must report; at -O3 it would be inlined into main.

__attribute__((noinline)) int ReadAfterFree() {
  auto *p = static_cast<unsigned char *>(LowLevelAlloc::Alloc(100));
  Fill(p, 100, 1);
  LowLevelAlloc::Free(p);
  sink = p[10];
  return 0;
}

// A freed block whose pages went back to the system stays off limits.
__attribute__((noinline)) int ReadAfterRelease() {
  auto *p = static_cast<unsigned char *>(LowLevelAlloc::Alloc(100000));
  Fill(p, 100000, 1);
  LowLevelAlloc::Free(p);
  if (LowLevelAlloc::ReleaseFreePages(nullptr) == 0) Fail("nothing released");
  sink = p[50000];
  return 0;
}

__attribute__((noinline)) int WritePastUsableSize() {
  auto *p = static_cast<unsigned char *>(LowLevelAlloc::Alloc(100));
  Fill(p, LowLevelAlloc::UsableSize(p), 1);  // 128 bytes: the block is 160
  p[128] = 1;                                // the next block's header
  LowLevelAlloc::Free(p);
  return 0;
}

__attribute__((noinline)) int WriteHeader() {
  auto *p = static_cast<unsigned char *>(LowLevelAlloc::Alloc(100));
  p[-8] = 1;  // the header's reserved word
  return 0;
}

// Pointers kept at the addresses of deleted arenas' regions, which other
// code mapped again: leaks of their own, to be reported.
__attribute__((noinline)) int LeakAfterDelete() {
  KeepOnlyIn(MapAgain(DeletedRegion(0)), 77);
  KeepOnlyIn(MapAgain(DeletedRegion(LowLevelAlloc::kAsyncSigSafe)), 78);
  return 0;
}

// A pointer from malloc kept nowhere but in a block that was then freed,
// while its region stays mapped for a block still out: free blocks are
// poisoned, so the leak checker does not read the pointer, and reports
// the leak.
__attribute__((noinline)) int LeakInFreedBlock() {
  LowLevelAlloc::Arena *arena = LowLevelAlloc::NewArena(0);
  block_holders[0] = LowLevelAlloc::AllocWithArena(64, arena);
  // Far past the links that Free writes into the block's first bytes,
  // so that the pointer is still there.
  void **block =
      static_cast<void **>(LowLevelAlloc::AllocWithArena(1024, arena));
  block[100] = std::malloc(79);
  LowLevelAlloc::Free(block);
  return 0;
}

// Two threads write one live block with nothing ordering the writes: a
// race, however the allocator's lock orders the threads' other work. The
// block is handed out before the other thread starts, and the flag
// between the writes is relaxed, so only the writes are unordered.
__attribute__((noinline)) int Race() {
  LowLevelAlloc::Arena *arena = LowLevelAlloc::NewArena(0);
  auto *p =
      static_cast<unsigned char *>(LowLevelAlloc::AllocWithArena(64, arena));
  std::atomic<bool> written{false};
  std::thread other([&] {
    while (!written.load(std::memory_order_relaxed)) {
    }
    p[1] = 2;
  });
  p[1] = 1;
  written.store(true, std::memory_order_relaxed);
  other.join();
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  const std::string mode = argc > 1 ? argv[1] : "quiet";
  if (argc > 2) iterations = std::atoi(argv[2]);
  if (mode == "quiet") return Quiet();
  if (mode == "read-after-free") return ReadAfterFree();
  if (mode == "read-after-release") return ReadAfterRelease();
  if (mode == "write-past-usable-size") return WritePastUsableSize();
  if (mode == "write-header") return WriteHeader();
  if (mode == "leak-after-delete") return LeakAfterDelete();
  if (mode == "leak-in-freed-block") return LeakInFreedBlock();
  if (mode == "race") return Race();
  std::fprintf(stderr, "usage: tool_workload [MODE [ITERATIONS]]\n");
  return 2;
}
