// SPDX-License-Identifier: MIT
// How the allocator meets damage to its free list: each trial churns an
// arena, overwrites one field of one free node that lies below the first
// fit of the next request, then makes that request and 200 more churn
// steps, in a child process of its own. The trial is "reported" when the
// child ends with the allocator's fatal report, "crashed" when it dies of
// a signal without one, "hung" when it is still running after 10 s, and
// "silent" when it finishes. Builds against the allocator's source, so
// that it can be pointed at any version of it.
// Usage: damage_trials TRIALS SEED [indexed]   ("indexed": the arena keeps
// its span index from the start, as a long free list does)
#include <execinfo.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "base/internal/low_level_alloc.cc"  // NOLINT(bugprone-suspicious-include)
#include "tests/freelist_check.h"

namespace trelv::base_internal {
namespace {

constexpr size_t kLive = 2000;
constexpr int kKinds = 6;
const char *const kKindNames[kKinds] = {"magic",      "arena",      "levels",
                                        "next: self", "next: back", "size"};

size_t Draw(std::mt19937_64 &rng) { return 16 + rng() % (4096 - 16 + 1); }

bool indexed = false;

// A crash prints where it happened, for the parent to show.
void ShowCrash(int sig) {
  void *frames[32];
  const int n = backtrace(frames, 32);
  backtrace_symbols_fd(frames, n, 2);
  signal(sig, SIG_DFL);
  raise(sig);
}

// The child: returns only when nothing was reported.
void Trial(uint64_t seed, int kind) {
  std::mt19937_64 rng(seed);
  LowLevelAlloc::Arena *arena = LowLevelAlloc::NewArena(0);
  if (indexed) testing::KeepSpanIndex(&arena->freelist);
  LowLevelAlloc::Arena *other = LowLevelAlloc::NewArena(0);
  std::vector<void *> live;
  for (size_t i = 0; i < kLive; i++) {
    live.push_back(LowLevelAlloc::AllocWithArena(Draw(rng), arena));
  }
  auto step = [&] {
    void *&slot = live[rng() % kLive];
    LowLevelAlloc::Free(slot);
    slot = LowLevelAlloc::AllocWithArena(Draw(rng), arena);
  };
  for (int s = 0; s < 20000; s++) step();
  // The free nodes below the first fit of the next request.
  const size_t request = Draw(rng);
  const size_t rounded = AlignUp(request + kHeaderSize, kSizeQuantum);
  std::vector<AllocList *> below;
  for (AllocList *n = arena->freelist.next[0];
       n != nullptr && n->header.size < rounded; n = n->next[0]) {
    below.push_back(n);
  }
  if (below.empty()) _exit(3);
  AllocList *z = below[rng() % below.size()];
  switch (kind) {
    case 0:
      z->header.magic ^= uintptr_t{1} << (rng() % 64);
      break;
    case 1:
      z->header.arena = other;
      break;
    case 2:
      z->levels = static_cast<int>(rng() % 31);
      break;
    case 3:
      z->next[rng() % z->levels] = z;
      break;
    case 4:
      z->next[rng() % z->levels] = below[rng() % below.size()];
      break;
    default:
      z->header.size = 32 * (1 + rng() % 4096);
      break;
  }
  LowLevelAlloc::AllocWithArena(request, arena);
  for (int s = 0; s < 200; s++) step();
}

struct Counts {
  int reported = 0, crashed = 0, hung = 0, silent = 0;
};

int Main(int trials, uint64_t seed) {
  Counts counts[kKinds];
  for (int t = 0; t < trials; t++) {
    const int kind = t % kKinds;
    int err[2];
    if (pipe(err) != 0) return 1;
    const pid_t pid = fork();
    if (pid == 0) {
      dup2(err[1], 2);
      signal(SIGSEGV, ShowCrash);
      signal(SIGBUS, ShowCrash);
      alarm(10);
      Trial(seed + static_cast<uint64_t>(t), kind);
      _exit(0);
    }
    close(err[1]);
    std::string text;
    char buf[512];
    for (ssize_t n; (n = read(err[0], buf, sizeof(buf))) > 0;)
      text.append(buf, n);
    close(err[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    Counts &c = counts[kind];
    if (WIFEXITED(status) && WEXITSTATUS(status) == 3) {
      t--;  // nothing below the fit: draw again
      seed += 1000003;
    } else if (text.find("FATAL") != std::string::npos) {
      c.reported++;
    } else if (WIFSIGNALED(status) && WTERMSIG(status) == SIGALRM) {
      c.hung++;
      std::printf("hung: seed %llu, %s\n",
                  static_cast<unsigned long long>(seed + t), kKindNames[kind]);
    } else if (WIFSIGNALED(status)) {
      c.crashed++;
      std::printf("crashed (signal %d): seed %llu, %s\n%s", WTERMSIG(status),
                  static_cast<unsigned long long>(seed + t), kKindNames[kind],
                  text.c_str());
    } else {
      c.silent++;
    }
  }
  Counts all;
  for (int k = 0; k < kKinds; k++) {
    const Counts &c = counts[k];
    std::printf("%-11s reported %3d  crashed %3d  hung %3d  silent %3d\n",
                kKindNames[k], c.reported, c.crashed, c.hung, c.silent);
    all.reported += c.reported;
    all.crashed += c.crashed;
    all.hung += c.hung;
    all.silent += c.silent;
  }
  std::printf("%-11s reported %3d  crashed %3d  hung %3d  silent %3d\n", "all",
              all.reported, all.crashed, all.hung, all.silent);
  return 0;
}

}  // namespace
}  // namespace trelv::base_internal

int main(int argc, char **argv) {
  if (argc == 5) {  // one trial in this process: x SEED KIND indexed
    trelv::base_internal::indexed = std::string(argv[4]) == "indexed";
    trelv::base_internal::Trial(std::strtoull(argv[2], nullptr, 10),
                                std::atoi(argv[3]));
    return 0;
  }
  if (argc == 4)
    trelv::base_internal::indexed = std::string(argv[3]) == "indexed";
  if (argc != 3 && argc != 4) {
    std::fprintf(stderr, "usage: %s TRIALS SEED [indexed]\n", argv[0]);
    return 2;
  }
  return trelv::base_internal::Main(std::atoi(argv[1]),
                                    std::strtoull(argv[2], nullptr, 10));
}
