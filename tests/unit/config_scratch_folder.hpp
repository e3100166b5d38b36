/*
 * Gives file-based tests a uniquely named folder under the system's temporary path, and whole-file
 * byte helpers. Binary mode keeps line ends untranslated, which byte-for-byte comparisons need.
 */
#pragma once
// A private folder for one test, removed with everything in it afterwards.

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>

#include <gtest/gtest.h>

#include "support/scratch_dir.hpp"

namespace orbisk::testing {

class ScratchFolder {
 public:
  ScratchFolder() {
    path_ = make_unique_folder(std::filesystem::temp_directory_path(), "orbisk-config-test");
    if (path_.empty()) ADD_FAILURE() << "no scratch folder";
  }
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;
  ~ScratchFolder() {
    std::error_code ignored;
    // The error_code overload reports failure without throwing a filesystem error, which would end
    // the program if it left this destructor.
    std::filesystem::remove_all(path_, ignored);
  }

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

inline std::string read_bytes(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void write_bytes(const std::filesystem::path& file, std::string_view bytes) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // ASSERT returns from this helper only, so the calling test carries on after a failed write.
  ASSERT_TRUE(out.good()) << file;
}

}  // namespace orbisk::testing
