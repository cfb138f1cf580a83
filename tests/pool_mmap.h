// SPDX-License-Identifier: MIT
// An mmap for the differential test: while a thread names a pool, its
// mappings are carved from that pool one after another, so that two arenas
// fed from two pools see the same addresses relative to their pool.
#ifndef TESTS_POOL_MMAP_H_
#define TESTS_POOL_MMAP_H_

#include <cstddef>

namespace pools {
constexpr size_t kPoolSize = size_t{1} << 32;
extern thread_local char *current;  // the pool serving this thread's mappings
extern thread_local size_t *used;   // and how much of it is taken
}  // namespace pools

#endif  // TESTS_POOL_MMAP_H_
