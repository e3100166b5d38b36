#pragma once
// Paths the operator names in environment variables (ORBISK_TRACE).

#include <filesystem>
#include <optional>

namespace orbisk::platform {

// The path held by the environment variable `name` (ASCII); nothing when it
// is not set or empty. On Windows the variable is read in UTF-16, so a path
// outside the ANSI code page works.
std::optional<std::filesystem::path> path_from_environment(const char* name);

}  // namespace orbisk::platform
