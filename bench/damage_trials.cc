// SPDX-License-Identifier: MIT
// How the allocator meets damage to its free list and misuse of its
// interface: each trial churns an arena whose live blocks hold a pattern,
// then either overwrites one field of one free node that lies below the
// first fit of the next request (and makes that request), or misuses the
// interface once, and then makes 200 more churn steps, in a child process
// of its own. The "pred" kinds overwrite the node just below the first
// fit, the one that the request's edit must write into: on an indexed list
// the index names it, and it is checked before the write. Every live
// block's pattern is verified before it is freed and at the end. The trial
// is "reported" when the child ends with the allocator's fatal report,
// "crashed" when it dies of a signal without one, "hung" when it is still
// running after 10 s, "overwrote" when a live block's pattern changed, and
// "silent" when it finishes with every pattern whole. After the table come
// the reports' texts, each with its count by kind. Builds against the
// allocator's source, so that it can be pointed at any version of it.
// Usage: damage_trials TRIALS SEED [indexed]   ("indexed": the arena keeps
// its fit index from the start, as a long free list does)
#include <execinfo.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "base/internal/low_level_alloc.cc"  // NOLINT(bugprone-suspicious-include)
#include "tests/freelist_check.h"

namespace trelv::base_internal {
namespace {

constexpr size_t kLive = 2000;

enum Damage {
  kMagic,
  kArena,
  kLevels,
  kSelf,
  kBack,
  kSize,
  kLower,
  kRaise,
  kIntoLive,
  kFirstMisuse,  // the damages from here on misuse the interface
  kFreeInner = kFirstMisuse,
  kFreeStack,
  kDeletedArena
};
struct Kind {
  const char *name;
  Damage damage;
  bool pred;  // the node just below the first fit, and its link on level 0
};
const Kind kKindTable[] = {{"magic", kMagic, false},
                           {"arena", kArena, false},
                           {"levels", kLevels, false},
                           {"next: self", kSelf, false},
                           {"next: back", kBack, false},
                           {"size", kSize, false},
                           {"levels: lower", kLower, false},
                           {"levels: raise", kRaise, false},
                           {"next: live", kIntoLive, false},
                           {"pred: magic", kMagic, true},
                           {"pred: levels", kLevels, true},
                           {"pred: next", kBack, true},
                           {"free: inner", kFreeInner, false},
                           {"free: stack", kFreeStack, false},
                           {"deleted arena", kDeletedArena, false}};
constexpr int kKinds = sizeof(kKindTable) / sizeof(kKindTable[0]);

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

// The live blocks and the pattern each holds: the byte of its slot and
// generation, or, for every fourth generation, 0xa0, a byte whose words
// rise and lie on the quantum when freed blocks keep it as stale data.
struct LiveBlocks {
  std::vector<void *> block;
  std::vector<size_t> length;
  std::vector<unsigned char> byte;
  explicit LiveBlocks(size_t n) : block(n), length(n), byte(n) {}
  void Fill(size_t i, void *p, size_t n, unsigned gen) {
    block[i] = p;
    length[i] = n;
    byte[i] = gen % 4 == 0 ? 0xa0 : static_cast<unsigned char>(i * 31 + gen);
    std::memset(p, byte[i], n);
  }
  // Ends the trial as "overwrote" when block i lost its pattern.
  void Verify(size_t i) const {
    const auto *b = static_cast<const unsigned char *>(block[i]);
    for (size_t k = 0; k < length[i]; k++) {
      if (b[k] != byte[i]) {
        std::fprintf(stderr, "live block %zu overwritten at byte %zu\n", i, k);
        _exit(4);
      }
    }
  }
};

// The child: returns only when nothing was reported.
void Trial(uint64_t seed, int kind) {
  const Kind &k = kKindTable[kind];
  std::mt19937_64 rng(seed);
  LowLevelAlloc::Arena *arena = LowLevelAlloc::NewArena(0);
  if (indexed) testing::KeepIndex(&arena->freelist);
  LowLevelAlloc::Arena *other = LowLevelAlloc::NewArena(0);
  LiveBlocks live(kLive);
  unsigned gen = 0;
  for (size_t i = 0; i < kLive; i++) {
    const size_t n = Draw(rng);
    live.Fill(i, LowLevelAlloc::AllocWithArena(n, arena), n, gen++);
  }
  auto step = [&] {
    const size_t i = rng() % kLive;
    live.Verify(i);
    LowLevelAlloc::Free(live.block[i]);
    const size_t n = Draw(rng);
    live.Fill(i, LowLevelAlloc::AllocWithArena(n, arena), n, gen++);
  };
  for (int s = 0; s < 20000; s++) step();
  if (k.damage < kFirstMisuse) {
    // The free nodes below the first fit of the next request.
    const size_t request = Draw(rng);
    const size_t rounded = AlignUp(request + kHeaderSize, kSizeQuantum);
    std::vector<AllocList *> below;
    for (AllocList *n = arena->freelist.next[0];
         n != nullptr && n->header.size < rounded; n = n->next[0]) {
      if (k.damage == kLower && n->levels < 2) continue;  // nothing to lower
      if (k.damage == kRaise && n->levels >= kMaxLevel) continue;  // nor raise
      below.push_back(n);
    }
    if (below.empty()) _exit(3);
    AllocList *z = k.pred ? below.back() : below[rng() % below.size()];
    auto link = [&] { return k.pred ? 0 : rng() % z->levels; };
    switch (k.damage) {
      case kMagic:
        z->header.magic ^= uintptr_t{1} << (rng() % 64);
        break;
      case kArena:
        z->header.arena = other;
        break;
      case kLevels:
        z->levels = static_cast<int>(rng() % 31);
        break;
      case kSelf:
        z->next[link()] = z;
        break;
      case kBack:
        z->next[link()] = below[rng() % below.size()];
        break;
      case kSize:
        z->header.size = 32 * (1 + rng() % 4096);
        break;
      case kLower:
        // A write after Free into the block's first bytes.
        z->levels = 1 + static_cast<int>(rng() % (z->levels - 1));
        break;
      case kRaise: {
        // More levels than links, over stale caller data.
        const int was = z->levels;
        const size_t record = offsetof(AllocList, next) +
                              sizeof(AllocList *) * static_cast<size_t>(was);
        std::memset(reinterpret_cast<char *>(z) + record, 0xa0,
                    z->header.size - record);
        z->levels = was + 1 + static_cast<int>(rng() % (kMaxLevel - was));
        break;
      }
      default: {  // kIntoLive: a link into a block handed out above z
        std::vector<AllocList *> above;
        for (void *p : live.block) {
          if (BlockOf(p) > z) above.push_back(BlockOf(p));
        }
        if (above.empty()) _exit(3);
        z->next[link()] = above[rng() % above.size()];
        break;
      }
    }
    void *p = LowLevelAlloc::AllocWithArena(request, arena);
    std::memset(p, 0x5c, request);  // the caller uses what it was given
  } else if (k.damage == kFreeInner) {
    // An address inside a block handed out: its "header" is the end of
    // the block's own header and the start of the caller's pattern.
    LowLevelAlloc::Free(static_cast<char *>(live.block[rng() % kLive]) + 16);
  } else if (k.damage == kFreeStack) {
    alignas(32) unsigned char stack[256];
    for (unsigned char &b : stack) b = static_cast<unsigned char>(rng());
    LowLevelAlloc::Free(stack + 32 * (1 + rng() % 7));
  } else {
    LowLevelAlloc::Arena *gone = LowLevelAlloc::NewArena(0);
    LowLevelAlloc::DeleteArena(gone);
    LowLevelAlloc::AllocWithArena(Draw(rng), gone);
  }
  for (int s = 0; s < 200; s++) step();
  for (size_t i = 0; i < kLive; i++) live.Verify(i);
}

struct Counts {
  int reported = 0, crashed = 0, hung = 0, overwrote = 0, silent = 0;
};

void PrintCounts(const char *name, const Counts &c) {
  std::printf(
      "%-14s reported %4d  crashed %3d  hung %3d  overwrote %3d  silent %4d\n",
      name, c.reported, c.crashed, c.hung, c.overwrote, c.silent);
}

// A report's text, without the file and line, which move between versions.
std::string ReportText(const std::string &out) {
  const size_t from = out.find("FATAL: ") + 7;
  return out.substr(from, out.find('\n', from) - from);
}

int Main(int trials, uint64_t seed) {
  Counts counts[kKinds];
  std::map<std::string, std::vector<int>> texts;  // trials by text and kind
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
    } else if (text.find("FATAL: ") != std::string::npos) {
      c.reported++;
      std::vector<int> &by_kind = texts[ReportText(text)];
      by_kind.resize(kKinds);
      by_kind[kind]++;
    } else if (WIFSIGNALED(status) && WTERMSIG(status) == SIGALRM) {
      c.hung++;
      std::printf("hung: seed %llu, %s\n",
                  static_cast<unsigned long long>(seed + t),
                  kKindTable[kind].name);
    } else if (WIFEXITED(status) && WEXITSTATUS(status) == 4) {
      c.overwrote++;
      std::printf("overwrote a live block: seed %llu, %s\n%s",
                  static_cast<unsigned long long>(seed + t),
                  kKindTable[kind].name, text.c_str());
    } else if (WIFSIGNALED(status)) {
      c.crashed++;
      std::printf("crashed (signal %d): seed %llu, %s\n%s", WTERMSIG(status),
                  static_cast<unsigned long long>(seed + t),
                  kKindTable[kind].name, text.c_str());
    } else {
      c.silent++;
    }
  }
  Counts all;
  for (int k = 0; k < kKinds; k++) {
    const Counts &c = counts[k];
    PrintCounts(kKindTable[k].name, c);
    all.reported += c.reported;
    all.crashed += c.crashed;
    all.hung += c.hung;
    all.overwrote += c.overwrote;
    all.silent += c.silent;
  }
  PrintCounts("all", all);
  std::printf("reports by text:\n");
  for (const auto &[what, by_kind] : texts) {
    int total = 0;
    std::string kinds;
    for (int k = 0; k < kKinds; k++) {
      if (by_kind[k] == 0) continue;
      total += by_kind[k];
      kinds += (kinds.empty() ? "" : ", ") + std::string(kKindTable[k].name) +
               " " + std::to_string(by_kind[k]);
    }
    std::printf("%5d  %s\n       %s\n", total, what.c_str(), kinds.c_str());
  }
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
