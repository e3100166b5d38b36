#pragma once
// Finds installed font files through fontconfig, by family name or by a
// character they must draw. No font path is written into the program.

#include <optional>
#include <string>

typedef struct _FcConfig FcConfig;

namespace orbisk {

struct FontFace {
  std::string file;
  int index = 0;  // face within a collection (.ttc)
  bool operator==(const FontFace&) const = default;
};

class FontFinder {
 public:
  // Loads fontconfig's configuration and font list once (the costly part)
  // for all later lookups.
  FontFinder();
  ~FontFinder();
  FontFinder(const FontFinder&) = delete;
  FontFinder& operator=(const FontFinder&) = delete;

  // The regular face of an installed family whose name is exactly `family`.
  std::optional<FontFace> family(const char* family) const;

  // An outline (not bitmap-only, not colour) face that has `code_point`,
  // `preferred_family` first when it has it, otherwise fontconfig's nearest.
  std::optional<FontFace> covering(char32_t code_point, const char* preferred_family) const;

 private:
  FcConfig* config_ = nullptr;
};

}  // namespace orbisk
