#pragma once
// Keeps one file replaced by the newest text handed in, away from the
// caller's thread: the window's thread never waits on a file.
//
// Each text replaces the file whole (a temporary beside it, then a rename,
// so a reader finds the old text or the new, never a part). A burst of
// texts handed in while a write runs is coalesced: the newest waits, the
// ones it replaced are never written. The writes run on a thread of their
// own, started when a text comes and ended when none is left, so an idle
// station holds no thread; a file system that stops answering holds that
// thread alone, and the newest text is written after it, if ever. A write
// that fails is tried again for about half a second (on Windows a reader
// holding the file open keeps it from being replaced), then given up
// without a word: the next change tries again.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/expected.hpp"

namespace orbisk {

class StatusFileWriter {
 public:
  // How a text reaches the file; platform::replace_file in the product.
  using Replace = std::function<Expected<void, std::error_code>(const std::filesystem::path&, std::string_view)>;

  explicit StatusFileWriter(std::filesystem::path file, Replace replace = {});
  ~StatusFileWriter();  // never waits: a write under way ends on its own
  StatusFileWriter(const StatusFileWriter&) = delete;
  StatusFileWriter& operator=(const StatusFileWriter&) = delete;

  // From any thread; never waits on the file.
  void submit(std::string text);
  // The last text of the run: later ones are ignored (a late drain's must
  // not undo the station's farewell).
  void submit_last(std::string text);
  // Waits at most `bound` for every text handed in to be written or
  // replaced; true when none is left.
  bool wait_written(std::chrono::milliseconds bound);

 private:
  struct State;
  void hand_in(std::string text, bool last);
  std::shared_ptr<State> state_;
};

}  // namespace orbisk
