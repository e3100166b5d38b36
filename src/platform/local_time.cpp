/*
 * Formats a time as local calendar text.
 */
#include "platform/local_time.hpp"

namespace orbisk::platform {

std::string format_local_time(std::time_t at, const char* pattern) {
  const std::tm local = local_time(at);
  char buffer[64];
  // Output that does not fit gives length 0, hence an empty string.
  const std::size_t length = std::strftime(buffer, sizeof buffer, pattern, &local);
  return std::string(buffer, length);
}

}  // namespace orbisk::platform
