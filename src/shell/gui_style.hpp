#pragma once
// The look every ImGui context of the window gets, the real one and the
// headless one the tests draw in.

#include <imgui.h>

namespace orbisk {

// Sets the toolkit's sizes for the display's content `scale` (they are given
// in points) and gives fields, checkboxes and buttons a border in the
// presets' own border colour: the light preset draws them white on light
// grey, where an empty field can hardly be seen. Colours are left to the
// dark and light presets; call once, before the first frame.
void apply_window_style(ImGuiStyle& style, float scale);

}  // namespace orbisk
