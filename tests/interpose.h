// SPDX-License-Identifier: MIT
// Counts, records and optionally fails the system services the allocator
// calls: mmap, munmap, madvise, syscall(SYS_mmap / SYS_munmap /
// SYS_madvise), pthread_sigmask and sysconf. Linked as objects into a test
// executable, the definitions below take precedence over the C library's for
// every shared library of the process, and forward to the next definition (the
// C library's, or a sanitizer's interceptor).
#ifndef TESTS_INTERPOSE_H_
#define TESTS_INTERPOSE_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace interpose {

struct Range {
  uintptr_t start;
  size_t length;
  const void *tag = nullptr;  // the recording thread's tag; not compared
  bool operator==(const Range &o) const {
    return start == o.start && length == o.length;
  }
};

struct Counters {
  std::atomic<int> mmap_calls{0};      // the library function
  std::atomic<int> munmap_calls{0};    // the library function
  std::atomic<int> sys_mmap_calls{0};  // syscall(SYS_mmap, ...)
  // syscall(SYS_mmap, ...) of the allocator's own bookkeeping: its region
  // map's leaves (MAP_NORESERVE) and descriptor batches (one page), never a
  // region or an index's room (whole multiples of 64 KiB). Counted here
  // alone, and never recorded, so that tests of an arena's mappings see the
  // arena's.
  std::atomic<int> bookkeeping_mmap_calls{0};
  std::atomic<int> sys_munmap_calls{0};   // syscall(SYS_munmap, ...)
  std::atomic<int> madvise_calls{0};      // the library function
  std::atomic<int> sys_madvise_calls{0};  // syscall(SYS_madvise, ...)
  std::atomic<int> sigmask_calls{0};
  std::atomic<int> pagesize_queries{0};  // sysconf(_SC_PAGESIZE)
};

Counters &counters();

// Failure injection: when non-zero, the next call of that kind fails with
// this error number (once), without reaching the system.
extern std::atomic<int> fail_next_sigmask_block;    // how == SIG_BLOCK
extern std::atomic<int> fail_next_sigmask_setmask;  // how == SIG_SETMASK
extern std::atomic<int> fail_next_munmap;           // both ways
extern std::atomic<int> fail_next_mmap;             // the library function
extern std::atomic<int>
    fail_next_sys_mmap;  // syscall(SYS_mmap, ...), either kind
extern std::atomic<int> fail_next_madvise;  // both ways

// While recording is on, successful mappings and unmappings (both ways) are
// appended here. Only the recording thread may read them while it is on.
void StartRecording();
// Tags the calling thread's later mappings (for example with the arena it
// is about to allocate from).
void SetThreadTag(const void *tag);
void StopRecording();
std::vector<Range> Mapped();
// Records that did not fit in the recorder's tables (a test that relies on
// the records should expect none).
int Dropped();
std::vector<Range> Unmapped();

}  // namespace interpose

#endif  // TESTS_INTERPOSE_H_
