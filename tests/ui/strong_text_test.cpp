// The strong style: the header's title and the cards' titles in the bold
// face of the text family, at their own size and colour, emoji still in
// colour; every other text stays regular; no bold face, the regular one.
#include "shell/fonts.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "pictures/picture_loader.hpp"
#include "shell/images_tab.hpp"
#include "ui/support/counting_textures.hpp"
#include "ui/support/face_style.hpp"
#include "ui/support/headless_ui.hpp"

namespace orbisk {
namespace {

using testing::face_style_of;
using testing::HeadlessUi;
using testing::RecordingEnvironment;

constexpr ImU32 title_blue = IM_COL32(0, 160, 255, 255);
constexpr ImU32 green = IM_COL32(0, 200, 0, 255);
constexpr ImU32 red = IM_COL32(220, 0, 0, 255);
constexpr std::string_view replacement = "\xEF\xBF\xBD";

// The images tab, with profile 1 named and active, drawn by `ui`.
struct ImagesTabScene {
  explicit ImagesTabScene(HeadlessUi& ui) : ui(ui) {
    app.config.profile1.name = "Relais Nord";
    app.config.profile1.active = "True";
    app.current_tab = Tab::ImagesTab;
  }
  std::string frame() { return ui.frame(app, &cards); }

  HeadlessUi& ui;
  RecordingEnvironment env;
  App app = create_app(env.make());
  testing::CountingTextures textures;
  PictureCache pictures{textures, std::make_unique<PictureLoader>()};
  PictureCardsView cards{pictures};
};

// The title's satellite dish is the emoji font's colour glyph, in the
// title's own font.
void expect_colour_dish(const HeadlessUi& ui, const FontSet& fonts) {
  ASSERT_TRUE(fonts.colour_emoji) << "Noto Color Emoji is installed with the test packages";
  EXPECT_EQ(ui.font_of("📡"), ui.font_of("ORBISK"));
  const ImFontGlyph* dish = ui.font_of("ORBISK")->FindGlyphNoFallback(ImWchar(U'📡'));
  ASSERT_NE(dish, nullptr);
  EXPECT_TRUE(dish->Colored);
}

class StrongTextTest : public ::testing::TestWithParam<float> {};

TEST_P(StrongTextTest, TitlesAreTheBoldFaceOfTheTextFamilyAtTheirSizeAndColour) {
  HeadlessUi ui(GetParam());
  ImagesTabScene scene(ui);
  const std::string text = scene.frame();
  ASSERT_TRUE(testing::drew(text, "📡 ORBISK")) << text;
  ASSERT_TRUE(testing::drew(text, "● Relais Nord")) << text;
  const FontSet& fonts = ui.fonts().set();
  const auto regular = face_style_of(*fonts.body);
  ASSERT_FALSE(regular.family.empty());
  ASSERT_FALSE(regular.bold);

  const ImFont* title = ui.font_of("ORBISK");
  ASSERT_NE(title, nullptr);
  const auto title_face = face_style_of(*title);
  EXPECT_TRUE(title_face.bold) << title_face.family;
  EXPECT_EQ(title_face.family, regular.family);
  EXPECT_EQ(title->FontSize, std::round(18.0f * GetParam()));
  EXPECT_EQ(ui.colour_of("ORBISK"), title_blue);
  expect_colour_dish(ui, fonts);

  for (const auto& [card, colour] : {std::pair{"● Relais Nord", green}, std::pair{"● FTP 2", red}}) {
    const ImFont* font = ui.font_of(card);
    ASSERT_NE(font, nullptr) << card;
    const auto face = face_style_of(*font);
    EXPECT_TRUE(face.bold) << card;
    EXPECT_EQ(face.family, regular.family) << card;
    EXPECT_EQ(font->FontSize, fonts.body->FontSize) << card;
    EXPECT_EQ(ui.colour_of(card), colour) << card;
  }
  // Nothing else takes the strong style.
  for (const char* other : {"JOURNAL", "Aucune image capturée."}) {
    EXPECT_EQ(ui.font_of(other), fonts.body) << other;
  }
}

INSTANTIATE_TEST_SUITE_P(Scales, StrongTextTest, ::testing::Values(1.0f, 1.5f));

// A bold face the system lacks, or a file that went missing since it was
// found: the titles are drawn in the regular face, emoji in colour, nothing
// as a replacement box.
TEST(StrongTextFallbackTest, WithoutABoldFaceTheTitlesAreDrawnRegular) {
  const FontFinder finder;
  const WindowFaces found = find_window_faces(finder);
  ASSERT_TRUE(found.sans);
  const std::optional<FontFace> missing_bolds[] = {std::nullopt,
                                                   FontFace{ORBISK_SOURCE_DIR "/tests/ui/data/no_such_bold.ttf", 0}};
  for (const auto& bold : missing_bolds) {
    SCOPED_TRACE(bold ? bold->file : "no bold face");
    WindowFaces faces = found;
    faces.sans_bold = bold;
    HeadlessUi ui(1.0f, faces);
    ImagesTabScene scene(ui);
    const std::string text = scene.frame();
    EXPECT_TRUE(testing::drew(text, "📡 ORBISK")) << text;
    EXPECT_TRUE(testing::drew(text, "● Relais Nord")) << text;
    EXPECT_EQ(text.find(replacement), std::string::npos) << text;
    const FontSet& fonts = ui.fonts().set();
    const ImFont* title = ui.font_of("ORBISK");
    ASSERT_NE(title, nullptr);
    const auto regular = face_style_of(*fonts.body);
    const auto title_face = face_style_of(*title);
    EXPECT_FALSE(title_face.bold);
    EXPECT_EQ(title_face.family, regular.family) << "the regular face, not ImGui's own font";
    EXPECT_EQ(title->FontSize, 18.0f);
    EXPECT_EQ(ui.colour_of("ORBISK"), title_blue);
    expect_colour_dish(ui, fonts);
    EXPECT_EQ(face_style_of(*ui.font_of("● Relais Nord")).family, regular.family);
  }
}

}  // namespace
}  // namespace orbisk
