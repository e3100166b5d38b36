#pragma once
// Whole-file text reads and writes for the test servers' configuration and
// logs.

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "common/expected.hpp"

namespace orbisk::test {

// The file's bytes; empty when it cannot be read.
inline std::string read_text_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

inline Expected<void, std::string> write_text_file(const std::filesystem::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  if (!out) return unexpected("cannot write " + path.string());
  return {};
}

}  // namespace orbisk::test
