// SPDX-License-Identifier: MIT
// Patterns for the allocator's fatal reports, as the raw logger stand-in
// writes them: "[low_level_alloc.cc:LINE] FATAL: TEXT" and a newline.
#ifndef TESTS_REPORT_H_
#define TESTS_REPORT_H_

#include <string>

namespace report {

// `text` as a regular expression that matches it literally.
inline std::string Literal(const std::string &text) {
  std::string out;
  for (char c : text) {
    if (std::string("\\^$.|?*+()[]{}").find(c) != std::string::npos)
      out += '\\';
    out += c;
  }
  return out;
}

// The whole report of a direct message from the allocator.
inline std::string Fatal(const std::string &text) {
  return "\\[low_level_alloc\\.cc:[0-9]+\\] FATAL: " + Literal(text) + "\n";
}

// The whole report of a failed check.
inline std::string Check(const std::string &condition,
                         const std::string &message) {
  return Fatal("Check " + condition + " failed: " + message);
}

// The whole report of damage that a whole-arena check found: what, and
// the address where.
inline std::string Damage(const std::string &what) {
  return "\\[low_level_alloc\\.cc:[0-9]+\\] FATAL: " + Literal(what) +
         " at 0x[0-9a-f]+\n";
}

}  // namespace report

#endif  // TESTS_REPORT_H_
