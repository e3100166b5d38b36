#pragma once
// Colour emoji from a bitmap-only font (Noto Color Emoji) or a font of
// coloured outline layers (Segoe UI Emoji). ImGui's FreeType builder cannot
// size the first and draws the second in one colour, so the few emoji the
// window needs are rasterised here (at the bitmap font's only strike, or at
// that same size for layers), then scaled to the text size and handed to the
// atlas as coloured custom glyphs.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

typedef struct FT_LibraryRec_* FT_Library;
typedef struct FT_FaceRec_* FT_Face;

namespace orbisk {

struct RgbaPicture {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> pixels;  // RGBA, 4 bytes a pixel, rows top-down
};

class ColourEmojiSource {
 public:
  explicit ColourEmojiSource(const std::string& file);
  ~ColourEmojiSource();
  ColourEmojiSource(const ColourEmojiSource&) = delete;
  ColourEmojiSource& operator=(const ColourEmojiSource&) = delete;

  // False when the file is missing, not a font, or has neither a bitmap
  // strike nor colour layers.
  bool usable() const { return face_ != nullptr; }
  bool has_glyph(char32_t code_point) const;
  // The glyph at the strike's size, premultiplied RGBA; nothing when the
  // font has no colour bitmap for it.
  std::optional<RgbaPicture> render(char32_t code_point);

 private:
  // Layered glyphs are drawn this many pixels to the em, about a strike's size.
  static constexpr unsigned layered_pixels = 128;

  FT_Library library_ = nullptr;
  FT_Face face_ = nullptr;
  bool layered_ = false;
};

// Box-filter resize of a premultiplied picture, returned with straight alpha
// (the renderer blends with SRC_ALPHA, ONE_MINUS_SRC_ALPHA).
RgbaPicture scale_premultiplied(const RgbaPicture& source, int width, int height);

}  // namespace orbisk
