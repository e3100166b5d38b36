#pragma once
// Finds installed font files by family name or by a character they must
// draw, in the system's own list of installed fonts (one implementation per
// system, platform/<system>/gui/font_finder.cpp). No font path is written
// into the program.

#include <optional>
#include <string>

namespace orbisk {

struct FontFace {
  std::string file;
  int index = 0;  // face within a collection (.ttc)
  bool operator==(const FontFace&) const = default;
};

// The faces the window is drawn with, each chosen by the system's own rule
// (platform/<system>/gui/font_finder.cpp), and the family names to prefer
// when a character they lack is looked for. `sans_bold` is the bold face of
// the same family as `sans`, for the strong style (the header's title, the
// cards' titles). A face that cannot be found is empty: the window then falls
// back (the regular face for bold, ImGui's own font for text, Symbola or
// nothing for emoji), it never fails.
struct WindowFaces {
  std::optional<FontFace> sans, sans_bold, mono, colour_emoji;
  std::string sans_family, mono_family;
};

class FontFinder;
WindowFaces find_window_faces(const FontFinder& finder);

class FontFinder {
 public:
  // Loads the list of installed fonts once (the costly part) for all later
  // lookups.
  FontFinder();
  ~FontFinder();
  FontFinder(const FontFinder&) = delete;
  FontFinder& operator=(const FontFinder&) = delete;

  // The regular face of an installed family whose name is exactly `family`.
  std::optional<FontFace> family(const char* family) const;
  // Its bold face, only when the family has one of its own: a regular face
  // the system would merely thicken is not one.
  std::optional<FontFace> bold(const char* family) const;

  // An outline (not bitmap-only, not colour) face that has `code_point`,
  // `preferred_family` first when it has it, otherwise the system's nearest.
  std::optional<FontFace> covering(char32_t code_point, const char* preferred_family) const;

 private:
  struct State;
  State* state_ = nullptr;
};

}  // namespace orbisk
