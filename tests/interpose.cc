// SPDX-License-Identifier: MIT
#include "tests/interpose.h"

#include <dlfcn.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <mutex>

namespace interpose {
namespace {

// The recorder keeps fixed arrays: it runs inside the allocator's growth
// step, where calling malloc is fine for a test but a vector that grows
// while another thread reads it is not.
constexpr int kMaxRecords = 1 << 16;
// Tested by Record before it takes record_mu, so while recording is off a mapping call never
// touches the mutex.
std::atomic<bool> recording{false};
std::mutex record_mu;
Range mapped[kMaxRecords];
int mapped_n = 0;
Range unmapped[kMaxRecords];
int unmapped_n = 0;

// Each thread has its own tag, null until that thread calls SetThreadTag. Record copies it into
// the Range, so a test can tell which thread made a mapping.
thread_local const void *thread_tag = nullptr;
std::atomic<int> dropped{0};

// `n` must be the count that belongs to `table`; both are changed only under record_mu.
void Record(Range *table, int *n, uintptr_t start, size_t length) {
  if (!recording.load()) return;
  std::lock_guard<std::mutex> lock(record_mu);
  if (*n < kMaxRecords) {
    table[(*n)++] = Range{start, length, thread_tag};
  } else {
    // A full table keeps its first 65536 ranges and loses later ones. Dropped() being nonzero
    // tells the caller that the lists are incomplete.
    dropped++;
  }
}

// The next definition of `name` (a sanitizer's interceptor or the C
// library's), looked up on first use. No function-local statics here: a
// sanitizer runtime may call these interposers before anything else of
// the process has run.
template <typename Fn>
Fn Next(std::atomic<Fn> &slot, const char *name) {
  // Relaxed order is enough: threads that race here look up the same name and store the same
  // pointer, and nothing else is published through the slot.
  Fn f = slot.load(std::memory_order_relaxed);
  if (f == nullptr) {
    f = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
    if (f == nullptr) abort();
    slot.store(f, std::memory_order_relaxed);
  }
  return f;
}

using MmapFn = void *(*)(void *, size_t, int, int, int, off_t);
using MunmapFn = int (*)(void *, size_t);
using MadviseFn = int (*)(void *, size_t, int);
using SyscallFn = long (*)(long, long, long, long, long, long, long);
using SigmaskFn = int (*)(int, const sigset_t *, sigset_t *);

std::atomic<MmapFn> real_mmap{nullptr};
std::atomic<MunmapFn> real_munmap{nullptr};
std::atomic<MadviseFn> real_madvise{nullptr};
std::atomic<SyscallFn> real_syscall{nullptr};
std::atomic<SigmaskFn> real_sigmask{nullptr};

Counters counters_;  // constant-initialised

// The exchange reads and clears in one step, so an armed failure hits exactly one call even when
// threads race. With ENOMEM in the slot, the first call gets ENOMEM and the next finds 0 and goes
// through.
bool TakeFailure(std::atomic<int> &slot, int *err) {
  *err = slot.exchange(0);
  return *err != 0;
}

}  // namespace

std::atomic<int> fail_next_sigmask_block{0};
std::atomic<int> fail_next_sigmask_setmask{0};
std::atomic<int> fail_next_munmap{0};
std::atomic<int> fail_next_sys_mmap{0};
std::atomic<int> fail_next_mmap{0};
std::atomic<int> fail_next_madvise{0};

Counters &counters() { return counters_; }

void StartRecording() {
  std::lock_guard<std::mutex> lock(record_mu);
  mapped_n = unmapped_n = 0;
  dropped = 0;
  // Set last, once the counts are back at zero.
  recording.store(true);
}
void SetThreadTag(const void *tag) { thread_tag = tag; }
int Dropped() { return dropped.load(); }
// Clears only the flag: the ranges stay readable through Mapped and Unmapped until the next
// StartRecording.
void StopRecording() { recording.store(false); }
std::vector<Range> Mapped() {
  std::lock_guard<std::mutex> lock(record_mu);
  return std::vector<Range>(mapped, mapped + mapped_n);
}
std::vector<Range> Unmapped() {
  std::lock_guard<std::mutex> lock(record_mu);
  return std::vector<Range>(unmapped, unmapped + unmapped_n);
}

}  // namespace interpose

using namespace interpose;  // NOLINT(google-build-using-namespace)

extern "C" void *mmap(void *addr, size_t length, int prot, int flags, int fd,
                      off_t offset) {
  MmapFn real = Next(real_mmap, "mmap");
  counters().mmap_calls++;
  int err;
  if (TakeFailure(fail_next_mmap, &err)) {
    errno = err;
    return MAP_FAILED;
  }
  void *p = real(addr, length, prot, flags, fd, offset);
  if (p != MAP_FAILED)
    Record(mapped, &mapped_n, reinterpret_cast<uintptr_t>(p), length);
  return p;
}

extern "C" int munmap(void *addr, size_t length) {
  MunmapFn real = Next(real_munmap, "munmap");
  counters().munmap_calls++;
  int err;
  // An injected failure is counted as a call but never reaches the real munmap, so the range stays
  // mapped and is not recorded.
  if (TakeFailure(fail_next_munmap, &err)) {
    errno = err;
    return -1;
  }
  int r = real(addr, length);
  if (r == 0)
    Record(unmapped, &unmapped_n, reinterpret_cast<uintptr_t>(addr), length);
  return r;
}

extern "C" int madvise(void *addr, size_t length, int advice) {
  MadviseFn real = Next(real_madvise, "madvise");
  counters().madvise_calls++;
  int err;
  if (TakeFailure(fail_next_madvise, &err)) {
    errno = err;
    return -1;
  }
  return real(addr, length, advice);
}

extern "C" long syscall(long number, ...) {  // NOLINT(google-runtime-int)
  SyscallFn real = Next(real_syscall, "syscall");
  va_list ap;
  va_start(ap, number);
  long a[6];
  for (long &x : a) x = va_arg(ap, long);
  va_end(ap);
  // The region map's leaves ask for MAP_NORESERVE, its descriptor batches
  // for one page; no region or index room is either.
  const bool bookkeeping =
      number == SYS_mmap && ((a[3] & MAP_NORESERVE) != 0 || a[1] == 4096);
  if (bookkeeping) {
    counters().bookkeeping_mmap_calls++;
    int err;
    if (TakeFailure(fail_next_sys_mmap, &err)) {
      errno = err;
      return -1;
    }
  } else if (number == SYS_mmap) {
    counters().sys_mmap_calls++;
    int err;
    if (TakeFailure(fail_next_sys_mmap, &err)) {
      errno = err;
      return -1;
    }
  } else if (number == SYS_munmap) {
    counters().sys_munmap_calls++;
    int err;
    if (TakeFailure(fail_next_munmap, &err)) {
      errno = err;
      return -1;
    }
  } else if (number == SYS_madvise) {
    counters().sys_madvise_calls++;
    int err;
    if (TakeFailure(fail_next_madvise, &err)) {
      errno = err;
      return -1;
    }
  }
  long r = real(number, a[0], a[1], a[2], a[3], a[4], a[5]);
  if (number == SYS_mmap && r != -1 && !bookkeeping) {
    Record(mapped, &mapped_n, static_cast<uintptr_t>(r),
           static_cast<size_t>(a[1]));
  } else if (number == SYS_munmap && r == 0) {
    Record(unmapped, &unmapped_n, static_cast<uintptr_t>(a[0]),
           static_cast<size_t>(a[1]));
  }
  return r;
}

extern "C" int pthread_sigmask(int how, const sigset_t *set, sigset_t *old) {
  SigmaskFn real = Next(real_sigmask, "pthread_sigmask");
  counters().sigmask_calls++;
  int err;
  // A null set only queries the mask, so it must not use up an armed failure. The error is
  // returned directly, as pthread functions do, and errno is left alone.
  if (how == SIG_BLOCK && set != nullptr &&
      TakeFailure(fail_next_sigmask_block, &err)) {
    return err;
  }
  if (how == SIG_SETMASK && set != nullptr &&
      TakeFailure(fail_next_sigmask_setmask, &err)) {
    return err;
  }
  return real(how, set, old);
}

// Forwards to the C library's own entry, without a lookup: sanitizer
// runtimes ask for sizes while they start.
extern "C" long __sysconf(int name);  // NOLINT(google-runtime-int)

extern "C" long sysconf(int name) {  // NOLINT(google-runtime-int)
  if (name == _SC_PAGESIZE) counters().pagesize_queries++;
  return __sysconf(name);
}
