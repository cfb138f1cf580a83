// SPDX-License-Identifier: MIT
// Built without sanitizer instrumentation: a sanitizer runtime may map
// memory through here before its instrumentation can run.
#include "tests/pool_mmap.h"

#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace pools {
thread_local char *current = nullptr;
thread_local size_t *used = nullptr;
}  // namespace pools

extern "C" void *mmap(void *addr, size_t length, int prot, int flags, int fd,
                      off_t offset) {
  if (pools::current != nullptr) {
    void *p = pools::current + *pools::used;
    *pools::used += length;
    return p;
  }
  return reinterpret_cast<void *>(
      syscall(SYS_mmap, addr, length, prot, flags, fd, offset));
}
