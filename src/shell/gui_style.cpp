/*
 * Scales ImGui's sizes, then sets a whole-pixel frame border, never under one.
 */
#include "shell/gui_style.hpp"

#include <algorithm>
#include <cmath>

namespace orbisk {

void apply_window_style(ImGuiStyle& style, float scale) {
  style.ScaleAllSizes(scale);
  style.FrameBorderSize = std::max(1.0f, std::round(scale));
}

}  // namespace orbisk
