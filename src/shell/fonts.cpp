#include "shell/fonts.hpp"

#include <imgui_internal.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iterator>

#include "platform/path_text.hpp"
#include "shell/ui_texts.hpp"

namespace orbisk {
namespace {

constexpr float body_points = 15.0f;
constexpr float title_points = 18.0f;
constexpr float heading_points = 21.0f;
constexpr float mono_points = 14.0f;
constexpr float text_sizes_points[] = {body_points, title_points, heading_points, mono_points};

// Ranges for the text fonts at start: the Latin letters a station may type,
// general punctuation, the euro sign, the bullet of the cards and the
// replacement character. Emoji code points are left out so the merged emoji
// font supplies them.
const ImWchar text_ranges[] = {0x0020, 0x024F, 0x2000, 0x206F, 0x20AC, 0x20AC, 0x25CF, 0x25CF, 0xFFFD, 0xFFFD, 0};
// The variation selector after "🖼", "⚙" and "☀" asks for their emoji form;
// it draws nothing. Not every text face has a glyph for it (DejaVu maps it to
// an empty one, Segoe UI has none), and without one ImGui draws a '?' box:
// every text font gets an invisible glyph of no width for it.
constexpr char32_t emoji_presentation_selector = 0xFE0F;
const ImWchar password_ranges[] = {0x0020, 0x007E, 0x2022, 0x2022, 0};

// Below this, scripts are small: a block of 128 code points is added at once
// (a name typed in Greek needs most of its letters). From the CJK radicals on,
// blocks hold thousands of ideographs: only the characters met are added.
constexpr char32_t first_ideographic = 0x2E80;
// Pictographs a colour font should draw even when an outline font has them.
constexpr char32_t first_pictograph = 0x1F000, last_pictograph = 0x1FAFF;

bool is_program_emoji(char32_t c) { return c >= 0x2600 && c != 0xFE0F; }

// Code points of the fixed texts that an emoji font must supply.
std::vector<char32_t> emoji_in_texts() {
  ImFontGlyphRangesBuilder builder;
  for (auto text : ui_text::all_fixed_texts) builder.AddText(text.data(), text.data() + text.size());
  std::vector<char32_t> emoji;
  for (char32_t c = 0x2600; c <= IM_UNICODE_CODEPOINT_MAX; ++c) {
    if (builder.GetBit(c) && is_program_emoji(c)) emoji.push_back(c);
  }
  return emoji;
}

float pixels(float points, float scale) { return std::round(points * scale); }
int emoji_height(float size) { return int(std::round(size * 0.95f)); }

std::vector<unsigned char> read_file(const std::string& path) {
  // Through the platform's path: a UTF-8 name is not what Windows's narrow
  // file functions take.
  std::ifstream in(platform::path_from_utf8(path), std::ios::binary);
  return std::vector<unsigned char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

FontLibrary::FontLibrary(ImFontAtlas& atlas, float scale) : atlas_(atlas), scale_(scale) {
  const FontFinder finder;
  load(finder, find_window_faces(finder));
}

FontLibrary::FontLibrary(ImFontAtlas& atlas, float scale, WindowFaces faces) : atlas_(atlas), scale_(scale) {
  load(FontFinder(), std::move(faces));
}

void FontLibrary::load(const FontFinder& finder, WindowFaces faces) {
  sans_ = std::move(faces.sans);
  sans_bold_ = std::move(faces.sans_bold);
  mono_ = std::move(faces.mono);
  colour_emoji_file_ = std::move(faces.colour_emoji);
  sans_family_ = std::move(faces.sans_family);
  mono_family_ = std::move(faces.mono_family);
  std::optional<ColourEmojiSource> colour;
  if (colour_emoji_file_) colour.emplace(colour_emoji_file_->file);
  const std::vector<char32_t> emoji = emoji_in_texts();
  if (colour && colour->usable()) {
    for (char32_t c : emoji) add_colour_glyph(*colour, c);
  }
  if (colour_glyphs_.empty()) {
    symbola_ = finder.family("Symbola");
    for (char32_t c : emoji) symbola_ranges_.insert(symbola_ranges_.end(), {ImWchar(c), ImWchar(c)});
    symbola_ranges_.push_back(0);
  }
  build();
}

bool FontLibrary::add_colour_glyph(ColourEmojiSource& source, char32_t code_point) {
  const auto picture = source.render(code_point);
  if (!picture) return false;
  ColourGlyph glyph{code_point, {}};
  for (float points : text_sizes_points) {
    const int height = emoji_height(pixels(points, scale_));
    if (glyph.by_height.contains(height)) continue;
    const int width = std::max(1, int(std::round(double(picture->width) * height / picture->height)));
    glyph.by_height.emplace(height, scale_premultiplied(*picture, width, height));
  }
  colour_glyphs_.push_back(std::move(glyph));
  return true;
}

ImFont* FontLibrary::add_face(const FontFace& face, float size, const ImWchar* ranges, bool merge) {
  std::vector<unsigned char>& bytes = file_bytes_[face.file];
  if (bytes.empty()) bytes = read_file(face.file);
  if (bytes.empty()) return nullptr;
  ImFontConfig config;
  config.FontDataOwnedByAtlas = false;
  config.FontNo = face.index;
  config.OversampleH = 1;
  config.MergeMode = merge;
  ImFont* font = atlas_.AddFontFromMemoryTTF(bytes.data(), int(bytes.size()), size, &config, ranges);
  // ImGui 1.86 takes a private copy of font data it does not own, once for
  // every size and merge (four copies of each file, 3 MB apiece for
  // Symbola). The entry is pointed back at the one copy kept here, which
  // outlives every build of the atlas.
  ImFontConfig& added = atlas_.ConfigData.back();
  if (added.FontData != bytes.data()) {
    if (added.FontDataOwnedByAtlas) IM_FREE(added.FontData);
    added.FontData = bytes.data();
    added.FontDataOwnedByAtlas = false;
  }
  return font;
}

ImFont* FontLibrary::add_text_font(TextStyle style, float points, std::vector<PaintedGlyph>& painted) {
  const float size = pixels(points, scale_);
  const bool mono = style == TextStyle::mono;
  // The style's own face first; the regular sans-serif face when that one is
  // missing or unreadable, so a strong text is at worst drawn regular.
  const std::optional<FontFace>& preferred = mono ? mono_ : style == TextStyle::strong ? sans_bold_ : sans_;
  ImFont* font = preferred ? add_face(*preferred, size, text_ranges, false) : nullptr;
  if (!font && sans_ && &preferred != &sans_) font = add_face(*sans_, size, text_ranges, false);
  if (!font) {
    ImFontConfig config;
    config.SizePixels = size;
    font = atlas_.AddFontDefault(&config);
  }
  // A 1 x 1 rectangle (the least ImGui packs) that stays transparent.
  atlas_.AddCustomRectFontGlyph(font, ImWchar(emoji_presentation_selector), 1, 1, 0.0f);
  // Later sources only fill code points the earlier ones lack. A script the
  // start ranges left out but the regular face has (Greek, Cyrillic) comes
  // from the bold face first in the strong style, so a name keeps one weight.
  for (const MergedFace& extra : mono ? mono_extra_ : sans_extra_) {
    if (style == TextStyle::strong && sans_bold_ && extra.face == sans_) {
      add_face(*sans_bold_, size, extra.ranges.data(), true);
    }
    add_face(extra.face, size, extra.ranges.data(), true);
  }
  if (!colour_glyphs_.empty()) {
    const int height = emoji_height(size);
    for (const ColourGlyph& glyph : colour_glyphs_) {
      const RgbaPicture& picture = glyph.by_height.at(height);
      const int rect = atlas_.AddCustomRectFontGlyph(font, ImWchar(glyph.code_point), picture.width, picture.height,
                                                     float(picture.width) + std::round(scale_),
                                                     ImVec2(0.0f, std::round((size - float(height)) * 0.5f)));
      painted.push_back({font, glyph.code_point, rect, &picture});
    }
  } else if (symbola_) {
    add_face(*symbola_, size, symbola_ranges_.data(), true);
  }
  return font;
}

void FontLibrary::build() {
  atlas_.Clear();
  std::vector<PaintedGlyph> painted;
  set_ = FontSet{};
  set_.colour_emoji = !colour_glyphs_.empty();
  set_.body = add_text_font(TextStyle::regular, body_points, painted);
  set_.strong = add_text_font(TextStyle::strong, body_points, painted);
  set_.title = add_text_font(TextStyle::strong, title_points, painted);
  set_.heading = add_text_font(TextStyle::regular, heading_points, painted);
  set_.mono = add_text_font(TextStyle::mono, mono_points, painted);
  set_.password = sans_ ? add_face(*sans_, pixels(body_points, scale_), password_ranges, false) : nullptr;
  if (!set_.password) set_.password = set_.body;

  unsigned char* pixels_rgba = nullptr;
  int atlas_width = 0, atlas_height = 0;
  atlas_.GetTexDataAsRGBA32(&pixels_rgba, &atlas_width, &atlas_height);
  for (const PaintedGlyph& glyph : painted) {
    const ImFontAtlasCustomRect* rect = atlas_.GetCustomRectByIndex(glyph.rect);
    if (!rect || !rect->IsPacked()) continue;
    const RgbaPicture& picture = *glyph.picture;
    for (int y = 0; y < picture.height; ++y) {
      std::copy_n(&picture.pixels[std::size_t(y) * picture.width * 4], picture.width * 4,
                  pixels_rgba + (std::size_t(rect->Y + y) * atlas_width + rect->X) * 4);
    }
    if (auto* built = const_cast<ImFontGlyph*>(glyph.font->FindGlyphNoFallback(ImWchar(glyph.code_point)))) {
      built->Colored = 1;  // drawn with its own colours, not tinted by the text colour
    }
  }
  for (ImFont* font : atlas_.Fonts) {
    if (auto* selector = const_cast<ImFontGlyph*>(font->FindGlyphNoFallback(ImWchar(emoji_presentation_selector)))) {
      selector->Visible = 0;  // nothing to draw: not even its transparent quad
    }
  }
  if (sans_ && set_.password != set_.body) set_.password->AddRemapChar('*', 0x2022);
}

bool FontLibrary::drawable(char32_t c) const {
  return set_.body->FindGlyphNoFallback(ImWchar(c)) && set_.mono->FindGlyphNoFallback(ImWchar(c));
}

void FontLibrary::request_glyphs(std::string_view utf8) {
  const char* at = utf8.data();
  const char* end = at + utf8.size();
  while (at < end) {
    unsigned int c = 0;
    at += std::max(1, ImTextCharFromUtf8(&c, at, end));
    if (c < 0x80) continue;                // ASCII is always there
    if (c < 0xA0 || c > IM_UNICODE_CODEPOINT_MAX) continue;  // controls draw nothing anyway
    if (settled_.contains(c) || drawable(c)) continue;
    requested_.insert(c);
  }
}

void FontLibrary::merge_range(std::vector<MergedFace>& faces, const FontFace& face, char32_t c) {
  const char32_t first = c < first_ideographic ? (c & ~char32_t{0x7F}) : c;
  const char32_t last = c < first_ideographic ? (c | 0x7F) : c;
  auto it = std::find_if(faces.begin(), faces.end(), [&](const MergedFace& m) { return m.face == face; });
  if (it == faces.end()) it = faces.insert(faces.end(), MergedFace{face, {0}});
  std::vector<ImWchar>& ranges = it->ranges;
  for (std::size_t i = 0; i + 1 < ranges.size(); i += 2) {
    if (ranges[i] == ImWchar(first) && ranges[i + 1] == ImWchar(last)) return;
  }
  ranges.insert(ranges.end() - 1, {ImWchar(first), ImWchar(last)});
}

bool FontLibrary::add_requested_glyphs() {
  if (requested_.empty()) return false;
  // Loaded for this batch only (a few milliseconds): new scripts are rare,
  // and the window's memory stays what it was before the first one.
  const FontFinder finder;
  std::optional<ColourEmojiSource> colour;
  auto colour_source = [&]() -> ColourEmojiSource* {
    if (!colour_emoji_file_) return nullptr;
    if (!colour) colour.emplace(colour_emoji_file_->file);
    return colour->usable() ? &*colour : nullptr;
  };
  bool changed = false;
  for (char32_t c : requested_) {
    settled_.insert(c);
    const bool pictograph = c >= first_pictograph && c <= last_pictograph;
    if (pictograph) {
      if (ColourEmojiSource* source = colour_source(); source && add_colour_glyph(*source, c)) {
        changed = true;
        continue;
      }
    }
    const auto sans = finder.covering(c, sans_family_.c_str());
    const auto mono = finder.covering(c, mono_family_.c_str());
    if (sans && !set_.body->FindGlyphNoFallback(ImWchar(c))) {
      merge_range(sans_extra_, *sans, c);
      changed = true;
    }
    if ((mono || sans) && !set_.mono->FindGlyphNoFallback(ImWchar(c))) {
      merge_range(mono_extra_, mono ? *mono : *sans, c);
      changed = true;
    }
    if (!sans && !mono && !pictograph) {
      if (ColourEmojiSource* source = colour_source(); source && add_colour_glyph(*source, c)) changed = true;
    }
  }
  requested_.clear();
  if (changed) build();
  return changed;
}

std::chrono::milliseconds draw_frame_with_glyphs(FontLibrary& fonts,
                                                 const std::function<std::chrono::milliseconds()>& draw,
                                                 const std::function<void()>& atlas_rebuilt) {
  ImGui::NewFrame();
  std::chrono::milliseconds wait = draw();
  if (!fonts.has_requests()) return wait;
  // The frame's input has been taken in; drawing it again repeats no click or
  // keystroke (ImGui sees each press once, in the frame where it began).
  ImGui::EndFrame();
  if (fonts.add_requested_glyphs() && atlas_rebuilt) atlas_rebuilt();
  ImGui::NewFrame();
  wait = draw();
  // Whatever is still missing waits for the next frame: one extra frame at most.
  return wait;
}

}  // namespace orbisk
