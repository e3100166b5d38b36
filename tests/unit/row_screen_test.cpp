#include "screening/row_screen.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <functional>
#include <random>
#include <vector>

#include "pictures/picture_encoder.hpp"

namespace orbisk {
namespace {

using Rgb = std::array<std::uint8_t, 3>;
using PixelAt = std::function<Rgb(int x, int y)>;

DecodedPicture picture_of(int width, int height, const PixelAt& pixel_at) {
  DecodedPicture picture = DecodedPicture::allocate(width, height);
  std::uint8_t* out = picture.rgba().data();
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x, out += 4) {
      const Rgb rgb = pixel_at(x, y);
      out[0] = rgb[0];
      out[1] = rgb[1];
      out[2] = rgb[2];
      out[3] = 255;
    }
  }
  return picture;
}

std::uint8_t level(double value) { return static_cast<std::uint8_t>(std::clamp(std::lround(value), 0L, 255L)); }

// Gradients with a texture that runs on from one row to the next, as a
// scene does.
Rgb scene(int x, int y) {
  const double texture = 30 * std::sin(x * 0.31 + y * 0.05) + 15 * std::sin(x * 0.07 - y * 0.11);
  return {level(40 + x * 0.5 + texture), level(60 + y * 0.6 + texture), level(120 + texture * 0.5)};
}

// A line received through noise: every pixel and channel at random.
class NoiseLines {
 public:
  explicit NoiseLines(std::uint32_t seed) : random_(seed) {}
  Rgb operator()() {
    return {static_cast<std::uint8_t>(random_()), static_cast<std::uint8_t>(random_()),
            static_cast<std::uint8_t>(random_())};
  }

 private:
  std::minstd_rand random_;
};

constexpr int width = 320;
constexpr int height = 256;

TEST(RowCensus, CountsAScenesRowsAsContent) {
  EXPECT_EQ(census_rows(picture_of(width, height, scene)), (RowCensus{height, 0, 0}));
}

TEST(RowCensus, CountsFlatRowsOfAnyColourAsEmptyAndColourNoiseOfEvenBrightnessAsContent) {
  const std::vector<Rgb> flat = {{0, 0, 0}, {128, 128, 128}, {255, 255, 255}, {0, 0, 96}, {200, 30, 30}};
  std::minstd_rand dither(7);
  // Rows 0-49 a scene; then ten rows of each flat colour, the first row of
  // each with a dither of one level (nearly flat is flat); then ten rows of
  // red and green alternating at one brightness, which is not flat; the
  // rest a scene again.
  const auto picture = picture_of(width, height, [&](int x, int y) -> Rgb {
    if (y < 50 || y >= 110) return scene(x, y);
    if (y >= 100) return x % 2 == 0 ? Rgb{255, 0, 0} : Rgb{0, 130, 0};
    Rgb colour = flat[static_cast<std::size_t>((y - 50) / 10)];
    if (y % 10 == 0) colour[1] = static_cast<std::uint8_t>(std::clamp(colour[1] + static_cast<int>(dither() % 3) - 1, 0, 255));
    return colour;
  });
  EXPECT_EQ(census_rows(picture), (RowCensus{height, 50, 0}));
}

TEST(RowCensus, CountsRowsOfNoiseWhereverTheyAre) {
  NoiseLines noise(11);
  EXPECT_EQ(census_rows(picture_of(width, height, [&](int, int) { return noise(); })), (RowCensus{height, 0, height}));

  // A band at the top edge, one lost line alone, and a band between empty
  // rows and the scene.
  const auto lossy = picture_of(width, height, [&](int x, int y) -> Rgb {
    if (y < 20 || y == 100 || (y >= 200 && y < 230)) return noise();
    if (y >= 230) return {0, 0, 0};
    return scene(x, y);
  });
  EXPECT_EQ(census_rows(lossy), (RowCensus{height, 26, 51}));
}

TEST(RowCensus, CountsAWeakSignalsGrainAsContentEvenOverAFlatSky) {
  std::minstd_rand grain(3);
  const auto picture = picture_of(width, height, [&](int x, int y) -> Rgb {
    const int speck = static_cast<int>(grain() % 17) - 8;  // about 5 levels either way
    if (y < height / 2) return {level(90 + speck), level(140 + speck), level(220 + speck)};
    Rgb rgb = scene(x, y);
    for (auto& channel : rgb) channel = level(channel + speck);
    return rgb;
  });
  EXPECT_EQ(census_rows(picture), (RowCensus{height, 0, 0}));
}

TEST(RowCensus, CountsAPictureHalfEmpty) {
  const auto picture =
      picture_of(width, height, [](int x, int y) { return y < height / 2 ? scene(x, y) : Rgb{128, 128, 128}; });
  EXPECT_EQ(census_rows(picture), (RowCensus{height, height / 2, 0}));
  EXPECT_EQ(census_rows(DecodedPicture{}), (RowCensus{0, 0, 0}));
}

std::vector<std::uint8_t> scene_jpeg() {
  auto jpeg = encode_jpeg(picture_of(width, height, scene), 85);
  EXPECT_TRUE(jpeg) << jpeg.error();
  return jpeg ? std::move(jpeg).value() : std::vector<std::uint8_t>{};
}

TEST(RowCensusOfJpeg, CountsTheRowsAFileCutShortCannotGiveAsEmpty) {
  const std::vector<std::uint8_t> whole = scene_jpeg();
  const auto whole_census = census_of_jpeg(whole);
  ASSERT_TRUE(whole_census) << whole_census.error();
  EXPECT_EQ(*whole_census, (RowCensus{height, 0, 0}));

  const std::vector<std::uint8_t> cut(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(whole.size() / 2));
  const auto census = census_of_jpeg(cut);
  ASSERT_TRUE(census) << census.error();
  EXPECT_EQ(census->rows, height);
  // The scene is as detailed at the bottom as at the top: half the bytes
  // are about half the rows.
  EXPECT_GT(census->empty, height * 2 / 5);
  EXPECT_LT(census->empty, height * 3 / 5);
  EXPECT_EQ(census->noise, 0);
  // The images tab still refuses the same bytes.
  EXPECT_FALSE(decode_picture(cut));
}

TEST(RowCensusOfJpeg, FailsWithoutAPictureHeader) {
  const std::vector<std::uint8_t> whole = scene_jpeg();
  const std::vector<std::vector<std::uint8_t>> headless = {
      {},
      {whole.begin(), whole.begin() + 40},  // the start of the header only
      {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A, 0, 0, 0, 0},
      {0xFF, 0xD8, 0xFF, 0x00, 0x12, 0x34},
  };
  for (const auto& bytes : headless) EXPECT_FALSE(census_of_jpeg(bytes)) << bytes.size() << " bytes";
}

TEST(ScreeningJudge, AppliesTheTwoSettingsInTurn) {
  using Kind = ScreeningVerdict::Kind;
  const ScreeningRules recommended{90, 25};
  const ScreeningRules off{};
  struct Case {
    RowCensus census;
    ScreeningRules rules;
    Kind kind;
    int percent;
  };
  const Case cases[] = {
      {{10, 1, 0}, recommended, Kind::kept, 0},         // exactly 90 % content
      {{10, 2, 0}, recommended, Kind::too_empty, 20},
      {{496, 50, 0}, recommended, Kind::too_empty, 10},  // 89.9 % content; the share shown rounded down
      {{496, 49, 0}, recommended, Kind::kept, 0},
      {{100, 0, 25}, recommended, Kind::kept, 0},        // exactly 25 % noise
      {{100, 0, 26}, recommended, Kind::too_noisy, 26},
      {{7, 0, 2}, recommended, Kind::too_noisy, 28},     // 28.6 %
      {{10, 5, 5}, recommended, Kind::too_empty, 50},    // emptiness first
      {{0, 0, 0}, recommended, Kind::too_empty, 100},
      {{0, 0, 0}, off, Kind::too_empty, 100},           // no rows is no picture, whatever the settings
      {{10, 10, 0}, off, Kind::kept, 0},
      {{10, 0, 10}, off, Kind::kept, 0},
      {{10, 10, 0}, {100, 100}, Kind::too_empty, 100},
      {{10, 0, 1}, {0, 0}, Kind::too_noisy, 10},
  };
  for (const Case& c : cases) {
    const ScreeningVerdict verdict = judge(c.census, c.rules);
    EXPECT_EQ(verdict.kind, c.kind) << c.census.rows << " rows, " << c.census.empty << " empty, " << c.census.noise
                                    << " noise, rules " << c.rules.min_content_percent << "/"
                                    << c.rules.max_noise_percent;
    EXPECT_EQ(verdict.percent, c.percent) << c.census.rows << " rows, " << c.census.empty << " empty, "
                                          << c.census.noise << " noise";
  }
  EXPECT_FALSE(off.active());
  EXPECT_TRUE(recommended.active());
}

}  // namespace
}  // namespace orbisk
