#pragma once
// Runs real frames of the window's update without a window or renderer, with
// simulated mouse and keyboard input, and tells what was drawn and where.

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
#include "shell/keyboard_navigation.hpp"

namespace orbisk::testing {

struct DrawnGlyph {
  unsigned code_point;
  const ImFont* font;  // the atlas font the glyph belongs to
  ImU32 colour;
  ImVec2 min, max;  // the glyph's quad on screen
};

struct ScreenRect {
  float left, top, right, bottom;
  float centre_x() const { return (left + right) * 0.5f; }
  float width() const { return right - left; }
};

std::string without_blanks(std::string_view text);

class HeadlessUi {
 public:
  // A 460 x 820-point display at `scale` pixels per point, dark preset.
  explicit HeadlessUi(float scale = 1.0f);
  // The same with the window's faces given (a font file missing, say).
  HeadlessUi(float scale, WindowFaces faces);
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
  // Presses `key` for one frame (with Shift held if asked) and releases it
  // in the next; returns the text of the press frame.
  std::string press(App& app, ImGuiKey key, bool shift = false, ImagesTabView* images = nullptr);
  // Types `utf8` into whatever has the keyboard (one frame).
  void type(App& app, std::string_view utf8);

  // Colour of the first glyph of `text` in the last frame, if it was drawn.
  std::optional<ImU32> colour_of(std::string_view text) const;
  // The font the first glyph of `text` was drawn with in the last frame.
  const ImFont* font_of(std::string_view text) const;
  // Where the first occurrence of `text` (blanks ignored) was drawn.
  std::optional<ScreenRect> text_rect(std::string_view text) const;
  // Rectangles drawn with the texture `texture` (pictures), one per draw command.
  std::optional<ScreenRect> texture_rect(ImTextureID texture) const;
  // Outlines drawn in `colour` in the draw list of the ImGui window whose
  // name contains `window`, one per contiguous stroke, in drawing order.
  std::vector<ScreenRect> outlines(std::string_view window, ImU32 colour) const;
  // The label of the item holding the keyboard focus, if it was drawn.
  std::optional<std::string> focused_label() const;
  std::optional<ScreenRect> item_rect(const std::string& label) const;

  void set_display_width(float points);
  float scale() const { return scale_; }
  FontLibrary& fonts() { return *fonts_; }
  ItemProbe& probe() { return probe_; }

 private:
  HeadlessUi(float scale, std::optional<WindowFaces> faces);
  // The first drawn glyph of `text` (blanks ignored) in the last frame.
  const DrawnGlyph* first_glyph_of(std::string_view text) const;

  float scale_;
  ImGuiContext* context_ = nullptr;
  std::optional<FontLibrary> fonts_;
  FocusRing focus_;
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
    ProfileSettings site;  // its settings of Orbisk.xml
  };
  std::vector<StartedWorker> started;
  struct ProbedSite {
    WorkerPlan plan;
    std::size_t number;
  };
  std::vector<ProbedSite> probed;  // the "Tester" button's calls
  std::vector<MessageSender> worker_senders;  // kept so the test can speak as the workers
  std::vector<StopReceiver> worker_stops;
  std::vector<std::string> forgotten;
  std::vector<Config> saved;
  int close_requests = 0;
  Config to_load;
  std::string save_error;  // non-empty: the save fails with this text
  Expected<OrbiskSettings, std::string> settings_to_load = OrbiskSettings{};
  std::vector<OrbiskSettings> saved_settings;

  AppEnvironment make(std::chrono::milliseconds delay = std::chrono::milliseconds(50));
  // Runs ready handlers until `done` or a bound of a few seconds.
  bool run_until(const std::function<bool()>& done);
};

}  // namespace orbisk::testing
