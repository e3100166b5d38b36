/*
 * Drives the whole window headlessly: a test changes the App or sends a worker message, draws a
 * frame, then checks the text drawn, the App's fields and what the recording environment noted.
 * Messages and direct changes to the App show in the next frame drawn, while a click draws its own
 * and returns that frame's text. Quitting also takes time to complete, so its test waits on the
 * environment. The header tests read back rectangles instead of text and compare them across
 * window widths.
 */
#include "shell/frame.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "coordination/picture_uri.hpp"
#include "ui/support/headless_ui.hpp"

namespace orbisk {
namespace {

using testing::HeadlessUi;
using testing::RecordingEnvironment;

class FrameTest : public ::testing::Test {
 protected:
  // Declared before app, whose initializer calls env.make(), and so also destroyed after it.
  RecordingEnvironment env;
  HeadlessUi ui;
  App app = create_app(env.make());

  // Workers are numbered from 1 and the senders from 0: worker(2) is entry 1. A number outside the
  // list makes at() throw, and 0 wraps round to a huge index that throws too.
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
  EXPECT_NE(app.journal.lines().front().text.find(" - ligne 150"), std::string::npos);
  EXPECT_NE(app.journal.lines().back().text.find(" - ligne 199"), std::string::npos);
  // Empty means that the single frame drained the queue; a closed channel would not satisfy this.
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
  // The loop left the settings tab selected, so that is the body expected back once the notice
  // goes.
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
  // The button's new label is looked for in a fresh frame, not in the one that took the click.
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

// The header at three window widths, at 100 % and 150 %: its items never
// overlap; the two buttons sit at the far right while the row fits, and in a
// window narrower than the row they stay beside the last tab label and run
// past the right edge (ImGui then skips what falls outside).
class HeaderLayoutTest : public ::testing::TestWithParam<float> {
 protected:
  HeaderLayoutTest() : ui(GetParam()) {}

  struct Row {
    std::vector<std::optional<testing::ScreenRect>> items;  // title, three labels, theme, quit
    float right_edge;                                      // where the content region ends
  };
  // Positions are in pixels and widths in points, so the width is multiplied by the scale before
  // the padding, already in pixels, is taken off.
  Row header_at(float width_points) {
    ui.set_display_width(width_points);
    ui.frame(app);
    ui.frame(app);
    Row row{{ui.text_rect("📡 ORBISK")}, width_points * GetParam() - ImGui::GetStyle().WindowPadding.x};
    for (const char* label : {"📜 JOURNAL", "🖼️ IMAGES", "⚙️ RÉGLAGES", "☀️", "❌"}) {
      row.items.push_back(ui.item_rect(label));
    }
    return row;
  }

  RecordingEnvironment env;
  HeadlessUi ui;
  App app = create_app(env.make());
};

TEST_P(HeaderLayoutTest, ButtonsAreLaidOutFromTheRightEdgeAndNeverCoverTheTabLabels) {
  const Row wide = header_at(520.0f);
  for (const auto& item : wide.items) ASSERT_TRUE(item);
  const auto& last_label = *wide.items[3];
  // From the left of the theme button to the right of quit, so the gap between the two is
  // included.
  const float buttons_width = wide.items[5]->right - wide.items[4]->left;
  const float spacing = ImGui::GetStyle().ItemSpacing.x;
  // The narrowest window in which the whole row fits, in points.
  const float fitting = (last_label.right + spacing + buttons_width + ImGui::GetStyle().WindowPadding.x) / GetParam();
  // The wide row is the reference for the positions below, which holds only if it fitted.
  ASSERT_LT(fitting, 520.0f);
  // At 150 % the text is rounded to whole pixels a little wider, and with the
  // bold title the row no longer quite fits the default window there.
  if (GetParam() == 1.0f) {
    EXPECT_LT(fitting, 460.0f) << "the row fits the default window";
  }

  // The middle width is just enough: the added 1 keeps it strictly above fitting even when fitting
  // is a whole number, so a fitting of 441.2 gives 443.
  for (float width : {460.0f, std::ceil(fitting) + 1.0f, 380.0f}) {
    const Row row = header_at(width);
    for (std::size_t i = 0; i < 4; ++i) {
      ASSERT_TRUE(row.items[i]) << width;
      EXPECT_EQ(row.items[i]->left, wide.items[i]->left) << "title and labels keep their place at " << width;
    }
    std::optional<testing::ScreenRect> previous;
    for (const auto& item : row.items) {
      // An item outside the window has no rectangle; the next one drawn is then compared with the
      // last one that had one.
      if (!item) continue;
      if (previous) {
        EXPECT_LE(previous->right, item->left) << "overlap at " << width;
      }
      previous = item;
    }
    if (width > fitting) {
      ASSERT_TRUE(row.items[5]) << width;
      EXPECT_NEAR(row.items[5]->right, row.right_edge, 0.5f) << "quit at the far right at " << width;
    } else if (row.items[4]) {
      EXPECT_NEAR(row.items[4]->left, last_label.right + spacing, 0.5f) << "theme beside the labels at " << width;
    }
  }
}

// GoogleTest accepts only letters, digits and underscores in these names, so 1.5 is spelled at150.
INSTANTIATE_TEST_SUITE_P(Scales, HeaderLayoutTest, ::testing::Values(1.0f, 1.5f),
                         [](const auto& info) { return info.param == 1.0f ? "at100" : "at150"; });

}  // namespace
}  // namespace orbisk
