#pragma once
// The font atlas: a sans-serif face with its bold and a monospaced face
// chosen per system (DejaVu Sans and Sans Mono through fontconfig on Linux;
// Segoe UI and Consolas on Windows, or the DejaVu files shipped beside the
// program), with the program's emoji merged in (Noto Color Emoji or Segoe UI
// Emoji rasterised here in colour, or Symbola in monochrome). At start the
// atlas holds only the Latin letters and the program's own characters, which
// keeps it small; any other script a user types or a server sends is added
// when text first needs it, from whichever installed font has it. Without the
// bold face, strong text is drawn in the regular one; with no text face,
// ImGui's built-in font is used; a missing font never stops the window.

#include <imgui.h>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "shell/colour_emoji.hpp"
#include "platform/font_finder.hpp"

namespace orbisk {

struct FontSet {
  ImFont* body = nullptr;      // default text
  ImFont* strong = nullptr;    // default text in the strong style (bold): the cards' titles
  ImFont* title = nullptr;     // 18-point header title, strong style
  ImFont* heading = nullptr;   // heading style (update notice)
  ImFont* mono = nullptr;      // journal lines
  ImFont* password = nullptr;  // draws '*' as U+2022 for password fields
  bool colour_emoji = false;   // emoji are a colour font's coloured glyphs
};

class FontLibrary {
 public:
  // Builds `atlas` (RGBA) for the display's content `scale`. The atlas reads
  // font files the library holds: the library must outlive its last build.
  FontLibrary(ImFontAtlas& atlas, float scale);
  // The same with the faces given rather than found (a missing or unreadable
  // file falls back as a face the system lacks does).
  FontLibrary(ImFontAtlas& atlas, float scale, WindowFaces faces);
  FontLibrary(const FontLibrary&) = delete;
  FontLibrary& operator=(const FontLibrary&) = delete;

  // Valid until the next rebuild; read it again each frame.
  const FontSet& set() const { return set_; }
  float scale() const { return scale_; }

  // Notes the characters of `utf8` the atlas cannot draw yet. Cheap for text
  // it already covers: one table look-up per character outside ASCII.
  void request_glyphs(std::string_view utf8);
  bool has_requests() const { return !requested_.empty(); }

  // Finds an installed font for each requested character and rebuilds the
  // atlas with the range around it (the 128 code points of its script block,
  // or the character alone in the large ideographic blocks). Characters no
  // font has are not asked for again. Only between frames: ImGui locks the
  // atlas during one. Returns true when the atlas changed.
  bool add_requested_glyphs();

 private:
  struct MergedFace {
    FontFace face;
    std::vector<ImWchar> ranges;  // pairs, zero-terminated
  };
  struct ColourGlyph {
    char32_t code_point;
    std::map<int, RgbaPicture> by_height;  // scaled once for each text size
  };
  struct PaintedGlyph {  // a colour glyph's rectangle, filled once the atlas is packed
    ImFont* font;
    char32_t code_point;
    int rect;
    const RgbaPicture* picture;
  };

  enum class TextStyle { regular, strong, mono };

  void load(const FontFinder& finder, WindowFaces faces);
  void build();
  ImFont* add_face(const FontFace& face, float size, const ImWchar* ranges, bool merge);
  ImFont* add_text_font(TextStyle style, float points, std::vector<PaintedGlyph>& painted);
  bool add_colour_glyph(ColourEmojiSource& source, char32_t code_point);
  void merge_range(std::vector<MergedFace>& faces, const FontFace& face, char32_t code_point);
  bool drawable(char32_t code_point) const;

  ImFontAtlas& atlas_;
  float scale_;
  std::optional<FontFace> sans_, sans_bold_, mono_, colour_emoji_file_, symbola_;
  std::string sans_family_, mono_family_;  // preferred when a character is looked for
  // One copy of each font file, shared by every size and merge in the atlas.
  std::map<std::string, std::vector<unsigned char>> file_bytes_;
  std::vector<MergedFace> sans_extra_, mono_extra_;
  std::vector<ImWchar> symbola_ranges_;
  std::vector<ColourGlyph> colour_glyphs_;
  std::unordered_set<char32_t> settled_;  // looked up once: added, or in no installed font
  std::unordered_set<char32_t> requested_;
  FontSet set_;
};

// Runs one ImGui frame (NewFrame, `draw`); when it met characters the atlas
// lacked, the frame is dropped, the glyphs are added, `atlas_rebuilt` runs
// (the renderer makes its texture again) and the frame is drawn once more, so
// no frame shows a replacement box. Returns what the last `draw` returned;
// the caller renders the frame.
std::chrono::milliseconds draw_frame_with_glyphs(FontLibrary& fonts,
                                                 const std::function<std::chrono::milliseconds()>& draw,
                                                 const std::function<void()>& atlas_rebuilt);

}  // namespace orbisk
