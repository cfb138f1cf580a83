// SPDX-License-Identifier: MIT
// The region map: which of the allocator's regions, if any, holds an
// address, and the pool of the descriptors it maps to. Private to the
// allocator: low_level_alloc.cc is its one includer in the library (tests
// include it too).
//
// Why: Free is handed an address and must tell whether it lies in one of
// the allocator's regions, and in which arena's, before it reads the block
// header in front of it. For an address that is not the allocator's, that
// header may lie in unmapped memory. The map answers from memory of its
// own, always mapped, and reads nothing at or near the address.
//
//   Find(address)    the published region that holds address, or null. Any
//                    value is a valid question: null, non-canonical, at or
//                    above 2^47.
//   Publish(r)       enters r, whose fields are set; false, with no slot
//                    changed, when the system refuses a mapping it needs.
//   Withdraw(r)      removes a published r.
//   TakeRegion()     a descriptor from the pool; null when the system
//                    refuses a mapping. GiveRegion(r) puts it back.
//   MappedBytes()    what the map and the pool have mapped so far.
//
// Layout. User addresses lie below 2^47; the map cuts them into 64 KiB
// chunks. Every region is at least 64 KiB, so a chunk meets at most two
// regions: one that holds the chunk's first byte (lo) and one that starts
// inside the chunk and so holds its last byte (hi). A slot per chunk holds
// both, each as a tagged word: the descriptor's address (descriptors are
// 32-byte aligned) with, in its five low bits, where the region's share of
// the chunk ends (lo: its end, 1..16 pages into the chunk) or begins (hi:
// 16 less its first page, 1..15). Region bounds are whole pages, so the
// slot alone decides, exactly, for every byte of the chunk: Find never
// reads a descriptor, and so never meets one that is being withdrawn,
// given back and taken again for another region while it runs. Slots come
// in leaves of 2^16 (1 MiB, covering 4 GiB), mapped on first need and
// installed in a static top array of 2^15 words with a compare-and-swap;
// the loser of a race unmaps its own leaf, which no one else has seen.
//
// Invariants:
//   - A published region starts on a page, is a whole number of pages of
//     at least 64 KiB, and ends at or below 2^47. Published regions do not
//     overlap, and a region is published at most once at a time.
//   - Each half of a slot is written by one region at a time: lo by the
//     region that holds the chunk's first byte, hi by the region that
//     starts strictly inside the chunk. So plain atomic stores suffice.
//   - Publish stores a slot (release) after the caller wrote the
//     descriptor's fields, so a Find that loads it (acquire) and then
//     reads the descriptor sees the fields whole.
//   - Leaves and descriptor batches are never unmapped: a stale Find
//     result, a region withdrawn since, still points at readable memory.
//     Whether it is still the region the caller meant is the caller's to
//     know (a Free knows: its block keeps its region published).
//   - An address's range is withdrawn before its memory goes back to the
//     system, and published after it came again: the allocator orders the
//     two through its own direct mappings (tools::address_reuse).
//   - The pool links descriptors through a table of its own beside them,
//     never through Region::next, which is the owner's alone: a taker that
//     writes next races with nothing, not even a stale pop.
//   - All static state is zero at load: no start-up code, no constructor.
//
// Costs. Find, GCC 12 at -O2, return included: 21 instructions when the
// address lies in its chunk's hi region, 26 otherwise, 10 when no leaf
// covers its 4 GiB; two dependent loads of the map (top word, slot; a
// second word of the same slot), no store, no lock. Publish and Withdraw: one
// store per chunk of the region, and a leaf's mapping the first time its 4 GiB
// are used. Memory: 256 KiB of zero-initialised static data for the top array
// (pages resident only once touched); a 1 MiB leaf of address space per 4
// GiB that holds regions, of which 16 bytes per 64 KiB chunk are touched:
// 256 KiB resident per GiB of regions (1/4096 of them), in 4 KiB pages. A
// descriptor costs 40 bytes (its 32 and a link), in 4 KiB batches of 102.
//
// Async-signal-safe: every function is lock-free, calls nothing but the
// mmap and munmap system calls (by syscall(), never the C library's mmap,
// which hooks may wrap) and may run in a signal handler that interrupted
// any of them on the same thread. Publish and Withdraw of distinct regions,
// TakeRegion and GiveRegion may run concurrently from any threads; none of
// them waits for another. No heap, no exceptions.
#ifndef BASE_INTERNAL_REGION_MAP_H_
#define BASE_INTERNAL_REGION_MAP_H_

#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "base/internal/tool_hooks.h"

#if !defined(__x86_64__)
#error "the region map assumes x86-64: 47-bit user addresses, 4 KiB pages"
#endif

namespace trelv {
inline namespace lts_2020_09_23 {
namespace base_internal {
namespace regions {

// One of the allocator's regions. 32-byte aligned, which the map's tags
// need (see the top of this file); TakeRegion's descriptors are.
struct alignas(32) Region {
  uintptr_t start;  // page-aligned
  size_t bytes;     // a whole number of pages, at least 64 KiB
  void *owner;      // the arena that owns the region (opaque here)
  Region *next;     // the owner's next region; never read here
};
static_assert(sizeof(Region) == 32, "a descriptor is four words");

constexpr int kAddressBits = 47;
constexpr int kPageShift = 12;
constexpr int kChunkShift = 16;  // the least region
constexpr int kSlotShift = 16;   // slots per leaf
constexpr size_t kMinRegionBytes = size_t{1} << kChunkShift;

namespace map_internal {

constexpr int kLeafShift = kChunkShift + kSlotShift;  // 4 GiB per leaf
constexpr size_t kLeaves = size_t{1} << (kAddressBits - kLeafShift);
constexpr size_t kSlots = size_t{1} << kSlotShift;
constexpr uintptr_t kChunkBytes = uintptr_t{1} << kChunkShift;
constexpr uintptr_t kPagesPerChunk = kChunkBytes >> kPageShift;  // 16
constexpr uintptr_t kTagMask = alignof(Region) - 1;
static_assert(kPagesPerChunk <= kTagMask, "a tag holds 1..16 pages");

// A chunk's two halves, as tagged words (0: no region). lo: the region
// holding the chunk's first byte, tagged with its end in pages from the
// chunk's start (16 when it holds the whole chunk). hi: the region that
// starts inside the chunk, tagged with 16 less its first page.
struct Slot {
  std::atomic<uintptr_t> lo;
  std::atomic<uintptr_t> hi;
};

struct Leaf {
  Slot slot[kSlots];
};
static_assert(sizeof(Leaf) == size_t{1} << 20, "a leaf is 1 MiB");

// Zero at load, like every variable here. The braces make the array
// constant-initialised: without them GCC guards it with start-up code.
inline std::atomic<Leaf *> top[kLeaves] = {};

inline std::atomic<size_t> mapped_bytes;

// Anonymous read-write memory straight from the kernel, or null. The
// addresses may have been another direct mapping's, unmapped by the
// allocator after its release of tools::address_reuse; ThreadSanitizer
// learns that order here, as for the allocator's own regions.
inline void *MapDirect(size_t bytes, long extra_flags) {
  void *p = reinterpret_cast<void *>(syscall(
      SYS_mmap, 0L, bytes, static_cast<long>(PROT_READ | PROT_WRITE),
      static_cast<long>(MAP_PRIVATE | MAP_ANONYMOUS) | extra_flags, -1L, 0L));
  if (p == MAP_FAILED) return nullptr;
  // The runtime's functions are weak: null without ThreadSanitizer.
  // NOLINTNEXTLINE(clang-analyzer-core.CallAndMessage)
  if (&__tsan_acquire != nullptr) __tsan_acquire(&tools::address_reuse);
  return p;
}

// The leaf for top index `index`, mapped and installed if it is missing;
// null when the system refuses the mapping.
inline Leaf *LeafAt(size_t index) {
  Leaf *leaf = top[index].load(std::memory_order_acquire);
  if (leaf != nullptr) return leaf;
  // Only the pages of slots that are stored become resident.
  void *fresh = MapDirect(sizeof(Leaf), MAP_NORESERVE);
  if (fresh == nullptr) return nullptr;
  // Zero pages from the kernel are a leaf of empty slots already.
  Leaf *mine = reinterpret_cast<Leaf *>(fresh);
  if (top[index].compare_exchange_strong(leaf, mine, std::memory_order_acq_rel,
                                         std::memory_order_acquire)) {
    mapped_bytes.fetch_add(sizeof(Leaf), std::memory_order_relaxed);
    return mine;
  }
  // Another thread installed its leaf first; no one has seen this one.
  (void)syscall(SYS_munmap, fresh, sizeof(Leaf));
  return leaf;
}

inline uintptr_t Tagged(const Region *r, uintptr_t tag) {
  return reinterpret_cast<uintptr_t>(r) | tag;
}

inline const Region *Untagged(uintptr_t word) {
  return reinterpret_cast<const Region *>(word & ~kTagMask);
}

// Calls f(half, word) for each slot half that r occupies, with the tagged
// word that stands for r there. Every leaf r needs is installed.
template <typename F>
void ForEachHalf(const Region *r, F f) {
  const uintptr_t start = r->start;
  const uintptr_t end = r->start + r->bytes;
  const uintptr_t last = (end - 1) >> kChunkShift;
  for (uintptr_t chunk = start >> kChunkShift; chunk <= last; ++chunk) {
    Leaf *leaf = top[chunk >> kSlotShift].load(std::memory_order_acquire);
    Slot &slot = leaf->slot[chunk & (kSlots - 1)];
    const uintptr_t base = chunk << kChunkShift;
    if (start > base) {
      // r starts inside the chunk, and at least 64 KiB long, runs past it.
      f(slot.hi, Tagged(r, kPagesPerChunk - ((start - base) >> kPageShift)));
    } else {
      const uintptr_t share =
          end - base < kChunkBytes ? end - base : kChunkBytes;
      f(slot.lo, Tagged(r, share >> kPageShift));
    }
  }
}

// The pool. Descriptors come in batches of one page, each with the links
// that chain the free ones, so that Region::next stays the owner's.
constexpr size_t kBatchBytes = 4096;
constexpr size_t kPerBatch = kBatchBytes / (sizeof(Region) + sizeof(uintptr_t));

struct Batch {
  Region region[kPerBatch];
  std::atomic<uintptr_t> link[kPerBatch];  // the next free descriptor
};
static_assert(sizeof(Batch) <= kBatchBytes, "a batch fills one page");

// The top of the free stack: a descriptor's address below 2^47, and above
// it a count of the changes of the head, so that a pop whose head was
// popped and pushed back meanwhile fails its compare-and-swap (ABA).
inline std::atomic<uintptr_t> pool_head;

constexpr uintptr_t kPointerMask = (uintptr_t{1} << kAddressBits) - 1;

// `to`, tagged with the count after `head`'s (it wraps after 2^17).
inline uintptr_t NextHead(uintptr_t head, const Region *to) {
  return reinterpret_cast<uintptr_t>(to) |
         (((head >> kAddressBits) + 1) << kAddressBits);
}

inline std::atomic<uintptr_t> &LinkOf(const Region *r) {
  const uintptr_t at = reinterpret_cast<uintptr_t>(r);
  Batch *batch = reinterpret_cast<Batch *>(at & ~(kBatchBytes - 1));
  return batch->link[r - batch->region];
}

// Pushes the chain first..last, linked already, on the free stack.
inline void PushChain(Region *first, Region *last) {
  uintptr_t head = pool_head.load(std::memory_order_relaxed);
  do {
    LinkOf(last).store(head & kPointerMask, std::memory_order_relaxed);
  } while (!pool_head.compare_exchange_weak(head, NextHead(head, first),
                                            std::memory_order_release,
                                            std::memory_order_relaxed));
}

// The first descriptor of a new batch, the rest going on the free stack;
// null when the system refuses the page.
inline Region *TakeFromNewBatch() {
  void *page = MapDirect(kBatchBytes, 0);
  if (page == nullptr) return nullptr;
  mapped_bytes.fetch_add(kBatchBytes, std::memory_order_relaxed);
  Batch *batch = reinterpret_cast<Batch *>(page);
  for (size_t i = 1; i + 1 < kPerBatch; ++i) {
    batch->link[i].store(reinterpret_cast<uintptr_t>(&batch->region[i + 1]),
                         std::memory_order_relaxed);
  }
  PushChain(&batch->region[1], &batch->region[kPerBatch - 1]);
  return &batch->region[0];
}

}  // namespace map_internal

// The published region that holds `address`, or null.
inline const Region *Find(uintptr_t address) {
  using namespace map_internal;
  const uintptr_t index = address >> kLeafShift;
  if (index >= kLeaves) return nullptr;  // at or above 2^47
  const Leaf *leaf = top[index].load(std::memory_order_acquire);
  if (leaf == nullptr) return nullptr;
  const Slot &slot = leaf->slot[(address >> kChunkShift) & (kSlots - 1)];
  const uintptr_t page = (address >> kPageShift) & (kPagesPerChunk - 1);
  // An empty half has tag 0, which neither test passes.
  const uintptr_t hi = slot.hi.load(std::memory_order_acquire);
  if (page + (hi & kTagMask) >= kPagesPerChunk) return Untagged(hi);
  const uintptr_t lo = slot.lo.load(std::memory_order_acquire);
  if (page < (lo & kTagMask)) return Untagged(lo);
  return nullptr;
}

// Enters r, whose fields are set (see the invariants above); false, with
// no slot changed, when the system refuses a leaf's mapping.
inline bool Publish(Region *r) {
  using namespace map_internal;
  // Every leaf first, so that a refusal leaves the slots as they were.
  const uintptr_t first = r->start >> kLeafShift;
  const uintptr_t last = (r->start + r->bytes - 1) >> kLeafShift;
  for (uintptr_t index = first; index <= last; ++index) {
    if (LeafAt(index) == nullptr) return false;
  }
  ForEachHalf(r, [](std::atomic<uintptr_t> &half, uintptr_t word) {
    half.store(word, std::memory_order_release);
  });
  return true;
}

// Removes r, which is published.
inline void Withdraw(const Region *r) {
  using namespace map_internal;
  ForEachHalf(r, [](std::atomic<uintptr_t> &half, uintptr_t) {
    half.store(0, std::memory_order_release);
  });
}

// A descriptor for the caller to fill, or null when the system refuses a
// mapping. Its fields hold whatever its last owner left.
inline Region *TakeRegion() {
  using namespace map_internal;
  uintptr_t head = pool_head.load(std::memory_order_acquire);
  while ((head & kPointerMask) != 0) {
    Region *r = reinterpret_cast<Region *>(head & kPointerMask);
    // r may have been taken since head was read; its link is then stale,
    // but still the pool's memory, and the changed count fails the swap.
    const uintptr_t next = LinkOf(r).load(std::memory_order_relaxed);
    const Region *to = reinterpret_cast<const Region *>(next);
    if (pool_head.compare_exchange_weak(head, NextHead(head, to),
                                        std::memory_order_acquire,
                                        std::memory_order_acquire)) {
      return r;
    }
  }
  return TakeFromNewBatch();
}

// Puts back r, which TakeRegion gave and which is not published.
inline void GiveRegion(Region *r) { map_internal::PushChain(r, r); }

// The bytes the map's leaves and the pool's batches have mapped; the top
// array's 256 KiB of static data are not counted.
inline size_t MappedBytes() {
  return map_internal::mapped_bytes.load(std::memory_order_relaxed);
}

}  // namespace regions
}  // namespace base_internal
}  // namespace lts_2020_09_23
}  // namespace trelv

#endif  // BASE_INTERNAL_REGION_MAP_H_
