// SPDX-License-Identifier: MIT
// The raw logger: the one reporting channel of code that runs where
// nothing else may be called (with locks held, with all signals blocked,
// inside signal handlers).
//
// This header is the interface; a real process gets the body from another
// library of the same family. raw_logging.cc in this folder is a stand-in
// for tests, benchmarks and examples.
#ifndef SUPPORT_RAW_LOGGING_H_
#define SUPPORT_RAW_LOGGING_H_

#include "support/log_severity.h"

namespace trelv {
inline namespace lts_2020_09_23 {
namespace raw_logging_internal {

// Writes one message built from the printf-style `format`, tagged with
// `file` and `line`. Must not allocate or take locks, so that it can run
// with an arena lock held, with signals blocked and inside a handler.
// At LogSeverity::kFatal it does not return: the process ends.
__attribute__((visibility("default"), format(printf, 4, 5))) void RawLog(
    LogSeverity severity, const char *file, int line, const char *format, ...);

}  // namespace raw_logging_internal
}  // namespace lts_2020_09_23
}  // namespace trelv

#endif  // SUPPORT_RAW_LOGGING_H_
