// SPDX-License-Identifier: MIT
// Severity levels shared by the raw logger and its callers.
#ifndef SUPPORT_LOG_SEVERITY_H_
#define SUPPORT_LOG_SEVERITY_H_

namespace trelv {
inline namespace lts_2020_09_23 {

// Passed as a 32-bit value. kFatal ends the process.
enum class LogSeverity : int {
  kInfo = 0,
  kWarning = 1,
  kError = 2,
  kFatal = 3,
};

}  // namespace lts_2020_09_23
}  // namespace trelv

#endif  // SUPPORT_LOG_SEVERITY_H_
