#pragma once
// Paths to and from the UTF-8 text the rest of the program keeps.
//
// Config.xml's values and the journal are UTF-8; file names are bytes on
// Linux and UTF-16 on Windows. These two functions are the only crossing
// between them, and neither throws.

#include <filesystem>
#include <string>
#include <string_view>

namespace orbisk::platform {

// The path named by UTF-8 text. Where names are bytes the text is taken as
// it is (so a name that is not UTF-8 still round-trips); where they are
// UTF-16, an ill-formed sequence becomes U+FFFD.
std::filesystem::path path_from_utf8(std::string_view text);

// The path as UTF-8 text. Where names are bytes they are given as they are
// (callers that show them repair them); where they are UTF-16, an unpaired
// surrogate becomes U+FFFD.
std::string utf8_from_path(const std::filesystem::path& path);

}  // namespace orbisk::platform
