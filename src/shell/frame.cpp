#include "shell/frame.hpp"

#include <imgui.h>

#include <algorithm>
#include <cmath>

#include "shell/settings_tab.hpp"
#include "shell/journal_view.hpp"
#include "shell/images_tab.hpp"
#include "shell/ui_texts.hpp"
#include "shell/widgets.hpp"

namespace orbisk {
namespace {

constexpr ImU32 title_colour = IM_COL32(0, 160, 255, 255);
constexpr float header_spacing_points = 5.0f;
constexpr float title_gap_points = 20.0f;
constexpr float header_min_height_points = 20.0f;
constexpr ImGuiWindowFlags panel_flags = ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove |
                                         ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoSavedSettings |
                                         ImGuiWindowFlags_NoBringToFrontOnFocus;

struct TabLabel {
  std::string_view label;
  Tab tab;
};
constexpr TabLabel tab_labels[] = {
    {ui_text::journal_tab, Tab::JournalTab},
    {ui_text::images_tab, Tab::ImagesTab},
    {ui_text::settings_tab, Tab::SettingsTab},
};

// The header's vertical measures: spacing, the row, spacing. They are known
// before drawing, so the panel is sized up front and shows from the very
// first frame.
struct HeaderLayout {
  float title_height = 0.0f;
  float row_height = 0.0f;
  float spacing = 0.0f;  // above the row, and below it
  float height = 0.0f;

  void centre_on_row(float item_height) const {
    const float row_top = spacing;
    ImGui::SetCursorPosY(row_top + (row_height - item_height) * 0.5f);
  }
};

HeaderLayout header_layout(const FontSet& fonts, float scale) {
  HeaderLayout layout;
  layout.title_height = fonts.title ? fonts.title->FontSize : ImGui::GetTextLineHeight();
  layout.row_height = std::max(layout.title_height, ImGui::GetFrameHeight());
  layout.spacing = header_spacing_points * scale;
  layout.height = std::max(header_min_height_points * scale, layout.spacing + layout.row_height + layout.spacing);
  return layout;
}

// The header's panel across the top of the window, without vertical padding.
void begin_header_panel(float height) {
  const ImGuiViewport* viewport = ImGui::GetMainViewport();
  ImGui::SetNextWindowPos(viewport->WorkPos);
  ImGui::SetNextWindowSize(ImVec2(viewport->WorkSize.x, height));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(ImGui::GetStyle().WindowPadding.x, 0.0f));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 0.0f);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0.0f);
  ImGui::Begin("##orbisk_header", nullptr, panel_flags);
  ImGui::PopStyleVar(3);
}

void draw_header_title(const FontSet& fonts, const HeaderLayout& layout) {
  layout.centre_on_row(layout.title_height);
  if (fonts.title) ImGui::PushFont(fonts.title);
  ImGui::PushStyleColor(ImGuiCol_Text, title_colour);
  ImGui::TextUnformatted(ui_text::header_title.data());
  ImGui::PopStyleColor();
  if (fonts.title) ImGui::PopFont();
}

// The tab labels after the title; returns where the last one ends (window
// coordinates).
float draw_tab_labels(App& app, const FrameTools& tools, const HeaderLayout& layout) {
  for (std::size_t i = 0; i < std::size(tab_labels); ++i) {
    ImGui::SameLine(0.0f, i == 0 ? title_gap_points * tools.scale : -1.0f);
    layout.centre_on_row(ImGui::GetTextLineHeight());
    const auto& [label, tab] = tab_labels[i];
    const ImVec2 size(ImGui::CalcTextSize(label.data()).x, 0.0f);
    // Pressed by a click, or by Enter or Space while it has the keyboard focus.
    if (ImGui::Selectable(label.data(), app.current_tab == tab, 0, size) && app.current_tab != tab) {
      app.current_tab = tab;
    }
    tools.focus.add_last_item();
  }
  return ImGui::GetItemRectMax().x - ImGui::GetWindowPos().x;
}

// Right to left from the far right: the quit button, then the theme button
// to its left. In a window narrower than the whole row they stop beside
// the last tab label and run past the right edge instead of covering it.
void draw_header_buttons(App& app, const FrameTools& tools, const HeaderLayout& layout, float labels_end) {
  const ImGuiStyle& style = ImGui::GetStyle();
  const bool dark = visuals_are_dark();
  const std::string_view theme_text = dark ? ui_text::light_button : ui_text::dark_button;
  const float quit_width = button_width(ui_text::quit_button);
  const float theme_width = button_width(theme_text);
  const float group_width = theme_width + style.ItemSpacing.x + quit_width;
  const float right = ImGui::GetWindowContentRegionMax().x;
  const float group_left = std::max(right - group_width, labels_end + style.ItemSpacing.x);
  ImGui::SameLine(group_left);
  layout.centre_on_row(ImGui::GetFrameHeight());
  if (button_with_tooltip(theme_text, ui_text::theme_tooltip, "theme")) {
    if (dark) ImGui::StyleColorsLight(); else ImGui::StyleColorsDark();
  }
  tools.focus.add_last_item();
  ImGui::SameLine(group_left + theme_width + style.ItemSpacing.x);
  layout.centre_on_row(ImGui::GetFrameHeight());
  if (button_with_tooltip(ui_text::quit_button, ui_text::quit_tooltip)) request_quit(app);
  tools.focus.add_last_item();
}

// The separator along the panel's bottom row.
void draw_header_separator(float height) {
  const ImVec2 bottom_left(ImGui::GetWindowPos().x, ImGui::GetWindowPos().y + height - 1.0f);
  ImGui::GetWindowDrawList()->AddLine(bottom_left, ImVec2(bottom_left.x + ImGui::GetWindowWidth(), bottom_left.y),
                                      ImGui::GetColorU32(ImGuiCol_Separator));
}

// The top panel; returns its height.
float draw_header_bar(App& app, const FrameTools& tools) {
  const FontSet& fonts = tools.fonts.set();
  const HeaderLayout layout = header_layout(fonts, tools.scale);
  begin_header_panel(layout.height);
  draw_header_title(fonts, layout);
  const float labels_end = draw_tab_labels(app, tools, layout);
  draw_header_buttons(app, tools, layout, labels_end);
  draw_header_separator(layout.height);
  ImGui::End();
  return layout.height;
}

void draw_update_notice(const FontSet& fonts) {
  const float spinner = ImGui::GetFrameHeight();
  if (fonts.heading) ImGui::PushFont(fonts.heading);
  const ImVec2 text = ImGui::CalcTextSize(ui_text::updating_notice.data());
  const float total = text.y + ImGui::GetStyle().ItemSpacing.y + spinner;
  const ImVec2 available = ImGui::GetContentRegionAvail();
  const float left = ImGui::GetCursorPosX();
  ImGui::SetCursorPosY(ImGui::GetCursorPosY() + std::max(0.0f, (available.y - total) * 0.5f));
  ImGui::SetCursorPosX(left + std::max(0.0f, (available.x - text.x) * 0.5f));
  ImGui::TextUnformatted(ui_text::updating_notice.data());
  if (fonts.heading) ImGui::PopFont();
  ImGui::SetCursorPosX(left + std::max(0.0f, (available.x - spinner) * 0.5f));
  draw_spinner(spinner);
}

void draw_journal_tab(const App& app, const FrameTools& tools) {
  ImGui::BeginChild("##journal_scroll", ImVec2(0.0f, 0.0f), false);
  // Stick to the bottom while the view is there; stay where the user scrolled otherwise.
  const bool at_bottom = ImGui::GetScrollY() >= ImGui::GetScrollMaxY();
  draw_journal(app.journal, tools.fonts.set().mono);
  if (at_bottom) ImGui::SetScrollHereY(1.0f);
  ImGui::EndChild();
  tools.focus.add_last_item();  // a scroll area is entered with Enter, scrolled with the arrows
}

// Returns true while something on screen animates (spinner, pictures loading).
bool draw_central_panel(App& app, const FrameTools& tools, float top) {
  bool animating = app.is_updating;
  const ImGuiViewport* viewport = ImGui::GetMainViewport();
  ImGui::SetNextWindowPos(ImVec2(viewport->WorkPos.x, viewport->WorkPos.y + top));
  ImGui::SetNextWindowSize(ImVec2(viewport->WorkSize.x, std::max(1.0f, viewport->WorkSize.y - top)));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 0.0f);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0.0f);
  ImGui::Begin("##orbisk_central", nullptr, panel_flags);
  ImGui::PopStyleVar(2);
  if (app.is_updating) {
    draw_update_notice(tools.fonts.set());
  } else {
    switch (app.current_tab) {
      case Tab::JournalTab:
        draw_journal_tab(app, tools);
        break;
      case Tab::ImagesTab:
        ImGui::BeginChild("##images_scroll", ImVec2(0.0f, 0.0f), false);
        if (tools.images) animating = tools.images->draw(app, tools.scale, tools.fonts.set().strong);
        ImGui::EndChild();
        tools.focus.add_last_item();
        break;
      case Tab::SettingsTab:
        draw_settings_tab(app, tools);
        break;
    }
  }
  ImGui::End();
  return animating;
}

// Every text that did not come with the program: profile fields (shown in
// the settings tab and the cards) and journal lines (server replies, file
// names).
void request_glyphs_of_user_texts(const App& app, FontLibrary& fonts) {
  for (std::size_t number = 1; number <= profile_count; ++number) {
    const FtpProfile& profile = profile_by_number(app.config, number);
    for (const std::string* field : {&profile.name, &profile.address, &profile.user, &profile.remote_folder,
                                     &profile.watched_folder}) {
      fonts.request_glyphs(*field);
    }
  }
  for (const JournalLine& line : app.journal.lines()) fonts.request_glyphs(line.text);
}

}  // namespace

bool visuals_are_dark() {
  const ImVec4 background = ImGui::GetStyle().Colors[ImGuiCol_WindowBg];
  return 0.299f * background.x + 0.587f * background.y + 0.114f * background.z < 0.5f;
}

std::chrono::milliseconds update_frame(App& app, const FrameTools& tools) {
  tools.focus.begin_frame();
  drain_messages(app);
  const float header_height = draw_header_bar(app, tools);
  const bool animating = draw_central_panel(app, tools, header_height);
  tools.focus.end_frame();
  request_glyphs_of_user_texts(app, tools.fonts);
  return animating ? animation_repaint : idle_repaint;
}

}  // namespace orbisk
