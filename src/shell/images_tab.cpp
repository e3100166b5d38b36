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
// Sizes in points, turned into pixels by the display's content scale.
constexpr float picture_margin_points = 20.0f;
constexpr float picture_rounding_points = 4.0f;
constexpr float card_rounding_points = 4.0f;
constexpr float space_after_card_points = 15.0f;

// Draws a picture's strips stacked in [top_left, bottom_right] with its
// corners rounded. Each strip is drawn as the whole picture's rounded shape,
// its texture stretched to the strip's own rows and clipped to its band:
// only the picture's outer edge gets smoothed, so neighbouring strips meet
// at a whole pixel without a seam (rounding each strip's own corners would
// smooth the edges between strips into dark lines).
void draw_strips(const PictureReady& picture, ImVec2 top_left, ImVec2 bottom_right, float rounding) {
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
                          IM_COL32_WHITE, rounding);
    draw->PopClipRect();
    band_top = band_bottom;
  }
}

// What a card shows below its title, decided before drawing so that the
// card can be sized and centred around it.
struct PicturePart {
  enum class Kind { missing, ready, failed, loading } kind;
  const PictureReady* picture = nullptr;
  ImVec2 size;
};

PicturePart plan_picture(PictureCache& pictures, const std::string& uri, const std::filesystem::path& path,
                         float max_width) {
  std::error_code error;
  const auto status = std::filesystem::status(path, error);
  if (error || !std::filesystem::exists(status)) {
    return {PicturePart::Kind::missing, nullptr, ImGui::CalcTextSize(ui_text::no_picture.data())};
  }
  const PictureState& state = pictures.lookup(uri, path);
  if (const auto* ready = std::get_if<PictureReady>(&state)) {
    // Fill the width given (enlarging small pictures), keeping the aspect ratio.
    const float width = std::max(1.0f, max_width);
    const float height = width * float(ready->height) / float(std::max(1, ready->width));
    return {PicturePart::Kind::ready, ready, ImVec2(width, height)};
  }
  if (std::holds_alternative<PictureFailed>(state)) {
    return {PicturePart::Kind::failed, nullptr, ImGui::CalcTextSize(ui_text::picture_error.data())};
  }
  const float spinner = ImGui::GetFrameHeight();
  return {PicturePart::Kind::loading, nullptr, ImVec2(spinner, spinner)};
}

// Draws the part at the cursor; returns true while it is loading.
bool draw_picture_part(const PicturePart& part, float rounding) {
  switch (part.kind) {
    case PicturePart::Kind::missing:
      ImGui::TextUnformatted(ui_text::no_picture.data());
      return false;
    case PicturePart::Kind::ready:
      ImGui::Dummy(part.size);
      draw_strips(*part.picture, ImGui::GetItemRectMin(), ImGui::GetItemRectMax(), rounding);
      return false;
    case PicturePart::Kind::failed:
      ImGui::PushStyleColor(ImGuiCol_Text, error_colour);
      ImGui::TextUnformatted(ui_text::picture_error.data());
      ImGui::PopStyleColor();
      return false;
    case PicturePart::Kind::loading:
      draw_spinner(part.size.x);
      return true;
  }
  return false;
}

}  // namespace

std::string card_title(const FtpProfile& profile, std::size_t number) {
  return profile.name.empty() ? fmt::format("FTP {}", number) : profile.name;
}

bool PictureCardsView::draw(const App& app, float scale, ImFont* title_font) {
  const ImGuiStyle& style = ImGui::GetStyle();
  // The card's inner margin is the style's frame padding, already in pixels.
  const ImVec2 margin = style.FramePadding;
  bool loading = false;
  for (std::size_t number = 1; number <= profile_count; ++number) {
    const FtpProfile& profile = profile_by_number(app.config, number);
    const bool active = parse_flag(profile.active);
    const std::string title = fmt::format("{}{}", ui_text::card_bullet, card_title(profile, number));

    // Top-down and centred: the card is as wide as what it holds, each line
    // of it is centred in it, and the card is centred in the tab.
    const float available = ImGui::GetContentRegionAvail().x;
    const float inside_card = available - 2.0f * margin.x;
    const PicturePart part = plan_picture(pictures_, picture_uri(app.work_dir, number),
                                          last_picture_path(app.work_dir, number),
                                          inside_card - picture_margin_points * scale);
    if (title_font) ImGui::PushFont(title_font);
    const float title_width = ImGui::CalcTextSize(title.c_str()).x;
    if (title_font) ImGui::PopFont();
    const float content_width = std::max(title_width, part.size.x);
    const float card_width = content_width + 2.0f * margin.x;
    const ImVec2 origin = ImGui::GetCursorScreenPos();
    const ImVec2 top_left(origin.x + std::max(0.0f, (available - card_width) * 0.5f), origin.y);
    const float content_left = top_left.x + margin.x;
    auto centre_next = [&](float width) {
      ImGui::SetCursorScreenPos(ImVec2(content_left + (content_width - width) * 0.5f, ImGui::GetCursorScreenPos().y));
    };

    // Group frame: a thin rounded border around an inner margin, drawn behind
    // the content once its height is known.
    ImDrawList* draw = ImGui::GetWindowDrawList();
    draw->ChannelsSplit(2);
    draw->ChannelsSetCurrent(1);
    ImGui::SetCursorScreenPos(ImVec2(content_left, top_left.y + margin.y));
    ImGui::BeginGroup();
    centre_next(title_width);
    if (title_font) ImGui::PushFont(title_font);
    ImGui::PushStyleColor(ImGuiCol_Text, active ? active_colour : inactive_colour);
    ImGui::TextUnformatted(title.c_str());
    ImGui::PopStyleColor();
    if (title_font) ImGui::PopFont();
    centre_next(part.size.x);
    loading |= draw_picture_part(part, picture_rounding_points * scale);
    ImGui::EndGroup();
    const float bottom = ImGui::GetItemRectMax().y + margin.y;
    draw->ChannelsSetCurrent(0);
    draw->AddRect(top_left, ImVec2(top_left.x + card_width, bottom), ImGui::GetColorU32(ImGuiCol_Border),
                  card_rounding_points * scale);
    draw->ChannelsMerge();

    // Exactly the given space to the next card: the spacer's own item
    // spacing is taken out of its height.
    ImGui::SetCursorScreenPos(ImVec2(origin.x, bottom));
    ImGui::Dummy(ImVec2(available, std::max(0.0f, space_after_card_points * scale - style.ItemSpacing.y)));
  }
  return loading;
}

}  // namespace orbisk
