#include "shell/fonts.hpp"

#include <fontconfig/fontconfig.h>
#include <ft2build.h>
#include FT_FREETYPE_H

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <strings.h>
#include <vector>

#include "shell/ui_texts.hpp"

namespace orbisk {
namespace {

constexpr float body_size = 15.0f;
constexpr float title_size = 18.0f;
constexpr float heading_size = 21.0f;
constexpr float mono_size = 14.0f;

// The file of an installed font whose family is exactly `family`.
std::optional<std::string> find_font_file(FcConfig* config, const char* family) {
  if (!config) return std::nullopt;
  std::optional<std::string> found;
  FcPattern* pattern = FcPatternCreate();
  FcPatternAddString(pattern, FC_FAMILY, reinterpret_cast<const FcChar8*>(family));
  FcPatternAddInteger(pattern, FC_WEIGHT, FC_WEIGHT_REGULAR);
  FcPatternAddInteger(pattern, FC_SLANT, FC_SLANT_ROMAN);
  FcConfigSubstitute(config, pattern, FcMatchPattern);
  FcDefaultSubstitute(pattern);
  FcResult result = FcResultNoMatch;
  if (FcPattern* match = FcFontMatch(config, pattern, &result)) {
    FcChar8* matched_family = nullptr;
    FcChar8* file = nullptr;
    if (FcPatternGetString(match, FC_FAMILY, 0, &matched_family) == FcResultMatch &&
        FcPatternGetString(match, FC_FILE, 0, &file) == FcResultMatch &&
        strcasecmp(reinterpret_cast<const char*>(matched_family), family) == 0) {
      found = reinterpret_cast<const char*>(file);
    }
    FcPatternDestroy(match);
  }
  FcPatternDestroy(pattern);
  return found;
}

bool is_emoji(ImWchar c) { return c >= 0x2600 && c != 0xFE0F; }

// Code points of the fixed texts that an emoji font must supply.
std::vector<ImWchar> emoji_in_texts() {
  ImFontGlyphRangesBuilder builder;
  for (auto text : ui_text::all_fixed_texts) builder.AddText(text.data(), text.data() + text.size());
  std::vector<ImWchar> emoji;
  for (ImWchar c = 0x2600; c <= IM_UNICODE_CODEPOINT_MAX; ++c) {
    if (builder.GetBit(c) && is_emoji(c)) emoji.push_back(c);
  }
  return emoji;
}

// Ranges for the text font: the Latin letters a station may type, general
// punctuation, the bullet of the cards, the replacement character, and the
// variation selector U+FE0F (DejaVu maps it to an empty zero-width glyph,
// instead of ImGui drawing a '?' box). Emoji code points are left out so the
// merged emoji font supplies them.
const ImWchar text_ranges[] = {0x0020, 0x024F, 0x2000, 0x206F, 0x20AC, 0x20AC, 0x25CF, 0x25CF,
                               0xFE0F, 0xFE0F, 0xFFFD, 0xFFFD, 0};
const ImWchar password_ranges[] = {0x0020, 0x007E, 0x2022, 0x2022, 0};

struct Rgba {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> pixels;  // straight (not premultiplied) RGBA
};

// Rasterises the colour emoji once at the font's only bitmap strike.
class ColourEmojiSource {
 public:
  explicit ColourEmojiSource(const std::string& file) {
    if (FT_Init_FreeType(&library_) != 0) return;
    if (FT_New_Face(library_, file.c_str(), 0, &face_) != 0) { face_ = nullptr; return; }
    if (face_->num_fixed_sizes < 1 || FT_Select_Size(face_, 0) != 0) { FT_Done_Face(face_); face_ = nullptr; }
  }
  ~ColourEmojiSource() {
    if (face_) FT_Done_Face(face_);
    if (library_) FT_Done_FreeType(library_);
  }
  ColourEmojiSource(const ColourEmojiSource&) = delete;
  ColourEmojiSource& operator=(const ColourEmojiSource&) = delete;

  bool usable() const { return face_ != nullptr; }

  // Premultiplied BGRA as FreeType gives it, converted to premultiplied RGBA.
  std::optional<Rgba> render(ImWchar code_point) {
    const FT_UInt index = FT_Get_Char_Index(face_, code_point);
    if (index == 0 || FT_Load_Glyph(face_, index, FT_LOAD_COLOR) != 0) return std::nullopt;
    const FT_Bitmap& bitmap = face_->glyph->bitmap;
    if (bitmap.pixel_mode != FT_PIXEL_MODE_BGRA || bitmap.width == 0 || bitmap.rows == 0) return std::nullopt;
    Rgba out{static_cast<int>(bitmap.width), static_cast<int>(bitmap.rows), {}};
    out.pixels.resize(std::size_t(out.width) * out.height * 4);
    for (int y = 0; y < out.height; ++y) {
      const std::uint8_t* row = bitmap.buffer + std::ptrdiff_t(y) * bitmap.pitch;
      for (int x = 0; x < out.width; ++x) {
        std::uint8_t* px = &out.pixels[(std::size_t(y) * out.width + x) * 4];
        px[0] = row[x * 4 + 2];
        px[1] = row[x * 4 + 1];
        px[2] = row[x * 4 + 0];
        px[3] = row[x * 4 + 3];
      }
    }
    return out;
  }

 private:
  FT_Library library_ = nullptr;
  FT_Face face_ = nullptr;
};

// Box-filter resize of premultiplied RGBA, then conversion to straight alpha
// (the renderer blends with SRC_ALPHA, ONE_MINUS_SRC_ALPHA).
Rgba scale_to(const Rgba& source, int width, int height) {
  Rgba out{width, height, std::vector<std::uint8_t>(std::size_t(width) * height * 4)};
  const double sx = double(source.width) / width;
  const double sy = double(source.height) / height;
  for (int y = 0; y < height; ++y) {
    const int y0 = int(y * sy), y1 = std::max(y0 + 1, std::min(source.height, int(std::ceil((y + 1) * sy))));
    for (int x = 0; x < width; ++x) {
      const int x0 = int(x * sx), x1 = std::max(x0 + 1, std::min(source.width, int(std::ceil((x + 1) * sx))));
      double sum[4] = {0, 0, 0, 0};
      int count = 0;
      for (int yy = y0; yy < y1; ++yy) {
        for (int xx = x0; xx < x1; ++xx) {
          const std::uint8_t* px = &source.pixels[(std::size_t(yy) * source.width + xx) * 4];
          for (int c = 0; c < 4; ++c) sum[c] += px[c];
          ++count;
        }
      }
      std::uint8_t* px = &out.pixels[(std::size_t(y) * width + x) * 4];
      const double alpha = sum[3] / count;
      for (int c = 0; c < 3; ++c) {
        px[c] = alpha > 0 ? std::uint8_t(std::clamp(sum[c] / count * 255.0 / alpha, 0.0, 255.0)) : 0;
      }
      px[3] = std::uint8_t(std::lround(alpha));
    }
  }
  return out;
}

struct PendingGlyph {
  ImFont* font;
  ImWchar code_point;
  int rect_id;
  Rgba picture;
};

ImFont* add_text_font(ImFontAtlas& atlas, const std::optional<std::string>& file, float size, const ImWchar* ranges) {
  ImFontConfig config;
  config.OversampleH = 1;
  if (file) {
    if (ImFont* font = atlas.AddFontFromFileTTF(file->c_str(), size, &config, ranges)) return font;
  }
  config.SizePixels = size;
  return atlas.AddFontDefault(&config);
}

}  // namespace

FontSet load_fonts(ImFontAtlas& atlas, float scale) {
  // Loading fontconfig's configuration is the costly part: once for all lookups.
  FcConfig* fontconfig = FcInitLoadConfigAndFonts();
  const auto sans = find_font_file(fontconfig, "DejaVu Sans");
  const auto mono = find_font_file(fontconfig, "DejaVu Sans Mono");
  const auto noto = find_font_file(fontconfig, "Noto Color Emoji");
  const auto symbola = noto ? std::nullopt : find_font_file(fontconfig, "Symbola");
  if (fontconfig) FcConfigDestroy(fontconfig);
  const std::vector<ImWchar> emoji = emoji_in_texts();
  std::vector<ImWchar> emoji_ranges;
  for (ImWchar c : emoji) { emoji_ranges.push_back(c); emoji_ranges.push_back(c); }
  emoji_ranges.push_back(0);

  std::optional<ColourEmojiSource> colour_source;
  if (noto) colour_source.emplace(*noto);
  std::vector<std::pair<ImWchar, Rgba>> colour_pictures;
  if (colour_source && colour_source->usable()) {
    for (ImWchar c : emoji) {
      if (auto picture = colour_source->render(c)) colour_pictures.emplace_back(c, std::move(*picture));
    }
  }

  FontSet fonts;
  fonts.colour_emoji = !colour_pictures.empty();
  std::vector<PendingGlyph> pending;
  auto add_with_emoji = [&](const std::optional<std::string>& file, float points) {
    const float size = std::round(points * scale);
    ImFont* font = add_text_font(atlas, file, size, text_ranges);
    if (fonts.colour_emoji) {
      const int height = int(std::round(size * 0.95f));
      for (const auto& [code_point, picture] : colour_pictures) {
        const int width = std::max(1, int(std::round(double(picture.width) * height / picture.height)));
        const float advance = float(width) + std::round(scale);
        const int id = atlas.AddCustomRectFontGlyph(font, code_point, width, height, advance,
                                                    ImVec2(0.0f, std::round((size - height) * 0.5f)));
        pending.push_back({font, code_point, id, scale_to(picture, width, height)});
      }
    } else if (symbola) {
      ImFontConfig merge;
      merge.MergeMode = true;
      merge.OversampleH = 1;
      atlas.AddFontFromFileTTF(symbola->c_str(), size, &merge, emoji_ranges.data());
    }
    return font;
  };

  fonts.body = add_with_emoji(sans, body_size);
  fonts.title = add_with_emoji(sans, title_size);
  fonts.heading = add_with_emoji(sans, heading_size);
  fonts.mono = add_with_emoji(mono ? mono : sans, mono_size);
  fonts.password = add_text_font(atlas, sans, std::round(body_size * scale), password_ranges);

  unsigned char* pixels = nullptr;
  int atlas_width = 0, atlas_height = 0;
  atlas.GetTexDataAsRGBA32(&pixels, &atlas_width, &atlas_height);
  for (const auto& glyph : pending) {
    const ImFontAtlasCustomRect* rect = atlas.GetCustomRectByIndex(glyph.rect_id);
    if (!rect || !rect->IsPacked()) continue;
    for (int y = 0; y < glyph.picture.height; ++y) {
      std::copy_n(&glyph.picture.pixels[std::size_t(y) * glyph.picture.width * 4], glyph.picture.width * 4,
                  pixels + (std::size_t(rect->Y + y) * atlas_width + rect->X) * 4);
    }
    if (auto* built = const_cast<ImFontGlyph*>(glyph.font->FindGlyphNoFallback(glyph.code_point))) built->Colored = 1;
  }
  if (sans) fonts.password->AddRemapChar('*', 0x2022);
  return fonts;
}

}  // namespace orbisk
