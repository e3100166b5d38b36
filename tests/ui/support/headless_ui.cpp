/*
 * Drives the application's ImGui interface one frame at a time with no window or GPU, and reads
 * the result back from ImGui's draw data. A frame updates the App, renders to draw lists, then
 * matches glyph quads against the font atlas to rebuild the drawn text and a glyph list. Text,
 * font and colour queries search that list, while texture and outline queries walk the draw lists
 * themselves. Input helpers change ImGuiIO and then run frames, so later queries describe the last
 * frame they ran. RecordingEnvironment gives the App callbacks that store what they receive or
 * return preset values.
 */
#include "ui/support/headless_ui.hpp"

#include "shell/gui_style.hpp"

#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <cfloat>
#include <map>
#include <tuple>

#include "support/bounded_run.hpp"
#include "support/test_limits.hpp"

namespace orbisk::testing {

HeadlessUi::HeadlessUi(float scale) : HeadlessUi(scale, std::nullopt) {}

HeadlessUi::HeadlessUi(float scale, WindowFaces faces) : HeadlessUi(scale, std::optional(std::move(faces))) {}

HeadlessUi::HeadlessUi(float scale, std::optional<WindowFaces> faces) : scale_(scale) {
  // ImGui makes a new context current only when there is none yet, so keep one HeadlessUi alive at
  // a time: GetIO() below would otherwise reach the older one's context.
  context_ = ImGui::CreateContext();
  ImGuiIO& io = ImGui::GetIO();
  // Without this, window positions saved by one run would be loaded by the next.
  io.IniFilename = nullptr;
  io.DisplaySize = ImVec2(460.0f * scale, 820.0f * scale);
  // A fixed step keeps ImGui's timing the same on slow and fast machines.
  io.DeltaTime = 1.0f / 60.0f;
  // Maps each ImGuiKey to itself, so press() can set KeysDown through KeyMap without a platform
  // backend.
  for (int key = 0; key < ImGuiKey_COUNT; ++key) io.KeyMap[key] = key;
  if (faces) {
    fonts_.emplace(*io.Fonts, scale, std::move(*faces));
  } else {
    fonts_.emplace(*io.Fonts, scale);
  }
  apply_window_style(ImGui::GetStyle(), scale);
  enable_keyboard_navigation(io);
  ImGui::StyleColorsDark();
  // Exact geometry: outlines and pictures read back from the draw lists
  // without anti-aliasing fringes (the layout does not depend on it).
  ImGui::GetStyle().AntiAliasedLines = ImGui::GetStyle().AntiAliasedFill = false;
  // Paired with the detach in the destructor, which has to come before the context is destroyed.
  probe_.attach(context_);
}

HeadlessUi::~HeadlessUi() {
  probe_.detach(context_);
  ImGui::DestroyContext(context_);
}

namespace {

// Appends a code point as one to four UTF-8 bytes. U+00E9 takes the two-byte branch: 0xC0 | 0x03
// gives 0xC3, then 0x80 | 0x29 gives 0xA9.
void append_utf8(std::string& out, unsigned c) {
  if (c < 0x80) {
    out += char(c);
  } else if (c < 0x800) {
    out += char(0xC0 | (c >> 6));
    out += char(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += char(0xE0 | (c >> 12));
    out += char(0x80 | ((c >> 6) & 0x3F));
    out += char(0x80 | (c & 0x3F));
  } else {
    out += char(0xF0 | (c >> 18));
    out += char(0x80 | ((c >> 12) & 0x3F));
    out += char(0x80 | ((c >> 6) & 0x3F));
    out += char(0x80 | (c & 0x3F));
  }
}

// Reads back the text a frame drew: every glyph quad in the draw lists is
// recognised by its texture coordinates. Blanks draw nothing, so they are
// absent from the result.
std::string text_in_draw_data(const ImFontAtlas& atlas, std::vector<DrawnGlyph>& drawn) {
  // Exact float keys work because ImGui copies a glyph's texture coordinates into its vertices; a
  // quad it clips on the CPU gets other coordinates and goes unrecognised. If two glyphs share a
  // rectangle, emplace keeps the first one met.
  std::map<std::tuple<float, float, float, float>, std::pair<unsigned, const ImFont*>> glyphs;
  for (const ImFont* font : atlas.Fonts) {
    for (const ImFontGlyph& glyph : font->Glyphs) {
      if (glyph.Visible) {
        glyphs.emplace(std::make_tuple(glyph.U0, glyph.V0, glyph.U1, glyph.V1), std::make_pair(glyph.Codepoint, font));
      }
    }
  }
  std::string text;
  const ImDrawData* data = ImGui::GetDrawData();
  for (int l = 0; data && l < data->CmdListsCount; ++l) {
    const auto& vertices = data->CmdLists[l]->VtxBuffer;
    // A glyph quad is four vertices in a row, so i and i + 2 are opposite corners. Where nothing
    // matches, the scan moves on by one vertex, so shapes with another number of vertices cannot
    // throw it out of step.
    for (int i = 0; i + 2 < vertices.Size; ++i) {
      auto found = glyphs.find(std::make_tuple(vertices[i].uv.x, vertices[i].uv.y, vertices[i + 2].uv.x,
                                               vertices[i + 2].uv.y));
      if (found == glyphs.end()) continue;
      const auto [code_point, font] = found->second;
      append_utf8(text, code_point);
      drawn.push_back({code_point, font, vertices[i].col, vertices[i].pos, vertices[i + 2].pos});
      // With the loop's own increment this skips the four vertices of the quad.
      i += 3;
    }
  }
  return text;
}

}  // namespace

// Brings an expected text to the form a frame's text has: "● Relais Nord" becomes "●RelaisNord".
// Tabs, line breaks and no-break spaces are kept.
std::string without_blanks(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == ' ') continue;
    if (text.substr(i, 3) == "\xEF\xB8\x8F") {  // U+FE0F draws nothing
      i += 2;
      continue;
    }
    out += text[i];
  }
  return out;
}

// Texts of neighbouring items run together in a frame's text, so a match may span two items. An
// expected text of spaces alone counts as drawn.
bool drew(const std::string& frame_text, std::string_view expected) {
  return frame_text.find(without_blanks(expected)) != std::string::npos;
}

// Render() must come before the read-back, since it produces the draw data. Refilling glyphs_
// invalidates DrawnGlyph pointers taken from the previous frame.
std::string HeadlessUi::frame(App& app, ImagesTabView* images) {
  draw_frame_with_glyphs(
      *fonts_,
      [&] {
        probe_.begin_frame();
        return update_frame(app, FrameTools{*fonts_, focus_, scale_, images});
      },
      nullptr);
  ImGui::Render();
  glyphs_.clear();
  return text_in_draw_data(*ImGui::GetIO().Fonts, glyphs_);
}

// Searches the UTF-8 text rebuilt from glyphs_ and returns null when the text was not drawn. Blank
// text matches at offset 0 and so yields the frame's first glyph, if there is one.
const DrawnGlyph* HeadlessUi::first_glyph_of(std::string_view text) const {
  std::string wanted = without_blanks(text);
  std::string drawn;
  for (const auto& glyph : glyphs_) append_utf8(drawn, glyph.code_point);
  const auto at = drawn.find(wanted);
  if (at == std::string::npos) return nullptr;
  // Map the byte offset back to the glyph that starts there.
  std::size_t offset = 0;
  for (const auto& glyph : glyphs_) {
    // With "●A" drawn, "A" is found at byte 3, which is the offset reached once the three bytes of
    // "●" are counted.
    if (offset == at) return &glyph;
    std::string one;
    append_utf8(one, glyph.code_point);
    offset += one.size();
  }
  return nullptr;
}

std::optional<ImU32> HeadlessUi::colour_of(std::string_view text) const {
  const DrawnGlyph* glyph = first_glyph_of(text);
  if (!glyph) return std::nullopt;
  return glyph->colour;
}

const ImFont* HeadlessUi::font_of(std::string_view text) const {
  const DrawnGlyph* glyph = first_glyph_of(text);
  return glyph ? glyph->font : nullptr;
}

// Needs an earlier frame that drew the item, because the position comes from the probe. Runs three
// frames: hover, button down, button up.
std::string HeadlessUi::click(App& app, const std::string& label, ImagesTabView* images) {
  auto centre = probe_.centre_of(label);
  if (!centre) {
    ADD_FAILURE() << "no item labelled \"" << label << "\" in the last frame";
    return {};
  }
  ImGuiIO& io = ImGui::GetIO();
  io.MousePos = *centre;
  frame(app, images);  // hover first: ImGui decides hovering from the previous frame's windows
  io.MouseDown[0] = true;
  frame(app, images);
  io.MouseDown[0] = false;
  auto text = frame(app, images);
  // ImGui's value for no mouse, so that nothing stays hovered in later frames.
  io.MousePos = ImVec2(-FLT_MAX, -FLT_MAX);
  return text;
}

std::string HeadlessUi::press(App& app, ImGuiKey key, bool shift, ImagesTabView* images) {
  ImGuiIO& io = ImGui::GetIO();
  io.KeyShift = shift;
  io.KeysDown[io.KeyMap[key]] = true;
  auto text = frame(app, images);
  io.KeysDown[io.KeyMap[key]] = false;
  // The release frame replaces glyphs_, so colour_of() and the other queries describe this frame,
  // while the returned text is from the press frame. Shift is still held here.
  frame(app, images);
  io.KeyShift = false;
  return text;
}

void HeadlessUi::type(App& app, std::string_view utf8) {
  // The copy supplies the terminating zero that a string_view need not have.
  ImGui::GetIO().AddInputCharactersUTF8(std::string(utf8).c_str());
  frame(app);
}

std::optional<ScreenRect> HeadlessUi::text_rect(std::string_view text) const {
  const std::string wanted = without_blanks(text);
  std::string drawn;
  std::vector<std::size_t> glyph_at_byte;
  for (std::size_t i = 0; i < glyphs_.size(); ++i) {
    append_utf8(drawn, glyphs_[i].code_point);
    // resize() fills just the bytes added by this glyph: "●" followed by "F" gives 0, 0, 0, 1.
    glyph_at_byte.resize(drawn.size(), i);  // each byte maps back to its glyph
  }
  const auto at = drawn.find(wanted);
  // The empty check also keeps at + wanted.size() - 1 below from pointing before the match.
  if (at == std::string::npos || wanted.empty()) return std::nullopt;
  const std::size_t first = glyph_at_byte[at], last = glyph_at_byte[at + wanted.size() - 1];
  // Starts inside out, so the first glyph sets all four sides. Text that wraps gets one rectangle
  // around its lines.
  ScreenRect rect{FLT_MAX, FLT_MAX, -FLT_MAX, -FLT_MAX};
  for (std::size_t i = first; i <= last; ++i) {
    rect.left = std::min(rect.left, glyphs_[i].min.x);
    rect.top = std::min(rect.top, glyphs_[i].min.y);
    rect.right = std::max(rect.right, glyphs_[i].max.x);
    rect.bottom = std::max(rect.bottom, glyphs_[i].max.y);
  }
  return rect;
}

// When several draw commands use the texture, the last one in drawing order gives the result.
std::optional<ScreenRect> HeadlessUi::texture_rect(ImTextureID texture) const {
  const ImDrawData* data = ImGui::GetDrawData();
  std::optional<ScreenRect> found;
  for (int l = 0; data && l < data->CmdListsCount; ++l) {
    const ImDrawList* list = data->CmdLists[l];
    for (const ImDrawCmd& command : list->CmdBuffer) {
      if (command.TextureId != texture || command.ElemCount == 0) continue;
      ScreenRect rect{FLT_MAX, FLT_MAX, -FLT_MAX, -FLT_MAX};
      for (unsigned e = 0; e < command.ElemCount; ++e) {
        // Indices count from the command's VtxOffset, not from the start of the list's vertex
        // buffer.
        const ImVec2 pos = list->VtxBuffer[command.VtxOffset + list->IdxBuffer[command.IdxOffset + e]].pos;
        rect = {std::min(rect.left, pos.x), std::min(rect.top, pos.y), std::max(rect.right, pos.x),
                std::max(rect.bottom, pos.y)};
      }
      found = rect;
    }
  }
  return found;
}

std::vector<ScreenRect> HeadlessUi::outlines(std::string_view window, ImU32 colour) const {
  std::vector<ScreenRect> found;
  const ImDrawData* data = ImGui::GetDrawData();
  for (int l = 0; data && l < data->CmdListsCount; ++l) {
    const ImDrawList* list = data->CmdLists[l];
    if (!list->_OwnerName || std::string_view(list->_OwnerName).find(window) == std::string_view::npos) continue;
    bool in_stroke = false;
    for (const ImDrawVert& vertex : list->VtxBuffer) {
      // A stroke is a run of vertices in the wanted colour, ended by a vertex of another colour.
      // Two strokes drawn back to back in that colour come out as one rectangle, and text or fills
      // in it count too.
      if (vertex.col != colour) {
        in_stroke = false;
        continue;
      }
      if (!in_stroke) found.push_back({FLT_MAX, FLT_MAX, -FLT_MAX, -FLT_MAX});
      in_stroke = true;
      ScreenRect& rect = found.back();
      rect = {std::min(rect.left, vertex.pos.x), std::min(rect.top, vertex.pos.y), std::max(rect.right, vertex.pos.x),
              std::max(rect.bottom, vertex.pos.y)};
    }
  }
  return found;
}

std::optional<std::string> HeadlessUi::focused_label() const {
  const ImGuiContext& g = *context_;
  // ImGui can keep a NavId while hiding its highlight, as it does during mouse use; such a focus
  // is reported as none.
  if (g.NavId == 0 || g.NavDisableHighlight) return std::nullopt;
  return probe_.label_of(g.NavId);
}

std::optional<ScreenRect> HeadlessUi::item_rect(const std::string& label) const {
  const auto rect = probe_.rect_of(label);
  if (!rect) return std::nullopt;
  return ScreenRect{rect->min.x, rect->min.y, rect->max.x, rect->max.y};
}

void HeadlessUi::set_display_width(float points) { ImGui::GetIO().DisplaySize.x = points * scale_; }

// The callbacks capture this, so the RecordingEnvironment must outlive the App built from it and
// must not move.
AppEnvironment RecordingEnvironment::make(std::chrono::milliseconds delay) {
  AppEnvironment env;
  env.executor = io.get_executor();
  // No worker runs: its ends of the channels are kept. The three vectors grow together, so one
  // index means the same worker in each.
  env.start_worker = [this](MessageSender tx, WorkerPlan plan, StopReceiver stop, std::size_t number) {
    started.push_back({std::move(plan.profile), number, std::move(plan.site)});
    worker_senders.push_back(std::move(tx));
    worker_stops.push_back(std::move(stop));
  };
  env.probe_site = [this](MessageSender, WorkerPlan plan, std::size_t number) {
    probed.push_back({std::move(plan), number});
  };
  env.close_window = [this] { ++close_requests; };
  env.forget_picture = [this](const std::string& uri) { forgotten.push_back(uri); };
  env.load_config = [this] { return to_load; };
  env.save_config = [this](const Config& config) -> Expected<void, std::string> {
    // Recorded before the error check, so a save that fails still shows up in saved.
    saved.push_back(config);
    if (!save_error.empty()) return unexpected(save_error);
    return {};
  };
  env.load_settings = [this] { return settings_to_load; };
  env.save_settings = [this](const OrbiskSettings& settings) -> Expected<void, std::string> {
    saved_settings.push_back(settings);
    return {};
  };
  env.lifecycle_delay = delay;
  return env;
}

bool RecordingEnvironment::run_until(const std::function<bool()>& done) {
  return test::run_context_until(io, done, test::quick_effect_limit);
}

}  // namespace orbisk::testing
