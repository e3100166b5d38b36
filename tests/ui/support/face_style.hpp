#pragma once
// What FreeType reads from a font's own file: its family and whether the
// face is a bold one. Tells a bold face from a regular one by what the font
// says of itself, not by how the program named it.

#include <imgui.h>
#include <ft2build.h>
#include FT_FREETYPE_H

#include <string>

namespace orbisk::testing {

struct FaceStyle {
  std::string family;  // empty when FreeType cannot open the face
  bool bold = false;
};

inline FaceStyle face_style_of(const unsigned char* data, long size, int index) {
  FaceStyle style;
  FT_Library library = nullptr;
  if (FT_Init_FreeType(&library) != 0) return style;
  FT_Face face = nullptr;
  if (FT_New_Memory_Face(library, data, size, index, &face) == 0) {
    style.family = face->family_name ? face->family_name : "";
    style.bold = (face->style_flags & FT_STYLE_FLAG_BOLD) != 0;
    FT_Done_Face(face);
  }
  FT_Done_FreeType(library);
  return style;
}

// The face an atlas font was built from (its first source; merged fonts
// come after it).
inline FaceStyle face_style_of(const ImFont& font) {
  const ImFontConfig& source = *font.ConfigData;
  return face_style_of(static_cast<const unsigned char*>(source.FontData), source.FontDataSize, source.FontNo);
}

}  // namespace orbisk::testing
