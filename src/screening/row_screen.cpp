// The measure, row by row, on the decoded pixels.
//
// Empty: a row whose red, green and blue each spread by less than 3 levels
// (standard deviation, in levels of 255) across the row. That is black,
// grey, white or any flat colour a receiver leaves in the lines it never
// received, and libjpeg's flat grey (128) below the end of a file cut
// short; JPEG's ringing at the edge of such an area dies out within a row
// or two. A row of colour noise is never flat, even where its brightness
// happens to be: every channel must be flat. A photograph's own flat rows
// (a black sky, a featureless edge) are empty in the viewer's eyes too; in
// the corpus's undamaged photographs they are at most 4 % of the rows.
//
// Noise: a row of a photograph is strongly correlated with the rows just
// above and below it (the scene goes on from one line to the next, even in
// fine texture such as gravel or grass at SSTV sizes), while a line received
// through noise owes nothing to its neighbours. So a row is noise when its
// brightness (luma) is correlated with neither neighbour by more than 0.5
// (Pearson's coefficient; a flat neighbour, or none at the top and bottom
// edge, counts as uncorrelated) AND it swings by at least 16 levels
// (standard deviation). A weak signal's light grain over a flat sky
// decorrelates the sky's rows too, but a viewer keeps that picture: such
// rows swing by a few levels (grain of up to 14 levels over the corpus's
// photographs stays far below the noise limit), where a quiet band's colour
// noise swings by 26 or more. JPEG at the qualities receivers use (75 to
// 90) halves noise's colour both ways (4:2:0) but keeps most of its
// brightness, which is why the brightness is what is measured. Measured on
// the corpus below: 99 % of a photograph's rows that swing by 16 levels
// correlate by more than 0.62 with their closer neighbour (0.02 % fall
// below 0.5), and 99.9 % of noise rows by less than 0.22: 0.5 sits in that
// gap, nearer the noise, since a row of noise taken for content costs
// little and a row of photograph taken for noise may cost a picture.
//
// Validated on the corpus that tests/tools/screening_corpus.py builds from
// real photographs (tests/integration/screening_corpus_test.cpp).
//
// Cost: one pass over the pixels (luma and six channel sums per row, and
// the products with the previous row's luma), then one over the rows. Sums
// are exact integers; the few divisions and square roots per row are IEEE
// doubles, computed the same way on every system the program is built for,
// so every build reaches the same verdict on the same file.

#include "screening/row_screen.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

namespace orbisk {

namespace {

// The thresholds above, in levels of 255 and as a correlation coefficient.
constexpr double flat_deviation = 3.0;
constexpr double noise_deviation = 16.0;
constexpr double noise_correlation = 0.5;

// One row's sums over its `width` pixels.
struct RowSums {
  std::int64_t luma = 0;
  std::int64_t luma_squares = 0;
  std::int64_t with_previous = 0;  // sum of luma times the previous row's luma at the same place
  bool flat = false;
};

// n * sum(x^2) - sum(x)^2: n^2 times the variance, exact while it fits.
double scaled_variance(std::int64_t n, std::int64_t sum, std::int64_t squares) {
  return static_cast<double>(n) * static_cast<double>(squares) - static_cast<double>(sum) * static_cast<double>(sum);
}

std::uint8_t luma_of(const std::uint8_t* pixel) {
  // ITU-R BT.601 weights in 1/256, rounded: what JPEG's own YCbCr uses.
  return static_cast<std::uint8_t>((77 * pixel[0] + 150 * pixel[1] + 29 * pixel[2] + 128) >> 8);
}

// The row's sums; `luma` receives its brightness, `previous` holds the row
// above (ignored for the top row).
RowSums sum_row(const std::uint8_t* pixels, int width, std::span<std::uint8_t> luma,
                std::span<const std::uint8_t> previous, bool has_previous) {
  RowSums sums;
  std::array<std::int64_t, 3> channel{};
  std::array<std::int64_t, 3> channel_squares{};
  for (int x = 0; x < width; ++x) {
    const std::uint8_t* pixel = pixels + static_cast<std::size_t>(x) * 4;
    for (int c = 0; c < 3; ++c) {
      channel[c] += pixel[c];
      channel_squares[c] += pixel[c] * pixel[c];
    }
    const std::uint8_t y = luma_of(pixel);
    luma[x] = y;
    sums.luma += y;
    sums.luma_squares += y * y;
  }
  if (has_previous) {
    for (int x = 0; x < width; ++x) sums.with_previous += luma[x] * previous[x];
  }
  const double flat_limit = flat_deviation * flat_deviation * static_cast<double>(width) * width;
  sums.flat = true;
  for (int c = 0; c < 3; ++c) {
    sums.flat = sums.flat && scaled_variance(width, channel[c], channel_squares[c]) < flat_limit;
  }
  return sums;
}

// Pearson's correlation of two rows' brightness; 0 when either is flat.
double correlation(std::int64_t n, const RowSums& row, const RowSums& above) {
  const double variance_row = scaled_variance(n, row.luma, row.luma_squares);
  const double variance_above = scaled_variance(n, above.luma, above.luma_squares);
  if (variance_row <= 0 || variance_above <= 0) return 0;
  const double covariance = static_cast<double>(n) * static_cast<double>(row.with_previous) -
                            static_cast<double>(row.luma) * static_cast<double>(above.luma);
  return covariance / std::sqrt(variance_row * variance_above);
}

bool is_noise(std::int64_t n, const std::vector<RowSums>& rows, std::size_t y) {
  const RowSums& row = rows[y];
  const double swing_limit = noise_deviation * noise_deviation * static_cast<double>(n) * static_cast<double>(n);
  if (row.flat || scaled_variance(n, row.luma, row.luma_squares) < swing_limit) return false;
  const bool like_above = y > 0 && correlation(n, row, rows[y - 1]) > noise_correlation;
  const bool like_below = y + 1 < rows.size() && correlation(n, rows[y + 1], row) > noise_correlation;
  return !like_above && !like_below;
}

}  // namespace

RowCensus census_rows(const DecodedPicture& picture) {
  RowCensus census;
  if (picture.empty()) return census;
  const int width = picture.width();
  const auto stride = static_cast<std::size_t>(width) * 4;
  std::vector<std::uint8_t> luma(static_cast<std::size_t>(width) * 2);
  const std::span<std::uint8_t> rows_luma[2] = {std::span(luma).first(width), std::span(luma).last(width)};
  std::vector<RowSums> rows(static_cast<std::size_t>(picture.height()));
  const std::uint8_t* pixels = picture.rgba().data();
  for (std::size_t y = 0; y < rows.size(); ++y) {
    rows[y] = sum_row(pixels + y * stride, width, rows_luma[y % 2], rows_luma[(y + 1) % 2], y > 0);
  }
  census.rows = picture.height();
  for (std::size_t y = 0; y < rows.size(); ++y) {
    if (rows[y].flat) {
      ++census.empty;
    } else if (is_noise(width, rows, y)) {
      ++census.noise;
    }
  }
  return census;
}

Expected<RowCensus, std::string> census_of_jpeg(std::span<const std::uint8_t> bytes) {
  auto picture = decode_jpeg_as_received(bytes);
  if (!picture) return unexpected(std::move(picture.error().detail));
  return census_rows(*picture);
}

ScreeningVerdict judge(const RowCensus& census, const ScreeningRules& rules) {
  using Kind = ScreeningVerdict::Kind;
  if (census.rows <= 0) return {Kind::too_empty, 100};
  const auto rows = static_cast<std::int64_t>(census.rows);
  const std::int64_t empty = census.empty;
  const std::int64_t noise = census.noise;
  // Compared as whole numbers, so that exactly LignesMin percent of content
  // passes and a hair below it does not.
  if (empty * 100 > (100 - rules.min_content_percent) * rows) {
    return {Kind::too_empty, static_cast<int>(empty * 100 / rows)};
  }
  if (noise * 100 > rules.max_noise_percent * rows) return {Kind::too_noisy, static_cast<int>(noise * 100 / rows)};
  return {Kind::kept, 0};
}

}  // namespace orbisk
