// SPDX-License-Identifier: MIT
// The README's double free: a block of the default arena freed twice, which
// must end the process with the library's report. tests/readme_report_test.sh
// holds the README's quotation of that report to what this prints.
#include "base/internal/low_level_alloc.h"

using trelv::base_internal::LowLevelAlloc;

int main() {
  void *p = LowLevelAlloc::Alloc(100);
  LowLevelAlloc::Free(p);
  LowLevelAlloc::Free(p);  // reported; the stand-in logger aborts
  return 0;
}
