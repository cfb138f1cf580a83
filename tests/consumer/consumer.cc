// SPDX-License-Identifier: MIT
// Uses the installed library as a caller outside the tree does.
#include <base/internal/low_level_alloc.h>

#include <cstdio>
#include <cstring>

using trelv::base_internal::LowLevelAlloc;

int main() {
  void *p = LowLevelAlloc::Alloc(100);
  if (p == nullptr) return 1;
  std::memset(p, 1, 100);
  LowLevelAlloc::Free(p);
  LowLevelAlloc::Arena *arena =
      LowLevelAlloc::NewArena(LowLevelAlloc::kAsyncSigSafe);
  void *q = LowLevelAlloc::AllocWithArena(5000, arena);
  if (q == nullptr || LowLevelAlloc::DeleteArena(arena))
    return 2;  // a block is out
  LowLevelAlloc::Free(q);
  if (!LowLevelAlloc::DeleteArena(arena)) return 3;
  std::puts("consumer: allocated, freed, created and deleted an arena");
  return 0;
}
