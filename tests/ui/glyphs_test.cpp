#include "shell/fonts.hpp"

#include <gtest/gtest.h>

#include "pictures/picture_loader.hpp"
#include "shell/images_tab.hpp"
#include "ui/support/counting_textures.hpp"
#include "ui/support/headless_ui.hpp"

namespace orbisk {
namespace {

using testing::HeadlessUi;
using testing::RecordingEnvironment;

constexpr std::string_view replacement = "\xEF\xBF\xBD";  // U+FFFD, what a missing glyph draws as
constexpr std::string_view station_name = "Ωμέγα Москва ✓";

class GlyphsTest : public ::testing::Test {
 protected:
  bool atlas_has(char32_t c) { return ui.fonts().set().body->FindGlyphNoFallback(ImWchar(c)) != nullptr; }

  std::string frame() { return ui.frame(app, &cards); }

  RecordingEnvironment env;
  HeadlessUi ui;
  App app = create_app(env.make());
  testing::CountingTextures textures;
  PictureCache pictures{textures, std::make_unique<PictureLoader>()};
  PictureCardsView cards{pictures};
};

TEST_F(GlyphsTest, ANameInGreekCyrillicAndSymbolsDrawsInTheCardAndTheField) {
  ASSERT_FALSE(atlas_has(U'Ω')) << "the atlas starts with the Latin letters only";
  app.config.profile1.name = std::string(station_name);
  app.current_tab = Tab::ImagesTab;
  std::string text = frame();
  EXPECT_TRUE(testing::drew(text, "● " + std::string(station_name))) << text;
  EXPECT_EQ(text.find(replacement), std::string::npos) << text;

  app.current_tab = Tab::SettingsTab;
  text = frame();
  EXPECT_TRUE(testing::drew(text, station_name)) << text;
  EXPECT_EQ(text.find(replacement), std::string::npos) << text;
  // The whole small block came with the letters met: the rest of the name
  // typed later needs no new look-up.
  EXPECT_TRUE(atlas_has(U'λ'));
  EXPECT_TRUE(atlas_has(U'Ж'));
}

TEST_F(GlyphsTest, JournalLinesFromServersDrawInTheMonospaceFont) {
  ASSERT_TRUE(env.worker_senders.at(0).send(Log{"FTP1: [SUCCÈS] Фото_Ελλάδα.jpg envoyé."}));
  const std::string text = frame();
  EXPECT_TRUE(testing::drew(text, "Фото_Ελλάδα.jpg")) << text;
  EXPECT_EQ(text.find(replacement), std::string::npos) << text;
  EXPECT_NE(ui.fonts().set().mono->FindGlyphNoFallback(ImWchar(U'Ф')), nullptr);
}

TEST_F(GlyphsTest, ACharacterNoFontHasIsLookedUpOnceAndDrawnAsTheReplacement) {
  // U+0378 is unassigned: no font can have it.
  app.config.profile1.name = "Ω\u0378";
  app.current_tab = Tab::ImagesTab;
  const std::string text = frame();
  EXPECT_TRUE(testing::drew(text, "Ω" + std::string(replacement))) << text;
  // Asked again every frame it would rebuild the atlas every frame.
  ui.fonts().request_glyphs(app.config.profile1.name);
  EXPECT_FALSE(ui.fonts().has_requests());
}

TEST_F(GlyphsTest, APictographTypedByAUserIsAddedInColour) {
  ASSERT_TRUE(ui.fonts().set().colour_emoji) << "Noto Color Emoji is installed with the test packages";
  app.config.profile1.name = "🛰 Relais";
  app.current_tab = Tab::ImagesTab;
  const std::string text = frame();
  EXPECT_TRUE(testing::drew(text, "🛰Relais")) << text;
  const ImFontGlyph* glyph = ui.fonts().set().body->FindGlyphNoFallback(ImWchar(U'🛰'));
  ASSERT_NE(glyph, nullptr);
  EXPECT_TRUE(glyph->Colored);
  // The program's own emoji are still there after the rebuild.
  EXPECT_TRUE(testing::drew(text, "📡 ORBISK")) << text;
}

TEST_F(GlyphsTest, ADroppedFrameRepeatsNoKeystroke) {
  // Typing the first Greek letter rebuilds the atlas in the middle of the
  // frame that took it in; that frame is drawn again, and the letter must
  // land in the field once.
  app.current_tab = Tab::SettingsTab;
  frame();
  ui.click(app, "##nom");
  ui.type(app, "Ωx");
  EXPECT_EQ(app.config.profile1.name, "Ωx");
  EXPECT_TRUE(atlas_has(U'Ω'));
}

}  // namespace
}  // namespace orbisk
