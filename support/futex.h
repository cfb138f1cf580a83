// SPDX-License-Identifier: MIT
// Thin wrappers over the futex system call, private to the stand-ins.
#ifndef SUPPORT_FUTEX_H_
#define SUPPORT_FUTEX_H_

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <ctime>

namespace trelv {
inline namespace lts_2020_09_23 {
namespace base_internal {
namespace futex {

static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t),
              "the kernel sees the atomic as a plain word");

// Sleeps while `*w` equals `expected`, at most `timeout` when it is not
// null. Spurious returns are allowed; callers always re-read the word.
inline void Wait(std::atomic<uint32_t> *w, uint32_t expected,
                 const struct timespec *timeout) {
  syscall(SYS_futex, reinterpret_cast<uint32_t *>(w), FUTEX_WAIT_PRIVATE,
          expected, timeout, nullptr, 0);
}

// Wakes at most `count` sleepers of `*w`; returns how many it woke (0 on
// an error).
inline int Wake(std::atomic<uint32_t> *w, int count) {
  const long woken = syscall(SYS_futex, reinterpret_cast<uint32_t *>(w),
                             FUTEX_WAKE_PRIVATE, count, nullptr, nullptr, 0);
  return woken > 0 ? static_cast<int>(woken) : 0;
}

inline void CpuRelax() { __builtin_ia32_pause(); }

}  // namespace futex
}  // namespace base_internal
}  // namespace lts_2020_09_23
}  // namespace trelv

#endif  // SUPPORT_FUTEX_H_
