#include "ui/support/headless_ui.hpp"

#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <map>
#include <tuple>

namespace orbisk::testing {

HeadlessUi::HeadlessUi() {
  context_ = ImGui::CreateContext();
  ImGuiIO& io = ImGui::GetIO();
  io.IniFilename = nullptr;
  io.DisplaySize = ImVec2(460.0f, 820.0f);
  io.DeltaTime = 1.0f / 60.0f;
  fonts_ = load_fonts(*io.Fonts, 1.0f);
  ImGui::StyleColorsDark();
  probe_.attach(context_);
}

HeadlessUi::~HeadlessUi() {
  probe_.detach(context_);
  ImGui::DestroyContext(context_);
}

namespace {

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
  std::map<std::tuple<float, float, float, float>, unsigned> glyphs;
  for (const ImFont* font : atlas.Fonts) {
    for (const ImFontGlyph& glyph : font->Glyphs) {
      if (glyph.Visible) glyphs.emplace(std::make_tuple(glyph.U0, glyph.V0, glyph.U1, glyph.V1), glyph.Codepoint);
    }
  }
  std::string text;
  const ImDrawData* data = ImGui::GetDrawData();
  for (int l = 0; data && l < data->CmdListsCount; ++l) {
    const auto& vertices = data->CmdLists[l]->VtxBuffer;
    for (int i = 0; i + 2 < vertices.Size; ++i) {
      auto found = glyphs.find(std::make_tuple(vertices[i].uv.x, vertices[i].uv.y, vertices[i + 2].uv.x,
                                               vertices[i + 2].uv.y));
      if (found == glyphs.end()) continue;
      append_utf8(text, found->second);
      drawn.push_back({found->second, vertices[i].col});
      i += 3;
    }
  }
  return text;
}

}  // namespace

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

bool drew(const std::string& frame_text, std::string_view expected) {
  return frame_text.find(without_blanks(expected)) != std::string::npos;
}

std::string HeadlessUi::frame(App& app, ImagesTabView* images) {
  probe_.begin_frame();
  ImGui::NewFrame();
  update_frame(app, FrameTools{&fonts_, images});
  ImGui::Render();
  glyphs_.clear();
  return text_in_draw_data(*ImGui::GetIO().Fonts, glyphs_);
}

std::optional<ImU32> HeadlessUi::colour_of(std::string_view text) const {
  std::string wanted = without_blanks(text);
  std::string drawn;
  for (const auto& glyph : glyphs_) append_utf8(drawn, glyph.code_point);
  const auto at = drawn.find(wanted);
  if (at == std::string::npos) return std::nullopt;
  // Map the byte offset back to the glyph that starts there.
  std::size_t offset = 0;
  for (const auto& glyph : glyphs_) {
    if (offset == at) return glyph.colour;
    std::string one;
    append_utf8(one, glyph.code_point);
    offset += one.size();
  }
  return std::nullopt;
}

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
  io.MousePos = ImVec2(-FLT_MAX, -FLT_MAX);
  return text;
}

AppEnvironment RecordingEnvironment::make(std::chrono::milliseconds delay) {
  AppEnvironment env;
  env.executor = io.get_executor();
  env.start_worker = [this](MessageSender tx, FtpProfile profile, StopReceiver stop, std::size_t number) {
    started.push_back({std::move(profile), number});
    worker_senders.push_back(std::move(tx));
    worker_stops.push_back(std::move(stop));
  };
  env.close_window = [this] { ++close_requests; };
  env.forget_picture = [this](const std::string& uri) { forgotten.push_back(uri); };
  env.load_config = [this] { return to_load; };
  env.save_config = [this](const Config& config) -> Expected<void, std::string> {
    saved.push_back(config);
    if (!save_error.empty()) return unexpected(save_error);
    return {};
  };
  env.lifecycle_delay = delay;
  return env;
}

bool RecordingEnvironment::run_until(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!done() && std::chrono::steady_clock::now() < deadline) {
    io.run_for(std::chrono::milliseconds(5));
    if (io.stopped()) io.restart();
  }
  return done();
}

}  // namespace orbisk::testing
