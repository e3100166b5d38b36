#include "platform/environment.hpp"

#include <cstdlib>

namespace orbisk::platform {

std::optional<std::filesystem::path> path_from_environment(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::filesystem::path(value);  // file names are bytes: taken as they are
}

}  // namespace orbisk::platform
