#pragma once
// Helpers of the capture queue's tests (the shared ones and each system's own).

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/scratch_dir.hpp"
#include "upload/capture_queue.hpp"

namespace orbisk::testing {

// A scratch folder of the test's own, removed afterwards.
class ScratchFolder : public ScratchDir {
 public:
  explicit ScratchFolder(const std::filesystem::path& parent = {}) : ScratchDir("orbisk-queue", parent) {}
};

inline void write_file(const std::filesystem::path& file, std::string_view content) {
  std::ofstream out(file, std::ios::binary);
  out << content;
}

inline std::string read_text(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Creation and modification times are taken from a coarse clock: space the
// files out so each gets a time of its own.
inline void next_tick() { std::this_thread::sleep_for(std::chrono::milliseconds(20)); }

inline std::vector<std::string> names_of(const std::vector<Capture>& captures) {
  std::vector<std::string> names;
  for (const auto& capture : captures) names.push_back(capture.file_name);
  return names;
}

}  // namespace orbisk::testing
