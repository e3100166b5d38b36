#include "shell/settings_tab.hpp"

#include <gtest/gtest.h>

#include <cfloat>

#include "ui/support/headless_ui.hpp"

namespace orbisk {
namespace {

using testing::HeadlessUi;
using testing::RecordingEnvironment;

class SettingsTabTest : public ::testing::Test {
 protected:
  RecordingEnvironment env;
  HeadlessUi ui;
  App app = create_app(env.make());

  std::string open_settings() {
    app.current_tab = Tab::SettingsTab;
    return ui.frame(app);
  }
};

TEST_F(SettingsTabTest, CaptionsFollowTheFlagRule) {
  struct Case {
    const char* flag;
    const char* actif_caption;
  };
  const Case cases[] = {{"TRUE", "ACTIF"}, {" true ", "ACTIF"}, {"ACTIF", "INACTIF"}, {"", "INACTIF"}};
  for (const auto& c : cases) {
    app.config.profile1.active = c.flag;
    app.config.profile1.explicit_tls = c.flag;
    const std::string text = open_settings();
    const bool on = std::string(c.actif_caption) == "ACTIF";
    EXPECT_TRUE(testing::drew(text, on ? "ACTIF" : "INACTIF")) << c.flag;
    EXPECT_TRUE(testing::drew(text, on ? "FTPS (Sécurisé)" : "FTP (Clair)")) << c.flag;
    if (on) {
      EXPECT_FALSE(testing::drew(text, "INACTIF")) << c.flag;
    }
    EXPECT_EQ(app.config.profile1.active, c.flag) << "drawing never rewrites the field";
  }
}

TEST_F(SettingsTabTest, AToggleWritesTrueOrFalseAndNothingElseChangesTheField) {
  app.config.profile1.active = "TRUE";
  open_settings();
  ui.frame(app);
  EXPECT_EQ(app.config.profile1.active, "TRUE");
  ui.click(app, "ACTIF");
  EXPECT_EQ(app.config.profile1.active, "False");
  ui.frame(app);  // the caption follows from the next frame
  ui.click(app, "INACTIF");
  EXPECT_EQ(app.config.profile1.active, "True");
  ui.click(app, "FTP (Clair)");
  EXPECT_EQ(app.config.profile1.explicit_tls, "True");
  EXPECT_EQ(app.config.profile2, FtpProfile{}) << "only the selected profile is edited";
}

TEST_F(SettingsTabTest, TheSelectedProfileSurvivesTabSwitches) {
  open_settings();
  ui.click(app, "3");
  EXPECT_EQ(app.selected_profile, 3u);
  ui.click(app, "INACTIF");
  EXPECT_EQ(app.config.profile3.active, "True");
  ui.click(app, "📜 JOURNAL");
  ui.click(app, "⚙️ RÉGLAGES");
  EXPECT_EQ(app.selected_profile, 3u);
}

TEST_F(SettingsTabTest, SaveAndApplyHidesTheTabUntilTheNewWorkersStarted) {
  app.config.profile2.name = "Relais Nord";
  app.config.profile2.active = "True";
  open_settings();
  const StopReceiver old_generation = env.worker_stops.at(0);
  ui.click(app, "💾 SAUVEGARDER & APPLIQUER");
  ASSERT_EQ(env.saved.size(), 1u);
  EXPECT_EQ(env.saved[0].profile2.name, "Relais Nord");
  EXPECT_TRUE(app.is_updating);
  EXPECT_TRUE(old_generation.read()) << "the old workers are told to stop";

  std::string text = ui.frame(app);
  EXPECT_TRUE(testing::drew(text, "Application en cours de mise à jour..."));
  EXPECT_FALSE(testing::drew(text, "Etat :"));

  ASSERT_TRUE(env.run_until([&] { return env.started.size() == 8; }));
  EXPECT_EQ(env.started[5].profile.name, "Relais Nord");
  EXPECT_EQ(env.started[5].number, 2u);
  EXPECT_FALSE(env.worker_stops.at(4).read()) << "the new generation has its own stop signal";

  ASSERT_TRUE(env.run_until([&] {
    ui.frame(app);
    return !app.is_updating;
  }));
  text = ui.frame(app);
  EXPECT_TRUE(testing::drew(text, "Etat :"));
  EXPECT_EQ(app.journal.lines().size(), 1u);
}

TEST_F(SettingsTabTest, AFailedSaveIsJournalledInRedAndTheApplyGoesOn) {
  env.save_error = "No space left on device";
  open_settings();
  ui.click(app, "💾 SAUVEGARDER & APPLIQUER");
  ASSERT_EQ(app.journal.lines().size(), 2u);
  EXPECT_NE(app.journal.lines()[1].text.find("[ERREUR] Sauvegarde de Config.xml échouée (No space left on device)"),
            std::string::npos);
  EXPECT_EQ(app.journal.lines()[1].colour, LineColour::failure);
  EXPECT_TRUE(app.is_updating);
  EXPECT_TRUE(env.run_until([&] { return env.started.size() == 8; }));
}

}  // namespace
}  // namespace orbisk

namespace orbisk {
namespace {

TEST_F(SettingsTabTest, QuitDuringAnApplyStopsTheNewGenerationBeforeItStarts) {
  open_settings();
  ui.click(app, "💾 SAUVEGARDER & APPLIQUER");
  ui.click(app, "❌");  // during the apply's wait
  ASSERT_TRUE(env.run_until([&] { return env.started.size() == 8 && env.close_requests == 1; }));
  for (std::size_t i = 4; i < 8; ++i) EXPECT_TRUE(env.worker_stops[i].read()) << "new worker " << i - 3;
}

}  // namespace
}  // namespace orbisk

namespace orbisk {
namespace {

// The grid's 10 points between cells, read back from the fields drawn at
// 100 % and 150 %.
class SettingsGridTest : public ::testing::TestWithParam<float> {
 protected:
  SettingsGridTest() : ui(GetParam()) {}
  RecordingEnvironment env;
  HeadlessUi ui;
  App app = create_app(env.make());
};

TEST_P(SettingsGridTest, CellsAreTenPointsApart) {
  const float scale = GetParam();
  app.current_tab = Tab::SettingsTab;
  ui.frame(app);
  ui.frame(app);
  const char* fields[] = {"##nom", "##adresse", "##user", "##pass", "##distant", "##local"};
  for (std::size_t i = 0; i + 1 < std::size(fields); ++i) {
    const auto above = ui.item_rect(fields[i]);
    const auto below = ui.item_rect(fields[i + 1]);
    ASSERT_TRUE(above && below) << fields[i];
    EXPECT_NEAR(below->top - above->bottom, 10.0f * scale, 1.0f) << "below " << fields[i];
  }
  // Between the labels' column (as wide as its widest label) and the
  // editors; the label's ink starts within a pixel of its column.
  const char* widest = "Sécurité :";
  const ImFont* font = ui.fonts().set().body;
  const float column = font->CalcTextSizeA(font->FontSize, FLT_MAX, 0.0f, widest).x;
  const auto label = ui.text_rect(widest);
  const auto field = ui.item_rect("##nom");
  ASSERT_TRUE(label && field);
  EXPECT_NEAR(field->left - (label->left + column), 10.0f * scale, 1.0f);
}

INSTANTIATE_TEST_SUITE_P(Scales, SettingsGridTest, ::testing::Values(1.0f, 1.5f),
                         [](const auto& info) { return info.param == 1.0f ? "at100" : "at150"; });

}  // namespace
}  // namespace orbisk
