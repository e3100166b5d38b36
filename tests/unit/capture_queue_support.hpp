#pragma once
// Helpers of the capture queue's tests (the shared ones and each system's own).

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/file_contents.hpp"
#include "support/scratch_dir.hpp"
#include "upload/capture_queue.hpp"

namespace orbisk::testing {

// Creation and modification times are taken from a coarse clock: space the
// files out so each gets a time of its own.
inline void next_tick() { std::this_thread::sleep_for(std::chrono::milliseconds(20)); }

inline std::vector<std::string> names_of(const std::vector<Capture>& captures) {
  std::vector<std::string> names;
  for (const auto& capture : captures) names.push_back(capture.file_name);
  return names;
}

}  // namespace orbisk::testing
