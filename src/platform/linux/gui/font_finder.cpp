#include "platform/font_finder.hpp"

#include <fontconfig/fontconfig.h>

#include <cstring>
#include <strings.h>

namespace orbisk {
namespace {

const FcChar8* fc_text(const char* text) { return reinterpret_cast<const FcChar8*>(text); }

// The path belongs to the pattern, so it is copied into the FontFace and outlives it. Without a
// file there is no face; without an index the first face is meant.
std::optional<FontFace> face_of(FcPattern* font) {
  FcChar8* file = nullptr;
  if (FcPatternGetString(font, FC_FILE, 0, &file) != FcResultMatch) return std::nullopt;
  int index = 0;
  if (FcPatternGetInteger(font, FC_INDEX, 0, &index) != FcResultMatch) index = 0;
  return FontFace{reinterpret_cast<const char*>(file), index};
}

// Faces ImGui's FreeType builder can size: scalable outlines in TrueType or
// CFF, without colour (colour emoji fonts are bitmap strikes).
bool is_plain_outline(FcPattern* font) {
  FcBool scalable = FcFalse;
  // A missing property is read differently in each test: no scalable flag rejects the font, while
  // no colour flag or no format name lets it pass.
  if (FcPatternGetBool(font, FC_SCALABLE, 0, &scalable) != FcResultMatch || !scalable) return false;
  FcBool colour = FcFalse;
  if (FcPatternGetBool(font, FC_COLOR, 0, &colour) == FcResultMatch && colour) return false;
  FcChar8* format = nullptr;
  if (FcPatternGetString(font, FC_FONTFORMAT, 0, &format) == FcResultMatch) {
    const char* name = reinterpret_cast<const char*>(format);
    if (std::strcmp(name, "TrueType") != 0 && std::strcmp(name, "CFF") != 0) return false;
  }
  return true;
}

}  // namespace

// fontconfig's configuration and font list.
struct FontFinder::State {
  FcConfig* config;
};

FontFinder::FontFinder() : state_(new State{FcInitLoadConfigAndFonts()}) {}

FontFinder::~FontFinder() {
  if (state_->config) FcConfigDestroy(state_->config);
  delete state_;
}

namespace {

// Above the regular weight, whether `match` is a face of that weight: for a
// weight the family lacks, fontconfig answers with another of its faces,
// gives it the weight asked for and marks it to be thickened when drawn
// (FC_EMBOLDEN), which ImGui does not do.
bool has_own_weight(FcPattern* match, int weight) {
  if (weight <= FC_WEIGHT_REGULAR) return true;
  int matched = FC_WEIGHT_REGULAR;
  if (FcPatternGetInteger(match, FC_WEIGHT, 0, &matched) != FcResultMatch || matched < weight) return false;
  FcBool thickened = FcFalse;
  return FcPatternGetBool(match, FC_EMBOLDEN, 0, &thickened) != FcResultMatch || !thickened;
}

// The face of `family` (exactly) at `weight`.
std::optional<FontFace> family_face(FcConfig* config, const char* family, int weight) {
  if (!config) return std::nullopt;
  std::optional<FontFace> found;
  FcPattern* pattern = FcPatternCreate();
  FcPatternAddString(pattern, FC_FAMILY, fc_text(family));
  FcPatternAddInteger(pattern, FC_WEIGHT, weight);
  FcPatternAddInteger(pattern, FC_SLANT, FC_SLANT_ROMAN);
  FcConfigSubstitute(config, pattern, FcMatchPattern);
  FcDefaultSubstitute(pattern);
  FcResult result = FcResultNoMatch;
  if (FcPattern* match = FcFontMatch(config, pattern, &result)) {
    FcChar8* matched_family = nullptr;
    if (FcPatternGetString(match, FC_FAMILY, 0, &matched_family) == FcResultMatch &&
        strcasecmp(reinterpret_cast<const char*>(matched_family), family) == 0 && has_own_weight(match, weight)) {
      found = face_of(match);
    }
    FcPatternDestroy(match);
  }
  FcPatternDestroy(pattern);
  return found;
}

}  // namespace

std::optional<FontFace> FontFinder::family(const char* family) const {
  return family_face(state_->config, family, FC_WEIGHT_REGULAR);
}

std::optional<FontFace> FontFinder::bold(const char* family) const {
  return family_face(state_->config, family, FC_WEIGHT_BOLD);
}

std::optional<FontFace> FontFinder::covering(char32_t code_point, const char* preferred_family) const {
  FcConfig* config = state_->config;
  if (!config) return std::nullopt;
  FcPattern* pattern = FcPatternCreate();
  FcPatternAddString(pattern, FC_FAMILY, fc_text(preferred_family));
  FcPatternAddInteger(pattern, FC_WEIGHT, FC_WEIGHT_REGULAR);
  FcPatternAddInteger(pattern, FC_SLANT, FC_SLANT_ROMAN);
  FcCharSet* wanted = FcCharSetCreate();
  FcCharSetAddChar(wanted, code_point);
  FcPatternAddCharSet(pattern, FC_CHARSET, wanted);
  // The pattern holds its own reference to the set, so this one can go.
  FcCharSetDestroy(wanted);
  FcConfigSubstitute(config, pattern, FcMatchPattern);
  FcDefaultSubstitute(pattern);
  // Sorted by fontconfig's own ranking, in which covering the character
  // weighs more than the family: the first plain outline that has it wins.
  std::optional<FontFace> found;
  FcResult result = FcResultNoMatch;
  // FcFalse keeps fonts that add no new characters to those before them. Trimming could drop an
  // outline font because a colour font ahead of it has the same characters.
  if (FcFontSet* sorted = FcFontSort(config, pattern, FcFalse, nullptr, &result)) {
    for (int i = 0; i < sorted->nfont && !found; ++i) {
      FcPattern* font = sorted->fonts[i];
      FcCharSet* charset = nullptr;
      if (FcPatternGetCharSet(font, FC_CHARSET, 0, &charset) != FcResultMatch) continue;
      if (!FcCharSetHasChar(charset, code_point) || !is_plain_outline(font)) continue;
      found = face_of(font);
    }
    // Frees the fonts in the set too, so the loop destroys none of them.
    FcFontSetDestroy(sorted);
  }
  FcPatternDestroy(pattern);
  return found;
}

// On Linux the window uses what fontconfig calls DejaVu Sans (and its bold)
// and DejaVu Sans Mono, wherever the distribution put them, and Noto Color
// Emoji for emoji.
WindowFaces find_window_faces(const FontFinder& finder) {
  WindowFaces faces;
  faces.sans_family = "DejaVu Sans";
  faces.mono_family = "DejaVu Sans Mono";
  faces.sans = finder.family(faces.sans_family.c_str());
  faces.sans_bold = finder.bold(faces.sans_family.c_str());
  faces.mono = finder.family(faces.mono_family.c_str());
  faces.colour_emoji = finder.family("Noto Color Emoji");
  return faces;
}

}  // namespace orbisk
