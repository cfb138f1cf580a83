// SPDX-License-Identifier: MIT
#include "tests/leak_checker_standin.h"

#include <chrono>
#include <cstddef>
#include <mutex>
#include <thread>

namespace leak_checker_standin {
namespace {
// Shared by both calls below, so an unregistration on one thread waits out another thread's slow
// registration.
std::mutex root_region_mu;
}  // namespace

thread_local bool slow_registration = false;
std::atomic<bool> inside_registration{false};

}  // namespace leak_checker_standin

using namespace leak_checker_standin;  // NOLINT(google-build-using-namespace)

extern "C" void __lsan_register_root_region(const void * /*p*/, size_t /*n*/) {
  std::lock_guard<std::mutex> lock(root_region_mu);
  if (slow_registration) {
    // Cleared before the sleep, so one request delays a single registration.
    slow_registration = false;
    inside_registration.store(true);
    std::this_thread::sleep_for(std::chrono::milliseconds(kSlowRegistrationMs));
    // Reset while the lock is still held, so the flag is true only when some thread holds
    // root_region_mu.
    inside_registration.store(false);
  }
}

extern "C" void __lsan_unregister_root_region(const void * /*p*/,
                                              size_t /*n*/) {
  std::lock_guard<std::mutex> lock(root_region_mu);
}
