/*
 * Names the file of a profile's last picture, and the address made from that same path.
 */
#include "coordination/picture_uri.hpp"

#include <algorithm>
#include <fmt/format.h>

#include "common/text.hpp"
#include "platform/path_text.hpp"

namespace orbisk {

std::filesystem::path last_picture_path(const std::filesystem::path& work_dir, std::size_t profile_number) {
  const std::filesystem::path relative = fmt::format("LastImage/Ftp{}.jpg", profile_number);
  return work_dir.empty() ? relative : work_dir / relative;
}

std::string picture_uri(const std::filesystem::path& work_dir, std::size_t profile_number) {
  const std::filesystem::path path = last_picture_path(work_dir, profile_number);
  std::string text = to_valid_utf8(platform::utf8_from_path(path));
  std::replace(text.begin(), text.end(), '\\', '/');
  // A drive ("C:/...") goes after a third slash, as "/" does.
  return (path.has_root_name() ? "file:///" : "file://") + text;
}

}  // namespace orbisk
