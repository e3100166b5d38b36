#pragma once
// What the gallery tests read back: the server's orbisk.json (parsed here
// with the JSON library itself, not the program's reader), a file's identity
// and modification time, and a bounded wait for the gallery to list so many
// pictures.

#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <thread>

#include <nlohmann/json.hpp>

#include "config/orbisk_file.hpp"
#include "support/file_contents.hpp"

namespace orbisk::test {

inline ProfileSettings with_gallery() {
  ProfileSettings settings;
  settings.gallery = true;
  return settings;
}

// orbisk.json in `folder`, when it is there and whole.
inline std::optional<nlohmann::json> gallery_json(const std::filesystem::path& folder) {
  std::error_code error;
  if (!std::filesystem::exists(folder / "orbisk.json", error)) return std::nullopt;
  const std::string text = read_file_text(folder / "orbisk.json");
  auto json = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (json.is_discarded() || !json.is_object() || !json.contains("pictures")) return std::nullopt;
  return json;
}

// Polls until orbisk.json in `folder` lists `count` pictures and the page is
// there beside it, or `bound` has passed.
inline bool wait_for_gallery(const std::filesystem::path& folder, std::size_t count,
                             std::chrono::milliseconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  for (;;) {
    const auto json = gallery_json(folder);
    std::error_code error;
    if (json && (*json)["pictures"].size() == count && std::filesystem::exists(folder / "index.html", error)) {
      return true;
    }
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// Which file is at a path, and when it was last written: what a second
// store, even of the same bytes, would change.
struct FileStamp {
  std::uint64_t inode = 0;
  std::int64_t modified_ns = 0;
  bool operator==(const FileStamp&) const = default;
};

inline std::optional<FileStamp> stamp_of(const std::filesystem::path& file) {
  struct stat status {};
  if (::stat(file.c_str(), &status) != 0) return std::nullopt;
  return FileStamp{status.st_ino, status.st_mtim.tv_sec * 1'000'000'000LL + status.st_mtim.tv_nsec};
}

// A file's modification time in milliseconds since 1970, as orbisk.json
// gives a capture's.
inline std::int64_t modified_ms(const std::filesystem::path& file) {
  struct stat status {};
  if (::stat(file.c_str(), &status) != 0) return -1;
  return status.st_mtim.tv_sec * 1000LL + status.st_mtim.tv_nsec / 1'000'000;
}

}  // namespace orbisk::test
