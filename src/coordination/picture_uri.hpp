#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

namespace orbisk {

// "LastImage/Ftp{n}.jpg" relative to the working directory.
std::filesystem::path last_picture_path(const std::filesystem::path& work_dir, std::size_t profile_number);

// The address under which the window caches profile n's last picture:
// "file://" + the joined path as text (invalid sequences replaced, backslashes
// turned into slashes). Used both to show and to forget, so the two agree.
std::string picture_uri(const std::filesystem::path& work_dir, std::size_t profile_number);

}  // namespace orbisk
