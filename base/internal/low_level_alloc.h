// SPDX-License-Identifier: MIT
// LowLevelAlloc: a memory allocator for code that cannot call malloc.
//
// Memory comes only from anonymous private mappings of the operating
// system, never from the process heap. The allocator needs no start-up
// code: its three global arenas are built by the first call that needs
// one, from any thread, and nothing is torn down at exit.
//
// Every block starts with a 32-byte header that names its arena and
// carries a magic word tied to the header's own address. Misuse and damage
// that an operation meets (a double free, an address that is no block of
// the library, a header whose magic or arena word was overwritten, a
// corrupt free list) and a refused mapping are reported through the raw
// logger at fatal severity, which ends the process. Not all damage is met
// by an operation: a free list left consistent goes unreported until
// CheckArena reads it (see docs/reports.md). No call below returns an
// error code except where its contract says so.
//
// Async-signal safety: an arena created with kAsyncSigSafe blocks every
// signal of the calling thread while it works and maps and unmaps memory
// through direct system calls, so AllocWithArena, TryAllocWithArena, Free,
// DeleteArena, GetArenaStats, ReleaseFreePages, VisitBlocks and CheckArena
// on it may be called from a signal handler, also one that interrupted
// another call on the same arena; NewArena(kAsyncSigSafe) and
// NewReservedArena(kAsyncSigSafe, ...) may too, once the global arenas
// exist. UsableSize is async-signal-safe on any block. No other arena may
// be used from a handler.
//
// Costs: every operation on an arena takes that arena's lock once, for the
// list work only (a new mapping is made with it released). Allocation is
// first fit in address order: on a short free list its search grows with
// the free blocks below the fit, and a free finds its block's place among
// the free blocks in about log2 of their number steps. Once the list is
// long it keeps an index, and an allocation or a free reads the index's
// tree and, of the free blocks, only those it takes, merges or writes
// links into (about three at 100,000 live blocks).
//
// Debugging tools: under AddressSanitizer, LeakSanitizer, ThreadSanitizer
// (built into the program) or Valgrind's memcheck, blocks are heap blocks
// to the tool of their usable size (UsableSize), not of the request: a
// write past the usable size is reported, one past the request but within
// it is not. Pointers kept in blocks handed out count for leak checking
// (under LeakSanitizer without AddressSanitizer, also those left in freed
// blocks); LeakSanitizer never reports a forgotten block (every region is a
// root region), memcheck reports it as definitely lost. Each arena's lock
// orders its threads.
//
// Fork: from the first call on, the library holds every arena's lock
// across fork (pthread_atfork handlers), so the child may use, create and
// delete arenas whatever other threads were doing. Blocks that other
// threads held stay allocated in the child.
//
// The process must provide the spin lock and the raw logger of the same
// family of libraries; this library records no dependency on them.
#ifndef BASE_INTERNAL_LOW_LEVEL_ALLOC_H_
#define BASE_INTERNAL_LOW_LEVEL_ALLOC_H_

#include <cstddef>
#include <cstdint>

namespace trelv {
inline namespace lts_2020_09_23 {
namespace base_internal {

// Not marked with the malloc attribute: memory handed out still holds the
// free-list links it held as a free block, and the compiler must not assume
// that it points nowhere.
class __attribute__((visibility("default"))) LowLevelAlloc {
 public:
  struct Arena;  // opaque to callers

  // Flags of NewArena.
  //
  // kHooked: the new arena's record lives in the default arena rather than
  // in the unhooked one, so until DeleteArena it counts in the default
  // arena's figures (GetArenaStats(DefaultArena(), ...): one more block out)
  // and shares its regions. It has no other effect: no hooks are called.
  static constexpr int32_t kHooked = 0x0001;
  // kAsyncSigSafe: every operation on the arena runs with all signals of
  // the calling thread blocked, and its memory is mapped and unmapped
  // through direct system calls, so the arena may be used inside signal
  // handlers.
  static constexpr int32_t kAsyncSigSafe = 0x0002;

  // Returns at least `request` bytes from the default arena, aligned to 32
  // bytes and not cleared. A request of 0 gives null; any other result is
  // memory or the end of the process (sizes that overflow, a refused
  // mapping). Not async-signal-safe.
  static void *Alloc(size_t request);

  // As Alloc, from `arena`, which must not be null (fatal, also for a
  // request of 0). An arena already deleted is fatal. Async-signal-safe
  // when `arena` has kAsyncSigSafe.
  static void *AllocWithArena(size_t request, Arena *arena);

  // Returns a block from Alloc, AllocWithArena or TryAllocWithArena to the
  // arena named in its header; null is ignored. Before the header is read,
  // the address is checked to lie on the 32-byte quantum and in a region of
  // the library, and the header to name that region's arena with a length
  // that stays in it: an address inside a block, memory that never came
  // from the library (a stack buffer, an unmapped page) and a block of an
  // arena already deleted are fatal, whatever memory lies there. Freeing a
  // block twice, or one whose header's magic or arena word was overwritten,
  // is fatal where it is detected. Memory is never given back to the system
  // here (see ReleaseFreePages). Async-signal-safe when the block's arena
  // has kAsyncSigSafe.
  static void Free(void *s);

  // Creates an arena with `flags` (kHooked, kAsyncSigSafe; other bits are
  // stored and ignored). Never returns null. The arena's own record is a
  // block of a global arena: the async-signal-safe one for kAsyncSigSafe,
  // else the default one for kHooked, else the unhooked one. Async-signal-
  // safe when `flags` has kAsyncSigSafe and the global arenas already exist
  // (any earlier call into the library built them; the first call builds
  // them, and a handler that interrupted that construction would wait for
  // it forever).
  static Arena *NewArena(int32_t flags);

  // Deletes an arena from NewArena and returns all of its memory to the
  // system, and its record to the global arena it came from. Returns false,
  // changing nothing, while blocks of the arena are still out; true once the
  // arena is gone, after which it must not be used. Null, the default arena,
  // the unhooked arena and an arena already deleted are fatal. No other
  // thread may use the arena during or after a successful delete. Time: one
  // walk of the free list, one munmap per free block (a region, or regions
  // side by side that merged), and one munmap per chunk of the index that a
  // long free list keeps beside it (a few, growing with the arena's mapped
  // bytes). Async-signal-safe when the arena has kAsyncSigSafe.
  static bool DeleteArena(Arena *arena);

  // The process-wide default arena, built on first use. Never deleted; like
  // the other two global arenas it never gives its regions back.
  static Arena *DefaultArena();

  // What an arena holds, all in bytes or blocks.
  struct ArenaStats {
    size_t mapped_bytes;        // of the arena's regions now mapped
    size_t free_bytes;          // of its free blocks, headers included
    size_t free_blocks;         // number of free blocks
    size_t largest_free_block;  // length of the largest free block; 0: none
    size_t blocks_out;          // handed out and not yet freed
  };

  // Fills `stats` with the figures of `arena`, read in one operation on it,
  // so that they describe one state: mapped_bytes is free_bytes plus the
  // lengths (headers included) of the blocks out. It walks the arena's free
  // list once, so it takes time linear in free_blocks, with the arena's lock
  // held. Async-signal-safe when `arena` has kAsyncSigSafe. With a null
  // `arena` it sums every live arena of the process (the global ones and
  // every arena from NewArena not yet deleted), one arena at a time, and
  // largest_free_block is the largest of any; that form is not
  // async-signal-safe. The null form counts the record of every arena from
  // NewArena as a block out of the global arena that holds it, and global
  // arenas never unmap: its blocks_out is not 0 while such an arena lives,
  // so a check for leaks should read the caller's own arena instead. A null
  // `stats`, or an arena already deleted, is fatal.
  static void GetArenaStats(Arena *arena, ArenaStats *stats);

  // The bytes the caller may use at `block`, from Alloc or AllocWithArena
  // and not yet freed: the request rounded up to a multiple of 32 (at
  // least 32), or 32 more than that when a free block less than 64 bytes
  // longer than needed was handed out whole; so at least the request and
  // at most 63 bytes more. The debugging tools are told of these bytes, not
  // of the request. 0 for null. The address and header are checked as Free
  // checks them, and a block that is not allocated is fatal.
  // Async-signal-safe; takes no lock.
  static size_t UsableSize(const void *block);

  // Gives the memory of `arena`'s free blocks back to the system while the
  // arena lives: every whole page of a free block that lies past the
  // block's header and free-list links is released with
  // madvise(MADV_DONTNEED) and reads as zeros when next touched. The
  // mappings stay, so the free list, later allocations and DeleteArena work
  // as before; nothing is released unless this is called. Returns the bytes
  // of the pages that were resident (as mincore reports them) and were
  // released, so a second call right after returns 0. A refused madvise is
  // not fatal: those pages stay, and the count leaves them out. Runs in one
  // operation on the arena with its lock held: it walks the free list once
  // (time linear in free_blocks) and, for each free block with a whole
  // page, makes one mincore call per 1024 pages and one madvise call per
  // 1024 pages of which any is resident. Async-signal-safe when `arena` has
  // kAsyncSigSafe. With a null `arena` it does every live arena of the
  // process, one at a time, and returns the sum; that form is not
  // async-signal-safe. An arena already deleted is fatal.
  static size_t ReleaseFreePages(Arena *arena);

  // Calls visit(block, usable, in_use, arg) once for every block of
  // `arena`, handed out or free, in address order within each of its
  // regions (regions in no set order), holding the arena's lock
  // throughout. `block` is the address a caller holds for a handed-out
  // block (its header + 32), and the same offset for a free one; `usable`
  // is UsableSize's figure, the block's length less its 32-byte header,
  // for either. `visit` must not call into the same arena: it would wait
  // on its own lock. Returns the number of blocks visited. A null or
  // deleted arena, and a damaged block met on the way, are fatal. Time:
  // one step per block. Async-signal-safe when `arena` has kAsyncSigSafe
  // (and `visit` is).
  static size_t VisitBlocks(Arena *arena,
                            void (*visit)(void *block, size_t usable,
                                          bool in_use, void *arg),
                            void *arg);

  // Reads the whole of `arena` under its lock and changes nothing: every
  // region tiled exactly by blocks whose header carries the right magic
  // for its address and names the arena, the free list holding exactly the
  // free blocks, in address order on every level with every invariant of
  // the list, its index (when it keeps one) agreeing, and the counts and
  // GetArenaStats figures agreeing. Returns the number of blocks checked;
  // any damage is a fatal report that says what and where. A null `arena`
  // checks every live arena and returns the sum (not async-signal-safe). A
  // deleted arena is fatal. Time: about log2(free blocks) steps per free
  // block and one per block handed out. Async-signal-safe when `arena` has
  // kAsyncSigSafe.
  static size_t CheckArena(Arena *arena);

  // As NewArena(flags), and maps `bytes`, rounded up to whole pages and at
  // least 16 pages, at creation as one region; the arena never maps again,
  // for blocks or anything else (its free list is always walked). When no
  // free block fits, AllocWithArena ends in the fatal report "reserved
  // arena exhausted" and TryAllocWithArena returns null. DeleteArena and
  // ReleaseFreePages work on it as on any arena. Returns null when the
  // system refuses the mapping. Async-signal-safe with kAsyncSigSafe, as
  // NewArena is.
  static Arena *NewReservedArena(int32_t flags, size_t bytes);

  // AllocWithArena, except that where memory runs out (a reserved arena
  // without a fitting free block, or the system refusing a mapping) it
  // returns null with the arena unchanged and nothing leaked. A request of
  // 0, or one too large for any block (above SIZE_MAX / 2), returns null.
  // A null or deleted arena is still fatal. Costs and async-signal safety
  // are AllocWithArena's.
  static void *TryAllocWithArena(size_t request, Arena *arena);
};

}  // namespace base_internal
}  // namespace lts_2020_09_23
}  // namespace trelv

#endif  // BASE_INTERNAL_LOW_LEVEL_ALLOC_H_
