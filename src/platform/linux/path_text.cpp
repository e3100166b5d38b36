#include "platform/path_text.hpp"

namespace orbisk::platform {

// Linux names are bytes: both ways are a copy.
std::filesystem::path path_from_utf8(std::string_view text) { return std::filesystem::path(std::string(text)); }

std::string utf8_from_path(const std::filesystem::path& path) { return path.native(); }

}  // namespace orbisk::platform
