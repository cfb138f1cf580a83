// SPDX-License-Identifier: MIT
// Blocking every signal of the calling thread for a while, and putting its
// mask back. Private to the allocator: low_level_alloc.cc and the tool
// hooks it includes are the only users.
#ifndef BASE_INTERNAL_SIGNAL_MASK_H_
#define BASE_INTERNAL_SIGNAL_MASK_H_

#include <pthread.h>
#include <signal.h>

namespace trelv {
inline namespace lts_2020_09_23 {
namespace base_internal {

// The allocator's fatal report of a mask that could not be put back, with
// the error number that pthread_sigmask returned. Defined beside the
// allocator's other reports, so that it names the allocator's file.
[[noreturn]] void SignalMaskNotRestored(int err);

// The thread's mask as it was before BlockAllIf(). A plain record with
// nothing to construct, so that it also lives in static storage, zero at
// load (fork keeps one across its handlers).
struct SavedSignalMask {
  // When `block`, blocks every signal and saves the mask it replaces. A
  // failure to block leaves the mask as it was; then, as without `block`,
  // there is nothing to restore.
  void BlockAllIf(bool block) {
    restore_mask_ = false;
    if (!block) return;
    sigset_t all;
    sigfillset(&all);
    restore_mask_ = pthread_sigmask(SIG_BLOCK, &all, &saved_mask_) == 0;
  }

  // Puts the saved mask back, if there is one; fatal if the system
  // refuses.
  void Restore() {
    if (!restore_mask_) return;
    const int err = pthread_sigmask(SIG_SETMASK, &saved_mask_, nullptr);
    if (err != 0) SignalMaskNotRestored(err);
  }

  bool restore_mask_;    // signals were blocked and must be restored
  sigset_t saved_mask_;  // meaningful only while restore_mask_
};

// Every signal blocked from construction to the end of the scope, when
// `block` says so; otherwise no signal call at all.
class ScopedSignalMask {
 public:
  explicit ScopedSignalMask(bool block) { mask_.BlockAllIf(block); }
  ScopedSignalMask(const ScopedSignalMask &) = delete;
  ScopedSignalMask &operator=(const ScopedSignalMask &) = delete;
  ~ScopedSignalMask() { mask_.Restore(); }

 private:
  SavedSignalMask mask_;
};

}  // namespace base_internal
}  // namespace lts_2020_09_23
}  // namespace trelv

#endif  // BASE_INTERNAL_SIGNAL_MASK_H_
