// SPDX-License-Identifier: MIT
// LowLevelAlloc: arenas of address-ordered skiplist free lists over memory
// mapped straight from the system. See low_level_alloc.h for the contract.
//
// Every operation on an arena runs inside one ArenaLock section, which
// holds the arena's spin lock (and, for async-signal-safe arenas, keeps all
// signals of the thread blocked). Allocation is address-ordered first fit
// with splitting; freeing merges touching free blocks, so an arena whose
// blocks are all back holds exactly its mapped regions, whole.
//
// The file has two layers, one above the other, split by the seam's
// banner:
//
//   the free list, one structure with its own invariants:
//     Checks and fatal reports   LLA_CHECK, the reports, the level policy
//     System calls               map, unmap, residency, advice; both
//                                layers reach the kernel only here
//     The block record           AllocList, its offsets, the invariants
//     The skiplist               the level rule, the link moves, the list
//                                algorithms (searches, links, replaces)
//     The fit index              the index a long list keeps beside its
//                                nodes, the predecessors it names for
//                                the edits, and the room it asks for
//     The free list's edits      FreeList*: every way to change or read a
//                                list, keeping links and index together,
//                                and the list's whole check
//   ---- the seam ----
//   the arena, which uses a list only through FreeList*:
//     The arena record and the global arenas, with every arena's regions
//                                entered in the region map
//     The lock section           ArenaLock, and the lock order
//     Returning blocks           Free, and its address checks
//     Allocation                 Alloc, AllocWithArena, TryAllocWithArena,
//                                and Grow
//     Arena creation and deletion, live lists and fork
//                                NewArena, NewReservedArena, DeleteArena
//     Introspection              GetArenaStats, UsableSize, VisitBlocks,
//                                CheckArena
//     Giving free pages back     ReleaseFreePages
//
// Nothing below the seam reads a link or an index, and nothing above it
// decides when memory is mapped. Which addresses are the library's lives
// in region_map.h; what the debugging tools are told, in tool_hooks.h.
#include "base/internal/low_level_alloc.h"

#include <emmintrin.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <new>

#include "base/internal/call_once.h"
#include "base/internal/region_map.h"
#include "base/internal/signal_mask.h"
#include "base/internal/tool_hooks.h"
#include "support/log_severity.h"
#include "support/raw_logging.h"
#include "support/spinlock.h"

// A benchmark build that compiles this file into itself counts the nodes
// that allocation searches examine, the nodes that the searches for a
// block's place read, the fit index's tree nodes that its searches and
// edits read, and the nodes whose links an edit writes as a predecessor;
// the library counts nothing.
#ifndef LLA_SEARCH_EXAMINES
#define LLA_SEARCH_EXAMINES(node) ((void)0)
#endif
#ifndef LLA_LIST_READS
#define LLA_LIST_READS(node) ((void)0)
#endif
#ifndef LLA_INDEX_READS
#define LLA_INDEX_READS(node) ((void)0)
#endif
#ifndef LLA_LINK_WRITTEN
#define LLA_LINK_WRITTEN(node) ((void)0)
#endif

// ===========================================================================
// Checks and fatal reports.
// ===========================================================================

// The helpers of the allocation and free paths, inlined at every
// optimisation level, so that a build at -O2 costs what one at -O3 does.
#define LLA_HOT_INLINE __attribute__((always_inline)) inline
// The same for a lambda, whose attributes follow its parameters.
#define LLA_HOT_INLINE_LAMBDA __attribute__((always_inline))
// A lambda that reads blocks, built as LLA_BLOCK_ACCESS functions are: its
// body is a function of its own, which its caller's attribute does not
// reach.
#define LLA_BLOCK_ACCESS_LAMBDA __attribute__((no_sanitize("address")))

// The allocator's one check: always on, whatever NDEBUG says, because a
// failed check means a damaged heap and nothing may run after it. The
// report carries the condition as written here.
#define LLA_CHECK(cond, message)                                             \
  do {                                                                       \
    if (__builtin_expect(!(cond), 0)) CheckFailed(__LINE__, #cond, message); \
  } while (false)

namespace trelv {
inline namespace lts_2020_09_23 {
namespace base_internal {
namespace {

// Fatal reports. Out of line and cold, so that the checks cost a compare
// and a predicted branch on the paths they guard.
[[noreturn]] __attribute__((cold, noinline)) void CheckFailed(
    int line, const char *condition, const char *message) {
  raw_logging_internal::RawLog(LogSeverity::kFatal, __FILE_NAME__, line,
                               "Check %s failed: %s", condition, message);
  __builtin_trap();  // the logger does not return at fatal severity
}

[[noreturn]] __attribute__((cold, noinline)) void ReportFatal(
    int line, const char *format, int value) {
  raw_logging_internal::RawLog(LogSeverity::kFatal, __FILE_NAME__, line, format,
                               value);
  __builtin_trap();
}

// A damaged arena found by a whole-arena check or walk: what, and where.
[[noreturn]] __attribute__((cold, noinline)) void ReportDamage(
    int line, const char *what, const void *where) {
  raw_logging_internal::RawLog(LogSeverity::kFatal, __FILE_NAME__, line,
                               "%s at %p", what, where);
  __builtin_trap();
}

}  // namespace

[[noreturn]] void SignalMaskNotRestored(int err) {
  ReportFatal(__LINE__, "pthread_sigmask failed: %d", err);
}

namespace {

// Every loop that follows links checks that each step rises: a damaged
// list whose links go back or stand still would be followed forever.
inline void CheckStepRises(uintptr_t prev, uintptr_t next) {
  LLA_CHECK(prev < next, "unordered freelist");
}

// ===========================================================================
// System calls.
// ===========================================================================
//
// Both layers reach the kernel only here. `direct` asks for the raw system
// call, as async-signal-safe arenas do: the library functions may be
// wrapped by hooks that are not safe in a handler. Every argument of the
// generic entry is passed as a long, the width it reads. A region is memory
// that blocks are carved from, told to the tools in units of `unit` bytes
// (see tool_hooks.h); other mappings (the fit index's room) are not.

void *MapMemory(size_t size, uintptr_t hint, bool direct) {
  return direct
             ? reinterpret_cast<void *>(syscall(
                   SYS_mmap, hint, size,
                   static_cast<long>(PROT_READ | PROT_WRITE),
                   static_cast<long>(MAP_PRIVATE | MAP_ANONYMOUS), -1L, 0L))
             : mmap(reinterpret_cast<void *>(hint), size,
                    PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
}

int UnmapMemory(void *start, size_t size, bool direct) {
  return direct ? static_cast<int>(syscall(SYS_munmap, start, size))
                : munmap(start, size);
}

void *MapRegion(size_t size, size_t unit, bool direct) {
  void *region = MapMemory(size, 0, direct);
  if (region != MAP_FAILED) tools::RegionMapped(region, size, unit, direct);
  return region;
}

int UnmapRegion(void *region, size_t size, size_t unit, bool direct) {
  tools::RegionUnmapping(region, size, unit, direct);
  return UnmapMemory(region, size, direct);
}

// Which of the pages at `start` (page-aligned, `size` bytes) are resident,
// one byte each in `vec`.
int ResidentPages(void *start, size_t size, unsigned char *vec, bool direct) {
  return direct ? static_cast<int>(syscall(SYS_mincore, start, size, vec))
                : mincore(start, size, vec);
}

// The advice that gives pages back: the mapping stays, and a page reads as
// zeros when next touched.
int AdvisePagesUnneeded(void *start, size_t size, bool direct) {
  return direct ? static_cast<int>(syscall(SYS_madvise, start, size,
                                           static_cast<long>(MADV_DONTNEED)))
                : madvise(start, size, MADV_DONTNEED);
}

// ===========================================================================
// The block record.
// ===========================================================================
//
// Every block, free or handed out, starts with an AllocList. While the
// block is free the record is also a node of its arena's free list; while
// it is handed out, everything past `header` is the caller's memory.
//
//   offset  field          width  meaning
//        0  header.size        8  length of the whole block, record included
//        8  header.magic       8  Magic(kMagicAllocated or kMagicUnallocated,
//                                 &header)
//       16  header.arena       8  the arena that owns the block
//       24  header.reserved    8  never read or written
//       32  levels             4  skiplist levels the node occupies
//       36  index_word         4  the record's padding: the head's index
//                                 state (see "The fit index"); never
//                                 written in a node
//       40  next[30]         240  next[i]: successor on level i; only
//                                 next[0 .. levels-1] mean anything
//
// A block swallowed by a merge keeps magic 0 and a null arena. A block
// handed out still holds its stale levels and links at the start of the
// caller's memory.

constexpr int kSkiplistMaxLevels = 30;             // slots in next[]
constexpr int kMaxLevel = kSkiplistMaxLevels - 1;  // levels a node may use

constexpr uintptr_t kMagicAllocated = 0x4C833E95;
constexpr uintptr_t kMagicUnallocated = ~kMagicAllocated;

struct AllocList {
  struct Header {
    size_t size;
    uintptr_t magic;
    LowLevelAlloc::Arena *arena;
    void *reserved;
  } header;
  int levels;
  // The record's padding before next[], named so that the compiler keeps
  // what the head's index state stores there; read and written only
  // through that state's accessors.
  uint32_t index_word;
  AllocList *next[kSkiplistMaxLevels];
};

static_assert(offsetof(AllocList, header.size) == 0, "block format");
static_assert(offsetof(AllocList, header.magic) == 8, "block format");
static_assert(offsetof(AllocList, header.arena) == 16, "block format");
static_assert(offsetof(AllocList, header.reserved) == 24, "block format");
static_assert(offsetof(AllocList, levels) == 32, "block format");
static_assert(offsetof(AllocList, index_word) == 36, "block format");
static_assert(offsetof(AllocList, next) == 40, "block format");
static_assert(sizeof(AllocList::Header) == 32, "block format");
static_assert(sizeof(AllocList) == 40 + 8 * kSkiplistMaxLevels, "block format");

// Invariants of a free list with head H, kept by the free list's edits
// (FreeListLink, FreeListUnlink, FreeListReplace, FreeListSplitOff, with
// FreeListUnlinkNext before a replace, and the parts of them in "The
// skiplist"):
//   for all i < H.levels: H.next[i], H.next[i]->next[i], ... rises strictly
//     in address and ends in null;
//   a node on level i is on every level below i;
//   H.levels == max(levels of the nodes), 0 for an empty list;
//   for every node n: LevelCountValid(n.levels).
// Kept by the two ways onto a free list, AddToFreelist and
// AddRemainderToFreelist, with MergeFreedIntoPredecessor for a freed block
// that touches a free one:
//   for every node n: n.header.magic == Magic(kMagicUnallocated,
//     &n.header), n.header.arena == the arena;
//   on level 0, n + n.header.size < n.next[0] (touching blocks merge).

// A node's level count lies in free memory, where damage may have changed
// it. Every count read from a node is checked with this before it is used
// as an index or a bound: one unsigned compare.
inline bool LevelCountValid(int levels) {
  return static_cast<unsigned>(levels - 1) < static_cast<unsigned>(kMaxLevel);
}

// The sizes every arena is built with. The caller's memory starts right
// after the header; every block length is a multiple of the quantum; a
// remainder shorter than the minimum block stays with the block it was
// split off, and the minimum is the base of the level rule; every region
// is a whole number of units of kRegionUnitPages pages.
constexpr size_t kHeaderSize = sizeof(AllocList::Header);
constexpr size_t kSizeQuantum = 32;
constexpr size_t kMinBlockSize = 64;
constexpr size_t kRegionUnitPages = 16;

// The one conversion between a caller's address and its block's record.
inline AllocList *BlockOf(void *user) {
  return reinterpret_cast<AllocList *>(static_cast<char *>(user) - kHeaderSize);
}
inline void *UserAddressOf(AllocList *block) {
  return reinterpret_cast<char *>(block) + kHeaderSize;
}

// The magic word is tied to the header's own address, so a header copied
// or shifted elsewhere does not pass for a live one.
inline uintptr_t Magic(uintptr_t magic, AllocList::Header *ptr) {
  return magic ^ reinterpret_cast<uintptr_t>(ptr);
}

inline uintptr_t Addr(const AllocList *n) {
  return reinterpret_cast<uintptr_t>(n);
}

// Whether free node `n` ends before its level-0 successor, as free blocks
// that do not touch do (null lies above every node).
LLA_BLOCK_ACCESS inline bool EndsBeforeItsSuccessor(const AllocList *n) {
  return Addr(n) + n->header.size - 1 < Addr(n->next[0]) - 1;
}

// Every record lies in the lowest 2^47 bytes, where the kernel maps user
// memory unless a mapping asks for an address above, which the library
// never does; and every block starts on the quantum. A link read from
// free memory that damage may have changed is followed only once it names
// such an address (null included): one mask.
constexpr uintptr_t kUserAddressEnd = uintptr_t{1} << 47;
constexpr uintptr_t kNotANodeAddress =
    ~(kUserAddressEnd - 1) | (kSizeQuantum - 1);
inline bool PlausibleNodeAddress(const AllocList *n) {
  return (Addr(n) & kNotANodeAddress) == 0;
}

}  // namespace

// ===========================================================================
// The skiplist. Every function runs under the owning arena's lock; `prev`
// is always an array of kSkiplistMaxLevels entries on the caller's stack.
// These functions change links alone; the free list's edits below build on
// them and keep the fit index too. Three parts: the level rule, the moves
// of link arrays, and the list algorithms.
// ===========================================================================

// --- The level rule. -------------------------------------------------------

// How often `size` halves (shifting right) before it is at most `base`:
// the smallest c with (size >> c) <= base, that is with
// size < (base + 1) << c, which is the bit length of size / (base + 1).
// Every arena's base is kMinBlockSize, so on the allocator's paths the
// division is by a constant.
static LLA_HOT_INLINE int HalvingCount(size_t size, size_t base) {
  const size_t q = size / (base + 1);
  // The bit length of q is the index of the top bit of 2q + 1, which is
  // never 0: no branch for q == 0. With base >= 1, q < 2^63: no wrap.
  return 63 - __builtin_clzl(2 * q + 1);
}

// A geometric count from 1: each step of the generator with bit 30 clear
// adds one.
static LLA_HOT_INLINE int RandomLevelCount(uint32_t *state) {
  uint32_t r = *state;
  int count = 1;
  for (;;) {
    r = r * 1103515245u + 12345u;
    if ((r >> 30 & 1) != 0) break;
    count++;
  }
  *state = r;
  return count;
}

// Levels for a node of `size` bytes: more for larger blocks, so that the
// allocation search on the level of its rounded size meets every block
// that fits. A null `state` gives the deterministic minimum.
static LLA_HOT_INLINE int LLA_SkiplistLevels(size_t size, size_t base,
                                             uint32_t *state) {
  int level = HalvingCount(size, base) +
              (state != nullptr ? RandomLevelCount(state) : 1);
  // A block of a whole record's length or more has room for more links
  // than kMaxLevel: only a shorter one is capped by what fits.
  if (__builtin_expect(size < sizeof(AllocList), 0)) {
    const size_t fit_levels =
        (size - offsetof(AllocList, next)) / sizeof(AllocList *);
    if (static_cast<size_t>(level) > fit_levels) {
      level = static_cast<int>(fit_levels);
    }
  }
  if (level > kMaxLevel) level = kMaxLevel;
  LLA_CHECK(level >= 1, "block not big enough for even one level");
  return level;
}

namespace {

// --- Link moves. ----------------------------------------------------------
//
// Link arrays are written two links at a time, in straight-line code
// entered where the count says (ForPairsFromTheTop): a node's links are
// about a dozen, and an edit at the front of the list writes them all. A
// pair is two words of a node's next[], which is 8-byte aligned, moved as
// one unaligned 16-byte value (SSE2, which every x86-64 processor has).
// Every move of a whole link array goes that way. The one other style is a
// loop of single links (MoveLink), for the levels that only one
// of two nodes has in a replace: mostly none or one, where a switch into
// the pairs costs more than the link it moves.
static_assert(kMaxLevel / 2 == 14, "the cases below cover every pair");
using LinkPair = __m128i;

LLA_BLOCK_ACCESS LLA_HOT_INLINE LinkPair LoadPair(AllocList *const *from) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i_u *>(from));
}

LLA_BLOCK_ACCESS LLA_HOT_INLINE void StorePair(AllocList **to, LinkPair pair) {
  _mm_storeu_si128(reinterpret_cast<__m128i_u *>(to), pair);
}

// op(k) for k = pairs down to 1: straight-line code entered at the pair
// the count names, falling through to the last. An op that takes the pair
// ending 2k links before the end of the pairs goes up the links; one that
// takes the pair starting 2(k-1) links past the start goes down them.
template <typename PairOp>
LLA_HOT_INLINE void ForPairsFromTheTop(int pairs, PairOp op) {
  // clang-format off
#define LLA_PAIR(k) case k: op(k); [[fallthrough]];
  switch (pairs) {
    LLA_PAIR(14) LLA_PAIR(13) LLA_PAIR(12) LLA_PAIR(11) LLA_PAIR(10)
    LLA_PAIR(9) LLA_PAIR(8) LLA_PAIR(7) LLA_PAIR(6) LLA_PAIR(5) LLA_PAIR(4)
    LLA_PAIR(3) LLA_PAIR(2) LLA_PAIR(1)
    default: break;
  }
  // clang-format on
#undef LLA_PAIR
}

LLA_BLOCK_ACCESS LLA_HOT_INLINE void CopyPair(AllocList **to,
                                              AllocList *const *from) {
  LinkPair pair = LoadPair(from);
  // Never a call of memmove: the tools check it, and the blocks are off
  // limits to them.
  __asm__("" : "+x"(pair));
  StorePair(to, pair);
}

// to[0 .. n-1] = from[0 .. n-1], for n <= kMaxLevel, in rising order: `to`
// lies apart from `from`, or 16 bytes or more below it (a block's links
// moving to a block below it), so that no pair is written over before it is
// read.
LLA_BLOCK_ACCESS LLA_HOT_INLINE void CopyLinks(AllocList **to,
                                               AllocList *const *from, int n) {
  AllocList **const to_end = to + (n & ~1);
  AllocList *const *const from_end = from + (n & ~1);
  ForPairsFromTheTop(n >> 1, [&](int k) LLA_HOT_INLINE_LAMBDA {
    CopyPair(to_end - 2L * k, from_end - 2L * k);
  });
  if ((n & 1) != 0) *to_end = *from_end;
}

// A node e takes successors on n levels and comes first on them: for
// j < n, pair by pair, to[j] = from[j] and then head_links[j] = e, where
// `to` is e's links and head_links the head's on the same levels, for
// n <= kMaxLevel. `from` is the head's links themselves, or a gone node's:
// e's own (the node put back in its own place, where each pair is written
// as it was), or links that `to` lies apart from or 16 bytes or more below,
// so that rising order reads every pair before a write can reach it.
LLA_BLOCK_ACCESS LLA_HOT_INLINE void FollowHead(AllocList **to,
                                                AllocList *const *from,
                                                AllocList **head_links,
                                                AllocList *e, int n) {
  const LinkPair both = _mm_set1_epi64x(static_cast<long long>(Addr(e)));
  // Pairs at fixed distances below the ends: one address each.
  const long even = n & ~1;
  AllocList **const to_end = to + even;
  AllocList *const *const from_end = from + even;
  AllocList **const head_end = head_links + even;
  ForPairsFromTheTop(n >> 1, [&](int k) LLA_HOT_INLINE_LAMBDA {
    CopyPair(to_end - 2L * k, from_end - 2L * k);
    StorePair(head_end - 2L * k, both);
  });
  if ((n & 1) != 0) {
    *to_end = *from_end;
    *head_end = e;
  }
}

// FollowHead in falling order, for `to` lying 16 bytes or more above
// `from` (a remainder split off the gone node's end).
LLA_BLOCK_ACCESS LLA_HOT_INLINE void FollowHeadDown(AllocList **to,
                                                    AllocList *const *from,
                                                    AllocList **head_links,
                                                    AllocList *e, int n) {
  const LinkPair both = _mm_set1_epi64x(static_cast<long long>(Addr(e)));
  if ((n & 1) != 0) {
    to[n - 1] = from[n - 1];
    head_links[n - 1] = e;
  }
  ForPairsFromTheTop(n >> 1, [&](int k) LLA_HOT_INLINE_LAMBDA {
    CopyPair(to + 2L * (k - 1), from + 2L * (k - 1));
    StorePair(head_links + 2L * (k - 1), both);
  });
}

// to[0 .. n-1] = from[0 .. n-1], for n <= kMaxLevel, in falling order: `to`
// lies 16 bytes or more above `from` (a block's links moving up into a
// block split off its end).
LLA_BLOCK_ACCESS LLA_HOT_INLINE void CopyLinksDown(AllocList **to,
                                                   AllocList *const *from,
                                                   int n) {
  if ((n & 1) != 0) to[n - 1] = from[n - 1];
  ForPairsFromTheTop(n >> 1, [&](int k) LLA_HOT_INLINE_LAMBDA {
    CopyPair(to + 2L * (k - 1), from + 2L * (k - 1));
  });
}

// One link, read before anything is written where it lies: never a call of
// memmove.
LLA_BLOCK_ACCESS LLA_HOT_INLINE void MoveLink(AllocList **to,
                                              AllocList *const *from) {
  AllocList *link = *from;
  __asm__("" : "+r"(link));
  *to = link;
}

}  // namespace

// --- The list algorithms. --------------------------------------------------

// The checked step along level `i` from `prev`, which every walk of the
// allocation search takes: it reads a node only as far as the node proves
// to be a free node of `arena` that follows `prev`. `kFromHead` says
// whether `prev` is the list head, which has no extent to check the step
// against.
// The header checks of a step onto `next`, which every node that a search
// takes passes before its size or links are read.
LLA_BLOCK_ACCESS __attribute__((always_inline)) inline void CheckStepOnto(
    AllocList *next, LowLevelAlloc::Arena *arena) {
  LLA_SEARCH_EXAMINES(next);
  LLA_CHECK(next->header.magic == Magic(kMagicUnallocated, &next->header),
            "bad magic number in Next()");
  LLA_CHECK(next->header.arena == arena, "bad arena pointer in Next()");
}

template <bool kFromHead>
LLA_BLOCK_ACCESS __attribute__((always_inline)) inline AllocList *NextStep(
    int i, AllocList *prev, LowLevelAlloc::Arena *arena) {
  LLA_CHECK(i < prev->levels, "too few levels in Next()");
  AllocList *next = prev->next[i];
  if (next != nullptr) {
    CheckStepOnto(next, arena);
    if (!kFromHead) {
      LLA_CHECK(prev < next, "unordered freelist");
      LLA_CHECK(reinterpret_cast<char *>(prev) + prev->header.size <
                    reinterpret_cast<char *>(next),
                "malformed freelist");
    }
  }
  return next;
}

// The one walk of a whole list, along level 0: calls fn(n) for every node,
// in address order, while fn returns true, and says whether it reached the
// end. Every node is reached by the checked step onto an address that a
// node can have, and its level count is checked before fn sees it, so fn
// meets only nodes that a search would take. The successor is read before
// fn runs: fn may change n's block past its record (the page release), but
// not the list.
template <typename Fn>
LLA_BLOCK_ACCESS static LLA_HOT_INLINE bool FreeListForEachNode(
    AllocList *head, LowLevelAlloc::Arena *arena, Fn fn) {
  if (head->levels <= 0) return true;
  LLA_CHECK(PlausibleNodeAddress(head->next[0]), "malformed freelist");
  AllocList *n = NextStep<true>(0, head, arena);
  while (n != nullptr) {
    LLA_CHECK(PlausibleNodeAddress(n->next[0]), "malformed freelist");
    AllocList *const next = NextStep<false>(0, n, arena);
    LLA_CHECK(LevelCountValid(n->levels), "bad level count in freelist");
    if (!fn(n)) return false;
    n = next;
  }
  return true;
}

namespace {

// A predecessor array holds, for a node e, the last node below e on each
// level below head->levels; the search fills it (LLA_SkiplistPredecessors)
// and every edit reads it. One state is kept short: when no node lies below
// e, the head precedes e on every level, and the array holds prev[0] ==
// head alone (HeadPrecedes). That is the state of every edit at the front
// of the list, which a short list's allocations and frees mostly are, and
// each edit below then works on the head's own links without reading the
// array.
inline bool HeadPrecedes(const AllocList *head, AllocList *const *prev) {
  return prev[0] == head;
}

// The predecessor on level i, in either state.
inline AllocList *PredecessorOn(AllocList *head, AllocList *const *prev,
                                int i) {
  return HeadPrecedes(head, prev) ? head : prev[i];
}

}  // namespace

// The analyzer cannot follow a predecessor array through the list.
// NOLINTBEGIN(clang-analyzer-core.NullDereference)

// The search's descent: prev[top .. 0] = the last node below the node at
// `limit` + 1 on each level, from q, the head or a node below it on
// `top`, where the first node of level 0 lies below it. One unsigned
// compare per step: null, as the highest address less one, is never
// below. It moves by address only: never reads a node's size or magic,
// and checks only that every step rises.
LLA_BLOCK_ACCESS static LLA_HOT_INLINE void LLA_SkiplistDescend(
    AllocList *head, AllocList *q, int top, uintptr_t limit, AllocList **prev) {
  // A word-sized level indexes the links with no widening on every level,
  // and its sign ends the descent.
  long level = top;
  if (q == head) {
    // The head precedes on the levels whose first node is not below.
    for (; Addr(head->next[level]) - 1 >= limit; level--) prev[level] = head;
    q = head->next[level];  // a node from here on
  }
  for (;;) {
    for (AllocList *next = q->next[level]; Addr(next) - 1 < limit;
         next = q->next[level]) {
      CheckStepRises(Addr(q), Addr(next));
      LLA_LIST_READS(next);
      q = next;
    }
    prev[level] = q;
    if (--level < 0) return;
  }
}

// Fills prev with `e`'s predecessors.
LLA_BLOCK_ACCESS static LLA_HOT_INLINE void LLA_SkiplistPredecessors(
    AllocList *head, AllocList *e, AllocList **prev) {
  const uintptr_t limit = Addr(e) - 1;
  prev[0] = head;  // also for an empty list
  // No node lies below e when the first one does not (every node is on
  // level 0): the short state.
  if (head->levels <= 0 || Addr(head->next[0]) - 1 >= limit) return;
  LLA_SkiplistDescend(head, head, head->levels - 1, limit, prev);
}

// A skiplist's links follow from its nodes and their levels alone, so the
// allocation and free paths search once and derive every other predecessor
// array from that search instead of searching again: a node's predecessors
// serve any node that follows it with nothing between.

// Fills prev_p with the predecessors of p, the level-0 predecessor of a
// node whose predecessors are in prev (not the short state: p is a node).
// On the levels that p lacks, p's predecessors are that node's; below
// them only, the search descends, from the lowest of those. The result is
// LLA_SkiplistPredecessors(head, p, prev_p)'s.
LLA_BLOCK_ACCESS static LLA_HOT_INLINE void LLA_SkiplistPredecessorsBefore(
    AllocList *head, AllocList *const *prev, AllocList *p, AllocList **prev_p) {
  // A count that damage raised past the head's reads no further than the
  // head's levels; the edit's found-check then refuses it.
  LLA_CHECK(LevelCountValid(p->levels), "bad level count in freelist");
  const int below = p->levels < head->levels ? p->levels : head->levels;
  for (int l = below; l < head->levels; l++) prev_p[l] = prev[l];
  const uintptr_t limit = Addr(p) - 1;
  if (Addr(head->next[0]) - 1 >= limit) {  // p is the first node
    prev_p[0] = head;                      // the short state
    return;
  }
  LLA_SkiplistDescend(head, below < head->levels ? prev[below] : head,
                      below - 1, limit, prev_p);
}

// Links `e` (with e->levels set) into every level below e->levels, after
// its predecessors in prev. On return prev holds e's predecessors. The
// head's links past head->levels are null.
LLA_BLOCK_ACCESS static LLA_HOT_INLINE void LLA_SkiplistLink(AllocList *head,
                                                             AllocList *e,
                                                             AllocList **prev) {
  if (HeadPrecedes(head, prev)) {
    FollowHead(e->next, head->next, head->next, e, e->levels);
    if (head->levels < e->levels) head->levels = e->levels;
    return;
  }
  for (; head->levels < e->levels; head->levels++) prev[head->levels] = head;
  for (long i = 0; i != e->levels; i++) {
    e->next[i] = prev[i]->next[i];
    LLA_LINK_WRITTEN(prev[i]);
    prev[i]->next[i] = e;
  }
}

// Whether `e`, whose predecessors are in prev and whose count is within
// the head's, is linked on the level just above its count: a count
// lowered by damage leaves e linked there. The head's links past its
// levels are null, so in the short state one load tells.
LLA_BLOCK_ACCESS static LLA_HOT_INLINE bool LinkedAboveCount(
    AllocList *head, AllocList *e, AllocList *const *prev) {
  const int above = e->levels;
  if (HeadPrecedes(head, prev)) return head->next[above] == e;
  return above < head->levels && prev[above]->next[above] == e;
}

// Checks that `e`, whose predecessors are in prev, is on the list: on
// level 0, on its own top level and not on the level above it, so that a
// damaged level count is not taken for links that are not e's (unlinking
// and replacing e rewrite the links of every level its count names, and
// must leave none of e's links behind).
LLA_BLOCK_ACCESS static LLA_HOT_INLINE void LLA_SkiplistCheckFound(
    AllocList *head, AllocList *e, AllocList **prev) {
  AllocList *found = head->levels == 0 ? nullptr : prev[0]->next[0];
  // One unsigned compare keeps a count of 0 or less, or past the head's,
  // off the predecessor array.
  const unsigned top = static_cast<unsigned>(e->levels - 1);
  if (top >= static_cast<unsigned>(head->levels) ||
      PredecessorOn(head, prev, static_cast<int>(top))->next[top] != e ||
      LinkedAboveCount(head, e, prev)) {
    found = nullptr;
  }
  LLA_CHECK(e == found, "element not in freelist");
}

// Drops empty levels from the top of the head.
LLA_BLOCK_ACCESS static LLA_HOT_INLINE void LLA_SkiplistTrim(AllocList *head) {
  while (head->levels > 0 && head->next[head->levels - 1] == nullptr) {
    head->levels--;
  }
}

// Unlinks `e`, found on the list, given its predecessors in prev. Writes
// nothing into `e`.
LLA_BLOCK_ACCESS static LLA_HOT_INLINE void LLA_SkiplistUnlinkFound(
    AllocList *head, AllocList *e, AllocList **prev) {
  if (HeadPrecedes(head, prev)) {
    for (int i = 0; i != e->levels && head->next[i] == e; i++) {
      head->next[i] = e->next[i];
    }
  } else {
    for (long i = 0; i != e->levels && prev[i]->next[i] == e; i++) {
      LLA_LINK_WRITTEN(prev[i]);
      prev[i]->next[i] = e->next[i];
    }
  }
  LLA_SkiplistTrim(head);
}

// LLA_SkiplistReplace's two halves. Both put `e`, with `levels` levels, in
// the place of a node that occupied levels 0 .. gone_levels-1 with
// successors gone_next[] and whose predecessors are in prev, and leave e's
// predecessors in prev. `e` is that node itself (whose links are the gone
// ones), or is not linked and lies next to it with nothing between: below
// it, or, with kMovesUp, inside it past its record (a remainder split off
// its end), where e's links and its level count lie over the gone links.
// So every gone link that e does not take is read first, the links e takes
// move in the order that reads each before a write can reach it, and with
// kMovesUp e's count is written last (otherwise it is set already).

// The place at the front (the short state): the head precedes on every
// level. On the levels that e lacks, the gone node's successors follow the
// head; a level whose successor is null is empty now, with every level
// above it (a node above would follow the gone node there too). On the
// levels both have, e takes the gone node's successors; on the levels only
// e has, the head's. e comes first on all of its levels.
template <bool kMovesUp>
LLA_BLOCK_ACCESS static LLA_HOT_INLINE void ReplaceAtTheFront(
    AllocList *head, int gone_levels, AllocList *const *gone_next, AllocList *e,
    int levels) {
  const int common = gone_levels < levels ? gone_levels : levels;
  int empty = common;
  // Where both nodes have the same levels the loops are skipped: their
  // set-up costs more than the tests.
  if (common != gone_levels) {
    for (int i = common; i != gone_levels; i++) {
      MoveLink(&head->next[i], &gone_next[i]);
    }
    while (empty != gone_levels && head->next[empty] != nullptr) empty++;
  }
  if (kMovesUp) {
    FollowHeadDown(e->next, gone_next, head->next, e, common);
  } else {
    FollowHead(e->next, gone_next, head->next, e, common);
  }
  if (common != levels) {
    for (int i = common; i != levels; i++) {
      MoveLink(&e->next[i], &head->next[i]);
      head->next[i] = e;
    }
  }
  if (empty != gone_levels) {
    head->levels = empty;
  } else if (head->levels < levels) {
    head->levels = levels;
  }
  if (kMovesUp) e->levels = levels;
}

// The place behind a node: the predecessors are prev's. Below the gone node
// e's links may move first; inside it they move down after the levels e
// lacks are unlinked.
template <bool kMovesUp>
LLA_BLOCK_ACCESS static LLA_HOT_INLINE void ReplaceBehind(
    AllocList *head, int gone_levels, AllocList *const *gone_next, AllocList *e,
    int levels, AllocList **prev) {
  const int common = gone_levels < levels ? gone_levels : levels;
  if (!kMovesUp && gone_next != e->next) CopyLinks(e->next, gone_next, common);
  for (long i = common; i < gone_levels; i++) {
    LLA_LINK_WRITTEN(prev[i]);
    prev[i]->next[i] = gone_next[i];
  }
  if (kMovesUp) CopyLinksDown(e->next, gone_next, common);
  for (long i = 0; i != common; i++) {
    LLA_LINK_WRITTEN(prev[i]);
    prev[i]->next[i] = e;
  }
  for (int i = common; i < levels; i++) {
    if (i == head->levels) {
      prev[i] = head;
      head->levels++;
    }
    e->next[i] = prev[i]->next[i];
    LLA_LINK_WRITTEN(prev[i]);
    prev[i]->next[i] = e;
  }
  LLA_SkiplistTrim(head);
  if (kMovesUp) e->levels = levels;
}

// The list that unlinking the gone node and linking `e` would give,
// without emptying and refilling the top levels of the head in between.
template <bool kMovesUp>
LLA_BLOCK_ACCESS static LLA_HOT_INLINE void LLA_SkiplistReplace(
    AllocList *head, int gone_levels, AllocList *const *gone_next, AllocList *e,
    int levels, AllocList **prev) {
  if (HeadPrecedes(head, prev)) {
    ReplaceAtTheFront<kMovesUp>(head, gone_levels, gone_next, e, levels);
  } else {
    ReplaceBehind<kMovesUp>(head, gone_levels, gone_next, e, levels, prev);
  }
}

// NOLINTEND(clang-analyzer-core.NullDereference)

// ===========================================================================
// The fit index.
// ===========================================================================
//
// A short free list is searched by walking one level; a long one keeps,
// outside its nodes, the size of every node by the place where it starts,
// so that the first fit is found without reading the nodes before it.
// Addresses are cut into granules of 128 bytes, and at most one free node
// starts in each: a free node, and the block handed out that lies between
// it and the next free one, are each at least kMinBlockSize long. A
// granule's entry is 0, or the size in quanta of the node that starts in
// it (saturated at kEntryMaxSaturated), shifted left by two, with the
// node's place in the granule, one of four quanta, in the low two bits:
// the entry gives the node's address, and entries compare as their sizes
// do.
//
// The entries are the leaves of a radix tree over the granule number, 32
// to a leaf, which covers 4 KiB, under a root that covers only the window
// of numbers that its entries need (FitCovers); every inner node has 32
// children and holds, for each, the largest entry below it. The first fit
// of q quanta is the first entry of at least q << 2 in address order: one
// descent, into the first child at each node whose largest entry is that
// much, and a check of the node it names.
//
// Beside each entry a leaf holds the node's level key (KeyOf): its level
// count above its place in the granule, and every inner node the largest
// key below each child. The last node below a place with more than l
// levels, its predecessor on level l, is then found from the tree alone,
// nearest first, by passing over every child whose largest key is not
// above l's (a FitStair), and so is the first node at or past the place
// with more than l levels, which its predecessor's link on level l must
// name. The free list's edits take their predecessors from there (see
// "The index's predecessors") and read only the nodes whose links they
// write. The tree's memory is about 1/38 of the address range that its
// nodes cover.
//
// Invariant, while Indexed(H): for every node n of the list, the root
// covers n's granule, its entry is EntryOf(n) and its key KeyOf(n), and
// every other entry and key is 0; every inner node's most[s] and top[s]
// are the largest entry and key below child[s], 0 for none. Kept by the
// free list's edits through FitIndexEnter, FitIndexLeave and
// FitIndexReplace (with FitIndexSet, FitIndexMove and WriteFitLeaf), set
// up by StartFitIndex.
//
// The tree's nodes are taken from chunks of room that the list asks the
// arena layer for (see "The index's room"), which maps them while the
// arena's lock is free: an allocation, before it searches, when the list
// asks for room, and with every region it maps while the list is indexed.
// The edits, which run under the lock, only take what is mapped. Nodes are
// never given back one by one: an index started again reuses every chunk
// from the start, and the list gives all of them back when its arena goes.
//
// The head's index word has three states:
//   walked   bit 31 clear, at most kWalkCostToStart: WalkCost, a decaying
//            sum of the nodes that recent walks passed. The arena's
//            constructor starts here, at 0.
//   wanting  kWantsRoom: walked, and asking the next allocation to map
//            room for the index.
//   indexed  bit 31 set (kIndexed); the rest is IndexedNodes, the number
//            of nodes on the list.
// and these transitions:
//   walked -> indexed   a walk leaves WalkCost above kWalkCostToStart, and
//                       the chunks hold the tree: StartFitIndex enters
//                       every node (FirstFitByWalk);
//   walked -> wanting   the same, but the tree does not fit;
//   wanting -> walked   an allocation asks for the room, and leaves WalkCost
//                       at kWalkCostToStart, so that the next long walk
//                       starts the index (FreeListRoomWanted);
//   indexed -> walked   an edit leaves fewer than kIndexUntilNodes nodes
//                       (FitIndexCountAfter);
//   indexed -> wanting  an edit finds no room for a tree node.

namespace {

// The policy. Past kIndexAfterNodes nodes per walk on average, keeping the
// index costs less than walking (measured with bench/search_nodes and
// bench/count_instructions.sh); the walk's cost decays by 1/kWalkDecay per
// walk, so WalkCost is kWalkDecay times the recent average; a list that
// shrinks below kIndexUntilNodes nodes goes back to walking.
// The fuzzer, whose inputs make lists of tens of nodes, builds the
// allocator with LLA_EAGER_FIT_INDEX, so that its lists start and drop
// their index by themselves as the library's long lists do.
#ifndef LLA_EAGER_FIT_INDEX
constexpr uint32_t kIndexAfterNodes = 128;
constexpr uint32_t kWalkDecay = 256;
constexpr uint32_t kIndexUntilNodes = 64;
#else
constexpr uint32_t kIndexAfterNodes = 2;
constexpr uint32_t kWalkDecay = 4;
constexpr uint32_t kIndexUntilNodes = 4;
#endif
constexpr uint32_t kWalkCostToStart = kWalkDecay * kIndexAfterNodes;

constexpr uint32_t kIndexed = uint32_t{1} << 31;
static_assert(kWalkCostToStart < kIndexed / 2,
              "a walk's cost never reads as an indexed list");

// The head's word, one accessor pair for each state.
inline bool Indexed(const AllocList *head) {
  return (head->index_word & kIndexed) != 0;
}
inline uint32_t WalkCost(const AllocList *head) { return head->index_word; }
inline void SetWalkCost(AllocList *head, uint32_t cost) {
  head->index_word = cost;  // below kIndexed: walked
}
inline uint32_t IndexedNodes(const AllocList *head) {
  return head->index_word & ~kIndexed;
}
inline void SetIndexedNodes(AllocList *head, uint32_t nodes) {
  head->index_word = kIndexed | (nodes < kIndexed ? nodes : kIndexed - 1);
}
// A walked list that asks for room: its walks grew long, or its index ran
// out. The next allocation maps the room and sets WalkCost to where the
// next long walk starts the index.
constexpr uint32_t kWantsRoom = kWalkCostToStart + 1;
inline bool WantsRoom(const AllocList *head) {
  return head->index_word == kWantsRoom;
}
inline void WantRoom(AllocList *head) { head->index_word = kWantsRoom; }

constexpr int kGranuleShift = 7;
constexpr int kFanShift = 5;
constexpr int kFan = 1 << kFanShift;
static_assert((size_t{1} << kGranuleShift) <= 2 * kMinBlockSize,
              "at most one free node starts in a granule");
static_assert((kSizeQuantum << 2) == (size_t{1} << kGranuleShift),
              "a node's place in its granule takes an entry's two low bits");
// Inner levels enough for every granule number: the root of height h
// covers a window of 2^(kFanShift * (h + 1)) granule numbers.
constexpr int kFitMaxHeight =
    (64 - kGranuleShift + kFanShift - 1) / kFanShift - 1;

// An entry's size in quanta saturates here: a saturated entry promises a
// node of at least that many quanta, which is more than any request that
// the index answers needs.
constexpr uint32_t kEntryMaxSaturated = (uint32_t{1} << 14) - 1;

struct FitLeaf {
  uint16_t entry[kFan];
  uint8_t key[kFan];  // the node's level key (KeyOf), 0: no node
};
struct FitNode {
  uint16_t most[kFan];
  uint8_t top[kFan];  // the largest key below child[s]
  void *child[kFan];  // a FitNode, or at height 1 a FitLeaf; null: all 0
};
// Nodes are taken one after another from 64-byte aligned chunks: as
// multiples of 32 bytes, each array of keys lies within one cache line,
// and every array is aligned for the vector loads.
static_assert(sizeof(FitLeaf) == 96 && sizeof(FitNode) == 352,
              "tree nodes are whole halves of cache lines");
static_assert(offsetof(FitLeaf, key) == 64 && offsetof(FitNode, top) == 64,
              "keys start on a cache line of a node's own");

// The start of every chunk mapped for an index.
struct FitChunk {
  FitChunk *next;  // in the order mapped
  size_t bytes;    // of the whole mapping
};

// An arena's index and the room for its tree, in the first chunk mapped
// for it, after that chunk's header.
struct FitIndex {
  FitChunk *chunk;  // the chunk tree nodes are taken from now
  size_t taken;     // bytes of `chunk` in use
  size_t mapped;    // bytes of every chunk
  FitNode *root;    // null while no entry was set
  uintptr_t base;   // the first granule under the root (see FitCovers)
  int height;       // inner levels, the root's included
};
// Where tree nodes start in a chunk: past its header and, in the first,
// the index's record.
constexpr size_t kFitChunkStart = 64;
static_assert(sizeof(FitChunk) + sizeof(FitIndex) <= kFitChunkStart,
              "the first chunk's records fit before its nodes");

// The chunk that holds index x's record, right after its header.
inline FitChunk *FirstFitChunk(const FitIndex *x) {
  return reinterpret_cast<FitChunk *>(reinterpret_cast<uintptr_t>(x)) - 1;
}

// Which arenas' lists have a fit index, and where it is: a table of its
// own, as every byte of an arena record is taken. Slots are claimed and
// given back with atomic stores, so that arenas under different locks
// share the table; an arena's own slot is read and written only under its
// lock. An arena that finds the table full keeps walking.
constexpr int kFitTableShift = 6;
constexpr int kFitTableSlots = 1 << kFitTableShift;
constexpr uintptr_t kFitSlotGivenBack = 1;          // a probe passes over it
std::atomic<uintptr_t> fit_owners[kFitTableSlots];  // 0: never used
FitIndex *fit_indexes[kFitTableSlots];

LLA_HOT_INLINE int FitSlotHome(const LowLevelAlloc::Arena *arena) {
  return static_cast<int>((reinterpret_cast<uintptr_t>(arena) >> 6) *
                              uintptr_t{0x9E3779B97F4A7C15} >>
                          (64 - kFitTableShift));
}

// The slot of `arena`, or -1.
LLA_HOT_INLINE int FitSlotOf(const LowLevelAlloc::Arena *arena) {
  const uintptr_t key = reinterpret_cast<uintptr_t>(arena);
  for (int i = 0, s = FitSlotHome(arena); i < kFitTableSlots;
       i++, s = (s + 1) & (kFitTableSlots - 1)) {
    const uintptr_t owner = fit_owners[s].load(std::memory_order_acquire);
    if (owner == key) return s;
    if (owner == 0) return -1;
  }
  return -1;
}

LLA_HOT_INLINE FitIndex *FitIndexOfArena(const LowLevelAlloc::Arena *arena) {
  const int s = FitSlotOf(arena);
  return s < 0 ? nullptr : fit_indexes[s];
}

LLA_HOT_INLINE FitIndex *FitIndexOf(const AllocList *head) {
  return FitIndexOfArena(head->header.arena);
}

// Claims a slot for `arena`'s index `x`; false when the table is full.
inline bool RegisterFitIndex(const LowLevelAlloc::Arena *arena, FitIndex *x) {
  for (int i = 0, s = FitSlotHome(arena); i < kFitTableSlots;
       i++, s = (s + 1) & (kFitTableSlots - 1)) {
    uintptr_t owner = fit_owners[s].load(std::memory_order_relaxed);
    while (owner == 0 || owner == kFitSlotGivenBack) {
      if (fit_owners[s].compare_exchange_weak(
              owner, reinterpret_cast<uintptr_t>(arena),
              std::memory_order_acq_rel, std::memory_order_relaxed)) {
        fit_indexes[s] = x;  // read only by this arena, under its lock
        return true;
      }
    }
  }
  return false;
}

inline void UnregisterFitIndex(const LowLevelAlloc::Arena *arena) {
  const int s = FitSlotOf(arena);
  if (s < 0) return;
  fit_indexes[s] = nullptr;
  fit_owners[s].store(kFitSlotGivenBack, std::memory_order_release);
}

LLA_HOT_INLINE uintptr_t GranuleOf(const AllocList *n) {
  return Addr(n) >> kGranuleShift;
}

LLA_BLOCK_ACCESS LLA_HOT_INLINE uint16_t EntryOf(const AllocList *n) {
  const size_t q = n->header.size / kSizeQuantum;
  const size_t size = q < kEntryMaxSaturated ? q : kEntryMaxSaturated;
  return static_cast<uint16_t>(size << 2 | (Addr(n) / kSizeQuantum & 3));
}
inline uint32_t EntrySize(uint16_t entry) { return entry >> 2; }

// A node's level key, its level count (at most kMaxLevel, so every key is
// below 128) above its place in its granule: keys compare as level counts
// do, and name the node's address as entries do.
LLA_BLOCK_ACCESS LLA_HOT_INLINE uint8_t KeyOf(const AllocList *n) {
  return static_cast<uint8_t>(n->levels << 2 | (Addr(n) / kSizeQuantum & 3));
}
inline int KeyLevels(uint8_t key) { return key >> 2; }
// The keys of nodes with more than `levels` levels are those above this.
inline uint8_t KeysAbove(int levels) {
  return static_cast<uint8_t>(levels << 2 | 3);
}
static_assert((kMaxLevel << 2 | 3) < 128, "keys compare as signed bytes");
// The address of the node whose entry `entry` is, at `granule`.
LLA_HOT_INLINE uintptr_t EntryNode(uintptr_t granule, uint16_t entry) {
  return granule << kGranuleShift | (entry & 3u) * kSizeQuantum;
}

// A quarter of a tree node's 32 entries, by the intrinsic load, which may
// read any type (a plain dereference of the vector type may not).
LLA_HOT_INLINE __m128i EntryVector(const uint16_t *v, int quarter) {
  return _mm_load_si128(reinterpret_cast<const __m128i *>(v) + quarter);
}

// The largest of a tree node's 32 entries, four vectors at a time: signed
// maxima on entries with their top bit flipped.
LLA_HOT_INLINE uint16_t Largest(const uint16_t *v) {
  const __m128i flip = _mm_set1_epi16(static_cast<short>(0x8000));
  __m128i m =
      _mm_max_epi16(_mm_max_epi16(_mm_xor_si128(EntryVector(v, 0), flip),
                                  _mm_xor_si128(EntryVector(v, 1), flip)),
                    _mm_max_epi16(_mm_xor_si128(EntryVector(v, 2), flip),
                                  _mm_xor_si128(EntryVector(v, 3), flip)));
  m = _mm_max_epi16(m, _mm_shuffle_epi32(m, 0x4E));
  m = _mm_max_epi16(m, _mm_shuffle_epi32(m, 0xB1));
  m = _mm_max_epi16(m, _mm_shufflelo_epi16(m, 0xB1));
  return static_cast<uint16_t>(_mm_extract_epi16(m, 0) ^ 0x8000);
}

// Two bits for each entry of a quarter of a tree node that is at least
// every lane of `need`: need - v saturates to 0 exactly there.
LLA_HOT_INLINE uint64_t AtLeastBits(const uint16_t *v, int quarter,
                                    __m128i need) {
  const __m128i left = _mm_subs_epu16(need, EntryVector(v, quarter));
  return static_cast<uint32_t>(
      _mm_movemask_epi8(_mm_cmpeq_epi16(left, _mm_setzero_si128())));
}

// The first of a tree node's 32 entries that is at least `need`, or kFan.
// The four quarters are written out, so that every optimisation level
// unrolls them.
LLA_HOT_INLINE int FirstAtLeast(const uint16_t *v, uint16_t need) {
  const __m128i n = _mm_set1_epi16(static_cast<short>(need));
  const uint64_t mask = AtLeastBits(v, 0, n) | AtLeastBits(v, 1, n) << 16 |
                        AtLeastBits(v, 2, n) << 32 | AtLeastBits(v, 3, n) << 48;
  return mask == 0 ? kFan : __builtin_ctzll(mask) / 2;
}

// One bit for each of a tree node's 32 keys that is above `above`.
LLA_HOT_INLINE uint32_t KeysAboveBits(const uint8_t *v, uint8_t above) {
  const __m128i t = _mm_set1_epi8(static_cast<char>(above));
  const auto *q = reinterpret_cast<const __m128i *>(v);
  const auto low = static_cast<uint32_t>(
      _mm_movemask_epi8(_mm_cmpgt_epi8(_mm_load_si128(q), t)));
  const auto high = static_cast<uint32_t>(
      _mm_movemask_epi8(_mm_cmpgt_epi8(_mm_load_si128(q + 1), t)));
  return low | high << 16;
}

// The largest of a tree node's 32 keys.
LLA_HOT_INLINE uint8_t LargestKey(const uint8_t *v) {
  const auto *q = reinterpret_cast<const __m128i *>(v);
  __m128i m = _mm_max_epu8(_mm_load_si128(q), _mm_load_si128(q + 1));
  m = _mm_max_epu8(m, _mm_shuffle_epi32(m, 0x4E));
  m = _mm_max_epu8(m, _mm_shuffle_epi32(m, 0xB1));
  m = _mm_max_epu8(m, _mm_shufflelo_epi16(m, 0xB1));
  m = _mm_max_epu8(m, _mm_srli_epi16(m, 8));
  return static_cast<uint8_t>(_mm_cvtsi128_si32(m));
}

// Empties the tree: every chunk is room again, from the first.
inline void ResetFitIndex(FitIndex *x) {
  x->chunk = FirstFitChunk(x);
  x->taken = kFitChunkStart;
  x->root = nullptr;
  x->base = 0;
  x->height = 0;
}

// `bytes` of zeroed room for a tree node, or null when the chunks are full.
inline void *TakeFitRoom(FitIndex *x, size_t bytes) {
  for (;;) {
    FitChunk *c = x->chunk;
    if (c->bytes - x->taken >= bytes) {
      char *room = reinterpret_cast<char *>(c) + x->taken;
      x->taken += bytes;
      __builtin_memset(room, 0, bytes);
      return room;
    }
    if (c->next == nullptr) return nullptr;
    x->chunk = c->next;
    x->taken = kFitChunkStart;
  }
}

LLA_HOT_INLINE int SlotAt(uintptr_t granule, int height) {
  return static_cast<int>((granule >> (kFanShift * height)) & (kFan - 1));
}

// The root of height h covers the granules whose numbers agree with `base`
// above their h + 1 lowest digits (of kFanShift bits each), and a node at
// height k below it takes digit k of the number: the tree is only as tall
// as the spread of the addresses it holds, not as their size.
LLA_HOT_INLINE bool FitCovers(const FitIndex *x, uintptr_t granule) {
  return x->height >= kFitMaxHeight ||
         ((granule ^ x->base) >> (kFanShift * (x->height + 1))) == 0;
}

// A root one level higher, over the old one (the first root covers
// `granule`); false without room.
inline bool GrowFitRoot(FitIndex *x, uintptr_t granule) {
  auto *root = static_cast<FitNode *>(TakeFitRoom(x, sizeof(FitNode)));
  if (root == nullptr) return false;
  if (x->root != nullptr) {
    const int s = SlotAt(x->base, x->height + 1);
    root->child[s] = x->root;
    root->most[s] = Largest(x->root->most);
    root->top[s] = LargestKey(x->root->top);
  } else {
    x->base = granule;
  }
  x->root = root;
  x->height++;
  x->base &= ~((uintptr_t{1} << (kFanShift * (x->height + 1))) - 1);
  return true;
}

// The leaf that holds `granule`'s entry, with path[1 .. x->height] the
// inner nodes above it, taking the tree nodes the path lacks; null, with
// every entry as it was, when there is no room for one.
LLA_HOT_INLINE FitLeaf *FitLeafOf(FitIndex *x, uintptr_t granule,
                                  FitNode **path) {
  while (x->root == nullptr || !FitCovers(x, granule)) {
    if (!GrowFitRoot(x, granule)) return nullptr;
  }
  FitNode *node = x->root;
  for (int k = x->height;; k--) {
    LLA_INDEX_READS(node);
    path[k] = node;
    void *&child = node->child[SlotAt(granule, k)];
    if (child == nullptr) {
      child = TakeFitRoom(x, k == 1 ? sizeof(FitLeaf) : sizeof(FitNode));
      if (child == nullptr) return nullptr;
    }
    if (k == 1) {
      LLA_INDEX_READS(child);
      return static_cast<FitLeaf *>(child);
    }
    node = static_cast<FitNode *>(child);
  }
}

// One maximum above a changed child, slot `s` of `parent`, which held
// `was`, the child's largest value before: the largest that left the
// child was `gone` and the one that came `came`. It rises to came, or,
// where gone was it, falls to the child's largest now (`largest`, read
// only then); returns whether it changed, with gone and came then the
// parent's own change.
template <typename T, typename Largest>
LLA_HOT_INLINE bool KeepMaximum(T *parent, int s, T *gone, T *came,
                                Largest largest) {
  const T was = parent[s];
  T now = was;
  if (*came >= was) {
    now = *came;
  } else if (*gone == was) {
    now = largest();
  }
  if (now == was) return false;
  parent[s] = now;
  *gone = was;
  *came = now;
  return true;
}

// The maxima on path[1 .. height] above `leaf` after writes into it, of
// which the largest entry and key that left were gone_e and gone_k, and
// the ones that came came_e and came_k: each maximum is written at most
// once, and the climb ends where neither changed.
LLA_HOT_INLINE void KeepFitMaxima(FitNode *const *path, int height,
                                  uintptr_t granule, const FitLeaf *leaf,
                                  uint16_t gone_e, uint16_t came_e,
                                  uint8_t gone_k, uint8_t came_k) {
  const uint16_t *below_e = leaf->entry;
  const uint8_t *below_k = leaf->key;
  bool entries = true;
  bool keys = true;
  for (int up = 1; up <= height && (entries || keys); up++) {
    FitNode *const node = path[up];
    const int s = SlotAt(granule, up);
    if (entries) {
      entries = KeepMaximum(node->most, s, &gone_e, &came_e,
                            [&] { return Largest(below_e); });
    }
    if (keys) {
      keys = KeepMaximum(node->top, s, &gone_k, &came_k,
                         [&] { return LargestKey(below_k); });
    }
    below_e = node->most;
    below_k = node->top;
  }
}

// Writes 0 at granules `from` and `also` and `entry` and `key` at `to`,
// all in `leaf` (any of them may be the same: from == also == to is a
// plain set), and keeps the maxima on path[1 .. x->height] above it.
LLA_HOT_INLINE void WriteFitLeaf(const FitIndex *x, FitNode *const *path,
                                 FitLeaf *leaf, uintptr_t from, uintptr_t also,
                                 uintptr_t to, uint16_t entry, uint8_t key) {
  const int f = SlotAt(from, 0);
  const int a = SlotAt(also, 0);
  const int t = SlotAt(to, 0);
  uint16_t gone_e =
      leaf->entry[f] > leaf->entry[a] ? leaf->entry[f] : leaf->entry[a];
  if (leaf->entry[t] > gone_e) gone_e = leaf->entry[t];
  uint8_t gone_k = leaf->key[f] > leaf->key[a] ? leaf->key[f] : leaf->key[a];
  if (leaf->key[t] > gone_k) gone_k = leaf->key[t];
  leaf->entry[f] = leaf->entry[a] = 0;
  leaf->key[f] = leaf->key[a] = 0;
  leaf->entry[t] = entry;
  leaf->key[t] = key;
  KeepFitMaxima(path, x->height, to, leaf, gone_e, entry, gone_k, key);
}

// Sets the entry and key of `granule` and the maxima above it; false,
// with every entry and key as it was, when there is no room for a tree
// node.
__attribute__((noinline)) bool FitIndexSet(FitIndex *x, uintptr_t granule,
                                           uint16_t entry, uint8_t key) {
  FitNode *path[kFitMaxHeight + 1];
  FitLeaf *leaf = FitLeafOf(x, granule, path);
  if (leaf == nullptr) return false;
  WriteFitLeaf(x, path, leaf, granule, granule, granule, entry, key);
  return true;
}

// Clears the entries and keys of `from` and `also` and sets those of `to`:
// a node moving to another place, or a block's place passing to a
// neighbour, with (also != from) a touching node that merged. One descent,
// one write of the leaf and of each maximum, when all lie in one leaf, as
// they mostly do (a leaf covers 4 KiB). False when there is no room for a
// tree node; the entries may then no longer follow the list.
__attribute__((noinline)) bool FitIndexMove(FitIndex *x, uintptr_t from,
                                            uintptr_t also, uintptr_t to,
                                            uint16_t entry, uint8_t key) {
  if (((from ^ to) | (also ^ to)) >> kFanShift != 0) {
    return (also == from || FitIndexSet(x, also, 0, 0)) &&
           (from == to || FitIndexSet(x, from, 0, 0)) &&
           FitIndexSet(x, to, entry, key);
  }
  FitNode *path[kFitMaxHeight + 1];
  FitLeaf *leaf = FitLeafOf(x, to, path);
  if (leaf == nullptr) return false;
  WriteFitLeaf(x, path, leaf, from, also, to, entry, key);
  return true;
}

// What the tree says of the first fit: the address of the node that the
// first entry of at least `need` names (0 if none), and the entry that
// promised it, 0 when no entry is that large. A promise that the tree
// below does not keep gives address 0 with the promise.
struct FitFound {
  uintptr_t node;
  uint16_t promised;
};

LLA_HOT_INLINE FitFound FitIndexFirst(const FitIndex *x, uint16_t need) {
  const FitNode *node = x->root;
  if (node == nullptr) return {0, 0};
  LLA_INDEX_READS(node);
  int s = FirstAtLeast(node->most, need);
  if (s == kFan) return {0, 0};
  uint16_t promised = node->most[s];
  uintptr_t granule = x->base >> (kFanShift * (x->height + 1));
  for (int k = x->height;; k--) {
    granule = granule << kFanShift | static_cast<uintptr_t>(s);
    const void *child = node->child[s];
    if (child == nullptr) return {0, promised};
    if (k == 1) {
      const auto *leaf = static_cast<const FitLeaf *>(child);
      LLA_INDEX_READS(leaf);
      s = FirstAtLeast(leaf->entry, need);
      if (s == kFan) return {0, promised};
      granule = granule << kFanShift | static_cast<uintptr_t>(s);
      const uint16_t entry = leaf->entry[s];
      return {EntryNode(granule, entry), entry};
    }
    node = static_cast<const FitNode *>(child);
    LLA_INDEX_READS(node);
    s = FirstAtLeast(node->most, need);
    if (s == kFan) return {0, promised};
    promised = node->most[s];
  }
}

// The keys of the tree node at height h (0: a leaf).
LLA_HOT_INLINE const uint8_t *KeysAt(const void *node, int h) {
  return h == 0 ? static_cast<const FitLeaf *>(node)->key
                : static_cast<const FitNode *>(node)->top;
}

// The bits of slots below `bound`, and of those from it on (bound <= 32).
LLA_HOT_INLINE uint32_t SlotsBelow(int bound) {
  return static_cast<uint32_t>((uint64_t{1} << bound) - 1);
}
LLA_HOT_INLINE uint32_t SlotsFrom(int bound) { return ~SlotsBelow(bound); }

// One side of a place in the tree, walked outwards from it: the nodes
// that start below the place, nearest first (kBelow), or those that start
// at or past it. Each step meets the nearest node on the side whose key is
// above a threshold, and the thresholds only rise, so a walk never turns
// back: it passes over each slot once, and over whole children whose
// largest key is not above. node[h] is the tree node at height h on the
// walk's path (0: a leaf), first[h] the number of its first granule, and
// bound[h] where its slots still to pass start: they lie below it (kBelow)
// or from it on. A walk at height `h` past `root` has no node left.
struct FitStair {
  const void *node[kFitMaxHeight + 1];
  uintptr_t first[kFitMaxHeight + 1];
  int bound[kFitMaxHeight + 1];
  int h;
  int root;
};

// Both sides of the place at address `a`, by one descent to a's leaf. A
// place outside the root's window has every node on one side. Reads only
// the tree.
LLA_HOT_INLINE void StartFitStairs(const FitIndex *x, uintptr_t a,
                                   FitStair *below, FitStair *above) {
  const uintptr_t g = a >> kGranuleShift;
  const int root = x->height;
  below->root = above->root = root;
  below->h = above->h = root + 1;
  if (x->root == nullptr) return;
  if (!FitCovers(x, g)) {
    FitStair *all = g < x->base ? above : below;
    all->node[root] = x->root;
    all->first[root] = x->base;
    all->bound[root] = all == above ? 0 : kFan;
    all->h = root;
    return;
  }
  const void *node = x->root;
  uintptr_t first = x->base;
  int h = root;
  for (;; h--) {
    const int s = SlotAt(g, h);
    below->node[h] = above->node[h] = node;
    below->first[h] = above->first[h] = first;
    if (h == 0) {
      // A node that starts in a's own granule lies below a, or at or
      // past it.
      const uint8_t key = static_cast<const FitLeaf *>(node)->key[s];
      const int past = s + (key != 0 && EntryNode(g, key) < a ? 1 : 0);
      below->bound[0] = above->bound[0] = past;
      break;
    }
    below->bound[h] = s;
    above->bound[h] = s + 1;
    const void *child = static_cast<const FitNode *>(node)->child[s];
    if (child == nullptr) break;  // nothing under s: both start here
    LLA_INDEX_READS(child);
    first += static_cast<uintptr_t>(s) << (kFanShift * h);
    node = child;
  }
  below->h = above->h = h;
}

// The next node of stair `st` with a key above `above`: its address and
// key, or false when none is left. Reads only the tree; a maximum that
// promises a key which the tree below does not hold is a damaged index.
template <bool kBelow>
LLA_HOT_INLINE bool FitStairStep(FitStair *st, uint8_t above, uintptr_t *at,
                                 uint8_t *key) {
  int h = st->h;
  uint32_t bits = 0;
  for (; h <= st->root; h++) {
    const int bound = st->bound[h];
    bits = KeysAboveBits(KeysAt(st->node[h], h), above) &
           (kBelow ? SlotsBelow(bound) : SlotsFrom(bound));
    if (bits != 0) break;
  }
  st->h = h;
  if (h > st->root) return false;
  // The nearest slot on the side: the highest below, the lowest above.
  int s = kBelow ? 31 - __builtin_clz(bits) : __builtin_ctz(bits);
  st->bound[h] = kBelow ? s : s + 1;
  for (; h > 0; h--) {
    const void *child = static_cast<const FitNode *>(st->node[h])->child[s];
    LLA_CHECK(child != nullptr, "fit index maximum without a node below");
    LLA_INDEX_READS(child);
    st->node[h - 1] = child;
    st->first[h - 1] =
        st->first[h] + (static_cast<uintptr_t>(s) << (kFanShift * h));
    bits = KeysAboveBits(KeysAt(child, h - 1), above);
    LLA_CHECK(bits != 0, "fit index maximum without a node below");
    s = kBelow ? 31 - __builtin_clz(bits) : __builtin_ctz(bits);
    st->bound[h - 1] = kBelow ? s : s + 1;
  }
  st->h = 0;
  *key = static_cast<const FitLeaf *>(st->node[0])->key[s];
  *at = EntryNode(st->first[0] + static_cast<uintptr_t>(s), *key);
  return true;
}

}  // namespace

// Enters every node of the list at `head` in its index, in one pass along
// level 0, and keeps the index from then on; false, leaving the list
// walked, when the chunks cannot hold the tree.
LLA_BLOCK_ACCESS __attribute__((noinline)) static bool StartFitIndex(
    AllocList *head) {
  FitIndex *index = FitIndexOf(head);
  if (index == nullptr) return false;
  ResetFitIndex(index);
  uint32_t nodes = 0;
  const bool whole = FreeListForEachNode(
      head, head->header.arena,
      [&](AllocList *n) LLA_BLOCK_ACCESS_LAMBDA LLA_HOT_INLINE_LAMBDA {
        nodes++;
        return FitIndexSet(index, GranuleOf(n), EntryOf(n), KeyOf(n));
      });
  if (!whole) return false;
  SetIndexedNodes(head, nodes);
  return true;
}

// The index's part of the free list's edits, one for each kind, on an
// indexed list: the node count moves by the nodes that came and went, a
// list that falls below kIndexUntilNodes goes back to walking, and an
// edit that finds no room for a tree node leaves the list walked and
// wanting room, to be started again at the next long walk with the room
// that the next allocation maps. Entries that leave are cleared before a
// new one is set, which may lie in the same granule.

// The node count after `added` more, or 0 (and the list walked again)
// when the list is short now.
static LLA_HOT_INLINE uint32_t FitIndexCountAfter(AllocList *head, int added) {
  const uint32_t nodes = IndexedNodes(head) + static_cast<uint32_t>(added);
  if (nodes >= kIndexUntilNodes) return nodes;
  SetWalkCost(head, 0);  // short again: walks are cheaper
  return 0;
}

static LLA_HOT_INLINE void FitIndexSettle(AllocList *head, bool kept,
                                          uint32_t nodes) {
  if (kept) {
    SetIndexedNodes(head, nodes);
  } else {
    WantRoom(head);
  }
}

// `e` joined the list.
LLA_BLOCK_ACCESS __attribute__((noinline)) static void FitIndexEnter(
    AllocList *head, AllocList *e) {
  const uint32_t nodes = FitIndexCountAfter(head, 1);
  if (nodes == 0) return;
  FitIndexSettle(
      head, FitIndexSet(FitIndexOf(head), GranuleOf(e), EntryOf(e), KeyOf(e)),
      nodes);
}

// `gone` left the list.
LLA_BLOCK_ACCESS __attribute__((noinline)) static void FitIndexLeave(
    AllocList *head, AllocList *gone) {
  const uint32_t nodes = FitIndexCountAfter(head, -1);
  if (nodes == 0) return;
  FitIndexSettle(head, FitIndexSet(FitIndexOf(head), GranuleOf(gone), 0, 0),
                 nodes);
}

// `e` took the place of `gone` (e itself with a new size, or a node next
// to it) and of `merged`, gone's touching successor that left with it, or
// null.
LLA_BLOCK_ACCESS __attribute__((noinline)) static void FitIndexReplace(
    AllocList *head, AllocList *gone, AllocList *merged, AllocList *e) {
  const uint32_t nodes = FitIndexCountAfter(head, merged != nullptr ? -1 : 0);
  if (nodes == 0) return;
  const uintptr_t from = GranuleOf(gone);
  const uintptr_t also = merged != nullptr ? GranuleOf(merged) : from;
  FitIndexSettle(head,
                 FitIndexMove(FitIndexOf(head), from, also, GranuleOf(e),
                              EntryOf(e), KeyOf(e)),
                 nodes);
}

// The two search strategies, a pair: the first fit of `rounded` bytes on
// level i from node z, the first node on that level, which does not fit.
// FirstFitByWalk, for a list without the index, and FirstFitIndexed, for
// one with it, give the same node; only the nodes they read differ.

// Every node on level i after z is passed with a checked step until one
// fits (null if none does); `passed` counts them.
LLA_BLOCK_ACCESS static LLA_HOT_INLINE AllocList *WalkToFit(
    AllocList *z, int i, size_t rounded, LowLevelAlloc::Arena *arena,
    uint32_t *passed) {
  do {
    z = NextStep<false>(i, z, arena);
    ++*passed;
  } while (z != nullptr && z->header.size < rounded);
  return z;
}

// The walk, whose cost is kept in the head: a list whose walks grew long
// starts its index, or asks for the room to.
LLA_BLOCK_ACCESS static inline AllocList *FirstFitByWalk(
    AllocList *head, AllocList *z, int i, size_t rounded,
    LowLevelAlloc::Arena *arena) {
  uint32_t passed = 0;
  z = WalkToFit(z, i, rounded, arena, &passed);
  const uint32_t cost = WalkCost(head);
  const uint32_t next_cost = cost - cost / kWalkDecay + passed;
  if (next_cost <= kWalkCostToStart) {
    SetWalkCost(head, next_cost);
  } else if (!StartFitIndex(head)) {
    WantRoom(head);
  }
  return z;
}

// --- The index's predecessors. --------------------------------------------
//
// On an indexed list an edit takes its predecessors from the tree. For a
// place at address a (a node's, or a freed block's), the predecessor on
// level l is the last node below a with more than l levels, and its link
// on level l must be the first node at or past a with more than l levels,
// or null: the two stairs of the place name both, level by level as the
// edits need them (EnsurePredecessors). Each node so named is checked
// where it is first read, before any link is written into it: the free
// magic of its own address and the list's arena; a level count above every
// level it is named for and at most kMaxLevel; an end at or before a
// (before it where a holds a node, since free nodes never touch); and on
// each of those levels a link that is exactly the one the index names. A
// node that passes is the predecessor, and its links agree with the index:
// nothing is written into a node unchecked, and no link is copied that the
// index does not confirm. The successors themselves are not read. A node
// the index names that fails is a fatal report: the index and the list
// disagree. Nodes that no search reads any more are checked when an
// operation reads them, or by a whole check of the arena.

namespace {

// What the index named for one place so far.
struct IndexedPlace {
  FitStair below;
  FitStair above;
  uintptr_t place;
  uintptr_t pred[kSkiplistMaxLevels];  // 0: the head
  uintptr_t succ[kSkiplistMaxLevels];  // 0: none
  int preds;                           // levels named in pred
  int succs;                           // levels named in succ
  // The levels that the node each side met last covers (kSkiplistMaxLevels
  // once a side has none left), and that node (0: none).
  int pred_reach;
  int succ_reach;
  uintptr_t pred_last;
  uintptr_t succ_last;
  int first_levels;  // the level count of the node at succ[0], by its key
};

// The predecessor arrays that the free list's edits take, two kinds: `at`
// is the array that the skiplist's functions take. A walked list's edits
// take the array alone, which a descent fills on every level at once. An
// indexed list's edits take it with what the index named, of which the
// lowest `checked` levels hold checked predecessors (-1: none yet): the
// edits fill the levels each needs from `names`, through
// EnsurePredecessors, or, where the list was walked when its place was
// sought (by_index false), the descent filled them all. Either kind works
// on either list: an arena picks the kind by the list's state when an
// operation starts, and a list whose state changes while the lock is free
// is searched by the descent once.
struct WalkedPredecessors {
  static constexpr bool kByIndex = false;
  AllocList *at[kSkiplistMaxLevels];
};
struct IndexedPredecessors {
  static constexpr bool kByIndex = true;
  AllocList *at[kSkiplistMaxLevels];
  int checked;
  bool by_index;
  IndexedPlace names;
};

// The naming is built as its callers are, without AddressSanitizer's
// checks: inlined into them, an instrumented body would leave the scope of
// the step's results poisoned on their stack.

// Names one more run of levels of one side, up to `levels` at most: those
// that the node met last covers, or past them those of the nearest node
// with more levels, which one step meets (the side's node 0 once it has
// none left). Returns whether it stepped.
template <bool kBelow>
LLA_BLOCK_ACCESS LLA_HOT_INLINE bool NameMore(FitStair *st, uintptr_t *names,
                                              int *named, int *reach,
                                              uintptr_t *last, int levels) {
  const bool step = *named == *reach;
  if (step) {
    uintptr_t at = 0;
    uint8_t key = 0;
    *last = 0;
    *reach = kSkiplistMaxLevels;
    if (FitStairStep<kBelow>(st, KeysAbove(*named), &at, &key)) {
      *last = at;
      if (KeyLevels(key) < kSkiplistMaxLevels) *reach = KeyLevels(key);
    }
  }
  const int until = *reach < levels ? *reach : levels;
  for (int l = *named; l < until; l++) names[l] = *last;
  *named = until;
  return step;
}
LLA_BLOCK_ACCESS LLA_HOT_INLINE void NameMoreBelow(IndexedPlace *n,
                                                   int levels) {
  NameMore<true>(&n->below, n->pred, &n->preds, &n->pred_reach, &n->pred_last,
                 levels);
}
LLA_BLOCK_ACCESS LLA_HOT_INLINE void NameMoreAbove(IndexedPlace *n,
                                                   int levels) {
  const bool first = n->succ_reach == 0;
  NameMore<false>(&n->above, n->succ, &n->succs, &n->succ_reach, &n->succ_last,
                  levels);
  if (first) n->first_levels = n->succ_reach;
}

// Both sides up to `levels` levels, a run of each in turn: the two walks
// read apart from each other, so that their misses overlap.
LLA_BLOCK_ACCESS LLA_HOT_INLINE void NameBothTo(IndexedPlace *n, int levels) {
  while (n->preds < levels || n->succs < levels) {
    if (n->preds < levels) NameMoreBelow(n, levels);
    if (n->succs < levels) NameMoreAbove(n, levels);
  }
}

// Starts `n` on the place at address `a` of index x: one descent of the
// tree, and nothing named yet.
LLA_HOT_INLINE void StartIndexedPlace(const FitIndex *x, uintptr_t a,
                                      IndexedPlace *n) {
  StartFitStairs(x, a, &n->below, &n->above);
  n->place = a;
  n->preds = 0;
  n->succs = 0;
  n->pred_reach = 0;
  n->succ_reach = 0;
}

}  // namespace

// Starts `prev` on the place at address `a` of the indexed list at `head`:
// one descent of the tree, and nothing named or checked yet.
LLA_BLOCK_ACCESS static LLA_HOT_INLINE void PlaceFromIndex(
    AllocList *head, uintptr_t a, IndexedPredecessors &prev) {
  StartIndexedPlace(FitIndexOf(head), a, &prev.names);
  prev.checked = 0;
  prev.by_index = true;
}

// Starts prev_p on the place of p, the node that the index named below the
// place of prev, where nothing but the first level was named and checked:
// the walk below has gone no further than p, and nothing lies between p
// and that place. So the walk below goes on from p; p is the first node at
// or past its own place on its levels, by its key; and above them the
// first nodes past p are those past prev's place, whose walk goes on too.
// Saves the descent of the tree to p and the walks back to where the two
// places part.
LLA_HOT_INLINE void PlaceAtPredecessor(const IndexedPredecessors &prev,
                                       IndexedPredecessors &prev_p) {
  const IndexedPlace &n = prev.names;
  IndexedPlace &m = prev_p.names;
  const int levels = n.pred_reach;  // p's, by its key: the walk's one step
  m.below = n.below;
  m.above = n.above;
  m.place = n.pred_last;
  m.preds = 0;
  m.pred_reach = 0;
  m.pred_last = 0;
  for (int l = 0; l < levels; l++) m.succ[l] = m.place;
  for (int l = levels; l < n.succs; l++) m.succ[l] = n.succ[l];
  m.succs = levels > n.succs ? levels : n.succs;
  if (n.succ_reach > levels) {
    m.succ_reach = n.succ_reach;
    m.succ_last = n.succ_last;
  } else {
    m.succ_reach = levels;
    m.succ_last = m.place;
  }
  m.first_levels = levels;
  prev_p.checked = 0;
  prev_p.by_index = true;
}

// The checks of a node `p` that the index named as the predecessor of its
// place on every level below `levels`, before its links are read: its
// header, its level count, and an end at or before `end`.
LLA_BLOCK_ACCESS static LLA_HOT_INLINE void CheckNamedPredecessor(
    AllocList *p, LowLevelAlloc::Arena *arena, uintptr_t end, int levels) {
  LLA_LIST_READS(p);
  LLA_CHECK(p->header.magic == Magic(kMagicUnallocated, &p->header),
            "fit index predecessor disagrees with freelist");
  LLA_CHECK(p->header.arena == arena,
            "fit index predecessor disagrees with freelist");
  LLA_CHECK(LevelCountValid(p->levels) && p->levels >= levels,
            "fit index predecessor disagrees with freelist");
  LLA_CHECK(p->header.size <= end - Addr(p),
            "fit index predecessor disagrees with freelist");
}

// Fills prev.at from the index on the levels from prev.checked up to
// `levels`, checking each node named on them; past the head's levels, where
// its links are null, the head precedes.
LLA_BLOCK_ACCESS __attribute__((noinline)) static void FillFromIndex(
    AllocList *head, IndexedPredecessors &prev, int levels) {
  IndexedPlace &n = prev.names;
  if (levels > kSkiplistMaxLevels) levels = kSkiplistMaxLevels;
  const int from = prev.checked;
  const int top = levels < head->levels ? levels : head->levels;
  if (from < top) {
    NameBothTo(&n, top);
    const uintptr_t end = n.place - (n.succ[0] == n.place ? 1 : 0);
    for (int l = from; l < top;) {
      const uintptr_t named = n.pred[l];
      int last = l + 1;
      while (last < top && n.pred[last] == named) last++;
      AllocList *const p =
          named == 0 ? head : reinterpret_cast<AllocList *>(named);
      if (named != 0) CheckNamedPredecessor(p, head->header.arena, end, last);
      for (; l < last; l++) {
        LLA_CHECK(p->next[l] == reinterpret_cast<AllocList *>(n.succ[l]),
                  "fit index predecessor disagrees with freelist");
        prev.at[l] = p;
      }
    }
  }
  for (int l = top > from ? top : from; l < levels; l++) prev.at[l] = head;
  if (levels > from) prev.checked = levels;
}

// Makes the lowest `levels` levels of prev hold checked predecessors.
LLA_BLOCK_ACCESS static LLA_HOT_INLINE void EnsurePredecessors(
    AllocList *head, IndexedPredecessors &prev, int levels) {
  if (__builtin_expect(prev.checked < levels, 0)) {
    FillFromIndex(head, prev, levels);
  }
}

// The first node at or past the place of prev, by the index, or null.
// Reads only the tree.
LLA_BLOCK_ACCESS LLA_HOT_INLINE AllocList *FirstNamedAtOrPast(
    IndexedPredecessors &prev) {
  IndexedPlace &n = prev.names;
  if (n.succs == 0) NameMoreAbove(&n, 1);
  return reinterpret_cast<AllocList *>(n.succ[0]);
}

// Checks that `e`, on a place of an indexed list, is the first node at or
// past it on exactly as many levels as its count says, as the index names
// it, and then its predecessors on those levels, whose links must name it:
// a count that damage changed leaves e where the index says it is not.
LLA_BLOCK_ACCESS static LLA_HOT_INLINE void CheckFoundByIndex(
    AllocList *head, AllocList *e, IndexedPredecessors &prev) {
  IndexedPlace &n = prev.names;
  const int levels = e->levels;
  if (n.succs == 0) NameMoreAbove(&n, 1);
  AllocList *found = nullptr;
  if (n.succ[0] == Addr(e) && n.first_levels == levels) found = e;
  LLA_CHECK(e == found, "element not in freelist");
  EnsurePredecessors(head, prev, levels);
}

// The first fit by the index, with its place started in prev, or null
// with no place (prev.checked -1). The node that the first large enough
// entry names must be a free node of the arena, on the list (which the
// edits' checks of its place prove), and must fit: an entry that
// promised a fit which is not there is a damaged index, unless it
// saturated. A request too large for the entries to tell apart, or a
// saturated promise, is walked along level i from the head, which few
// nodes reach.
LLA_BLOCK_ACCESS __attribute__((noinline)) static AllocList *FirstFitIndexed(
    AllocList *head, int i, size_t rounded, LowLevelAlloc::Arena *arena,
    IndexedPredecessors &prev) {
  if (rounded / kSizeQuantum < kEntryMaxSaturated) {
    const auto need = static_cast<uint16_t>(rounded / kSizeQuantum << 2);
    const FitIndex *x = FitIndexOf(head);
    const FitFound answer = FitIndexFirst(x, need);
    if (answer.promised == 0) return nullptr;
    auto *e = reinterpret_cast<AllocList *>(answer.node);
    if (answer.node != 0) {
      // The node the entry names must be the one that the level keys name
      // at its place, and is read as a node that a step takes; its
      // predecessors' links are proved before the edit.
      PlaceFromIndex(head, answer.node, prev);
      AllocList *const found = FirstNamedAtOrPast(prev);
      LLA_CHECK(e == found, "element not in freelist");
      CheckStepOnto(e, arena);
      // The node has the size its entry says: a size raised by damage
      // (short of the next free block) would otherwise hand out more than
      // the node holds. The size is read for the fit anyway.
      LLA_CHECK(EntryOf(e) == answer.promised,
                "fit index entry disagrees with freelist");
      if (e->header.size >= rounded) return e;
    }
    const uint32_t entry_max = EntrySize(answer.promised);
    LLA_CHECK(entry_max == kEntryMaxSaturated,
              "entry maximum without a fit in freelist");
  }
  prev.checked = -1;
  AllocList *const z = NextStep<true>(i, head, arena);
  if (z == nullptr || z->header.size >= rounded) return z;
  uint32_t passed = 0;
  return WalkToFit(z, i, rounded, arena, &passed);
}

// FirstFitIndexed for an array of the walked kind, on a list that started
// its index since the operation chose the kind: the place it finds is left
// for the descent.
LLA_BLOCK_ACCESS __attribute__((noinline)) static AllocList *
FirstFitIndexedAlone(AllocList *head, int i, size_t rounded,
                     LowLevelAlloc::Arena *arena) {
  IndexedPredecessors prev;
  return FirstFitIndexed(head, i, rounded, arena, prev);
}

// --- The index's room. ----------------------------------------------------
//
// The chunks that hold an index's tree are mapped by the kernel directly
// for every arena, and not told to the tools: no block lies in them, only
// the library reads them, and a hook on mmap that places or counts the
// arena's regions has nothing to do with them. They are asked for at a
// hint away from where the regions go, so that they do not come between
// two regions that would have been placed back to back and merged. The
// list asks for room (FreeListRoomWanted), the arena layer maps it while
// the arena's lock is free and hands it over (FreeListAddRoom), and the
// list gives all of it back when its arena goes (FreeListGiveBackRoom).

namespace {

// The last chunk mapped for index x.
FitChunk *LastFitChunk(const FitIndex *x) {
  FitChunk *last = FirstFitChunk(x);
  while (last->next != nullptr) last = last->next;
  return last;
}

// Where the next chunk of the list at `head` is asked for: right after its
// last one, or, for its first, 256 GiB below the arena's record, far below
// the regions that the system places near it.
uintptr_t FitChunkHint(const AllocList *head) {
  const FitIndex *x = FitIndexOf(head);
  if (x != nullptr) {
    const FitChunk *last = LastFitChunk(x);
    return reinterpret_cast<uintptr_t>(last) + last->bytes;
  }
  constexpr uintptr_t kBelow = uintptr_t{1} << 38;
  constexpr uintptr_t kPageMask = ~uintptr_t{4095};
  const uintptr_t at =
      reinterpret_cast<uintptr_t>(head->header.arena) & kPageMask;
  return at > 2 * kBelow ? at - kBelow : 0;
}

// The room a fit index takes for free nodes spread over `bytes` of
// regions: a leaf per 4 KiB, an inner node per 32 of those, and a path
// from the root; and an eighth more, for the inner nodes of regions that
// the system placed apart from the others, in the gaps other mappings
// left.
constexpr size_t FitTreeBytes(size_t bytes) {
  const size_t tree = bytes / (kFan << kGranuleShift) * sizeof(FitLeaf) +
                      bytes / (kFan * kFan << kGranuleShift) * sizeof(FitNode);
  return tree + tree / 8 + (kFitMaxHeight + 1) * sizeof(FitNode) +
         kFitChunkStart;
}

// Adds a chunk of `bytes` bytes to the index of the list at `head`, which
// it starts if there is none; false when the table has no slot for a new
// index.
bool AddFitChunk(AllocList *head, void *room, size_t bytes) {
  auto *chunk = static_cast<FitChunk *>(room);
  chunk->next = nullptr;
  chunk->bytes = bytes;
  FitIndex *x = FitIndexOf(head);
  if (x == nullptr) {
    x = reinterpret_cast<FitIndex *>(chunk + 1);
    x->mapped = 0;
    ResetFitIndex(x);
    if (!RegisterFitIndex(head->header.arena, x)) return false;
  } else {
    LastFitChunk(x)->next = chunk;
  }
  x->mapped += bytes;
  return true;
}

// The room a list that asked for more wants beside `mapped` bytes of
// regions: enough for those, and at least a quarter again what it has, so
// that a list whose free nodes are spread wider than estimated gets there
// in few steps.
size_t FitRoomAsked(const AllocList *head, size_t mapped) {
  const FitIndex *x = FitIndexOf(head);
  const size_t have = x == nullptr ? 0 : x->mapped;
  const size_t estimate = FitTreeBytes(mapped);
  const size_t more = estimate > have ? estimate - have : 0;
  return more > have / 4 ? more : have / 4;
}

// The room an indexed list wants for `mapped` bytes of regions, a region
// about to be mapped included: the tree of the regions already there grows
// too as free blocks come to places that held none; 0 when the chunks hold
// it already.
size_t FitRoomToKeep(const AllocList *head, size_t mapped) {
  const FitIndex *x = FitIndexOf(head);
  if (x == nullptr) return 0;
  const size_t tree = FitTreeBytes(mapped);
  return x->mapped < tree ? tree - x->mapped : 0;
}

}  // namespace

// ===========================================================================
// The free list's edits.
// ===========================================================================
//
// The arena layer changes a free list only through these, and each keeps
// both the links and the fit index:
//   FreeListLink       links a node that is not on the list;
//   FreeListUnlink     checks that a node is on the list, and unlinks it;
//   FreeListGone       checks that a node is on the list, and describes
//                      its place for a replace;
//   FreeListUnlinkNext unlinks a node's touching successor, and describes
//                      the place that the two held for a replace;
//   FreeListSplitOff   puts a remainder split off a gone node in its place;
//   FreeListReplace    puts a node in the place of a gone node;
//   FreeListFirstFit   finds the first fit, walking or by the index.
// With FreeListSearchesByIndex, which says which kind of predecessor array
// an operation takes, FreeListPredecessors and FreeListPredecessorsBefore,
// which fill the array every edit takes and name a place's neighbours,
// FreeListForEachNode, the one walk of a whole list, and the index's room
// (FreeListWantsRoom, FreeListRoomWanted, FreeListAddRoom,
// FreeListGiveBackRoom), they are all the arena layer needs of a free list: it
// reads no link and no index.

namespace {

// The place of a node (or of two touching nodes) that a replace fills:
// what its links were, and what the fit index must learn of what left.
struct GoneNode {
  int levels;              // the levels whose links the place held
  AllocList *const *next;  // the successors on levels 0 .. levels-1
  AllocList *node;         // the node that held the place
  AllocList *merged;       // its touching successor, merged into it, or null
};

// The free nodes around a place on level 0: the last one below it (null
// when the head precedes) and the first one past that (null when none).
struct Neighbours {
  AllocList *below;
  AllocList *above;
};

// What the first fit found: the node (null if none fits), and whether the
// search left its place in the predecessors, as FreeListPredecessors
// would.
struct FirstFit {
  AllocList *node;
  bool filled;
};

}  // namespace

// NOLINTBEGIN(clang-analyzer-core.NullDereference)

// The searches move by address alone, so a link that damage redirected
// into a block handed out can end one there, and every edit writes
// through prev[0]: a search's level-0 result on a free list is checked to
// be the head or a free node before any edit can use it. The free magic
// is tied to the node's own address, so a block handed out, or the inside
// of any block, fails it.
LLA_BLOCK_ACCESS static LLA_HOT_INLINE void CheckPredecessorIsFree(
    AllocList *head, AllocList *const *prev) {
  AllocList *p = prev[0];
  LLA_CHECK(
      p == head || p->header.magic == Magic(kMagicUnallocated, &p->header),
      "malformed freelist");
}

// What a kind of predecessor array does on a walked list: nothing more
// than the array, which every descent fills on every level.
template <typename Prev>
inline void DescendedToAll(Prev &prev) {
  if constexpr (Prev::kByIndex) {
    prev.by_index = false;
    prev.checked = kSkiplistMaxLevels;
  }
}
template <typename Prev>
LLA_BLOCK_ACCESS LLA_HOT_INLINE void Ensure(AllocList *head, Prev &prev,
                                            int levels) {
  if constexpr (Prev::kByIndex) EnsurePredecessors(head, prev, levels);
}

// Whether the list's edits take their predecessors from its index, as
// IndexedPredecessors do.
inline bool FreeListSearchesByIndex(const AllocList *head) {
  return Indexed(head);
}

// The predecessors of `e`, a place that need not hold a node, for an edit
// of the list, and its neighbours. A walked list is searched at once, on
// every level; an indexed one names the neighbours and checks the one
// below, and its edits fill the levels they need.
template <typename Prev>
LLA_BLOCK_ACCESS static LLA_HOT_INLINE Neighbours
FreeListPredecessors(AllocList *head, AllocList *e, Prev &prev) {
  if constexpr (Prev::kByIndex) {
    if (__builtin_expect(Indexed(head), 1)) {
      PlaceFromIndex(head, Addr(e), prev);
      EnsurePredecessors(head, prev, 1);
      const uintptr_t below = head->levels == 0 ? 0 : prev.names.pred[0];
      const uintptr_t above = head->levels == 0 ? 0 : prev.names.succ[0];
      return {reinterpret_cast<AllocList *>(below),
              reinterpret_cast<AllocList *>(above)};
    }
  }
  DescendedToAll(prev);
  LLA_SkiplistPredecessors(head, e, prev.at);
  CheckPredecessorIsFree(head, prev.at);
  AllocList *const below = HeadPrecedes(head, prev.at) ? nullptr : prev.at[0];
  return {below, prev.at[0]->next[0]};  // the head's link is null when empty
}

// The predecessors of p, the node below the place whose predecessors prev
// holds, for an edit of the list: after a descent derived from prev
// (LLA_SkiplistPredecessorsBefore), on the index a place of their own.
template <typename Prev>
LLA_BLOCK_ACCESS static LLA_HOT_INLINE void FreeListPredecessorsBefore(
    AllocList *head, const Prev &prev, AllocList *p, Prev &prev_p) {
  if constexpr (Prev::kByIndex) {
    if (prev.by_index) {
      if (prev.checked == 1 && prev.names.pred_last == Addr(p)) {
        PlaceAtPredecessor(prev, prev_p);
      } else {
        PlaceFromIndex(head, Addr(p), prev_p);
      }
      return;
    }
  }
  DescendedToAll(prev_p);
  LLA_SkiplistPredecessorsBefore(head, prev.at, p, prev_p.at);
  CheckPredecessorIsFree(head, prev_p.at);
}

// Checks that `e` is on the list at the place of prev: by the descent's
// links, or by the index's names.
template <typename Prev>
LLA_BLOCK_ACCESS static LLA_HOT_INLINE void CheckFound(AllocList *head,
                                                       AllocList *e,
                                                       Prev &prev) {
  if constexpr (Prev::kByIndex) {
    if (prev.by_index) {
      CheckFoundByIndex(head, e, prev);
      return;
    }
  }
  LLA_SkiplistCheckFound(head, e, prev.at);
}

// Links `e` (with e->levels set), not on the list, after its predecessors
// in prev; on return prev holds them for every level of e.
template <typename Prev>
LLA_BLOCK_ACCESS static LLA_HOT_INLINE void FreeListLink(AllocList *head,
                                                         AllocList *e,
                                                         Prev &prev) {
  Ensure(head, prev, e->levels);
  LLA_SkiplistLink(head, e, prev.at);
  if (__builtin_expect(Indexed(head), 0)) FitIndexEnter(head, e);
}

// Checks that `e` is on the list, given its predecessors in prev, and
// unlinks it. Writes nothing into `e`.
template <typename Prev>
LLA_BLOCK_ACCESS static LLA_HOT_INLINE void FreeListUnlink(AllocList *head,
                                                           AllocList *e,
                                                           Prev &prev) {
  CheckFound(head, e, prev);
  LLA_SkiplistUnlinkFound(head, e, prev.at);
  if (__builtin_expect(Indexed(head), 0)) FitIndexLeave(head, e);
}

// Checks that `e` is on the list, given its predecessors in prev, and
// returns its place, to be filled by FreeListReplace or FreeListSplitOff.
// Its links stay in e's record.
template <typename Prev>
LLA_BLOCK_ACCESS static LLA_HOT_INLINE GoneNode FreeListGone(AllocList *head,
                                                             AllocList *e,
                                                             Prev &prev) {
  CheckFound(head, e, prev);
  return GoneNode{e->levels, e->next, e, nullptr};
}

// Checks that `a` is on the list, given its predecessors in prev, and
// unlinks its level-0 successor n, which the caller is about to merge into
// a; returns the place that a and n held together, to be filled by
// FreeListReplace with a itself, which will have `levels` levels. Nothing
// lies between a and n, so n's predecessor is a on a's levels and a's own
// predecessor above them, and n must be left linked on no level: not on
// the one above its count either. n's count bounds the levels unlinked, so
// it is checked first. The list is whole again only after the replace; so
// every predecessor that the unlink and the replace use is checked before
// either writes a link.
template <typename Prev>
LLA_BLOCK_ACCESS static LLA_HOT_INLINE GoneNode
FreeListUnlinkNext(AllocList *head, AllocList *a, int levels, Prev &prev_a) {
  AllocList *const n = a->next[0];
  LLA_CHECK(LevelCountValid(n->levels), "bad level count in freelist");
  int used = n->levels + 1;
  if (LevelCountValid(a->levels) && a->levels >= used) used = a->levels + 1;
  Ensure(head, prev_a, used > levels ? used : levels);
  AllocList **const prev = prev_a.at;
  const GoneNode gone{a->levels, a->next, a, n};
  const int below = a->levels < n->levels ? a->levels : n->levels;
  int i = 0;
  while (i != below && a->next[i] == n) {
    LLA_LINK_WRITTEN(a);
    a->next[i] = n->next[i];
    i++;
  }
  if (i == below && n->levels > below) {
    while (i != n->levels && PredecessorOn(head, prev, i)->next[i] == n) {
      LLA_LINK_WRITTEN(PredecessorOn(head, prev, i));
      PredecessorOn(head, prev, i)->next[i] = n->next[i];
      i++;
    }
    LLA_SkiplistTrim(head);  // n may have been alone on its top levels
  }
  const int above = n->levels;
  LLA_CHECK(above >= head->levels ||
                (above < a->levels ? a : PredecessorOn(head, prev, above))
                        ->next[above] != n,
            "element not in freelist");
  CheckFound(head, a, prev_a);
  return gone;
}

// The index's part of a replace.
LLA_BLOCK_ACCESS static LLA_HOT_INLINE void KeepFitIndexOfReplace(
    AllocList *head, const GoneNode &gone, AllocList *e) {
  if (__builtin_expect(Indexed(head), 0)) {
    FitIndexReplace(head, gone.node, gone.merged, e);
  }
}

// The levels of a place that a replace writes: the gone node's and the
// new one's.
inline int ReplacedLevels(const GoneNode &gone, int levels) {
  return gone.levels > levels ? gone.levels : levels;
}

// Puts `e` (with e->levels set) in `gone`'s place, whose predecessors are
// in prev: e is the node that held it (with new levels), or is not linked
// and lies next to it with nothing between. On return prev holds e's
// predecessors.
template <typename Prev>
LLA_BLOCK_ACCESS static LLA_HOT_INLINE void FreeListReplace(
    AllocList *head, const GoneNode &gone, AllocList *e, Prev &prev) {
  Ensure(head, prev, ReplacedLevels(gone, e->levels));
  LLA_SkiplistReplace<false>(head, gone.levels, gone.next, e, e->levels,
                             prev.at);
  KeepFitIndexOfReplace(head, gone, e);
}

// Puts `e`, the last `size` bytes of gone's node (a remainder split off
// it), in that node's place with `levels` levels, and writes its size and
// levels; its magic and arena are the caller's. e's header lies over the
// gone node's links, so it is written once they have moved. On return prev
// holds e's predecessors.
template <typename Prev>
LLA_BLOCK_ACCESS static LLA_HOT_INLINE void FreeListSplitOff(
    AllocList *head, const GoneNode &gone, AllocList *e, size_t size,
    int levels, Prev &prev) {
  Ensure(head, prev, ReplacedLevels(gone, levels));
  LLA_SkiplistReplace<true>(head, gone.levels, gone.next, e, levels, prev.at);
  e->header.size = size;
  KeepFitIndexOfReplace(head, gone, e);
}

// NOLINTEND(clang-analyzer-core.NullDereference)

// The lowest-addressed free node of `arena`'s list at `head` with at least
// `rounded` bytes, if any. i is the level of `rounded` (every node that
// fits lies on it). An indexed list asks its index, which also starts the
// place of the node in prev. On a walked list the first node on that level
// is the first fit when it fits, and past it the list is walked.
template <typename Prev>
LLA_BLOCK_ACCESS static LLA_HOT_INLINE FirstFit
FreeListFirstFit(AllocList *head, LowLevelAlloc::Arena *arena, int i,
                 size_t rounded, Prev &prev) {
  if (i >= head->levels) return {nullptr, false};
  if constexpr (Prev::kByIndex) {
    if (__builtin_expect(Indexed(head), 1)) {
      AllocList *const s = FirstFitIndexed(head, i, rounded, arena, prev);
      return {s, prev.checked >= 0};
    }
  }
  AllocList *s = NextStep<true>(i, head, arena);
  if (s != nullptr && s->header.size < rounded) {
    s = Indexed(head) ? FirstFitIndexedAlone(head, i, rounded, arena)
                      : FirstFitByWalk(head, s, i, rounded, arena);
  }
  return {s, false};
}

// Whether the list asks the next allocation for room for its index.
inline bool FreeListWantsRoom(const AllocList *head) { return WantsRoom(head); }

// How many bytes of room the list at `head` wants for its index, beside
// `mapped` bytes of regions and a region of `region_bytes` about to be
// mapped (0 for none), and where to ask for them (`hint`); 0 for none. An
// indexed list wants room as its regions grow. A walked list that asked
// for room wants it once, from the next allocation, by itself: it is then
// walked again, whether or not the room comes, until its next long walk
// starts the index.
static size_t FreeListRoomWanted(AllocList *head, size_t mapped,
                                 size_t region_bytes, uintptr_t *hint) {
  size_t bytes = 0;
  if (Indexed(head)) {
    bytes = FitRoomToKeep(head, mapped + region_bytes);
  } else if (region_bytes == 0 && WantsRoom(head)) {
    SetWalkCost(head, kWalkCostToStart);
    bytes = FitRoomAsked(head, mapped);
  }
  if (bytes != 0) *hint = FitChunkHint(head);
  return bytes;
}

// Takes `bytes` of room mapped as FreeListRoomWanted asked (directly from
// the kernel), for the index of the list at `head`. Room that no index can
// use (the table has no slot for a new one) is given back at once, and the
// list stays walked until its walks grow long again.
static void FreeListAddRoom(AllocList *head, void *room, size_t bytes) {
  if (AddFitChunk(head, room, bytes)) return;
  (void)UnmapMemory(room, bytes, true);
  SetWalkCost(head, 0);
}

// For a list whose arena never maps room (a reserved arena's): the list
// stays walked, and asks again only after as long.
static void FreeListRoomRefused(AllocList *head) { SetWalkCost(head, 0); }

// Gives back all of the index's room and its slot, for a list that nothing
// reads again.
static void FreeListGiveBackRoom(AllocList *head) {
  FitIndex *x = FitIndexOf(head);
  if (x == nullptr) return;
  UnregisterFitIndex(head->header.arena);
  for (FitChunk *c = FirstFitChunk(x); c != nullptr;) {
    FitChunk *next = c->next;
    if (UnmapMemory(c, c->bytes, true) != 0) {
      ReportFatal(__LINE__, "LowLevelAlloc::DeleteArena: munmap failed: %d",
                  errno);
    }
    c = next;
  }
}

// The largest entry and key below a tree node.
struct FitMaxima {
  uint16_t most;
  uint8_t top;
};

// The largest entry and key below tree node `node` at `height` (0: a
// leaf), with the entries that are not 0 counted into `entries`; a maximum
// that is not the largest below it is damage.
static FitMaxima CheckFitTree(const void *node, int height, size_t *entries) {
  FitMaxima largest{0, 0};
  for (int s = 0; s < kFan; s++) {
    FitMaxima below{0, 0};
    if (height == 0) {
      const auto *leaf = static_cast<const FitLeaf *>(node);
      below = {leaf->entry[s], leaf->key[s]};
      if (below.most != 0) ++*entries;
      if ((below.most == 0) != (below.top == 0) ||
          (below.top & 3) != (below.most & 3)) {
        ReportDamage(__LINE__, "fit index key without its entry", node);
      }
    } else {
      const auto *inner = static_cast<const FitNode *>(node);
      if (inner->child[s] != nullptr) {
        below = CheckFitTree(inner->child[s], height - 1, entries);
      }
      if (inner->most[s] != below.most || inner->top[s] != below.top) {
        ReportDamage(__LINE__, "fit index maximum that is not its largest",
                     node);
      }
    }
    if (below.most > largest.most) largest.most = below.most;
    if (below.top > largest.top) largest.top = below.top;
  }
  return largest;
}

// The leaf that holds `granule` in index x, null where the tree has no
// path to it.
static const FitLeaf *FitLeafAt(const FitIndex *x, uintptr_t granule) {
  if (x->root == nullptr || !FitCovers(x, granule)) return nullptr;
  const void *node = x->root;
  for (int k = x->height; k >= 1; k--) {
    node = static_cast<const FitNode *>(node)->child[SlotAt(granule, k)];
    if (node == nullptr) return nullptr;
  }
  return static_cast<const FitLeaf *>(node);
}

// The entry and the key of `granule` in index x, 0 where the tree has no
// path to it.
static uint16_t FitEntryAt(const FitIndex *x, uintptr_t granule) {
  const FitLeaf *leaf = FitLeafAt(x, granule);
  return leaf == nullptr ? 0 : leaf->entry[SlotAt(granule, 0)];
}
static uint8_t FitKeyAt(const FitIndex *x, uintptr_t granule) {
  const FitLeaf *leaf = FitLeafAt(x, granule);
  return leaf == nullptr ? 0 : leaf->key[SlotAt(granule, 0)];
}

// One level of the list at `head` of `arena` for FreeListCheck: every
// node's address is `owned` before it is read, and then a free block of
// the arena with a valid count above i, after and apart from the one
// before it, and on level i - 1 too. Level 0 counts into above[l] the
// nodes with more than l levels; every other level must hold exactly
// above[i] nodes. Returns the nodes on the level.
template <typename Owned>
LLA_BLOCK_ACCESS static size_t CheckListLevel(AllocList *head,
                                              LowLevelAlloc::Arena *arena,
                                              Owned owned, int i,
                                              size_t *above) {
  AllocList *below = i > 0 ? head->next[i - 1] : nullptr;
  AllocList *prev = head;
  size_t on_level = 0;
  for (AllocList *n = head->next[i]; n != nullptr; prev = n, n = n->next[i]) {
    if (!PlausibleNodeAddress(n) || !owned(n)) {
      ReportDamage(__LINE__, "free list link out of the arena", prev);
    }
    if (n->header.magic != Magic(kMagicUnallocated, &n->header) ||
        n->header.arena != arena) {
      ReportDamage(__LINE__, "free list node that is not a free block", n);
    }
    if (!LevelCountValid(n->levels) || n->levels <= i) {
      ReportDamage(__LINE__, "free list node with a bad level count", n);
    }
    if (prev != head && Addr(prev) + prev->header.size >= Addr(n)) {
      ReportDamage(__LINE__, "free list out of order or touching", prev);
    }
    if (i == 0) {
      for (int l = 0; l < n->levels; l++) above[l]++;
    } else {
      while (below != nullptr && Addr(below) < Addr(n)) {
        below = below->next[i - 1];
      }
      if (below != n) {
        ReportDamage(__LINE__, "free list node missing a level below", n);
      }
    }
    on_level++;
  }
  if (on_level != above[i] || on_level == 0) {
    ReportDamage(__LINE__, "free list level with nodes missing", head);
  }
  return on_level;
}

// The index of the list at `head`, which holds `nodes` nodes: every node's
// entry, no other entry, and every inner node's maxima.
LLA_BLOCK_ACCESS static void CheckFitIndexWhole(AllocList *head,
                                                LowLevelAlloc::Arena *arena,
                                                size_t nodes) {
  const FitIndex *x = FitIndexOf(head);
  if (x == nullptr) ReportDamage(__LINE__, "indexed list without index", head);
  FreeListForEachNode(head, arena, [&](AllocList *n) LLA_BLOCK_ACCESS_LAMBDA {
    if (FitEntryAt(x, GranuleOf(n)) != EntryOf(n)) {
      ReportDamage(__LINE__, "fit index entry that disagrees", n);
    }
    if (FitKeyAt(x, GranuleOf(n)) != KeyOf(n)) {
      ReportDamage(__LINE__, "fit index level key that disagrees", n);
    }
    return true;
  });
  size_t entries = 0;
  if (x->root != nullptr) CheckFitTree(x->root, x->height, &entries);
  if (entries != nodes) {
    ReportDamage(__LINE__, "fit index entries that name no node", head);
  }
}

// Checks every invariant of the list at `head` of `arena`, reading every
// node on every level, and its index; returns the number of nodes. A node
// is read only once `owned` says its address lies in a region of the
// arena. Damage is a fatal report that names the node.
template <typename Owned>
LLA_BLOCK_ACCESS static size_t FreeListCheck(AllocList *head,
                                             LowLevelAlloc::Arena *arena,
                                             Owned owned) {
  if (!LevelCountValid(head->levels) && head->levels != 0) {
    ReportDamage(__LINE__, "free list head with a bad level count", head);
  }
  size_t above[kSkiplistMaxLevels] = {};  // nodes with more than l levels
  size_t nodes = 0;
  for (int i = 0; i < head->levels; i++) {
    const size_t on_level = CheckListLevel(head, arena, owned, i, above);
    if (i == 0) nodes = on_level;
  }
  if (head->levels < kMaxLevel && above[head->levels] != 0) {
    ReportDamage(__LINE__, "free list head with too few levels", head);
  }
  if (Indexed(head)) CheckFitIndexWhole(head, arena, nodes);
  return nodes;
}

// Whether free block `b` is on the list at `head`, whose structure
// FreeListCheck has proved.
LLA_BLOCK_ACCESS static bool FreeListHolds(AllocList *head, AllocList *b) {
  AllocList *prev[kSkiplistMaxLevels];
  LLA_SkiplistPredecessors(head, b, prev);
  return prev[0]->next[0] == b;
}

// An empty list at `head`, owned by `arena`, walked until it grows long.
// The head's reserved word is not written.
static void MakeEmptyFreeList(AllocList *head, LowLevelAlloc::Arena *arena) {
  head->header.size = 0;
  head->header.magic = Magic(kMagicUnallocated, &head->header);
  head->header.arena = arena;
  head->levels = 0;
  SetWalkCost(head, 0);
  for (AllocList *&next : head->next) next = nullptr;
}

// The list operations in their plain form, used only by the tests' model
// and the tests on hand-built lists: a search, then an edit.
// On return prev[i] is e's predecessor on every level i below e->levels.
// Both search by the descent, on any list.
[[maybe_unused]] LLA_BLOCK_ACCESS static void LLA_SkiplistInsert(
    AllocList *head, AllocList *e, AllocList **prev) {
  WalkedPredecessors p;
  LLA_SkiplistPredecessors(head, e, p.at);
  FreeListLink(head, e, p);
  if (HeadPrecedes(head, p.at)) {
    for (int i = 1; i < e->levels; i++) p.at[i] = head;
  }
  for (int i = 0; i < e->levels; i++) prev[i] = p.at[i];
}

[[maybe_unused]] LLA_BLOCK_ACCESS static void LLA_SkiplistDelete(
    AllocList *head, AllocList *e, AllocList **prev) {
  WalkedPredecessors p;
  LLA_SkiplistPredecessors(head, e, p.at);
  const int levels = head->levels;
  FreeListUnlink(head, e, p);
  for (int i = 0; i < levels; i++) prev[i] = p.at[i];
}

namespace {
AllocList *FreelistOf(LowLevelAlloc::Arena *arena);  // with the arena record
}  // namespace

// The checked step from any `prev`.
[[maybe_unused]] LLA_BLOCK_ACCESS static AllocList *Next(
    int i, AllocList *prev, LowLevelAlloc::Arena *arena) {
  return prev == FreelistOf(arena) ? NextStep<true>(i, prev, arena)
                                   : NextStep<false>(i, prev, arena);
}

// ###########################################################################
// The seam. Below: the arena layer, which changes and reads a free list only
// through the FreeList* functions above, and maps, unmaps and advises
// memory only through the system calls above.
// ###########################################################################

// ===========================================================================
// The arena record and the global arenas. Members other than the constants
// change only under `lock`.
// ===========================================================================

struct LowLevelAlloc::Arena {
  explicit Arena(uint32_t flags_value);

  SpinLock lock;
  AllocList freelist;  // head: size 0, never merges, levels = levels in use
  int32_t allocation_count;
  const uint32_t flags;  // only kAsyncSigSafe and kReservedArena are read
  const size_t pagesize;
  const size_t size_quantum;    // every block length is a multiple of it
  const size_t min_block_size;  // smallest split-off remainder; level base
  uint32_t random_state;        // the level rule's generator
};

LowLevelAlloc::Arena::Arena(uint32_t flags_value)
    : lock(kScheduleKernelOnly),
      allocation_count(0),
      flags(flags_value),
      pagesize(static_cast<size_t>(sysconf(_SC_PAGESIZE))),
      size_quantum(kSizeQuantum),
      min_block_size(kMinBlockSize),
      random_state(0) {
  MakeEmptyFreeList(&freelist, this);
}

static_assert(offsetof(LowLevelAlloc::Arena, lock) == 0,
              "the lock word starts the arena");

namespace {

AllocList *FreelistOf(LowLevelAlloc::Arena *arena) { return &arena->freelist; }

// Whether the record at `arena` still carries the free magic of its
// head's own address, as every arena does from its construction until
// DeleteArena clears it, before the record goes back: an entry given an
// arena already deleted fails here before its lock word (which may then
// look held) is touched.
LLA_BLOCK_ACCESS inline bool ArenaHeadIntact(LowLevelAlloc::Arena *arena) {
  AllocList::Header *head = &arena->freelist.header;
  return head->magic == Magic(kMagicUnallocated, head);
}

// The one flag an arena reads: its sections block every signal, and its
// regions come and go by direct system calls.
inline bool IsAsyncSigSafe(const LowLevelAlloc::Arena *arena) {
  return (arena->flags & LowLevelAlloc::kAsyncSigSafe) != 0;
}

// The two kinds of arena, by that flag: each kind has a live list of its
// own and a place of its own in the lock order (see ArenaLock).
enum class ArenaKind { kPlain, kAsyncSigSafe };
inline ArenaKind KindOf(const LowLevelAlloc::Arena *arena) {
  return IsAsyncSigSafe(arena) ? ArenaKind::kAsyncSigSafe : ArenaKind::kPlain;
}

// The flag that NewReservedArena sets beside the caller's: the arena maps
// its one region at creation and never maps again. A caller's flags never
// carry it (NewArena drops it).
constexpr uint32_t kReservedArena = uint32_t{1} << 30;
inline bool IsReserved(const LowLevelAlloc::Arena *arena) {
  return (arena->flags & kReservedArena) != 0;
}

// Every arena's record: the arena, then what the library keeps beside it
// without changing the arena's own layout. A created arena's record is a
// block of its meta-data arena, and these members sit in what rounding the
// arena alone to the size quantum would leave over: the block is exactly
// as long as it would be for the arena alone. The global arenas' records
// live in static storage.
struct ArenaRecord {
  explicit ArenaRecord(uint32_t flags)
      : arena(flags), live_next(nullptr), regions(nullptr), mapped_bytes(0) {}
  LowLevelAlloc::Arena arena;
  // The next arena on the live list of its kind (see "Arena creation and
  // deletion, and fork"); unused in the global arenas.
  ArenaRecord *live_next;
  // Every region of the arena, newest first, each published in the region
  // map; with their total. Under the arena's lock.
  regions::Region *regions;
  size_t mapped_bytes;
};

constexpr size_t BlockLengthFor(size_t request) {
  return (request + kHeaderSize + kSizeQuantum - 1) / kSizeQuantum *
         kSizeQuantum;
}
static_assert(offsetof(ArenaRecord, arena) == 0,
              "an arena's record starts with the arena");
static_assert(BlockLengthFor(sizeof(ArenaRecord)) ==
                  BlockLengthFor(sizeof(LowLevelAlloc::Arena)),
              "the record's other members fit in the block's rounding");
static_assert(BlockLengthFor(sizeof(ArenaRecord)) == 384,
              "a created arena's record block is 384 bytes long");

// Every arena is the first member of its record.
inline ArenaRecord *ArenaRecordOf(LowLevelAlloc::Arena *arena) {
  return reinterpret_cast<ArenaRecord *>(arena);
}

// The length of the unit that every region of `arena` is a multiple of,
// and that the tools are told of regions in: 16 pages, or a reserved
// arena's one region whole.
inline size_t RegionUnit(LowLevelAlloc::Arena *arena) {
  return IsReserved(arena) ? ArenaRecordOf(arena)->mapped_bytes
                           : arena->pagesize * kRegionUnitPages;
}

// Maps a region of `bytes` for `arena` and enters it in the region map, or
// gives back what it took and returns null (errno says why). No lock is
// needed: the map and its descriptors are lock-free. The caller adds the
// region to the arena's record under its lock (KeepRegion).
regions::Region *MapArenaRegion(LowLevelAlloc::Arena *arena, size_t bytes,
                                size_t unit) {
  const bool direct = IsAsyncSigSafe(arena);
  void *start = MapRegion(bytes, unit, direct);
  if (start == MAP_FAILED) return nullptr;
  regions::Region *r = regions::TakeRegion();
  if (r != nullptr) {
    *r = regions::Region{reinterpret_cast<uintptr_t>(start), bytes, arena,
                         nullptr};
    if (regions::Publish(r)) return r;
    regions::GiveRegion(r);
  }
  const int err = errno != 0 ? errno : ENOMEM;
  (void)UnmapRegion(start, bytes, unit, direct);
  errno = err;
  return nullptr;
}

// Adds region r, mapped and published for `arena`, to its record and puts
// it on its free list as one free block. Under the lock.
void AddRegionToFreelist(AllocList *region, LowLevelAlloc::Arena *arena);
LLA_BLOCK_ACCESS void KeepRegion(LowLevelAlloc::Arena *arena,
                                 regions::Region *r) {
  ArenaRecord *record = ArenaRecordOf(arena);
  r->next = record->regions;
  record->regions = r;
  record->mapped_bytes += r->bytes;
  auto *block = reinterpret_cast<AllocList *>(r->start);
  block->header.size = r->bytes;
  block->header.magic = Magic(kMagicAllocated, &block->header);
  block->header.arena = arena;
  AddRegionToFreelist(block, arena);
}

// The region that holds the record of caller address `v`, or null when v
// cannot be a block's: off the quantum that every caller address lies on,
// or outside every region of the library. Reads nothing near v, so that
// any value is safe to ask about; a block's header may then be read.
inline const regions::Region *RegionOfCallerAddress(const void *v) {
  const uintptr_t at = reinterpret_cast<uintptr_t>(v);
  if ((at & (kSizeQuantum - 1)) != 0) return nullptr;
  return regions::Find(at - kHeaderSize);
}

// Whether a block of `size` bytes at `b`, which starts in region r, ends
// inside r or in the regions of r's arena that follow it back to back
// (free blocks of such regions merge, and blocks are split off them).
bool EndsInLaterRegions(uintptr_t end, uintptr_t block_end, const void *owner) {
  while (end < block_end) {
    const regions::Region *next = regions::Find(end);
    if (next == nullptr || next->owner != owner || next->start != end) {
      return false;
    }
    end += next->bytes;
  }
  return true;
}
inline bool EndsInRegion(const AllocList *b, size_t size,
                         const regions::Region *r) {
  const uintptr_t end = r->start + r->bytes;
  return size <= end - Addr(b) ||
         (size < kUserAddressEnd &&
          EndsInLaterRegions(end, Addr(b) + size, r->owner));
}

// Takes every region of `arena` out of the region map and gives their
// descriptors back, before the regions are unmapped. Under the lock.
void ForgetRegions(LowLevelAlloc::Arena *arena) {
  ArenaRecord *record = ArenaRecordOf(arena);
  for (regions::Region *r = record->regions; r != nullptr;) {
    regions::Region *next = r->next;
    regions::Withdraw(r);
    regions::GiveRegion(r);
    r = next;
  }
  record->regions = nullptr;
}

// The three global arenas live in raw static storage, zero at load, and
// are constructed in place on first use. The library therefore needs no
// static constructor (callers may allocate before main, from other
// libraries' constructors) and registers no destructor (blocks may still be
// freed during exit).
alignas(ArenaRecord) unsigned char default_arena_storage[sizeof(ArenaRecord)];
alignas(ArenaRecord) unsigned char unhooked_arena_storage[sizeof(ArenaRecord)];
alignas(ArenaRecord) unsigned char unhooked_async_sig_safe_arena_storage[sizeof(
    ArenaRecord)];

// Constant-initialised to kOnceFresh.
std::atomic<uint32_t> create_globals_once{kOnceFresh};

// The live lists of created arenas and the fork handlers, with arena
// creation and deletion below.
void ConstructLiveLists();
void ForkPrepare();
void ForkRelease();

void CreateGlobalArenas() {
  tools::Detect();  // before any arena has a block to tell of
  new (&default_arena_storage) ArenaRecord(LowLevelAlloc::kHooked);
  new (&unhooked_arena_storage) ArenaRecord(0);
  new (&unhooked_async_sig_safe_arena_storage)
      ArenaRecord(LowLevelAlloc::kAsyncSigSafe);
  ConstructLiveLists();
  // Registered here, where the library first runs, because it has no
  // start-up code. A failed registration (the C library could not grow its
  // table) leaves fork as it was without it; it is no reason to refuse
  // memory to a process that may never fork.
  (void)pthread_atfork(ForkPrepare, ForkRelease, ForkRelease);
}

// One acquiring load on the fast path; it pairs with the runner's
// releasing store of kOnceFinished.
inline LowLevelAlloc::Arena *GlobalArena(unsigned char *storage) {
  if (create_globals_once.load(std::memory_order_acquire) != kOnceFinished) {
    CallOnceImpl(&create_globals_once, kScheduleKernelOnly, CreateGlobalArenas);
  }
  return &std::launder(reinterpret_cast<ArenaRecord *>(storage))->arena;
}

LowLevelAlloc::Arena *UnhookedArena() {
  return GlobalArena(unhooked_arena_storage);
}

LowLevelAlloc::Arena *UnhookedAsyncSigSafeArena() {
  return GlobalArena(unhooked_async_sig_safe_arena_storage);
}

}  // namespace

// The one instantiation of the runner in this library. Instantiated
// explicitly so that its weak symbol exists even where every call is
// inlined, and every library of the process reaches the same one.
template void CallOnceImpl<void (&)()>(std::atomic<uint32_t> *, SchedulingMode,
                                       void (&)());

LowLevelAlloc::Arena *LowLevelAlloc::DefaultArena() {
  return GlobalArena(default_arena_storage);
}

namespace {

// ===========================================================================
// The lock section.
// ===========================================================================
//
// The one way into an arena. For an async-signal-safe
// arena it blocks every signal of the thread before taking the lock and
// restores the caller's mask after releasing it, so no handler can run on
// this thread while it holds the lock. Every normal path must call Leave();
// a section destroyed without it (a callee unwound the stack) is fatal.
//
// Who holds which lock, and what they may wait for while holding it:
//   - a plain arena's lock, or the plain live list's: nothing of the
//     library on that thread, but a signal handler may interrupt the
//     section and wait for an async-signal-safe arena's lock or for the
//     async live list's lock;
//   - an async-signal-safe arena's lock or the async live list's: nothing;
//     signals are blocked, and no section waits for another lock.
// No section holds two arena locks. The fork handler is the one path that
// holds every lock at once (LockEveryArena), and it takes them in the order
// plain list, plain arenas, async list, async-signal-safe arenas, with every
// signal of its thread blocked, and then the lock around the leak checker's
// calls (tool_hooks.h), which DeleteArena's unmapping takes inside an
// arena's section and nothing holds while waiting; a call on every arena
// (ForEveryArena) holds a list's lock while it takes the arenas of that
// kind one at a time, a prefix of the same order. Every wait that a held lock
// can lead to, on any thread, is for a lock later in that order, so no cycle
// can form.
//
// `Tools` tells the tools of the lock (tools::Tested; or tools::Present,
// for the allocation and free paths, which read the tools' presence once).
template <typename Tools>
class ArenaLockTelling {
 public:
  explicit ArenaLockTelling(LowLevelAlloc::Arena *arena) : arena_(arena) {
    mask_.BlockAllIf(IsAsyncSigSafe(arena));  // before the lock
    Take();
  }

  ArenaLockTelling(const ArenaLockTelling &) = delete;
  ArenaLockTelling &operator=(const ArenaLockTelling &) = delete;

  ~ArenaLockTelling() { LLA_CHECK(left_, "haven't left Arena region"); }

  // The lock first, then the caller's mask.
  void Leave() {
    Release();
    mask_.Restore();
    left_ = true;
  }

  // The growth step maps memory with the lock free, so that other threads
  // keep using the arena; the section stays open, and signals stay blocked
  // for an async-signal-safe arena.
  void DropLock() { Release(); }
  void RetakeLock() { Take(); }

 private:
  void Take() {
    arena_->lock.Lock();
    Tools::Locked(&arena_->lock);
  }
  void Release() {
    Tools::Unlocking(&arena_->lock);
    arena_->lock.Unlock();
  }

  bool left_ = false;
  SavedSignalMask mask_;  // restore_mask_ and saved_mask_
  LowLevelAlloc::Arena *arena_;
};

using ArenaLock = ArenaLockTelling<tools::Tested>;

}  // namespace

// ===========================================================================
// Returning blocks.
// ===========================================================================

// Whether free block (or head) `a` ends exactly where `n` begins.
LLA_BLOCK_ACCESS static LLA_HOT_INLINE bool Touches(AllocList *a,
                                                    AllocList *n) {
  return n != nullptr && reinterpret_cast<char *>(a) + a->header.size ==
                             reinterpret_cast<char *>(n);
}

// `a` takes in `n`, the block that follows it: n's header is left as a
// swallowed block's, magic 0 and no arena.
LLA_BLOCK_ACCESS static LLA_HOT_INLINE void Absorb(AllocList *a, AllocList *n) {
  a->header.size += n->header.size;
  n->header.magic = 0;
  n->header.arena = nullptr;
}

// Levels drawn for a block of `size` bytes from `arena`'s generator. Every
// arena's level base, its min_block_size, is kMinBlockSize.
static LLA_HOT_INLINE int LevelsToDraw(size_t size,
                                       LowLevelAlloc::Arena *arena) {
  return LLA_SkiplistLevels(size, kMinBlockSize, &arena->random_state);
}

// Draws levels for block `f` at its present size.
LLA_BLOCK_ACCESS static LLA_HOT_INLINE void DrawLevels(
    AllocList *f, LowLevelAlloc::Arena *arena) {
  f->levels = LevelsToDraw(f->header.size, arena);
}

// The generator's step of a draw whose levels the block would not keep:
// a freed block that merges with its successor at once.
static LLA_HOT_INLINE void SkipDraw(LowLevelAlloc::Arena *arena) {
  (void)RandomLevelCount(&arena->random_state);
}

// The header checks of both ways onto a free list: the record of caller
// address `v`, which must be a block of `arena` handed out (or about to
// be).
LLA_BLOCK_ACCESS static LLA_HOT_INLINE AllocList *CheckReturningBlock(
    void *v, LowLevelAlloc::Arena *arena) {
  AllocList *f = BlockOf(v);
  LLA_CHECK(f->header.magic == Magic(kMagicAllocated, &f->header),
            "bad magic number in AddToFreelist()");
  LLA_CHECK(f->header.arena == arena, "bad arena pointer in AddToFreelist()");
  return f;
}

// A freed block `f`, not linked, whose level-0 predecessor `p` touches it, and
// whose successor `n` may touch it too: the predecessor takes in f (and n) and
// is re-linked once, in its own place (and n's), with levels drawn for its new
// size. The result, and every draw, is that of linking f, merging it with n and
// then with the predecessor: the levels that f and f with n would have drawn
// would be replaced at once, so only their generator steps are taken.
template <typename Prev>
LLA_BLOCK_ACCESS __attribute__((noinline)) static void
MergeFreedIntoPredecessor(AllocList *head, AllocList *p, AllocList *f,
                          AllocList *n, const Prev &prev,
                          LowLevelAlloc::Arena *arena) {
  SkipDraw(arena);  // f's own draw
  const bool with_next = Touches(f, n);
  if (with_next) SkipDraw(arena);  // the draw of f merged with n
  // p's levels at its merged size are drawn before its place is taken,
  // so that the unlink of n checks every predecessor the replace uses.
  const size_t merged_size =
      p->header.size + f->header.size + (with_next ? n->header.size : 0);
  const int levels = LevelsToDraw(merged_size, arena);
  Prev prev_p;
  FreeListPredecessorsBefore(head, prev, p, prev_p);
  const GoneNode gone = with_next ? FreeListUnlinkNext(head, p, levels, prev_p)
                                  : FreeListGone(head, p, prev_p);
  Absorb(p, f);
  if (with_next) Absorb(p, n);
  p->levels = levels;
  FreeListReplace(head, gone, p, prev_p);
}

// Puts the block at caller address `v`, a freed block or a newly mapped
// region, on `arena`'s free list and merges it with touching free
// neighbours. Inlined into Free, whose whole work it is, so that a free
// sets up one frame; a new region goes through AddRegionToFreelist.
// `Tools` tells the tools (see ArenaLockTelling).
//
// LinkFreed is its part after the header checks, with predecessor arrays
// of the kind the list's state asks for; an indexed list's is out of line,
// so that a free on a walked list sets up no room for the index's names.
template <typename Prev>
LLA_BLOCK_ACCESS static LLA_HOT_INLINE void LinkFreed(
    AllocList *head, AllocList *f, LowLevelAlloc::Arena *arena) {
  Prev prev;
  const Neighbours near = FreeListPredecessors(head, f, prev);
  AllocList *const n = near.above;
  f->header.magic = Magic(kMagicUnallocated, &f->header);
  if (near.below != nullptr && Touches(near.below, f)) {
    MergeFreedIntoPredecessor(head, near.below, f, n, prev, arena);
    return;
  }
  if (!Touches(f, n)) {
    DrawLevels(f, arena);
    FreeListLink(head, f, prev);
  } else {
    // f would merge with its successor as soon as it is linked: link it
    // once, at its merged size, in n's place. The result, and every draw,
    // is that of linking f and then merging; the levels of f's own draw
    // would be replaced at once, so only its step is taken. n's record
    // lies inside f's merged block, where f's links are about to be
    // written: its place is read first.
    SkipDraw(arena);
    const GoneNode gone = FreeListGone(head, n, prev);
    Absorb(f, n);
    DrawLevels(f, arena);
    FreeListReplace(head, gone, f, prev);
  }
  // f starts where it started, after a predecessor that does not touch it:
  // nothing more merges.
}

LLA_BLOCK_ACCESS __attribute__((noinline)) static void LinkFreedByIndex(
    AllocList *head, AllocList *f, LowLevelAlloc::Arena *arena) {
  LinkFreed<IndexedPredecessors>(head, f, arena);
}

template <typename Tools>
LLA_BLOCK_ACCESS static LLA_HOT_INLINE void AddToFreelist(
    void *v, LowLevelAlloc::Arena *arena) {
  AllocList *f = CheckReturningBlock(v, arena);
  Tools::BlockInaccessible(f, f->header.size);
  AllocList *head = &arena->freelist;
  if (__builtin_expect(FreeListSearchesByIndex(head), 0)) {
    LinkFreedByIndex(head, f, arena);
  } else {
    LinkFreed<WalkedPredecessors>(head, f, arena);
  }
}

// A region just mapped for `arena`, stamped as a block handed out, onto
// its free list: out of line, off the allocation's path.
namespace {
LLA_BLOCK_ACCESS __attribute__((noinline, cold)) void AddRegionToFreelist(
    AllocList *region, LowLevelAlloc::Arena *arena) {
  AddToFreelist<tools::Tested>(UserAddressOf(region), arena);
}
}  // namespace

// Puts the last `size` bytes of the free block whose place is `gone` and
// whose predecessors are in prev, split off it as `f`, on `arena`'s free
// list in that place: the block's predecessors are its own, which saves a
// search. The remainder's levels are drawn for its size, its links and
// header written over the block's old links, and then it is checked as
// every block coming back is. It is already inaccessible to the tools, as
// part of that free block.
template <typename Prev>
LLA_BLOCK_ACCESS static LLA_HOT_INLINE void AddRemainderToFreelist(
    AllocList *f, size_t size, LowLevelAlloc::Arena *arena,
    const GoneNode &gone, Prev &prev) {
  AllocList *head = &arena->freelist;
  FreeListSplitOff(head, gone, f, size, LevelsToDraw(size, arena), prev);
  f->header.magic = Magic(kMagicAllocated, &f->header);
  f->header.arena = arena;
  CheckReturningBlock(UserAddressOf(f), arena);
  f->header.magic = Magic(kMagicUnallocated, &f->header);
  // The block it was split off touched no free block, and the remainder
  // ends where that block ended and starts past where it started: it
  // touches none either, so nothing merges.
}

// Free's work, with the tools told as `Tools` says.
template <typename Tools>
LLA_BLOCK_ACCESS static LLA_HOT_INLINE void FreeTelling(void *v) {
  // The arena comes from the header before anything else is checked: its
  // flags say whether the section blocks signals, and its lock guards the
  // checks. So, without the lock: the address must be one a block of the
  // library can have, in a region of the library, before its header is
  // read at all; the header must then name the region's arena (a header
  // that names no arena is a block merged into a free predecessor by an
  // earlier Free) and a length that stays in the region.
  const regions::Region *region = RegionOfCallerAddress(v);
  LLA_CHECK(region != nullptr, "Free of memory not from LowLevelAlloc");
  AllocList *const f = BlockOf(v);
  LowLevelAlloc::Arena *arena = Tools::LoadUnwatched(&f->header.arena);
  if (__builtin_expect(arena != region->owner, 0)) {
    LLA_CHECK(arena != nullptr, "bad arena pointer in Free()");
    LLA_CHECK(arena == region->owner, "bad arena pointer in Free()");
  }
  LLA_CHECK(EndsInRegion(f, Tools::LoadUnwatched(&f->header.size), region),
            "bad block size in Free()");
  ArenaLockTelling<Tools> section(arena);
  AddToFreelist<Tools>(v, arena);
  LLA_CHECK(arena->allocation_count > 0, "nothing in arena to free");
  arena->allocation_count--;
  Tools::BlockFreed(v);
  section.Leave();
}

__attribute__((section("malloc_hook"))) LLA_BLOCK_ACCESS void
LowLevelAlloc::Free(void *v) {
  if (v == nullptr) return;
  // Both inlined: the tools' reports of a free name Free itself.
  if (tools::AnyPresent()) {
    FreeTelling<tools::Present<true>>(v);
  } else {
    FreeTelling<tools::Present<false>>(v);
  }
}

// ===========================================================================
// Allocation.
// ===========================================================================

static LLA_HOT_INLINE size_t CheckedSum(size_t a, size_t b) {
  size_t sum = a + b;
  LLA_CHECK(sum >= a, "LowLevelAlloc arithmetic overflow");
  return sum;
}

// `align` is a power of two.
static LLA_HOT_INLINE size_t AlignUp(size_t x, size_t align) {
  return CheckedSum(x, align - 1) & (~align + 1);
}

// The length of the block that serves `request` bytes, as BlockLengthFor
// says, that is AlignUp(CheckedSum(request, kHeaderSize), kSizeQuantum),
// every arena's quantum: one sum, whose overflow is that of either.
static LLA_HOT_INLINE size_t CheckedBlockLength(size_t request) {
  return CheckedSum(request, kHeaderSize + kSizeQuantum - 1) &
         ~(kSizeQuantum - 1);
}

// The level of a block length of at least kMinBlockSize, the lowest level
// of its count LLA_SkiplistLevels(rounded, kMinBlockSize, nullptr) - 1: at
// such a length that count's cap by the links that fit in the block never
// binds (the count grows with the length's logarithm, the links with the
// length), nor does its check, so only the cap at kMaxLevel is left.
static LLA_HOT_INLINE int LevelOfLength(size_t rounded) {
  const int level = HalvingCount(rounded, kMinBlockSize);
  return level < kMaxLevel - 1 ? level : kMaxLevel - 1;
}

// Where memory runs out: a reserved arena with no fitting block, or the
// system refusing a region. Fatal for AllocWithArena; TryAllocWithArena
// returns null instead.
[[noreturn]] __attribute__((noinline, cold)) static void OutOfMemory(
    LowLevelAlloc::Arena *arena, int err) {
  if (IsReserved(arena)) ReportFatal(__LINE__, "reserved arena exhausted", 0);
  ReportFatal(__LINE__, "mmap error: %d", err);
}

// The one place where an arena grows: maps a region of `region_bytes` (0:
// none) and whatever room the free list asks for its index beside it,
// with the lock free meanwhile so that other threads keep using the arena,
// and hands both over once the lock is retaken. The region goes onto the
// free list, where it may merge. Returns false, with the arena as it was,
// when no region could be had: a reserved arena never maps again (and its
// list asks for no room), and the system may refuse. Refused room leaves
// the list as it was.
template <typename Tools>
__attribute__((noinline, cold)) static bool Grow(
    ArenaLockTelling<Tools> &section, LowLevelAlloc::Arena *arena,
    size_t region_bytes) {
  AllocList *head = &arena->freelist;
  if (IsReserved(arena)) {
    FreeListRoomRefused(head);
    return false;
  }
  const size_t unit = RegionUnit(arena);
  uintptr_t hint = 0;
  const size_t room =
      AlignUp(FreeListRoomWanted(head, ArenaRecordOf(arena)->mapped_bytes,
                                 region_bytes, &hint),
              unit);
  section.DropLock();
  regions::Region *region = nullptr;
  void *chunk = MAP_FAILED;
  if (region_bytes != 0) region = MapArenaRegion(arena, region_bytes, unit);
  const int err = errno;
  // Room beside a region that could not be had is not asked for: the
  // arena stays as it was.
  if (room != 0 && (region_bytes == 0 || region != nullptr)) {
    chunk = MapMemory(room, hint, true);
  }
  section.RetakeLock();
  if (chunk != MAP_FAILED) FreeListAddRoom(head, chunk, room);
  if (region == nullptr) {
    errno = err;
    return region_bytes == 0;
  }
  KeepRegion(arena, region);
  return true;
}

// Takes `fit`'s node off `arena`'s list and hands out its first `rounded`
// bytes; a remainder split off it takes its place. Its size says how much
// of the caller's memory it is: a size that damage raised past the next
// free block would hand out blocks held by others.
template <typename Prev>
LLA_BLOCK_ACCESS static LLA_HOT_INLINE AllocList *TakeFit(
    AllocList *head, FirstFit fit, size_t rounded, Prev &prev,
    LowLevelAlloc::Arena *arena) {
  AllocList *const s = fit.node;
  LLA_CHECK(EndsBeforeItsSuccessor(s), "malformed freelist");
  if (!fit.filled) FreeListPredecessors(head, s, prev);
  if (CheckedSum(rounded, kMinBlockSize) <= s->header.size) {
    const GoneNode gone = FreeListGone(head, s, prev);
    AllocList *n =
        reinterpret_cast<AllocList *>(reinterpret_cast<char *>(s) + rounded);
    AddRemainderToFreelist(n, s->header.size - rounded, arena, gone, prev);
    s->header.size = rounded;
  } else {
    FreeListUnlink(head, s, prev);
  }
  s->header.magic = Magic(kMagicAllocated, &s->header);
  LLA_CHECK(s->header.arena == arena, "");
  arena->allocation_count++;
  return s;
}

// The allocation's search and take, with predecessor arrays of kind Prev:
// the first fit of `rounded` bytes, growing the arena until one fits; null,
// with the arena as it was and errno the system's, when it cannot grow.
template <typename Prev, typename Tools>
LLA_BLOCK_ACCESS static LLA_HOT_INLINE AllocList *FindAndTake(
    ArenaLockTelling<Tools> &section, LowLevelAlloc::Arena *arena,
    size_t rounded) {
  AllocList *head = &arena->freelist;
  // Every free block of at least `rounded` bytes lies on level i, and level
  // i is in address order: the first fit there is the lowest one.
  const int i = LevelOfLength(rounded);
  Prev prev;
  FirstFit fit;
  while ((fit = FreeListFirstFit(head, arena, i, rounded, prev)).node ==
         nullptr) {
    // Nothing fits. Search again from the head once the region is in: it
    // may have merged, and other threads may have changed the list while
    // the lock was free. The region, or the block it merged into, fits, so
    // this ends the loop.
    if (!Grow(section, arena, AlignUp(rounded, RegionUnit(arena)))) {
      return nullptr;
    }
  }
  return TakeFit(head, fit, rounded, prev, arena);
}

// FindAndTake on an indexed list, out of line so that an allocation from a
// walked list sets up no room for the index's names.
template <typename Tools>
LLA_BLOCK_ACCESS __attribute__((noinline)) static AllocList *FindAndTakeByIndex(
    ArenaLockTelling<Tools> &section, LowLevelAlloc::Arena *arena,
    size_t rounded) {
  return FindAndTake<IndexedPredecessors>(section, arena, rounded);
}

// The allocation worker, kept out of line so that only the exported
// entries sit in the malloc_hook section; `Tools` tells the tools, as
// DoAllocWithArena chooses. With kMayFail, running out of memory returns
// null with the arena as it was; without, it is fatal.
template <typename Tools, bool kMayFail>
__attribute__((noinline)) LLA_BLOCK_ACCESS static void *AllocTelling(
    size_t request, LowLevelAlloc::Arena *arena) {
  ArenaLockTelling<Tools> section(arena);
  AllocList *head = &arena->freelist;
  if (__builtin_expect(FreeListWantsRoom(head), 0)) Grow(section, arena, 0);
  const size_t rounded = CheckedBlockLength(request);
  AllocList *const s =
      __builtin_expect(FreeListSearchesByIndex(head), 0)
          ? FindAndTakeByIndex(section, arena, rounded)
          : FindAndTake<WalkedPredecessors>(section, arena, rounded);
  if (s == nullptr) {
    if (!kMayFail) OutOfMemory(arena, errno);
    section.Leave();
    return nullptr;
  }
  // The caller may use the whole block past its header (UsableSize).
  Tools::BlockHandedOut(UserAddressOf(s), s->header.size - kHeaderSize);
  section.Leave();
  return UserAddressOf(s);
}

// The allocation, which reads the tools' presence once.
template <bool kMayFail = false>
static LLA_HOT_INLINE void *DoAllocWithArena(size_t request,
                                             LowLevelAlloc::Arena *arena) {
  if (request == 0) return nullptr;
  return tools::AnyPresent()
             ? AllocTelling<tools::Present<true>, kMayFail>(request, arena)
             : AllocTelling<tools::Present<false>, kMayFail>(request, arena);
}

__attribute__((section("malloc_hook"))) void *LowLevelAlloc::Alloc(
    size_t request) {
  return DoAllocWithArena(request, DefaultArena());
}

// The reports of AllocWithArena's arena check, out of line so that the
// entry itself stays a test and a jump.
[[noreturn]] __attribute__((noinline, cold)) static void BadAllocationArena(
    LowLevelAlloc::Arena *arena) {
  LLA_CHECK(arena != nullptr, "must pass a valid arena");
  LLA_CHECK(ArenaHeadIntact(arena), "bad arena in AllocWithArena()");
  __builtin_unreachable();
}

__attribute__((section("malloc_hook"))) void *LowLevelAlloc::AllocWithArena(
    size_t request, Arena *arena) {
  if (__builtin_expect(arena == nullptr || !ArenaHeadIntact(arena), 0)) {
    BadAllocationArena(arena);
  }
  return DoAllocWithArena(request, arena);
}

// No block serves a request past this: its length, rounded to a region,
// would not fit in a size.
constexpr size_t kLargestRequest = ~size_t{0} >> 1;

__attribute__((section("malloc_hook"))) void *LowLevelAlloc::TryAllocWithArena(
    size_t request, Arena *arena) {
  if (__builtin_expect(arena == nullptr || !ArenaHeadIntact(arena), 0)) {
    BadAllocationArena(arena);
  }
  if (request > kLargestRequest) return nullptr;
  return DoAllocWithArena<true>(request, arena);
}

// ===========================================================================
// Arena creation and deletion, live lists and fork.
// ===========================================================================

namespace {

// The arenas from NewArena that are not yet deleted, so that fork can stop
// every one of them. Two lists, one for plain arenas and one for
// async-signal-safe ones, each with a lock of its own: a handler may
// create or delete an async-signal-safe arena on a thread that it
// interrupted inside a plain arena's section, so the async list must be
// reachable while plain locks are held (see the lock order above
// ArenaLock).
struct LiveArenas {
  LiveArenas() : lock(kScheduleKernelOnly), first(nullptr) {}
  SpinLock lock;  // guards `first` and the links of every arena on the list
  ArenaRecord *first;
};

// Built in CreateGlobalArenas, like the arenas, for the same reasons.
alignas(LiveArenas) unsigned char live_plain_arenas_storage[sizeof(LiveArenas)];
alignas(LiveArenas) unsigned char live_async_sig_safe_arenas_storage[sizeof(
    LiveArenas)];

void ConstructLiveLists() {
  new (&live_plain_arenas_storage) LiveArenas();
  new (&live_async_sig_safe_arenas_storage) LiveArenas();
}

// The live list of one kind of arena; only once the global state exists.
LiveArenas *LiveList(ArenaKind kind) {
  unsigned char *storage = kind == ArenaKind::kAsyncSigSafe
                               ? live_async_sig_safe_arenas_storage
                               : live_plain_arenas_storage;
  return std::launder(reinterpret_cast<LiveArenas *>(storage));
}

// A section on the live list of one kind of arena. The async-signal-safe
// list is edited inside signal handlers, so its section blocks every signal
// of the thread as an async-signal-safe arena's does; the plain list is
// never used from a handler and takes no signal calls.
class LiveListLock {
 public:
  explicit LiveListLock(ArenaKind kind)
      : mask_(kind == ArenaKind::kAsyncSigSafe), list_(LiveList(kind)) {
    list_->lock.Lock();
  }
  LiveListLock(const LiveListLock &) = delete;
  LiveListLock &operator=(const LiveListLock &) = delete;
  ~LiveListLock() { list_->lock.Unlock(); }  // then mask_ restores
  LiveArenas *list() const { return list_; }

 private:
  ScopedSignalMask mask_;
  LiveArenas *list_;
};

// Kept by NewArena and DeleteArena.
void AddLive(ArenaRecord *created) {
  LiveListLock section(KindOf(&created->arena));
  LiveArenas *list = section.list();
  created->live_next = list->first;
  list->first = created;
}

void RemoveLive(ArenaRecord *created) {
  LiveListLock section(KindOf(&created->arena));
  LiveArenas *list = section.list();
  // Arenas are few: the list is singly linked, and searched here.
  ArenaRecord **link = &list->first;
  while (*link != created) link = &(*link)->live_next;
  *link = created->live_next;
}

// A global arena, then every arena of its kind on `list`, whose lock the
// caller holds.
void LockArenas(LowLevelAlloc::Arena *global, LiveArenas *list) {
  global->lock.Lock();
  for (ArenaRecord *c = list->first; c != nullptr; c = c->live_next) {
    c->arena.lock.Lock();
  }
}

void UnlockArenas(LowLevelAlloc::Arena *global, LiveArenas *list) {
  for (ArenaRecord *c = list->first; c != nullptr; c = c->live_next) {
    c->arena.lock.Unlock();
  }
  global->lock.Unlock();
}

// Every lock of the library, in the one order that cannot deadlock (see
// the lock order above ArenaLock), and back. The caller has blocked every
// signal of its thread. The accessors wait for the global arenas'
// construction to finish, should another thread still be in it.
void LockEveryArena() {
  LowLevelAlloc::Arena *unhooked = UnhookedArena();
  LiveList(ArenaKind::kPlain)->lock.Lock();
  LowLevelAlloc::DefaultArena()->lock.Lock();
  LockArenas(unhooked, LiveList(ArenaKind::kPlain));
  LiveList(ArenaKind::kAsyncSigSafe)->lock.Lock();
  LockArenas(UnhookedAsyncSigSafeArena(), LiveList(ArenaKind::kAsyncSigSafe));
}

void UnlockEveryArena() {
  UnlockArenas(UnhookedAsyncSigSafeArena(), LiveList(ArenaKind::kAsyncSigSafe));
  LiveList(ArenaKind::kAsyncSigSafe)->lock.Unlock();
  UnlockArenas(UnhookedArena(), LiveList(ArenaKind::kPlain));
  LowLevelAlloc::DefaultArena()->lock.Unlock();
  LiveList(ArenaKind::kPlain)->lock.Unlock();
}

// The forking thread's mask, as ForkPrepare found it. Written after the
// plain list's lock is taken and read before it is released, so two
// threads that fork at once never share it.
SavedSignalMask fork_saved_mask;

// Before fork: every arena's lock, so that the child's copy holds no
// operation half done. Signals stay blocked until ForkRelease, so a
// handler on this thread cannot wait for a lock that the thread holds.
void ForkPrepare() {
  SavedSignalMask mask;
  mask.BlockAllIf(true);
  LockEveryArena();
  tools::HoldForFork();
  fork_saved_mask = mask;
}

// After fork, in the parent and in the child alike: every arena as it was,
// usable by the one thread the child has.
void ForkRelease() {
  SavedSignalMask mask = fork_saved_mask;
  tools::ReleaseAfterFork();
  UnlockEveryArena();
  mask.Restore();
}

}  // namespace

namespace {

// A new arena with `flags` as they are (the caller's, or with the
// library's own reserved flag).
LowLevelAlloc::Arena *CreateArena(uint32_t flags) {
  LowLevelAlloc::Arena *meta_data_arena = LowLevelAlloc::DefaultArena();
  if ((flags & LowLevelAlloc::kAsyncSigSafe) != 0) {
    meta_data_arena = UnhookedAsyncSigSafeArena();
  } else if ((flags & LowLevelAlloc::kHooked) == 0) {
    meta_data_arena = UnhookedArena();
  }
  void *record =
      LowLevelAlloc::AllocWithArena(sizeof(ArenaRecord), meta_data_arena);
  ArenaRecord *created = new (record) ArenaRecord(flags);
  AddLive(created);
  return &created->arena;
}

}  // namespace

LowLevelAlloc::Arena *LowLevelAlloc::NewArena(int32_t flags) {
  return CreateArena(static_cast<uint32_t>(flags) & ~kReservedArena);
}

LowLevelAlloc::Arena *LowLevelAlloc::NewReservedArena(int32_t flags,
                                                      size_t bytes) {
  // No system maps that much: refused before an arena is made for it.
  if (bytes > kLargestRequest) return nullptr;
  Arena *arena = CreateArena((static_cast<uint32_t>(flags) & ~kReservedArena) |
                             kReservedArena);
  const size_t least = arena->pagesize * kRegionUnitPages;
  const size_t size = bytes > least ? AlignUp(bytes, arena->pagesize) : least;
  // The unit that the tools are told of is the region whole: it is never
  // split into regions or merged with another.
  regions::Region *region = MapArenaRegion(arena, size, size);
  if (region == nullptr) {
    DeleteArena(arena);
    return nullptr;
  }
  ArenaLock section(arena);
  KeepRegion(arena, region);
  section.Leave();
  return arena;
}

// Unmaps every region of `arena`, which has nothing handed out, and its
// index's room. With nothing handed out, every free block is a whole
// region (or regions the system placed back to back, merged). The one
// place below the free list's edits that follows a link itself: the
// regions go one by one off level 0 of the head, the only level kept up to
// date, since nothing reads the arena again.
LLA_BLOCK_ACCESS static void UnmapEveryRegion(LowLevelAlloc::Arena *arena) {
  while (arena->freelist.next[0] != nullptr) {
    AllocList *region = arena->freelist.next[0];
    size_t size = region->header.size;
    arena->freelist.next[0] = region->next[0];
    LLA_CHECK(region->header.magic == Magic(kMagicUnallocated, &region->header),
              "bad magic number in DeleteArena()");
    LLA_CHECK(region->header.arena == arena,
              "bad arena pointer in DeleteArena()");
    LLA_CHECK(size % arena->pagesize == 0,
              "empty arena has non-page-aligned block size");
    LLA_CHECK(reinterpret_cast<uintptr_t>(region) % arena->pagesize == 0,
              "empty arena has non-page-aligned block");
    if (UnmapRegion(region, size, RegionUnit(arena), IsAsyncSigSafe(arena)) !=
        0) {
      ReportFatal(__LINE__, "LowLevelAlloc::DeleteArena: munmap failed: %d",
                  errno);
    }
    ArenaRecordOf(arena)->mapped_bytes -= size;
  }
  FreeListGiveBackRoom(&arena->freelist);
}

LLA_BLOCK_ACCESS bool LowLevelAlloc::DeleteArena(Arena *arena) {
  LLA_CHECK(
      arena != nullptr && arena != DefaultArena() && arena != UnhookedArena(),
      "may not delete default arena");
  LLA_CHECK(ArenaHeadIntact(arena), "bad arena in DeleteArena()");
  ArenaLock section(arena);
  if (arena->allocation_count != 0) {
    section.Leave();
    return false;
  }
  ForgetRegions(arena);
  UnmapEveryRegion(arena);
  // No entry takes the record for an arena from here on.
  arena->freelist.header.magic = 0;
  // Leave before freeing the record: its lock lives in the record, and
  // Free takes the meta-data arena's lock, never two at once. Off the live
  // list in between, holding no arena lock: a fork that comes first locks
  // the record, still whole, and its child keeps it on the list.
  section.Leave();
  RemoveLive(ArenaRecordOf(arena));
  Free(arena);
  return true;
}

namespace {

// Calls fn(arena) for every live arena, one at a time, for the calls whose
// null arena means all of them: the default arena, then each other global
// arena with every created arena of its kind, the live list's lock held so
// that none is deleted meanwhile (the list, then an arena, a prefix of the
// order fork takes them in).
template <typename Fn>
void ForEveryArena(Fn fn) {
  fn(LowLevelAlloc::DefaultArena());
  for (LowLevelAlloc::Arena *global :
       {UnhookedArena(), UnhookedAsyncSigSafeArena()}) {
    fn(global);
    LiveListLock section(KindOf(global));
    for (ArenaRecord *c = section.list()->first; c != nullptr;
         c = c->live_next) {
      fn(&c->arena);
    }
  }
}

}  // namespace

// ===========================================================================
// Introspection.
// ===========================================================================

// The figures of one arena, in one section of it: one walk of the list
// finds the free bytes, the free blocks and the largest of them.
LLA_BLOCK_ACCESS static void ReadArenaStats(LowLevelAlloc::Arena *arena,
                                            LowLevelAlloc::ArenaStats *stats) {
  ArenaLock section(arena);
  stats->mapped_bytes = ArenaRecordOf(arena)->mapped_bytes;
  stats->free_bytes = 0;
  stats->free_blocks = 0;
  size_t largest = 0;
  FreeListForEachNode(&arena->freelist, arena,
                      [&](AllocList *n) LLA_BLOCK_ACCESS_LAMBDA {
                        stats->free_bytes += n->header.size;
                        stats->free_blocks++;
                        if (n->header.size > largest) largest = n->header.size;
                        return true;
                      });
  stats->largest_free_block = largest;
  stats->blocks_out = static_cast<size_t>(arena->allocation_count);
  section.Leave();
}

namespace {

void AddArenaStats(LowLevelAlloc::Arena *arena,
                   LowLevelAlloc::ArenaStats *sum) {
  LowLevelAlloc::ArenaStats one;
  ReadArenaStats(arena, &one);
  sum->mapped_bytes += one.mapped_bytes;
  sum->free_bytes += one.free_bytes;
  sum->free_blocks += one.free_blocks;
  if (one.largest_free_block > sum->largest_free_block) {
    sum->largest_free_block = one.largest_free_block;
  }
  sum->blocks_out += one.blocks_out;
}

}  // namespace

void LowLevelAlloc::GetArenaStats(Arena *arena, ArenaStats *stats) {
  LLA_CHECK(stats != nullptr, "must pass a valid stats record");
  if (arena != nullptr) {
    LLA_CHECK(ArenaHeadIntact(arena), "bad arena in GetArenaStats()");
    ReadArenaStats(arena, stats);
    return;
  }
  *stats = ArenaStats{};
  ForEveryArena([stats](Arena *each) { AddArenaStats(each, stats); });
}

LLA_BLOCK_ACCESS size_t LowLevelAlloc::UsableSize(const void *block) {
  if (block == nullptr) return 0;
  // The header belongs to the library: read as Free reads it, with the
  // same checks.
  const regions::Region *region = RegionOfCallerAddress(block);
  LLA_CHECK(region != nullptr, "UsableSize of memory not from LowLevelAlloc");
  AllocList *f = BlockOf(const_cast<void *>(block));
  Arena *arena = tools::LoadUnwatched(&f->header.arena);
  LLA_CHECK(arena != nullptr, "bad arena pointer in UsableSize()");
  LLA_CHECK(arena == region->owner, "bad arena pointer in UsableSize()");
  const uintptr_t magic = tools::LoadUnwatched(&f->header.magic);
  LLA_CHECK(magic == Magic(kMagicAllocated, &f->header),
            "bad magic number in UsableSize()");
  const size_t size = tools::LoadUnwatched(&f->header.size);
  LLA_CHECK(EndsInRegion(f, size, region), "bad block size in UsableSize()");
  return size - kHeaderSize;
}

namespace {

// The region of `arena` that starts at `at`, or null.
const regions::Region *RegionStartingAt(LowLevelAlloc::Arena *arena,
                                        uintptr_t at) {
  const regions::Region *r = regions::Find(at);
  return r != nullptr && r->owner == arena && r->start == at ? r : nullptr;
}

// Calls fn(b, in_use) for every block of `arena`, in address order within
// each run of its regions that lie back to back (their blocks may span
// them, merged), each checked first: the magic of a block handed out or of
// a free one for its own address, the arena, and a length on the quantum,
// at least the least block, that stays in the run. Under the lock.
template <typename Fn>
LLA_BLOCK_ACCESS size_t ForEachBlock(LowLevelAlloc::Arena *arena, Fn fn) {
  size_t blocks = 0;
  for (const regions::Region *r = ArenaRecordOf(arena)->regions; r != nullptr;
       r = r->next) {
    const regions::Region *before = regions::Find(r->start - 1);
    if (before != nullptr && before->owner == arena &&
        before->start + before->bytes == r->start) {
      continue;  // inside a run, walked from its first region
    }
    uintptr_t end = r->start + r->bytes;
    while (const regions::Region *next = RegionStartingAt(arena, end)) {
      end += next->bytes;
    }
    for (uintptr_t at = r->start; at != end; blocks++) {
      auto *b = reinterpret_cast<AllocList *>(at);
      const bool in_use = b->header.magic == Magic(kMagicAllocated, &b->header);
      if (!in_use && b->header.magic != Magic(kMagicUnallocated, &b->header)) {
        ReportDamage(__LINE__, "block with a bad magic number", b);
      }
      if (b->header.arena != arena) {
        ReportDamage(__LINE__, "block naming another arena", b);
      }
      const size_t size = b->header.size;
      if (size < kMinBlockSize || size % kSizeQuantum != 0 || size > end - at) {
        ReportDamage(__LINE__, "block with a bad length", b);
      }
      fn(b, in_use);
      at += size;
    }
  }
  return blocks;
}

// The whole check of one arena, in one section of it.
LLA_BLOCK_ACCESS size_t CheckOneArena(LowLevelAlloc::Arena *arena) {
  ArenaLock section(arena);
  AllocList *head = &arena->freelist;
  const size_t listed =
      FreeListCheck(head, arena, [arena](AllocList *n) LLA_BLOCK_ACCESS_LAMBDA {
        const regions::Region *r = regions::Find(Addr(n));
        return r != nullptr && r->owner == arena;
      });
  size_t free_blocks = 0;
  size_t out = 0;
  const size_t blocks = ForEachBlock(
      arena, [&](AllocList *b, bool in_use) LLA_BLOCK_ACCESS_LAMBDA {
        if (in_use) {
          out++;
        } else if (!FreeListHolds(head, b)) {
          ReportDamage(__LINE__, "free block missing from the free list", b);
        } else {
          free_blocks++;
        }
      });
  if (free_blocks != listed) {
    ReportDamage(__LINE__, "free list holding blocks that are not free", head);
  }
  if (out != static_cast<size_t>(arena->allocation_count)) {
    ReportDamage(__LINE__, "count of blocks handed out that disagrees", arena);
  }
  size_t mapped = 0;
  for (const regions::Region *r = ArenaRecordOf(arena)->regions; r != nullptr;
       r = r->next) {
    mapped += r->bytes;
  }
  if (mapped != ArenaRecordOf(arena)->mapped_bytes) {
    ReportDamage(__LINE__, "mapped bytes that disagree with the regions",
                 arena);
  }
  section.Leave();
  return blocks;
}

}  // namespace

LLA_BLOCK_ACCESS size_t LowLevelAlloc::VisitBlocks(
    Arena *arena, void (*visit)(void *, size_t, bool, void *), void *arg) {
  LLA_CHECK(arena != nullptr && ArenaHeadIntact(arena),
            "bad arena in VisitBlocks()");
  ArenaLock section(arena);
  const size_t blocks = ForEachBlock(
      arena, [&](AllocList *b, bool in_use) LLA_BLOCK_ACCESS_LAMBDA {
        visit(UserAddressOf(b), b->header.size - kHeaderSize, in_use, arg);
      });
  section.Leave();
  return blocks;
}

size_t LowLevelAlloc::CheckArena(Arena *arena) {
  if (arena != nullptr) {
    LLA_CHECK(ArenaHeadIntact(arena), "bad arena in CheckArena()");
    return CheckOneArena(arena);
  }
  size_t blocks = 0;
  ForEveryArena([&blocks](Arena *each) { blocks += CheckOneArena(each); });
  return blocks;
}

// ===========================================================================
// Giving free pages back.
// ===========================================================================

namespace {

// Pages asked about and advised at once: the residency vector lives on the
// stack, which may be a signal handler's.
constexpr size_t kReleaseChunkPages = 1024;

// Gives back the pages of [start, end), both page-aligned, a chunk at a
// time; returns the bytes of the pages that were resident and were
// advised. A chunk with no resident page costs no advice; one whose advice
// is refused keeps its pages and counts none of them, and so does one
// whose residency the kernel does not report.
size_t ReleasePages(LowLevelAlloc::Arena *arena, uintptr_t start,
                    uintptr_t end) {
  unsigned char resident[kReleaseChunkPages];
  const size_t page = arena->pagesize;
  const bool direct = IsAsyncSigSafe(arena);
  size_t released = 0;
  for (uintptr_t p = start; p < end;) {
    const size_t pages = (end - p) / page < kReleaseChunkPages
                             ? (end - p) / page
                             : kReleaseChunkPages;
    void *chunk = reinterpret_cast<void *>(p);
    size_t counted = 0;
    if (ResidentPages(chunk, pages * page, resident, direct) == 0) {
      for (size_t i = 0; i != pages; i++) counted += resident[i] & 1u;
      if (counted != 0 &&
          AdvisePagesUnneeded(chunk, pages * page, direct) != 0) {
        counted = 0;
      }
    } else {
      (void)AdvisePagesUnneeded(chunk, pages * page, direct);
    }
    released += counted * page;
    p += pages * page;
  }
  return released;
}

// The pages of one arena, in one section of it: for every free block, the
// whole pages after its record (its links on the levels it has). The walk
// checks each node before its pages go, so no page outside a free block of
// the arena is advised.
LLA_BLOCK_ACCESS size_t ReleaseArenaPages(LowLevelAlloc::Arena *arena) {
  ArenaLock section(arena);
  const uintptr_t page_mask = ~(uintptr_t{arena->pagesize} - 1);
  size_t released = 0;
  FreeListForEachNode(
      &arena->freelist, arena, [&](AllocList *n) LLA_BLOCK_ACCESS_LAMBDA {
        const uintptr_t record_end = Addr(n) + offsetof(AllocList, next) +
                                     sizeof(AllocList *) * n->levels;
        const uintptr_t start = (record_end + arena->pagesize - 1) & page_mask;
        const uintptr_t end = (Addr(n) + n->header.size) & page_mask;
        if (start < end) released += ReleasePages(arena, start, end);
        return true;
      });
  section.Leave();
  return released;
}

}  // namespace

size_t LowLevelAlloc::ReleaseFreePages(Arena *arena) {
  if (arena != nullptr) {
    LLA_CHECK(ArenaHeadIntact(arena), "bad arena in ReleaseFreePages()");
    return ReleaseArenaPages(arena);
  }
  size_t released = 0;
  ForEveryArena(
      [&released](Arena *each) { released += ReleaseArenaPages(each); });
  return released;
}

}  // namespace base_internal
}  // namespace lts_2020_09_23
}  // namespace trelv
