/*
 * Writes one line to standard error and flushes it at once.
 */
#include "platform/error_report.hpp"

#include <cstdio>

namespace orbisk::platform {

void report_error_line(std::string_view line) {
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fputc('\n', stderr);
  std::fflush(stderr);
}

}  // namespace orbisk::platform
