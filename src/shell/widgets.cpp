/*
 * Wraps ImGui calls into the spinner, buttons and input fields the panels share. The two fields
 * first run the same Escape check, which has to come before ImGui handles the key.
 */
#include "shell/widgets.hpp"

#include <imgui_internal.h>
#include <imgui_stdlib.h>

#include <algorithm>

namespace orbisk {

void draw_spinner(float size) {
  const ImVec2 top_left = ImGui::GetCursorScreenPos();
  // Reserves the square in the layout, since drawing through the draw list does not move the
  // cursor.
  ImGui::Dummy(ImVec2(size, size));
  const ImVec2 centre(top_left.x + size * 0.5f, top_left.y + size * 0.5f);
  const float start = float(ImGui::GetTime()) * 6.0f;
  ImDrawList* draw = ImGui::GetWindowDrawList();
  // The arc spans 4.2 radians, about 240 degrees, and its start advances 6 radians a second, close
  // to one turn.
  draw->PathArcTo(centre, size * 0.4f, start, start + 4.2f, 24);
  draw->PathStroke(ImGui::GetColorU32(ImGuiCol_Text), 0, std::max(2.0f, size * 0.1f));
}

float button_width(std::string_view text) {
  const std::string label(text);
  return ImGui::CalcTextSize(label.c_str(), nullptr, true).x + ImGui::GetStyle().FramePadding.x * 2.0f;
}

bool button_with_tooltip(std::string_view text, std::string_view tooltip, std::string_view id) {
  std::string label(text);
  if (!id.empty()) label.append("###").append(id);  // the identity ignores the text
  const bool clicked = ImGui::Button(label.c_str());
  if (ImGui::IsItemHovered()) ImGui::SetTooltip("%.*s", int(tooltip.size()), tooltip.data());
  return clicked;
}

namespace {

// Escape leaves the field `id` before ImGui sees it (see text_field).
void leave_on_escape(const char* id) {
  // Hashed with the current ID stack, so this must run where the field itself is drawn.
  const ImGuiID field = ImGui::GetID(id);
  if (ImGui::GetActiveID() == field && ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Escape), false)) {
    ImGui::ClearActiveID();  // drawn below as a field at rest, showing what was typed
  }
}

}  // namespace

bool text_field(const char* id, std::string& text, ImGuiInputTextFlags flags) {
  leave_on_escape(id);
  return ImGui::InputText(id, &text, flags);
}

bool number_field(const char* id, int& value) {
  leave_on_escape(id);
  return ImGui::InputInt(id, &value, 0, 0);
}

}  // namespace orbisk
