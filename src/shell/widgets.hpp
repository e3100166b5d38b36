#pragma once
// Small drawing helpers shared by the panels.

#include <imgui.h>

#include <string>
#include <string_view>

namespace orbisk {

// A busy spinner of `size` pixels, animated from ImGui's clock.
void draw_spinner(float size);

// Width of a button showing `text` with the style's frame padding.
float button_width(std::string_view text);

// A button that shows `tooltip` while hovered; true when pressed. `id`
// keeps one identity for a button whose text changes, so the keyboard focus
// stays on it.
bool button_with_tooltip(std::string_view text, std::string_view tooltip, std::string_view id = {});

// A single-line field bound to `text`, which takes every keystroke at once.
// Escape leaves the field and keeps what it holds: ImGui's own Escape would
// put back the text the field had when it was entered, throwing typing away.
bool text_field(const char* id, std::string& text, ImGuiInputTextFlags flags = 0);

// The same for a whole number, typed in decimal (no step buttons).
bool number_field(const char* id, int& value);

}  // namespace orbisk
