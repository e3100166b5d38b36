#pragma once
// Writes of the test servers' configuration files, with the error a server's
// start reports. Read them back with read_file_text (support/file_contents.hpp).

#include <filesystem>
#include <string>

#include "common/expected.hpp"
#include "support/file_contents.hpp"

namespace orbisk::test {

inline Expected<void, std::string> write_text_file(const std::filesystem::path& path, const std::string& text) {
  if (!write_file(path, text)) return unexpected("cannot write " + path.string());
  return {};
}

}  // namespace orbisk::test
