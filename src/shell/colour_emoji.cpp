#include "shell/colour_emoji.hpp"

#include <ft2build.h>
#include FT_FREETYPE_H

#include <algorithm>
#include <cmath>

namespace orbisk {

ColourEmojiSource::ColourEmojiSource(const std::string& file) {
  if (FT_Init_FreeType(&library_) != 0) {
    library_ = nullptr;
    return;
  }
  if (FT_New_Face(library_, file.c_str(), 0, &face_) != 0) {
    face_ = nullptr;
    return;
  }
  // A bitmap font (Noto Color Emoji) is read at its one strike; a font of
  // coloured outline layers (Segoe UI Emoji) is drawn at that same size.
  bool sized = false;
  if (face_->num_fixed_sizes > 0) {
    sized = FT_Select_Size(face_, 0) == 0;
  } else if (FT_IS_SCALABLE(face_) && FT_HAS_COLOR(face_)) {
    sized = FT_Set_Pixel_Sizes(face_, 0, layered_pixels) == 0;
    layered_ = sized;
  }
  if (!sized) {
    FT_Done_Face(face_);
    face_ = nullptr;
  }
}

ColourEmojiSource::~ColourEmojiSource() {
  if (face_) FT_Done_Face(face_);
  if (library_) FT_Done_FreeType(library_);
}

bool ColourEmojiSource::has_glyph(char32_t code_point) const {
  return face_ && FT_Get_Char_Index(face_, code_point) != 0;
}

std::optional<RgbaPicture> ColourEmojiSource::render(char32_t code_point) {
  if (!face_) return std::nullopt;
  const FT_UInt index = FT_Get_Char_Index(face_, code_point);
  if (index == 0 || FT_Load_Glyph(face_, index, FT_LOAD_COLOR) != 0) return std::nullopt;
  FT_GlyphSlot slot = face_->glyph;
  // Layers are blended into one BGRA picture by the renderer (FreeType does
  // this for fonts with COLR and CPAL tables when loaded with FT_LOAD_COLOR).
  if (slot->format != FT_GLYPH_FORMAT_BITMAP && FT_Render_Glyph(slot, FT_RENDER_MODE_NORMAL) != 0) return std::nullopt;
  const FT_Bitmap& bitmap = slot->bitmap;
  if (bitmap.pixel_mode != FT_PIXEL_MODE_BGRA || bitmap.width == 0 || bitmap.rows == 0) return std::nullopt;
  // A strike's bitmap is the whole em square. A layered glyph's is only its
  // ink: it is placed on its em square (advance wide, ascender to descender
  // high), so it is scaled and aligned like a strike's.
  int width = static_cast<int>(bitmap.width), height = static_cast<int>(bitmap.rows), left = 0, top = 0;
  if (layered_) {
    const int ascender = static_cast<int>(face_->size->metrics.ascender >> 6);
    const int descender = static_cast<int>(face_->size->metrics.descender >> 6);
    width = std::max({width, static_cast<int>(slot->advance.x >> 6), 1});
    height = std::max(height, ascender - descender);
    left = std::clamp(slot->bitmap_left, 0, width - static_cast<int>(bitmap.width));
    top = std::clamp(ascender - slot->bitmap_top, 0, height - static_cast<int>(bitmap.rows));
  }
  RgbaPicture out{width, height, {}};
  out.pixels.resize(std::size_t(out.width) * out.height * 4);
  for (int y = 0; y < static_cast<int>(bitmap.rows); ++y) {
    const std::uint8_t* row = bitmap.buffer + std::ptrdiff_t(y) * bitmap.pitch;
    for (int x = 0; x < static_cast<int>(bitmap.width); ++x) {
      std::uint8_t* px = &out.pixels[(std::size_t(y + top) * out.width + x + left) * 4];
      px[0] = row[x * 4 + 2];
      px[1] = row[x * 4 + 1];
      px[2] = row[x * 4 + 0];
      px[3] = row[x * 4 + 3];
    }
  }
  return out;
}

RgbaPicture scale_premultiplied(const RgbaPicture& source, int width, int height) {
  RgbaPicture out{width, height, std::vector<std::uint8_t>(std::size_t(width) * height * 4)};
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

}  // namespace orbisk
