#include "shell/images_tab.hpp"

#include <imgui.h>

#include <algorithm>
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

// Draws the picture part of a card; returns true while it is loading.
bool draw_picture(PictureCache& pictures, const std::string& uri, const std::filesystem::path& path,
                  float max_width) {
  std::error_code error;
  const auto status = std::filesystem::status(path, error);
  if (error || !std::filesystem::exists(status)) {
    ImGui::TextUnformatted(ui_text::no_picture.data());
    return false;
  }
  const PictureState state = pictures.lookup(uri, path);
  if (const auto* ready = std::get_if<PictureReady>(&state)) {
    // Fill the width available (enlarging small pictures), keeping the aspect ratio.
    const float width = std::max(1.0f, max_width);
    const float height = width * float(ready->height) / float(std::max(1, ready->width));
    ImGui::Dummy(ImVec2(width, height));
    ImGui::GetWindowDrawList()->AddImageRounded(reinterpret_cast<ImTextureID>(ready->texture), ImGui::GetItemRectMin(),
                                                ImGui::GetItemRectMax(), ImVec2(0, 0), ImVec2(1, 1),
                                                IM_COL32_WHITE, picture_rounding);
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
