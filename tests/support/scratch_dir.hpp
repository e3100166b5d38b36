#pragma once
// A fresh folder under the system's temporary folder, removed with everything
// in it when the test is done.

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <system_error>
#include <vector>

namespace orbisk::testing {

// Creates a folder that did not exist before, named `prefix` and a random
// suffix, in `parent`. Empty when that fails.
inline std::filesystem::path make_unique_folder(const std::filesystem::path& parent, const std::string& prefix) {
  std::random_device random;
  for (int attempt = 0; attempt < 16; ++attempt) {
    const auto folder = parent / (prefix + "-" + std::to_string(random()));
    std::error_code error;
    if (std::filesystem::create_directory(folder, error)) return folder;
    if (error) return {};  // create_directory reports an existing folder as false without an error
  }
  return {};
}

class ScratchDir {
 public:
  // Under `parent` when given (a tmpfs, for instance), else the system's
  // temporary folder.
  explicit ScratchDir(const std::string& prefix = "orbisk-test", const std::filesystem::path& parent = {}) {
    std::error_code ignored;
    path_ = make_unique_folder(parent.empty() ? std::filesystem::temp_directory_path(ignored) : parent, prefix);
  }
  ~ScratchDir() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  std::filesystem::path write(const std::string& name, const std::vector<std::uint8_t>& bytes) const {
    const auto file = path_ / name;
    std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                static_cast<std::streamsize>(bytes.size()));
    return file;
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace orbisk::testing
