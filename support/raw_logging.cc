// SPDX-License-Identifier: MIT
// Stand-in for the raw logger: formats on the stack, writes with one
// write(2) to standard error, and aborts at fatal severity. No heap, no
// locks, so it works with signals blocked and inside a handler.
#include "support/raw_logging.h"

#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

namespace trelv {
inline namespace lts_2020_09_23 {
namespace raw_logging_internal {
namespace {

const char *SeverityName(LogSeverity severity) {
  switch (severity) {
    case LogSeverity::kInfo:
      return "INFO";
    case LogSeverity::kWarning:
      return "WARNING";
    case LogSeverity::kError:
      return "ERROR";
    case LogSeverity::kFatal:
      return "FATAL";
  }
  return "UNKNOWN";
}

// Clamps an snprintf result to what the buffer holds.
size_t Used(int n, size_t room) {
  if (n < 0) return 0;
  return static_cast<size_t>(n) < room ? static_cast<size_t>(n) : room - 1;
}

}  // namespace

void RawLog(LogSeverity severity, const char *file, int line,
            const char *format, ...) {
  const int saved_errno = errno;
  char buf[3000];
  size_t len = Used(std::snprintf(buf, sizeof(buf), "[%s:%d] %s: ", file, line,
                                  SeverityName(severity)),
                    sizeof(buf));
  va_list ap;
  va_start(ap, format);
  // The analyzer loses va_start through the va_list array type.
  const int written_message =
      std::vsnprintf(  // NOLINT(clang-analyzer-valist.Uninitialized)
          buf + len, sizeof(buf) - len, format, ap);
  va_end(ap);
  len += Used(written_message, sizeof(buf) - len);
  if (len > sizeof(buf) - 2)
    len = sizeof(buf) - 2;  // keep room for the newline
  buf[len++] = '\n';
  ssize_t written;
  do {
    written = write(STDERR_FILENO, buf, len);
  } while (written < 0 && errno == EINTR);
  if (severity == LogSeverity::kFatal) std::abort();
  errno = saved_errno;
}

}  // namespace raw_logging_internal
}  // namespace lts_2020_09_23
}  // namespace trelv
