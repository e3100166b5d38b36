#pragma once
// One frame of the window: take in what the tasks sent, draw the header bar
// and the central panel. Runs on the window's thread inside an ImGui frame.

#include <chrono>

#include "shell/app.hpp"
#include "shell/fonts.hpp"
#include "shell/keyboard_navigation.hpp"

namespace orbisk {

class ImagesTabView;

struct FrameTools {
  FontLibrary& fonts;
  FocusRing& focus;
  float scale = 1.0f;               // the display's content scale: pixels per point
  ImagesTabView* images = nullptr;  // may be null (tab drawn empty)
};

inline constexpr std::chrono::milliseconds idle_repaint{500};
inline constexpr std::chrono::milliseconds animation_repaint{33};

// Drains the channel, draws the frame and returns the longest the shell may
// wait before the next frame. Asks `tools.fonts` for the glyphs of every
// text a user or a server supplied (profiles, journal).
std::chrono::milliseconds update_frame(App& app, const FrameTools& tools);

// True while the GUI context holds dark visuals.
bool visuals_are_dark();

}  // namespace orbisk
