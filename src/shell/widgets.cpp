#include "shell/widgets.hpp"

#include <imgui.h>

#include <algorithm>

namespace orbisk {

void draw_spinner(float size) {
  const ImVec2 top_left = ImGui::GetCursorScreenPos();
  ImGui::Dummy(ImVec2(size, size));
  const ImVec2 centre(top_left.x + size * 0.5f, top_left.y + size * 0.5f);
  const float start = float(ImGui::GetTime()) * 6.0f;
  ImDrawList* draw = ImGui::GetWindowDrawList();
  draw->PathArcTo(centre, size * 0.4f, start, start + 4.2f, 24);
  draw->PathStroke(ImGui::GetColorU32(ImGuiCol_Text), 0, std::max(2.0f, size * 0.1f));
}

}  // namespace orbisk
