#pragma once
// The font atlas: DejaVu Sans and DejaVu Sans Mono found through fontconfig,
// with the program's emoji merged in. Noto Color Emoji is a bitmap-only font
// that ImGui's FreeType builder cannot size, so its few glyphs are rasterised
// here, scaled to the text size and added as coloured custom glyphs. Symbola
// (monochrome) is the fallback; with neither, emoji are missing but nothing
// fails, and without DejaVu ImGui's built-in font is used.

#include <imgui.h>

namespace orbisk {

struct FontSet {
  ImFont* body = nullptr;      // default text
  ImFont* title = nullptr;     // 18-point header title
  ImFont* heading = nullptr;   // heading style (update notice)
  ImFont* mono = nullptr;      // journal lines
  ImFont* password = nullptr;  // draws '*' as U+2022 for password fields
  bool colour_emoji = false;   // Noto Color Emoji glyphs were added
};

// Adds the fonts to `atlas` and builds it (RGBA). `scale` is the display's
// content scale.
FontSet load_fonts(ImFontAtlas& atlas, float scale);

}  // namespace orbisk
