#include "shell/images_tab.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>
#include <unistd.h>

#include "pictures/picture_encoder.hpp"
#include "pictures/picture_loader.hpp"
#include "ui/support/headless_ui.hpp"

namespace orbisk {
namespace {

using testing::HeadlessUi;
using testing::RecordingEnvironment;

constexpr ImU32 green = IM_COL32(0, 200, 0, 255);
constexpr ImU32 red = IM_COL32(220, 0, 0, 255);

class CountingTextures final : public TextureStore {
 public:
  TextureHandle create(int, int) override { return ++live_, ++next_; }
  bool fill(TextureHandle, int, int, std::span<const std::uint8_t>) override { return true; }
  void destroy(TextureHandle) override { --live_; }
  int live() const { return live_; }

 private:
  int live_ = 0;
  TextureHandle next_ = 0;
};

class ImagesTabTest : public ::testing::Test {
 protected:
  void SetUp() override {
    scratch_ = std::filesystem::temp_directory_path() /
               ("orbisk-images-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(scratch_);
    std::filesystem::create_directories(scratch_ / "LastImage");
    app.work_dir = scratch_;
    app.current_tab = Tab::ImagesTab;
  }
  void TearDown() override { std::filesystem::remove_all(scratch_); }

  std::string frame() {
    pictures.poll();
    return ui.frame(app, &view);
  }

  RecordingEnvironment env;
  HeadlessUi ui;
  App app = create_app(env.make());
  CountingTextures textures;
  PictureCache pictures{textures, std::make_unique<PictureLoader>()};
  PictureCardsView view{pictures};
  std::filesystem::path scratch_;
};

TEST(CardTitle, UsesTheNameAsStoredOrTheProfileNumber) {
  FtpProfile profile;
  EXPECT_EQ(card_title(profile, 3), "FTP 3");
  profile.FtpNom = "   ";
  EXPECT_EQ(card_title(profile, 3), "   ");
  profile.FtpNom = "Relais Nord";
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
  app.config.FTP1 = {.FtpNom = "Relais Nord", .FtpActif = " TRUE "};
  app.config.FTP2 = {.FtpActif = "yes"};
  app.config.FTP3 = {.FtpActif = "1"};
  frame();
  EXPECT_EQ(ui.colour_of("● Relais Nord"), green);
  EXPECT_EQ(ui.colour_of("● FTP 2"), red);
  EXPECT_EQ(ui.colour_of("● FTP 3"), red);
}

TEST_F(ImagesTabTest, NoPictureTextFollowsTheFileFrameByFrame) {
  const auto picture = scratch_ / "LastImage" / "Ftp2.jpg";
  auto jpeg = encode_jpeg(make_test_picture(64, 48));
  ASSERT_TRUE(jpeg);
  auto count_missing = [&](const std::string& text) {
    std::size_t n = 0;
    for (auto at = text.find("Aucuneimagecapturée."); at != std::string::npos;
         at = text.find("Aucuneimagecapturée.", at + 1)) {
      ++n;
    }
    return n;
  };
  EXPECT_EQ(count_missing(frame()), 4u);
  std::ofstream(picture, std::ios::binary).write(reinterpret_cast<const char*>(jpeg->data()), jpeg->size());
  EXPECT_EQ(count_missing(frame()), 3u);
  // Bounded wait for the loader thread to turn it into a texture.
  for (int i = 0; i < 200 && textures.live() == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    frame();
  }
  EXPECT_EQ(textures.live(), 1);
  std::filesystem::remove(picture);
  EXPECT_EQ(count_missing(frame()), 4u);
}

}  // namespace
}  // namespace orbisk
