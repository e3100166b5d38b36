#include "shell/images_tab.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "pictures/picture_encoder.hpp"
#include "pictures/picture_loader.hpp"
#include "support/scratch_dir.hpp"
#include "ui/support/counting_textures.hpp"
#include "ui/support/headless_ui.hpp"

namespace orbisk {
namespace {

using testing::CountingTextures;
using testing::HeadlessUi;
using testing::RecordingEnvironment;

constexpr ImU32 green = IM_COL32(0, 200, 0, 255);
constexpr ImU32 red = IM_COL32(220, 0, 0, 255);

// A scratch working directory with LastImage/, an App on the images tab, and
// a picture cache whose textures are counted instead of uploaded.
class ImagesTabFixture {
 protected:
  explicit ImagesTabFixture(float scale) : ui(scale) {
    std::filesystem::create_directories(scratch_ / "LastImage");
    app.work_dir = scratch_;
    app.current_tab = Tab::ImagesTab;
  }

  std::string frame() {
    pictures.poll();
    return ui.frame(app, &view);
  }

  void write_picture(std::size_t number, int width, int height) {
    auto jpeg = encode_jpeg(make_test_picture(width, height));
    ASSERT_TRUE(jpeg);
    std::ofstream(scratch_ / "LastImage" / ("Ftp" + std::to_string(number) + ".jpg"), std::ios::binary)
        .write(reinterpret_cast<const char*>(jpeg->data()), std::streamsize(jpeg->size()));
  }

  // Bounded wait for the loader thread to turn the pictures into textures.
  bool frames_until_textures(int count) {
    for (int i = 0; i < 200 && textures.live() < count; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      frame();
    }
    frame();
    return textures.live() == count;
  }

  // First, so that it goes last: the loader thread reads from it until the
  // picture cache is gone.
  orbisk::testing::ScratchDir scratch_dir_{"orbisk-images"};
  const std::filesystem::path& scratch_ = scratch_dir_.path();
  RecordingEnvironment env;
  HeadlessUi ui;
  App app = create_app(env.make());
  CountingTextures textures;
  PictureCache pictures{textures, std::make_unique<PictureLoader>()};
  PictureCardsView view{pictures};
};

class ImagesTabTest : public ImagesTabFixture, public ::testing::Test {
 protected:
  ImagesTabTest() : ImagesTabFixture(1.0f) {}
};

TEST(CardTitle, UsesTheNameAsStoredOrTheProfileNumber) {
  FtpProfile profile;
  EXPECT_EQ(card_title(profile, 3), "FTP 3");
  profile.name = "   ";
  EXPECT_EQ(card_title(profile, 3), "   ");
  profile.name = "Relais Nord";
  EXPECT_EQ(card_title(profile, 1), "Relais Nord");
}

TEST_F(ImagesTabTest, DefaultConfigurationShowsFourRedCardsWithoutPictures) {
  const std::string text = frame();
  for (int n = 1; n <= 4; ++n) {
    const std::string title = "● FTP " + std::to_string(n);
    EXPECT_TRUE(testing::drew(text, title)) << title;
    EXPECT_EQ(ui.colour_of(title), red) << title;
  }
  std::size_t count = 0;
  for (auto at = text.find("Aucuneimagecapturée."); at != std::string::npos;
       at = text.find("Aucuneimagecapturée.", at + 1)) {
    ++count;
  }
  EXPECT_EQ(count, 4u);
}

TEST_F(ImagesTabTest, TitleColourFollowsTheFlagRule) {
  app.config.profile1.name = "Relais Nord";
  app.config.profile1.active = " TRUE ";
  app.config.profile2.active = "yes";
  app.config.profile3.active = "1";
  frame();
  EXPECT_EQ(ui.colour_of("● Relais Nord"), green);
  EXPECT_EQ(ui.colour_of("● FTP 2"), red);
  EXPECT_EQ(ui.colour_of("● FTP 3"), red);
}

TEST_F(ImagesTabTest, NoPictureTextFollowsTheFileFrameByFrame) {
  const auto picture = scratch_ / "LastImage" / "Ftp2.jpg";
  auto count_missing = [&](const std::string& text) {
    std::size_t n = 0;
    for (auto at = text.find("Aucuneimagecapturée."); at != std::string::npos;
         at = text.find("Aucuneimagecapturée.", at + 1)) {
      ++n;
    }
    return n;
  };
  EXPECT_EQ(count_missing(frame()), 4u);
  write_picture(2, 64, 48);
  EXPECT_EQ(count_missing(frame()), 3u);
  EXPECT_TRUE(frames_until_textures(1));
  std::filesystem::remove(picture);
  EXPECT_EQ(count_missing(frame()), 4u);
}

// The tab's layout read back from what a frame drew, at 100 % and 150 %: the
// cards, their titles and the picture are centred in the tab, and the sizes
// given in points (20 beside the picture, 15 between cards) follow the scale.
class ImagesLayoutTest : public ImagesTabFixture, public ::testing::TestWithParam<float> {
 protected:
  ImagesLayoutTest() : ImagesTabFixture(GetParam()) {}
};

TEST_P(ImagesLayoutTest, CardsAreCentredAndSpacedInPoints) {
  const float scale = GetParam();
  app.config.profile1.name = "Relais Nord";
  write_picture(1, 64, 48);
  ASSERT_TRUE(frames_until_textures(1));

  const ImGuiStyle& style = ImGui::GetStyle();
  const float tab_left = style.WindowPadding.x;  // the scroll area spans the panel's content
  const float tab_width = 460.0f * scale - 2.0f * style.WindowPadding.x;
  const float centre = tab_left + tab_width * 0.5f;
  const auto cards = ui.outlines("##images_scroll", ImGui::GetColorU32(ImGuiCol_Border));
  ASSERT_EQ(cards.size(), 4u);
  const auto picture = ui.texture_rect(reinterpret_cast<ImTextureID>(std::uintptr_t{1}));
  ASSERT_TRUE(picture);
  const auto title = ui.text_rect("● Relais Nord");
  ASSERT_TRUE(title);

  // Centred: every card, the picture, the titles and the texts, to the pixel
  // (text by its ink, which glyph bearings may shift by about a pixel).
  for (const auto& card : cards) EXPECT_NEAR(card.centre_x(), centre, 0.5f);
  EXPECT_NEAR(picture->centre_x(), centre, 0.5f);
  EXPECT_NEAR(title->centre_x(), centre, 1.5f);
  for (const char* text : {"● FTP 2", "Aucune image capturée."}) {
    const auto drawn = ui.text_rect(text);
    ASSERT_TRUE(drawn) << text;
    EXPECT_NEAR(drawn->centre_x(), centre, 1.5f) << text;
  }

  // The picture fills the width inside its card minus 20 points; the card
  // wraps it with its inner margin on both sides.
  const float inside_card = tab_width - 2.0f * style.FramePadding.x;
  EXPECT_NEAR(picture->width(), inside_card - 20.0f * scale, 0.5f);
  EXPECT_NEAR(cards[0].width() - picture->width(), 2.0f * style.FramePadding.x, 0.5f);
  // 15 points between one card and the next (ImGui places items on whole
  // pixels: 22.5 pixels at 150 % become 22).
  for (std::size_t i = 0; i + 1 < cards.size(); ++i) {
    EXPECT_NEAR(cards[i + 1].top - cards[i].bottom, 15.0f * scale, 1.0f) << "after card " << i + 1;
  }
}

INSTANTIATE_TEST_SUITE_P(Scales, ImagesLayoutTest, ::testing::Values(1.0f, 1.5f),
                         [](const auto& info) { return info.param == 1.0f ? "at100" : "at150"; });

}  // namespace
}  // namespace orbisk
