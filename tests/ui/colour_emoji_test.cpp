#include "shell/colour_emoji.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string>

namespace orbisk {
namespace {

// One U+1F4E1 made of a red layer over a blue one (COLR/CPAL, as Segoe UI
// Emoji's glyphs are made); see data/make_colour_layers_font.py.
const std::string layers_font = ORBISK_SOURCE_DIR "/tests/ui/data/colour_layers.ttf";

std::array<int, 4> rgba_at(const RgbaPicture& picture, int x, int y) {
  const std::uint8_t* px = &picture.pixels[(std::size_t(y) * picture.width + x) * 4];
  return {px[0], px[1], px[2], px[3]};
}

TEST(ColourEmojiSourceTest, LayeredGlyphsAreBlendedInTheirPaletteColoursOnTheirEmSquare) {
  ColourEmojiSource source(layers_font);
  ASSERT_TRUE(source.usable());
  const auto picture = source.render(0x1F4E1);
  ASSERT_TRUE(picture) << "no colour picture for a glyph made of colour layers";
  // Drawn at 128 pixels to the em and placed on its em square (advance wide,
  // ascender to descender high), as a bitmap font's strike is.
  EXPECT_EQ(picture->width, 128);
  EXPECT_GE(picture->height, 127);
  EXPECT_LE(picture->height, 130);
  // Upper half red, lower half blue, both opaque; the side bearing empty.
  EXPECT_EQ(rgba_at(*picture, 64, 32), (std::array<int, 4>{255, 0, 0, 255}));
  EXPECT_EQ(rgba_at(*picture, 64, 100), (std::array<int, 4>{0, 0, 255, 255}));
  EXPECT_EQ(rgba_at(*picture, 4, 64)[3], 0);
  EXPECT_EQ(rgba_at(*picture, 124, 64)[3], 0);
}

TEST(ColourEmojiSourceTest, WhatTheFontCannotGiveIsNothing) {
  ColourEmojiSource layers(layers_font);
  EXPECT_FALSE(layers.render(0x1F600)) << "a code point the font lacks";
  ColourEmojiSource missing(ORBISK_SOURCE_DIR "/tests/ui/data/no_such_font.ttf");
  EXPECT_FALSE(missing.usable());
  EXPECT_FALSE(missing.render(0x1F4E1));
  ColourEmojiSource not_a_font(ORBISK_SOURCE_DIR "/tests/ui/data/make_colour_layers_font.py");
  EXPECT_FALSE(not_a_font.usable());
}

}  // namespace
}  // namespace orbisk
