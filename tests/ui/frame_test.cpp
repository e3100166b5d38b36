#include "shell/frame.hpp"

#include <gtest/gtest.h>

#include "coordination/picture_uri.hpp"
#include "ui/support/headless_ui.hpp"

namespace orbisk {
namespace {

using testing::HeadlessUi;
using testing::RecordingEnvironment;

class FrameTest : public ::testing::Test {
 protected:
  RecordingEnvironment env;
  HeadlessUi ui;
  App app = create_app(env.make());

  const MessageSender& worker(std::size_t number) { return env.worker_senders.at(number - 1); }
};

TEST_F(FrameTest, StartsOnTheJournalWithOneLineAndFourWorkersInOrder) {
  ui.frame(app);
  const std::string text = ui.frame(app);
  EXPECT_TRUE(testing::drew(text, "Log initialisé.")) << text;
  EXPECT_TRUE(testing::drew(text, "📡 ORBISK"));
  EXPECT_TRUE(testing::drew(text, "☀️")) << "dark visuals show the sun";
  ASSERT_EQ(env.started.size(), 4u);
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(env.started[i].number, i + 1);
  EXPECT_EQ(app.current_tab, Tab::JournalTab);
  EXPECT_EQ(app.selected_profile, 1u);
  EXPECT_FALSE(app.is_updating);
}

TEST_F(FrameTest, ABurstOfMessagesIsTakenInOneFrameAndLeavesTheLastFifty) {
  for (int i = 0; i < 200; ++i) ASSERT_TRUE(worker(1 + i % 4).send(Log{"ligne " + std::to_string(i)}));
  ui.frame(app);
  ASSERT_EQ(app.journal.lines().size(), 50u);
  EXPECT_NE(app.journal.lines().front().find(" - ligne 150"), std::string::npos);
  EXPECT_NE(app.journal.lines().back().find(" - ligne 199"), std::string::npos);
  EXPECT_EQ(app.ui_rx.try_receive().error(), ReceiveError::empty);
}

TEST_F(FrameTest, ImageUpdatedForgetsExactlyThatProfilesAddress) {
  ASSERT_TRUE(worker(2).send(ImageUpdated{2}));
  ASSERT_TRUE(worker(4).send(ImageUpdated{4}));
  ui.frame(app);
  ASSERT_EQ(env.forgotten.size(), 2u);
  EXPECT_EQ(env.forgotten[0], picture_uri(app.work_dir, 2));
  EXPECT_EQ(env.forgotten[1], picture_uri(app.work_dir, 4));
  EXPECT_EQ(app.journal.lines().size(), 1u) << "no journal line for a picture notice";
}

TEST_F(FrameTest, ClickingATabLabelSwitchesTheBodyInTheSameFrame) {
  ui.frame(app);
  std::string text = ui.click(app, "⚙️ RÉGLAGES");
  EXPECT_EQ(app.current_tab, Tab::SettingsTab);
  EXPECT_TRUE(testing::drew(text, "Etat :")) << text;
  EXPECT_FALSE(testing::drew(text, "Log initialisé."));

  text = ui.click(app, "⚙️ RÉGLAGES");  // the selected label changes nothing
  EXPECT_EQ(app.current_tab, Tab::SettingsTab);

  text = ui.click(app, "📜 JOURNAL");
  EXPECT_EQ(app.current_tab, Tab::JournalTab);
  EXPECT_TRUE(testing::drew(text, "Log initialisé."));
}

TEST_F(FrameTest, TheUpdateNoticeHidesEveryTabBodyUntilUpdateFinished) {
  app.is_updating = true;
  for (Tab tab : {Tab::JournalTab, Tab::ImagesTab, Tab::SettingsTab}) {
    app.current_tab = tab;
    const std::string text = ui.frame(app);
    EXPECT_TRUE(testing::drew(text, "Application en cours de mise à jour..."));
    EXPECT_FALSE(testing::drew(text, "Log initialisé."));
    EXPECT_FALSE(testing::drew(text, "Etat :"));
    EXPECT_TRUE(testing::drew(text, "⚙️ RÉGLAGES")) << "the header stays";
  }
  ASSERT_TRUE(worker(1).send(UpdateFinished{}));
  const std::string text = ui.frame(app);
  EXPECT_FALSE(app.is_updating);
  EXPECT_TRUE(testing::drew(text, "Etat :"));
}

TEST_F(FrameTest, ThemeButtonSwapsPresetsBothWays) {
  ui.frame(app);
  ASSERT_TRUE(visuals_are_dark());
  std::string text = ui.click(app, "☀️");
  EXPECT_FALSE(visuals_are_dark());
  text = ui.frame(app);
  EXPECT_TRUE(testing::drew(text, "🌙"));
  ui.click(app, "🌙");
  EXPECT_TRUE(visuals_are_dark());
}

TEST_F(FrameTest, QuitStopsTheWorkersAndClosesTheWindowAfterTheDelay) {
  ui.frame(app);
  ui.click(app, "❌");
  EXPECT_TRUE(env.worker_stops.at(0).read()) << "stop sent in the click's frame";
  EXPECT_EQ(env.close_requests, 0) << "the window stays open during the delay";
  ui.click(app, "❌");  // a second click starts a second quit task
  EXPECT_TRUE(env.run_until([&] { return env.close_requests == 2; }));
}

}  // namespace
}  // namespace orbisk
