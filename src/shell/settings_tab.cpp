#include "shell/settings_tab.hpp"

#include <imgui.h>

#include <algorithm>
#include <cfloat>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "shell/ui_texts.hpp"
#include "shell/widgets.hpp"

namespace orbisk {
namespace {

// Used only to measure the label column. The rows below spell their labels again, so a longer
// label added there but not here would be cut off.
constexpr const char* row_labels[] = {"Etat :", "Sécurité :", "Nom :", "Adresse :", "User :", "Pass :",
                                      "Distant :", "Local :"};
// Space between the grid's cells, in points; a cell's padding is half of it.
constexpr float cell_spacing_points = 10.0f;

void row_label(std::string_view label) {
  ImGui::TableNextRow();
  ImGui::TableSetColumnIndex(0);
  ImGui::AlignTextToFramePadding();
  ImGui::TextUnformatted(label.data(), label.data() + label.size());
  ImGui::TableSetColumnIndex(1);
}

// A flag is written only when the user toggles the box, so a text such as
// "TRUE" read from the file survives until then.
void flag_row(const FrameTools& tools, const char* label, const char* id, std::string& field, const char* on_caption,
              const char* off_caption) {
  row_label(label);
  bool on = parse_flag(field);
  const std::string caption = std::string(on ? on_caption : off_caption) + "##" + id;
  if (ImGui::Checkbox(caption.c_str(), &on)) field = flag_text(on);
  tools.focus.add_last_item();
}

void text_row(const FrameTools& tools, const char* label, const char* id, std::string& field) {
  row_label(label);
  text_field(id, field);
  tools.focus.add_last_item(FocusKind::text_field);
}

// The grid's labels column: as wide as its widest label.
float labels_column_width() {
  float width = 0.0f;
  for (const char* label : row_labels) width = std::max(width, ImGui::CalcTextSize(label).x);
  return width;
}

void draw_text(std::string_view text) { ImGui::TextUnformatted(text.data(), text.data() + text.size()); }

void strong_text(const FrameTools& tools, std::string_view text) {
  const FontSet& fonts = tools.fonts.set();
  if (fonts.strong) ImGui::PushFont(fonts.strong);
  draw_text(text);
  if (fonts.strong) ImGui::PopFont();
}

void section_heading(const FrameTools& tools, std::string_view heading) {
  ImGui::Separator();
  strong_text(tools, heading);
}

// What a field means when its label cannot say it, in the quieter colour
// under the field, wrapped at the column's edge.
void help_line(std::string_view help) {
  ImGui::PushStyleColor(ImGuiCol_Text, ImGui::GetStyleColorVec4(ImGuiCol_TextDisabled));
  ImGui::PushTextWrapPos(0.0f);
  draw_text(help);
  ImGui::PopTextWrapPos();
  ImGui::PopStyleColor();
}

float caption_width(std::string_view caption) {
  return ImGui::CalcTextSize(caption.data(), caption.data() + caption.size()).x;
}

void column_caption(std::string_view caption) {
  ImGui::AlignTextToFramePadding();
  ImGui::TextUnformatted(caption.data(), caption.data() + caption.size());
}

// Orbisk.xml's settings, one row per profile: all four at once, since they
// are few and a station sets them side by side.
void draw_web_section(App& app, const FrameTools& tools, float cell_padding) {
  section_heading(tools, ui_text::web_section);
  ImGui::PushStyleVar(ImGuiStyleVar_CellPadding, ImVec2(cell_padding, cell_padding));
  if (ImGui::BeginTable("web_grid", 4, ImGuiTableFlags_SizingFixedFit)) {
    // The addresses start where the grid's editors do, so the two line up.
    ImGui::TableSetupColumn("profiles", ImGuiTableColumnFlags_WidthFixed, labels_column_width());
    ImGui::TableSetupColumn("addresses", ImGuiTableColumnFlags_WidthStretch);
    // A checkbox is a square of the frame's height, then its caption.
    const std::string_view caption = ui_text::gallery;
    const float gallery_width = ImGui::GetFrameHeight() + ImGui::GetStyle().ItemInnerSpacing.x +
                                ImGui::CalcTextSize(caption.data(), caption.data() + caption.size()).x;
    ImGui::TableSetupColumn("galleries", ImGuiTableColumnFlags_WidthFixed, gallery_width);
    const std::string_view test = ui_text::test_site;
    const float test_width =
        ImGui::CalcTextSize(test.data(), test.data() + test.size()).x + 2.0f * ImGui::GetStyle().FramePadding.x;
    ImGui::TableSetupColumn("tests", ImGuiTableColumnFlags_WidthFixed, test_width);
    ImGui::TableNextRow();
    ImGui::TableSetColumnIndex(1);
    column_caption(ui_text::web_address);
    for (std::size_t number = 1; number <= profile_count; ++number) {
      ProfileSettings& profile = profile_settings(app.settings, number);
      const std::string name = fmt::format("FTP{}", number);
      row_label(name.c_str());
      ImGui::SetNextItemWidth(-FLT_MIN);
      text_field(fmt::format("##urlweb{}", number).c_str(), profile.web_address);
      tools.focus.add_last_item(FocusKind::text_field);
      ImGui::TableSetColumnIndex(2);
      ImGui::Checkbox(fmt::format("{}##galerie{}", ui_text::gallery, number).c_str(), &profile.gallery);
      tools.focus.add_last_item();
      ImGui::TableSetColumnIndex(3);
      // Nothing to look at without an address: the button waits for one.
      const bool has_address = !profile.web_address.empty();
      ImGui::BeginDisabled(!has_address);
      if (ImGui::Button(fmt::format("{}##tester{}", ui_text::test_site, number).c_str())) {
        probe_web_address(app, number);
      }
      ImGui::EndDisabled();
      if (has_address) tools.focus.add_last_item();
    }
    ImGui::EndTable();
  }
  ImGui::PopStyleVar();
}

// Which captures a profile holds back, one row per profile as in the web
// section above, so that the two read as one block per profile: a heading
// of its own but no separator line, which marks a new section. Nothing is
// checked here either: a share above 100 or below 0 is refused by the save,
// in red.
void draw_screening_section(App& app, const FrameTools& tools, float cell_padding) {
  ImGui::Spacing();
  strong_text(tools, ui_text::screening_section);
  ImGui::PushStyleVar(ImGuiStyleVar_CellPadding, ImVec2(cell_padding, cell_padding));
  if (ImGui::BeginTable("screening_grid", 3, ImGuiTableFlags_SizingFixedFit)) {
    ImGui::TableSetupColumn("profiles", ImGuiTableColumnFlags_WidthFixed, labels_column_width());
    ImGui::TableSetupColumn("min_content", ImGuiTableColumnFlags_WidthFixed, caption_width(ui_text::min_content));
    ImGui::TableSetupColumn("max_noise", ImGuiTableColumnFlags_WidthFixed, caption_width(ui_text::max_noise));
    ImGui::TableNextRow();
    ImGui::TableSetColumnIndex(1);
    column_caption(ui_text::min_content);
    ImGui::TableSetColumnIndex(2);
    column_caption(ui_text::max_noise);
    // Room for "100", or for a sign and two digits.
    const float field_width = caption_width("0000") + 2.0f * ImGui::GetStyle().FramePadding.x;
    for (std::size_t number = 1; number <= profile_count; ++number) {
      ProfileSettings& profile = profile_settings(app.settings, number);
      const std::string name = fmt::format("FTP{}", number);
      row_label(name.c_str());
      ImGui::SetNextItemWidth(field_width);
      number_field(fmt::format("##lignesmin{}", number).c_str(), profile.min_content_percent);
      tools.focus.add_last_item(FocusKind::text_field);
      ImGui::TableSetColumnIndex(2);
      ImGui::SetNextItemWidth(field_width);
      number_field(fmt::format("##bruitmax{}", number).c_str(), profile.max_noise_percent);
      tools.focus.add_last_item(FocusKind::text_field);
    }
    ImGui::EndTable();
  }
  ImGui::PopStyleVar();
  help_line(ui_text::min_content_help);
  help_line(ui_text::max_noise_help);
}

// ---------------------------------------------------------------- alerts

constexpr std::string_view alert_labels[] = {ui_text::alert_minutes, ui_text::alert_webhook, ui_text::alert_format,
                                             ui_text::alert_mail,    ui_text::smtp_address,  ui_text::smtp_user,
                                             ui_text::smtp_password, ui_text::watch_address};

// As wide as its widest label, and never narrower than the profile grid's
// column, so that its editors never start left of the profile's.
float alert_labels_width() {
  float width = labels_column_width();
  for (const std::string_view label : alert_labels) {
    width = std::max(width, ImGui::CalcTextSize(label.data(), label.data() + label.size()).x);
  }
  return width;
}

// A field as wide as the column: addresses are long. A password field
// shows its bullets in the password font, as the profile's does.
void wide_text_row(const FrameTools& tools, std::string_view label, const char* id, std::string& field,
                   ImGuiInputTextFlags flags = 0) {
  row_label(label);
  ImGui::SetNextItemWidth(-FLT_MIN);
  ImFont* const password_font = (flags & ImGuiInputTextFlags_Password) ? tools.fonts.set().password : nullptr;
  if (password_font) ImGui::PushFont(password_font);
  text_field(id, field, flags);
  if (password_font) ImGui::PopFont();
  tools.focus.add_last_item(FocusKind::text_field);
}

void format_row(const FrameTools& tools, AlertFormat& format) {
  row_label(ui_text::alert_format);
  const std::string json = fmt::format("{}##format_json", ui_text::alert_format_json);
  if (ImGui::RadioButton(json.c_str(), format == AlertFormat::json)) format = AlertFormat::json;
  tools.focus.add_last_item();
  ImGui::SameLine();
  const std::string text = fmt::format("{}##format_texte", ui_text::alert_format_text);
  if (ImGui::RadioButton(text.c_str(), format == AlertFormat::texte)) format = AlertFormat::texte;
  tools.focus.add_last_item();
  help_line(ui_text::alert_format_help);
}

// Orbisk.xml's station-wide alert settings. Nothing is checked here: the
// save refuses a value the file could not hold, in the journal, as it does
// for a web address.
void draw_alert_section(App& app, const FrameTools& tools, float cell_padding) {
  section_heading(tools, ui_text::alert_section);
  AlertSettings& alerts = app.settings.alerts;
  ImGui::PushStyleVar(ImGuiStyleVar_CellPadding, ImVec2(cell_padding, cell_padding));
  if (ImGui::BeginTable("alert_grid", 2, ImGuiTableFlags_SizingFixedFit)) {
    ImGui::TableSetupColumn("labels", ImGuiTableColumnFlags_WidthFixed, alert_labels_width());
    ImGui::TableSetupColumn("editors", ImGuiTableColumnFlags_WidthStretch);
    row_label(ui_text::alert_minutes);
    // Room for five digits: a week is 10080 minutes.
    ImGui::SetNextItemWidth(ImGui::CalcTextSize("000000").x + 2.0f * ImGui::GetStyle().FramePadding.x);
    number_field("##alerteminutes", alerts.minutes);
    tools.focus.add_last_item(FocusKind::text_field);
    help_line(ui_text::alert_minutes_help);
    wide_text_row(tools, ui_text::alert_webhook, "##alertewebhook", alerts.webhook);
    format_row(tools, alerts.format);
    wide_text_row(tools, ui_text::alert_mail, "##alertemail", alerts.mail);
    wide_text_row(tools, ui_text::smtp_address, "##smtpadress", alerts.smtp_address);
    help_line(ui_text::smtp_address_help);
    wide_text_row(tools, ui_text::smtp_user, "##smtpuser", alerts.smtp_user);
    wide_text_row(tools, ui_text::smtp_password, "##smtppassw", alerts.smtp_password, ImGuiInputTextFlags_Password);
    wide_text_row(tools, ui_text::watch_address, "##urlveille", alerts.watch_address);
    help_line(ui_text::watch_address_help);
    ImGui::EndTable();
  }
  ImGui::PopStyleVar();
}

void draw_profile_selector(App& app, const FrameTools& tools) {
  for (std::size_t number = 1; number <= profile_count; ++number) {
    if (number > 1) ImGui::SameLine();
    const std::string label = std::to_string(number);
    const float width = ImGui::CalcTextSize(label.c_str()).x;
    if (ImGui::Selectable(label.c_str(), app.selected_profile == number, 0, ImVec2(width, 0)) &&
        app.selected_profile != number) {
      app.selected_profile = number;
    }
    tools.focus.add_last_item();
  }
}

void draw_profile_grid(FtpProfile& profile, const FrameTools& tools, float cell_padding) {
  ImGui::PushStyleVar(ImGuiStyleVar_CellPadding, ImVec2(cell_padding, cell_padding));
  if (ImGui::BeginTable("profile_grid", 2, ImGuiTableFlags_SizingFixedFit)) {
    // Widths given up front: a table measured from its own content would
    // clip the labels in the frame the tab first appears.
    ImGui::TableSetupColumn("labels", ImGuiTableColumnFlags_WidthFixed, labels_column_width());
    ImGui::TableSetupColumn("editors", ImGuiTableColumnFlags_WidthStretch);
    flag_row(tools, "Etat :", "actif", profile.active, "ACTIF", "INACTIF");
    flag_row(tools, "Sécurité :", "secure", profile.explicit_tls, "FTPS (Sécurisé)", "FTP (Clair)");
    text_row(tools, "Nom :", "##nom", profile.name);
    text_row(tools, "Adresse :", "##adresse", profile.address);
    text_row(tools, "User :", "##user", profile.user);
    row_label("Pass :");
    const FontSet& fonts = tools.fonts.set();
    if (fonts.password) ImGui::PushFont(fonts.password);
    text_field("##pass", profile.password, ImGuiInputTextFlags_Password);
    if (fonts.password) ImGui::PopFont();
    tools.focus.add_last_item(FocusKind::text_field);
    text_row(tools, "Distant :", "##distant", profile.remote_folder);
    text_row(tools, "Local :", "##local", profile.watched_folder);
    ImGui::EndTable();
  }
  ImGui::PopStyleVar();
}

}  // namespace

void draw_settings_tab(App& app, const FrameTools& tools) {
  // The settings are taller than the window since the alerts joined them:
  // they scroll (Tab brings the field it reaches into view), and the button
  // stays in view below them.
  ImGui::BeginChild("##settings_scroll", ImVec2(0.0f, -ImGui::GetFrameHeightWithSpacing()), false);
  draw_profile_selector(app, tools);
  ImGui::Separator();
  const float cell_padding = cell_spacing_points * tools.scale * 0.5f;
  draw_profile_grid(profile_by_number(app.config, app.selected_profile), tools, cell_padding);
  draw_web_section(app, tools, cell_padding);
  draw_screening_section(app, tools, cell_padding);
  draw_alert_section(app, tools, cell_padding);
  ImGui::EndChild();

  if (ImGui::Button(std::string(ui_text::save_and_apply).c_str())) apply_settings(app);
  tools.focus.add_last_item();
}

}  // namespace orbisk
