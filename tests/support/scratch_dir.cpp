/*
 * Makes a uniquely named folder on construction, keeps its path as the only state, and deletes the
 * tree on destruction, reporting failure as an empty path.
 */
#include "support/scratch_dir.hpp"

#include <random>
#include <system_error>

#include "support/file_contents.hpp"

namespace orbisk::testing {

std::filesystem::path make_unique_folder(const std::filesystem::path& parent, const std::string& prefix) {
  std::random_device random;
  for (int attempt = 0; attempt < 16; ++attempt) {
    const auto folder = parent / (prefix + "-" + std::to_string(random()));
    std::error_code error;
    if (std::filesystem::create_directory(folder, error)) return folder;
    if (error) return {};  // create_directory reports an existing folder as false without an error
  }
  // Sixteen taken names in a row end like an error does, with an empty path.
  return {};
}

ScratchDir::ScratchDir(const std::string& prefix, const std::filesystem::path& parent) {
  std::error_code ignored;
  path_ = make_unique_folder(parent.empty() ? std::filesystem::temp_directory_path(ignored) : parent, prefix);
}

ScratchDir::~ScratchDir() {
  std::error_code ignored;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
}

std::filesystem::path ScratchDir::write(const std::string& name, const std::vector<std::uint8_t>& bytes) const {
  // Needs a non-empty path_: otherwise a relative `name` would land in the current directory.
  const auto file = path_ / name;
  test::write_file(file, bytes);
  return file;
}

}  // namespace orbisk::testing
