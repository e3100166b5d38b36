// Letters added to the atlas for a name come from the bold face in the
// strong style. Linux only: there fontconfig gives DejaVu Sans's own file
// for Greek and Cyrillic. Windows's finder reads the installed fonts, and
// under Wine the DejaVu files shipped beside the program are not among them:
// the letters then come from another family's regular face, for the regular
// and the strong style alike.
#include <gtest/gtest.h>

#include "pictures/picture_loader.hpp"
#include "shell/images_tab.hpp"
#include "ui/support/counting_textures.hpp"
#include "ui/support/headless_ui.hpp"

namespace orbisk {
namespace {

TEST(StrongTextScriptsTest, LettersAddedForANameAreBoldInTheCardTitle) {
  testing::HeadlessUi ui;
  testing::RecordingEnvironment env;
  App app = create_app(env.make());
  testing::CountingTextures textures;
  PictureCache pictures{textures, std::make_unique<PictureLoader>()};
  PictureCardsView cards{pictures};
  app.config.profile1.name = "Ωμέγα Москва";
  app.current_tab = Tab::ImagesTab;
  const std::string text = ui.frame(app, &cards);
  ASSERT_TRUE(testing::drew(text, "● Ωμέγα Москва")) << text;
  // Each letter from the bold face: wider than the same letter in the
  // regular face at the same size.
  const ImFont* card = ui.font_of("● Ωμέγα");
  const ImFont* body = ui.fonts().set().body;
  ASSERT_NE(card, nullptr);
  ASSERT_NE(card, body);
  for (char32_t letter : {U'Ω', U'μ', U'М', U'к'}) {
    const ImFontGlyph* strong = card->FindGlyphNoFallback(ImWchar(letter));
    const ImFontGlyph* regular = body->FindGlyphNoFallback(ImWchar(letter));
    ASSERT_TRUE(strong && regular) << std::uint32_t(letter);
    EXPECT_GT(strong->AdvanceX, regular->AdvanceX) << std::uint32_t(letter);
  }
}

}  // namespace
}  // namespace orbisk
