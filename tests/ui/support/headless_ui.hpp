#pragma once
// Runs real frames of the window's update without a window or renderer, with
// simulated mouse input, and tells what text was drawn.

#include <asio/io_context.hpp>
#include <chrono>
#include <optional>
#include <string_view>
#include <string>
#include <vector>

#include "shell/app.hpp"
#include "shell/fonts.hpp"
#include "shell/frame.hpp"
#include "shell/item_probe.hpp"

namespace orbisk::testing {

struct DrawnGlyph {
  unsigned code_point;
  ImU32 colour;
};

std::string without_blanks(std::string_view text);

class HeadlessUi {
 public:
  HeadlessUi();
  ~HeadlessUi();
  HeadlessUi(const HeadlessUi&) = delete;
  HeadlessUi& operator=(const HeadlessUi&) = delete;

  // One frame; returns the text it drew, in drawing order, without blanks
  // (use `drew` to look for a text in it).
  std::string frame(App& app, ImagesTabView* images = nullptr);
  // Presses and releases the primary button on the item labelled `label`
  // (two frames); returns the text of the release frame. Fails the test when
  // no such item was drawn in the frame before.
  std::string click(App& app, const std::string& label, ImagesTabView* images = nullptr);

  // Colour of the first glyph of `text` in the last frame, if it was drawn.
  std::optional<ImU32> colour_of(std::string_view text) const;

  const FontSet& fonts() const { return fonts_; }
  ItemProbe& probe() { return probe_; }

 private:
  ImGuiContext* context_ = nullptr;
  FontSet fonts_;
  ItemProbe probe_;
  std::vector<DrawnGlyph> glyphs_;
};

// True when `expected` (blanks and U+FE0F ignored) was drawn in the frame.
bool drew(const std::string& frame_text, std::string_view expected);

// An environment for create_app that records what the App asks for, running
// tasks on a local io_context the test drives.
struct RecordingEnvironment {
  asio::io_context io;
  struct StartedWorker {
    FtpProfile profile;
    std::size_t number;
  };
  std::vector<StartedWorker> started;
  std::vector<MessageSender> worker_senders;  // kept so the test can speak as the workers
  std::vector<StopReceiver> worker_stops;
  std::vector<std::string> forgotten;
  std::vector<Config> saved;
  int close_requests = 0;
  Config to_load;
  std::string save_error;  // non-empty: the save fails with this text

  AppEnvironment make(std::chrono::milliseconds delay = std::chrono::milliseconds(50));
  // Runs ready handlers until `done` or a bound of a few seconds.
  bool run_until(const std::function<bool()>& done);
};

}  // namespace orbisk::testing
