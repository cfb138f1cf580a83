// SPDX-License-Identifier: MIT
// A caller's program, compiled with the caller's settings only: C++20, its
// own definition, and none of the subproject's warning flags (the unused
// parameters below would stop a build with -Wextra -Werror).
#include <cstdio>
#include <cstring>

#include "base/internal/low_level_alloc.h"

#if __cplusplus < 202002L || !defined(CALLER_OPTION)
#error "the caller's settings did not reach its own target"
#endif

using trelv::base_internal::LowLevelAlloc;

int main(int argc, char **argv) {
  LowLevelAlloc::Arena *arena = LowLevelAlloc::NewArena(0);
  void *p = LowLevelAlloc::AllocWithArena(1000, arena);
  if (p == nullptr) return 1;
  std::memset(p, 7, 1000);
  LowLevelAlloc::Free(p);
  if (!LowLevelAlloc::DeleteArena(arena)) return 2;
  std::puts("caller: the subproject's library works");
  return 0;
}
