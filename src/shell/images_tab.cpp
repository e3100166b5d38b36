#include "shell/images_tab.hpp"

#include <imgui.h>

#include <algorithm>
#include <cmath>
#include <fmt/format.h>
#include <system_error>

#include "coordination/picture_uri.hpp"
#include "shell/ui_texts.hpp"
#include "shell/widgets.hpp"

namespace orbisk {
namespace {

constexpr ImU32 active_colour = IM_COL32(0, 200, 0, 255);
constexpr ImU32 inactive_colour = IM_COL32(220, 0, 0, 255);
constexpr ImU32 error_colour = IM_COL32(220, 50, 50, 255);
constexpr float picture_margin = 20.0f;
constexpr float picture_rounding = 4.0f;
constexpr float space_after_card = 15.0f;

// Draws a picture's strips stacked in [top_left, bottom_right] with its
// corners rounded. Each strip is drawn as the whole picture's rounded shape,
// its texture stretched to the strip's own rows and clipped to its band:
// only the picture's outer edge gets smoothed, so neighbouring strips meet
// at a whole pixel without a seam (rounding each strip's own corners would
// smooth the edges between strips into dark lines).
void draw_strips(const PictureReady& picture, ImVec2 top_left, ImVec2 bottom_right) {
  ImDrawList* draw = ImGui::GetWindowDrawList();
  const float scale = (bottom_right.y - top_left.y) / float(std::max(1, picture.height));
  constexpr float outer_smoothing = 1.0f;  // room for the smoothed outer edge
  float band_top = top_left.y - outer_smoothing;
  int row = 0;
  for (std::size_t i = 0; i < picture.strips.size(); ++i) {
    const TextureStrip& strip = picture.strips[i];
    const int first_row = row;
    row += strip.rows;
    const bool last = i + 1 == picture.strips.size();
    const float band_bottom =
        last ? bottom_right.y + outer_smoothing : std::round(top_left.y + float(row) * scale);
    const float rows = float(std::max(1, strip.rows));
    const ImVec2 uv_min(0.0f, -float(first_row) / rows);
    const ImVec2 uv_max(1.0f, float(picture.height - first_row) / rows);
    draw->PushClipRect(ImVec2(top_left.x - outer_smoothing, band_top),
                       ImVec2(bottom_right.x + outer_smoothing, band_bottom), true);
    draw->AddImageRounded(reinterpret_cast<ImTextureID>(strip.texture), top_left, bottom_right, uv_min, uv_max,
                          IM_COL32_WHITE, picture_rounding);
    draw->PopClipRect();
    band_top = band_bottom;
  }
}

// Draws the picture part of a card; returns true while it is loading.
bool draw_picture(PictureCache& pictures, const std::string& uri, const std::filesystem::path& path,
                  float max_width) {
  std::error_code error;
  const auto status = std::filesystem::status(path, error);
  if (error || !std::filesystem::exists(status)) {
    ImGui::TextUnformatted(ui_text::no_picture.data());
    return false;
  }
  const PictureState& state = pictures.lookup(uri, path);
  if (const auto* ready = std::get_if<PictureReady>(&state)) {
    // Fill the width available (enlarging small pictures), keeping the aspect ratio.
    const float width = std::max(1.0f, max_width);
    const float height = width * float(ready->height) / float(std::max(1, ready->width));
    ImGui::Dummy(ImVec2(width, height));
    draw_strips(*ready, ImGui::GetItemRectMin(), ImGui::GetItemRectMax());
    return false;
  }
  if (std::holds_alternative<PictureFailed>(state)) {
    ImGui::PushStyleColor(ImGuiCol_Text, error_colour);
    ImGui::TextUnformatted(ui_text::picture_error.data());
    ImGui::PopStyleColor();
    return false;
  }
  draw_spinner(ImGui::GetFrameHeight());
  return true;
}

}  // namespace

std::string card_title(const FtpProfile& profile, std::size_t number) {
  return profile.FtpNom.empty() ? fmt::format("FTP {}", number) : profile.FtpNom;
}

bool PictureCardsView::draw(const App& app) {
  const ImGuiStyle& style = ImGui::GetStyle();
  bool loading = false;
  for (std::size_t number = 1; number <= profile_count; ++number) {
    const FtpProfile& profile = profile_by_number(app.config, number);
    const bool active = parse_flag(profile.FtpActif);
    const std::string uri = picture_uri(app.work_dir, number);
    const std::filesystem::path path = last_picture_path(app.work_dir, number);

    // Group frame: a thin rounded border around an inner margin, drawn
    // behind the content once its height is known.
    const float card_width = ImGui::GetContentRegionAvail().x;
    const ImVec2 margin = style.FramePadding;
    const ImVec2 top_left = ImGui::GetCursorScreenPos();
    ImDrawList* draw = ImGui::GetWindowDrawList();
    draw->ChannelsSplit(2);
    draw->ChannelsSetCurrent(1);
    ImGui::SetCursorScreenPos(ImVec2(top_left.x + margin.x, top_left.y + margin.y));
    ImGui::BeginGroup();
    ImGui::PushStyleColor(ImGuiCol_Text, active ? active_colour : inactive_colour);
    const std::string title = fmt::format("{}{}", ui_text::card_bullet, card_title(profile, number));
    ImGui::TextUnformatted(title.c_str());
    ImGui::PopStyleColor();
    loading |= draw_picture(pictures_, uri, path, card_width - 2 * margin.x - picture_margin);
    ImGui::EndGroup();
    const float bottom = ImGui::GetItemRectMax().y + margin.y;
    draw->ChannelsSetCurrent(0);
    draw->AddRect(top_left, ImVec2(top_left.x + card_width, bottom), ImGui::GetColorU32(ImGuiCol_Border),
                  style.FrameRounding + 2.0f);
    draw->ChannelsMerge();
    ImGui::SetCursorScreenPos(ImVec2(top_left.x, bottom));
    ImGui::Dummy(ImVec2(card_width, space_after_card));
  }
  return loading;
}

}  // namespace orbisk
