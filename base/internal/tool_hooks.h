// SPDX-License-Identifier: MIT
// What the debugging tools are told about the allocator's memory and locks.
// Private to the allocator: low_level_alloc.cc is its one includer.
//
// The tools: AddressSanitizer, LeakSanitizer and ThreadSanitizer built into
// the program (not into this library), and Valgrind's memcheck. None of
// them sees into this library unless told: blocks are carved out of
// mappings, the lock is inlined into code they did not instrument, and
// async-signal-safe arenas map memory with system calls that the
// sanitizers do not intercept. Their interface functions are referenced
// weakly, so the library is the same binary with and without them and
// records no need of them. Which tools are there is found once, by
// Detect(); every event below costs one predicted test of `present` while
// none is, and does its work out of line.
//
// What they are told, event by event:
//   BlockInaccessible  a block going on a free list, header and links
//                      included, may not be touched (ASan, memcheck);
//   BlockHandedOut     its usable bytes (the block past its header) are the
//                      caller's: addressable for ASan, a heap block of that
//                      size for memcheck; the header stays off limits;
//   BlockFreed         the caller's block is gone (memcheck);
//   RegionMapped,      mapped regions are LeakSanitizer root regions, so
//   RegionUnmapping    pointers held in blocks are found (under ASan, only
//                      in blocks handed out: it skips poisoned words,
//                      headers and free blocks). GCC 12's runtime
//                      unregisters only a region exactly as registered and
//                      ends the process on anything else ("region ... has
//                      not been registered"), while free regions of one
//                      arena merge: so a region is registered as units
//                      (the size every region's length is a multiple of),
//                      and a free block that is unmapped, however merged,
//                      is unregistered unit by unit. A region unmapped
//                      while registered would be scanned again once
//                      anything is mapped at its addresses, so it is
//                      unregistered first; it is unpoisoned too, so
//                      nothing stays on its addresses. Regions mapped and
//                      unmapped by direct system calls order every
//                      unmapping before every later mapping for
//                      ThreadSanitizer;
//   Locked, Unlocking  the arena's lock orders the threads that take it
//                      (TSan); memcheck reports nothing while a section
//                      holds the lock, since the allocator's own accesses
//                      to headers and links are no fault of the caller's;
//   LoadUnwatched      the allocator reads a header outside a section,
//                      without the tools taking it for the caller's access.
//
// In handlers: the ASan, TSan and memcheck calls take no locks. The LSan
// calls take a lock of the runtime's, so they are made only with every
// signal blocked, and no handler can re-enter them on that thread.
//
// Fork: the LSan runtime does not take its lock around fork, so a child
// forked while another thread is inside one of these calls would wait for
// that lock forever at its first mapping or unmapping. Every call of the
// library's goes through a lock of the library's own, LsanLock(), which
// the fork handler holds across fork (HoldForFork, ReleaseAfterFork). It is
// the last lock of every order: nothing is waited for while it is held.
//
// LLA_TELL_MEMORY_TOOLS, on unless set to 0, tells ASan, LSan and memcheck
// of blocks and regions. Tests that read the allocator's headers and free
// lists directly set it to 0; ThreadSanitizer is told of the locks either
// way.
#ifndef BASE_INTERNAL_TOOL_HOOKS_H_
#define BASE_INTERNAL_TOOL_HOOKS_H_

#include <sanitizer/asan_interface.h>
#include <sanitizer/lsan_interface.h>
#include <sanitizer/tsan_interface.h>

#include <cstddef>
#include <cstdint>
#include <new>

#include "base/internal/signal_mask.h"
#include "support/spinlock.h"

#ifndef LLA_TELL_MEMORY_TOOLS
#define LLA_TELL_MEMORY_TOOLS 1
#endif

// Functions that read and write the headers and links of blocks, which the
// tools are told the caller may not touch: built without AddressSanitizer's
// checks when the library itself is built with it.
#define LLA_BLOCK_ACCESS __attribute__((no_sanitize("address")))

#pragma weak __asan_poison_memory_region
#pragma weak __asan_unpoison_memory_region
#pragma weak __lsan_register_root_region
#pragma weak __lsan_unregister_root_region
#pragma weak __tsan_acquire
#pragma weak __tsan_release

// Valgrind's memcheck, through its client requests; without its header, a
// memcheck that is never found.
#if LLA_HAVE_VALGRIND_MEMCHECK && LLA_TELL_MEMORY_TOOLS
#include <valgrind/memcheck.h>
namespace trelv {
inline namespace lts_2020_09_23 {
namespace base_internal {
namespace tools {
namespace memcheck {
// Other Valgrind tools ignore memcheck's requests: a request that only
// memcheck answers tells which tool runs.
inline bool Runs() {
  if (!RUNNING_ON_VALGRIND) return false;
  char probe = 0;
  char vbits = 0;
  return VALGRIND_GET_VBITS(&probe, &vbits, 1) == 1;
}
inline void NoAccess(void *p, size_t n) { VALGRIND_MAKE_MEM_NOACCESS(p, n); }
inline void HeapBlock(void *p, size_t n) {
  VALGRIND_MALLOCLIKE_BLOCK(p, n, 0, 0);
}
inline void HeapBlockGone(void *p) { VALGRIND_FREELIKE_BLOCK(p, 0); }
inline void Quiet() { VALGRIND_DISABLE_ERROR_REPORTING; }
inline void Speak() { VALGRIND_ENABLE_ERROR_REPORTING; }
}  // namespace memcheck
}  // namespace tools
}  // namespace base_internal
}  // namespace lts_2020_09_23
}  // namespace trelv
#else
namespace trelv {
inline namespace lts_2020_09_23 {
namespace base_internal {
namespace tools {
namespace memcheck {
inline bool Runs() { return false; }
inline void NoAccess(void *, size_t) {}
inline void HeapBlock(void *, size_t) {}
inline void HeapBlockGone(void *) {}
inline void Quiet() {}
inline void Speak() {}
}  // namespace memcheck
}  // namespace tools
}  // namespace base_internal
}  // namespace lts_2020_09_23
}  // namespace trelv
#endif

namespace trelv {
inline namespace lts_2020_09_23 {
namespace base_internal {
namespace tools {

enum : uint32_t {
  kAsan = 1,
  kLsan = 2,
  kTsan = 4,
  kMemcheck = 8,
};

// The tools the process has, set once by Detect() before any arena exists.
inline uint32_t present = 0;

inline bool Has(uint32_t tool) { return (present & tool) != 0; }

// Held around every call into LeakSanitizer's runtime (see "Fork" above).
// Built by Detect(), which runs once before anything can take it, since the
// library has no start-up code.
alignas(SpinLock) inline unsigned char lsan_lock_storage[sizeof(SpinLock)];

inline SpinLock *LsanLock() {
  return std::launder(reinterpret_cast<SpinLock *>(lsan_lock_storage));
}

inline void Detect() {
  new (&lsan_lock_storage) SpinLock(kScheduleKernelOnly);
  uint32_t found = 0;
  if (&__tsan_acquire != nullptr && &__tsan_release != nullptr) {
    found |= kTsan;
  }
  if (LLA_TELL_MEMORY_TOOLS) {
    if (&__asan_poison_memory_region != nullptr &&
        &__asan_unpoison_memory_region != nullptr) {
      found |= kAsan;
    }
    if (&__lsan_register_root_region != nullptr &&
        &__lsan_unregister_root_region != nullptr) {
      found |= kLsan;
    }
    if (memcheck::Runs()) found |= kMemcheck;
  }
  present = found;
}

// A tool's bit is set only when its functions are there, which the
// analyzer cannot follow through `present`.
// NOLINTBEGIN(clang-analyzer-core.CallAndMessage)

// ThreadSanitizer's stand-in for the addresses that direct system calls
// unmap and map again.
inline char address_reuse;

// Registers or unregisters [region, region + size) with LeakSanitizer in
// units of `unit` bytes, with every signal blocked; `blocked` says that
// the caller's section blocks them already.
inline void TellLsan(void *region, size_t size, size_t unit, bool blocked,
                     bool registering) {
  ScopedSignalMask mask(!blocked);
  LsanLock()->Lock();
  for (size_t offset = 0; offset < size; offset += unit) {
    char *p = static_cast<char *>(region) + offset;
    if (registering) {
      __lsan_register_root_region(p, unit);
    } else {
      __lsan_unregister_root_region(p, unit);
    }
  }
  LsanLock()->Unlock();
}

// The out-of-line work of each event, run only while some tool is there.
namespace slow {

LLA_BLOCK_ACCESS __attribute__((noinline)) inline void BlockInaccessible(
    void *block, size_t size) {
  if (Has(kAsan)) __asan_poison_memory_region(block, size);
  if (Has(kMemcheck)) memcheck::NoAccess(block, size);
}

LLA_BLOCK_ACCESS __attribute__((noinline)) inline void BlockHandedOut(
    void *user, size_t usable) {
  if (Has(kAsan)) __asan_unpoison_memory_region(user, usable);
  if (Has(kMemcheck)) memcheck::HeapBlock(user, usable);
}

__attribute__((noinline)) inline void BlockFreed(void *user) {
  if (Has(kMemcheck)) memcheck::HeapBlockGone(user);
}

__attribute__((noinline)) inline void RegionMapped(void *region, size_t size,
                                                   size_t unit, bool direct) {
  if (direct && Has(kTsan)) __tsan_acquire(&address_reuse);
  if (Has(kLsan)) TellLsan(region, size, unit, direct, true);
}

__attribute__((noinline)) inline void RegionUnmapping(void *region, size_t size,
                                                      size_t unit,
                                                      bool direct) {
  if (Has(kLsan)) TellLsan(region, size, unit, direct, false);
  if (Has(kAsan)) __asan_unpoison_memory_region(region, size);
  // The kernel may hand the addresses out again as soon as munmap is done,
  // so the release comes first.
  if (direct && Has(kTsan)) __tsan_release(&address_reuse);
}

__attribute__((noinline)) inline void Locked(void *lock) {
  if (Has(kTsan)) __tsan_acquire(lock);
  if (Has(kMemcheck)) memcheck::Quiet();
}

__attribute__((noinline)) inline void Unlocking(void *lock) {
  if (Has(kMemcheck)) memcheck::Speak();
  if (Has(kTsan)) __tsan_release(lock);
}

template <typename T>
LLA_BLOCK_ACCESS __attribute__((noinline)) T LoadUnwatched(const T *word) {
  if (Has(kMemcheck)) memcheck::Quiet();
  const T value = *word;
  if (Has(kMemcheck)) memcheck::Speak();
  return value;
}

}  // namespace slow

// NOLINTEND(clang-analyzer-core.CallAndMessage)

inline bool AnyPresent() { return __builtin_expect(present != 0, 0); }

// A free block of `size` bytes at `block`, or a new region, is going on a
// free list: none of it may be touched. (A remainder split off a free block
// is inaccessible already, as part of that block.)
LLA_BLOCK_ACCESS inline void BlockInaccessible(void *block, size_t size) {
  if (AnyPresent()) slow::BlockInaccessible(block, size);
}

// The caller may use `usable` bytes at `user`, of a block that was
// inaccessible.
LLA_BLOCK_ACCESS inline void BlockHandedOut(void *user, size_t usable) {
  if (AnyPresent()) slow::BlockHandedOut(user, usable);
}

// The caller's block at `user` came back (after BlockInaccessible).
inline void BlockFreed(void *user) {
  if (AnyPresent()) slow::BlockFreed(user);
}

// `size` bytes at `region` were mapped, by a direct system call inside a
// section that blocks every signal when `direct`.
inline void RegionMapped(void *region, size_t size, size_t unit, bool direct) {
  if (AnyPresent()) slow::RegionMapped(region, size, unit, direct);
}

// `size` bytes at `region`, whole regions, are about to be unmapped, as
// RegionMapped said.
inline void RegionUnmapping(void *region, size_t size, size_t unit,
                            bool direct) {
  if (AnyPresent()) slow::RegionUnmapping(region, size, unit, direct);
}

// The lock at `lock` was just taken.
inline void Locked(void *lock) {
  if (AnyPresent()) slow::Locked(lock);
}

// The lock at `lock` is about to be released.
inline void Unlocking(void *lock) {
  if (AnyPresent()) slow::Unlocking(lock);
}

// Before fork, with every signal of the forking thread blocked and every
// other lock of the library taken: no thread is inside the LSan runtime on
// the library's behalf while the process is copied.
inline void HoldForFork() {
  if (Has(kLsan)) LsanLock()->Lock();
}

// After fork, in the parent and in the child.
inline void ReleaseAfterFork() {
  if (Has(kLsan)) LsanLock()->Unlock();
}

// `*word`, read outside any section.
template <typename T>
LLA_BLOCK_ACCESS inline T LoadUnwatched(const T *word) {
  if (AnyPresent()) return slow::LoadUnwatched(word);
  return *word;
}

// The same events, for the paths that run most: an allocation or a free
// reads the tools' presence once, at its start, and runs in one of two
// instantiations of its body. Present<false> tests nothing and calls
// nothing; Present<true> makes the calls that the functions above make
// when a tool is there. Tested is the functions above, for every other
// path. `present` is set once, before any arena exists, so an operation
// that read it once has read what every later test would.
template <bool kAny>
struct Present {
  LLA_BLOCK_ACCESS static void BlockInaccessible(void *block, size_t size) {
    if (kAny) slow::BlockInaccessible(block, size);
  }
  LLA_BLOCK_ACCESS static void BlockHandedOut(void *user, size_t usable) {
    if (kAny) slow::BlockHandedOut(user, usable);
  }
  static void BlockFreed(void *user) {
    if (kAny) slow::BlockFreed(user);
  }
  static void Locked(void *lock) {
    if (kAny) slow::Locked(lock);
  }
  static void Unlocking(void *lock) {
    if (kAny) slow::Unlocking(lock);
  }
  template <typename T>
  LLA_BLOCK_ACCESS static T LoadUnwatched(const T *word) {
    if (kAny) return slow::LoadUnwatched(word);
    return *word;
  }
};

struct Tested {
  LLA_BLOCK_ACCESS static void BlockInaccessible(void *block, size_t size) {
    tools::BlockInaccessible(block, size);
  }
  static void Locked(void *lock) { tools::Locked(lock); }
  static void Unlocking(void *lock) { tools::Unlocking(lock); }
};

}  // namespace tools
}  // namespace base_internal
}  // namespace lts_2020_09_23
}  // namespace trelv

#endif  // BASE_INTERNAL_TOOL_HOOKS_H_
