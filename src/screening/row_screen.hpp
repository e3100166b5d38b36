#pragma once
// Tells a received picture from one cut short or lost in noise, row by row,
// so that only real pictures reach the rolling set. Pure computation on
// decoded pixels: no file, no GUI, safe on any thread.
//
// (The measure itself, what makes a row empty or noise, is documented in
// row_screen.cpp beside its thresholds.)

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "common/expected.hpp"
#include "pictures/picture_decoder.hpp"

namespace orbisk {

// How a picture's rows were found.
struct RowCensus {
  int rows = 0;   // the picture's height (all of it, received or not)
  int empty = 0;  // rows with no picture content (uniform or nearly so, or never received)
  int noise = 0;  // rows that are noise rather than picture
  bool operator==(const RowCensus&) const = default;
};

// The census of decoded pixels (alpha is ignored). Every row is exactly one
// of content, empty or noise. An empty() picture has no rows.
RowCensus census_rows(const DecodedPicture& picture);

// The census of a JPEG file's bytes, decoded once as a receiver saved them
// (pictures' decode_jpeg_as_received): a file cut short gives the rows it
// holds, the others counting as empty. Fails only when no row at all can be
// had (not a JPEG, no picture header), with the decoder's words.
Expected<RowCensus, std::string> census_of_jpeg(std::span<const std::uint8_t> bytes);

// A profile's two settings (Orbisk.xml's LignesMin and BruitMax).
struct ScreeningRules {
  int min_content_percent = 0;    // 0: off
  int max_noise_percent = 100;    // 100: off
  bool active() const { return min_content_percent > 0 || max_noise_percent < 100; }
};

struct ScreeningVerdict {
  enum class Kind { kept, too_empty, too_noisy };
  Kind kind = Kind::kept;
  int percent = 0;  // too_empty: the share of empty rows; too_noisy: of noise rows; rounded down
};

// The verdict, in this order:
// - a census of 0 rows: too_empty, 100 (whatever the settings);
// - too_empty when empty * 100 > (100 - min_content_percent) * rows, i.e. the
//   share of rows with content is below min_content_percent (exactly that
//   share passes), percent = empty * 100 / rows rounded down;
// - too_noisy when noise * 100 > max_noise_percent * rows, percent =
//   noise * 100 / rows rounded down;
// - else kept, percent 0.
// With both settings off (ScreeningRules{}) every picture with rows is kept.
ScreeningVerdict judge(const RowCensus& census, const ScreeningRules& rules);

}  // namespace orbisk
