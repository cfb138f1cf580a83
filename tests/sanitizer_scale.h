// SPDX-License-Identifier: MIT
// How long the tests' long loops run: a sanitizer's checks make every step
// several times slower, so under AddressSanitizer or ThreadSanitizer a loop
// takes its shorter count, long enough still to reach every path it is for.
#ifndef TESTS_SANITIZER_SCALE_H_
#define TESTS_SANITIZER_SCALE_H_

namespace scale {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kUnderSanitizer = true;
#else
constexpr bool kUnderSanitizer = false;
#endif

// `plain` steps in a plain build, `under_sanitizer` in a sanitizer's.
constexpr int Steps(int plain, int under_sanitizer) {
  return kUnderSanitizer ? under_sanitizer : plain;
}

}  // namespace scale

#endif  // TESTS_SANITIZER_SCALE_H_
