#pragma once
// A fresh folder under the system's temporary folder, removed with everything
// in it when the test is done. Its name is random and made by an atomic
// create, so tests side by side, in one process or in several, never share
// one.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace orbisk::testing {

// Creates a folder that did not exist before, named `prefix` and a random
// suffix, in `parent`. Empty when that fails.
std::filesystem::path make_unique_folder(const std::filesystem::path& parent, const std::string& prefix);

class ScratchDir {
 public:
  // Under `parent` when given (a tmpfs, for instance), else the system's
  // temporary folder. Its path is empty when no folder could be made there:
  // a test that can do without that place skips on it.
  explicit ScratchDir(const std::string& prefix = "orbisk-test", const std::filesystem::path& parent = {});
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  // Writes `bytes` to the file `name` in the folder; its path.
  std::filesystem::path write(const std::string& name, const std::vector<std::uint8_t>& bytes) const;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

}  // namespace orbisk::testing
