// SPDX-License-Identifier: MIT
// A stand-in for LeakSanitizer's root-region calls, for plain builds of a
// test: linked into the executable, the library finds it as it would find
// the runtime's, and tells it of every region. Like the runtime's, each
// call takes a lock of its own. Sanitizer builds have the real runtime
// and do not link this.
#ifndef TESTS_LEAK_CHECKER_STANDIN_H_
#define TESTS_LEAK_CHECKER_STANDIN_H_

#include <atomic>

namespace leak_checker_standin {

// A thread that sets `slow_registration` stays inside its next
// registration, lock held, for kSlowRegistrationMs, with
// `inside_registration` set meanwhile.
constexpr int kSlowRegistrationMs = 200;
extern thread_local bool slow_registration;
extern std::atomic<bool> inside_registration;

}  // namespace leak_checker_standin

#endif  // TESTS_LEAK_CHECKER_STANDIN_H_
