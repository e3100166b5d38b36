#include "shell/journal_view.hpp"

namespace orbisk {
namespace {

constexpr ImU32 success_colour = IM_COL32(0, 200, 50, 255);
constexpr ImU32 failure_colour = IM_COL32(220, 50, 50, 255);

}  // namespace

void draw_journal(const Journal& journal, ImFont* mono_font) {
  if (mono_font) ImGui::PushFont(mono_font);
  for (const JournalLine& line : journal.lines()) {
    const LineColour colour = line.colour;
    if (colour != LineColour::normal) {
      ImGui::PushStyleColor(ImGuiCol_Text, colour == LineColour::success ? success_colour : failure_colour);
    }
    ImGui::PushTextWrapPos(0.0f);
    ImGui::TextUnformatted(line.text.data(), line.text.data() + line.text.size());
    ImGui::PopTextWrapPos();
    if (colour != LineColour::normal) ImGui::PopStyleColor();
  }
  if (mono_font) ImGui::PopFont();
}

}  // namespace orbisk
