// SPDX-License-Identifier: MIT
// A first tour of LowLevelAlloc:
//   1. memory from the default arena;
//   2. an arena of our own: the regions it maps and gives back, as
//      /proc/self/maps shows them, and its free pages given back while it
//      lives, as the process's resident size shows;
//   3. an async-signal-safe arena used inside a signal handler while the
//      main thread uses the same arena;
//   4. a reserved arena, its memory mapped once at creation, filled until
//      TryAllocWithArena says no, then walked and checked whole.
//
// The spin lock and raw logger come from the stand-in library here; a real
// process takes them from the other libraries of the family.
//
// Lines that end in "[varies]" depend on where the system places the
// mappings, or on timing; every other line is the same on every run.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "base/internal/low_level_alloc.h"

using trelv::base_internal::LowLevelAlloc;

namespace {

// Anonymous read-write mappings of the process, as "start-end" strings.
std::set<std::string> AnonymousMappings() {
  std::set<std::string> out;
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    std::istringstream fields(line);
    std::string range, perms, offset, dev, inode, path;
    fields >> range >> perms >> offset >> dev >> inode >> path;
    if (perms.rfind("rw-p", 0) == 0 && inode == "0" && path.empty())
      out.insert(range);
  }
  return out;
}

size_t TotalBytes(const std::set<std::string> &ranges) {
  size_t total = 0;
  for (const std::string &r : ranges) {
    const size_t dash = r.find('-');
    total += std::stoull(r.substr(dash + 1), nullptr, 16) -
             std::stoull(r.substr(0, dash), nullptr, 16);
  }
  return total;
}

// The kernel merges neighbouring mappings in /proc/self/maps, so a range
// that grew shows as one removed and one added.
void ShowChange(const char *what, const std::set<std::string> &before,
                const std::set<std::string> &after) {
  const long long delta = static_cast<long long>(TotalBytes(after)) -
                          static_cast<long long>(TotalBytes(before));
  std::printf("  %s %+lld KiB of anonymous memory\n", what, delta / 1024);
  for (const std::string &r : after) {
    if (before.count(r) == 0) std::printf("    + %s [varies]\n", r.c_str());
  }
  for (const std::string &r : before) {
    if (after.count(r) == 0) std::printf("    - %s [varies]\n", r.c_str());
  }
}

// The process's resident size in KiB, from /proc/self/statm.
long ResidentKib() {
  std::ifstream statm("/proc/self/statm");
  long size = 0, resident = 0;
  statm >> size >> resident;
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// `placed`: the free blocks are whole regions, which merge where the
// system placed them side by side, so their number and the largest one
// depend on that placement.
void ShowStats(const char *when, LowLevelAlloc::Arena *arena, bool placed) {
  LowLevelAlloc::ArenaStats st;
  LowLevelAlloc::GetArenaStats(arena, &st);
  std::printf("  %s: %zu bytes mapped, %zu free, %zu blocks out\n", when,
              st.mapped_bytes, st.free_bytes, st.blocks_out);
  std::printf("    %zu free blocks, the largest %zu bytes%s\n", st.free_blocks,
              st.largest_free_block,
              placed ? " (touching regions merge) [varies]" : "");
}

// --- part 3: the signal handler's side --------------------------------------

LowLevelAlloc::Arena *signal_arena = nullptr;
std::atomic<int> handler_runs{0};
std::atomic<int> handler_faults{0};

void OnSignal(int) {
  // Allowed here only because the arena is async-signal-safe.
  const int saved_errno = errno;
  auto *p = static_cast<unsigned char *>(
      LowLevelAlloc::AllocWithArena(256, signal_arena));
  std::memset(p, 0x5A, 256);
  for (int i = 0; i < 256; i++) {
    if (p[i] != 0x5A) handler_faults++;
  }
  LowLevelAlloc::Free(p);
  handler_runs++;
  errno = saved_errno;
}

// --- part 4: counting what a walk of an arena meets
// ---------------------------

struct Census {
  size_t out = 0;
  size_t free_bytes = 0;
};

void Count(void * /*block*/, size_t usable, bool in_use, void *arg) {
  auto *census = static_cast<Census *>(arg);
  if (in_use) {
    census->out++;
  } else {
    census->free_bytes += usable;
  }
}

bool ReservedArena() {
  std::printf("4. A reserved arena, walked and checked\n");
  // What a crash handler might keep ready: 256 KiB, mapped now, never more.
  LowLevelAlloc::Arena *reserve =
      LowLevelAlloc::NewReservedArena(LowLevelAlloc::kAsyncSigSafe, 256 * 1024);
  if (reserve == nullptr) return false;
  ShowStats("reserved", reserve, false);
  void *held[128];
  int got = 0;
  while (got < 128 && (held[got] = LowLevelAlloc::TryAllocWithArena(
                           4000, reserve)) != nullptr) {
    got++;
  }
  std::printf("  TryAllocWithArena(4000) until it says no: %d blocks\n", got);
  Census census;
  const size_t visited = LowLevelAlloc::VisitBlocks(reserve, Count, &census);
  std::printf(
      "  VisitBlocks: %zu blocks, %zu handed out, %zu usable bytes free\n",
      visited, census.out, census.free_bytes);
  std::printf("  CheckArena: %zu blocks, intact\n",
              LowLevelAlloc::CheckArena(reserve));
  for (int i = 0; i < got; i++) LowLevelAlloc::Free(held[i]);
  const bool deleted = LowLevelAlloc::DeleteArena(reserve);
  std::printf("  DeleteArena: %s\n", deleted ? "true" : "false");
  return deleted && got == 65 && visited == 66;
}

}  // namespace

int main() {
  std::printf("1. The default arena\n");
  void *p = LowLevelAlloc::Alloc(100);
  std::printf("  Alloc(100) = %p [varies], a multiple of 32: %s\n", p,
              reinterpret_cast<uintptr_t>(p) % 32 == 0 ? "yes" : "no");
  std::printf("  Alloc(0)   = %p\n", LowLevelAlloc::Alloc(0));
  LowLevelAlloc::Free(p);

  std::printf("2. An arena of our own\n");
  std::set<std::string> before = AnonymousMappings();
  LowLevelAlloc::Arena *arena = LowLevelAlloc::NewArena(0);
  void *blocks[4];
  for (void *&b : blocks) {
    b = LowLevelAlloc::AllocWithArena(100000, arena);
    std::memset(b, 1, 100000);  // resident now
  }
  std::set<std::string> grown = AnonymousMappings();
  // The arena maps 512 KiB; the other 64 KiB are the first region of the
  // global arena that holds the records of arenas like this one.
  ShowChange("4 blocks of 100000 bytes:", before, grown);
  std::printf("  UsableSize of the first: %zu bytes\n",
              LowLevelAlloc::UsableSize(blocks[0]));
  ShowStats("before the frees", arena, false);
  std::printf("  DeleteArena with blocks out: %s\n",
              LowLevelAlloc::DeleteArena(arena) ? "true" : "false");
  for (void *b : blocks) LowLevelAlloc::Free(b);
  ShowStats("after the frees", arena, true);
  // Each free block keeps the page that holds its header and links, so
  // what goes back depends on the number of free blocks too.
  const long resident_before = ResidentKib();
  const size_t released = LowLevelAlloc::ReleaseFreePages(arena);
  const long resident_after = ResidentKib();
  std::printf("  ReleaseFreePages: %zu KiB given back [varies]\n",
              released / 1024);
  std::printf(
      "  the process's resident size: %ld KiB before, %ld KiB after "
      "[varies]\n",
      resident_before, resident_after);
  std::printf("  ReleaseFreePages again: %zu bytes\n",
              LowLevelAlloc::ReleaseFreePages(arena));
  const bool deleted = LowLevelAlloc::DeleteArena(arena);
  std::printf("  DeleteArena after freeing them: %s\n",
              deleted ? "true" : "false");
  ShowChange("the delete:", grown, AnonymousMappings());

  std::printf("3. An async-signal-safe arena inside a signal handler\n");
  signal_arena = LowLevelAlloc::NewArena(LowLevelAlloc::kAsyncSigSafe);
  struct sigaction sa = {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGUSR1, &sa, nullptr);
  // Another thread interrupts the main thread with SIGUSR1 while the main
  // thread allocates and frees on the same arena.
  std::atomic<bool> sending{true};
  const pthread_t main_thread = pthread_self();
  std::thread sender([&] {
    for (int i = 0; i < 20000 && handler_runs.load() < 500; i++) {
      pthread_kill(main_thread, SIGUSR1);
      std::this_thread::yield();
    }
    sending = false;
  });
  long main_ops = 0;
  while (sending.load()) {
    void *q = LowLevelAlloc::AllocWithArena(1 + main_ops % 3000, signal_arena);
    LowLevelAlloc::Free(q);
    main_ops++;
  }
  sender.join();
  // No handler may use the arena during or after its delete.
  sigset_t mask;
  sigemptyset(&mask);
  sigaddset(&mask, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &mask, nullptr);
  std::printf("  main thread: %ld alloc/free pairs [varies]\n", main_ops);
  std::printf("  handler: %s, %d faults\n",
              handler_runs.load() > 0 ? "ran" : "never ran",
              handler_faults.load());
  const bool signal_arena_deleted = LowLevelAlloc::DeleteArena(signal_arena);
  std::printf("  DeleteArena: %s\n", signal_arena_deleted ? "true" : "false");
  const bool reserved = ReservedArena();
  return deleted && signal_arena_deleted && handler_faults.load() == 0 &&
                 handler_runs.load() > 0 && reserved
             ? 0
             : 1;
}
