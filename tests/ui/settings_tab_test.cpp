/*
 * Drives the settings tab through a headless UI and checks what clicks and keystrokes leave
 * behind. A test draws frames, sends input, then reads the outcome from the App's fields, the
 * journal, the recording environment, or the text and rectangles of a drawn frame. Creating the
 * App already starts four workers, so an apply brings the count to eight, with the new ones at
 * indices 4 to 7. The save button saves within the click, while the new workers come later and
 * have to be waited for with env.run_until. The fixtures from the web section on replace the
 * recorded save of the Orbisk settings by a real one into a scratch folder.
 */
#include "shell/settings_tab.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cfloat>

#include "config/orbisk_file.hpp"
#include "support/file_contents.hpp"
#include "support/scratch_dir.hpp"
#include "ui/support/headless_ui.hpp"

namespace orbisk {
namespace {

using testing::HeadlessUi;
using testing::RecordingEnvironment;

class SettingsTabTest : public ::testing::Test {
 protected:
  RecordingEnvironment env;
  HeadlessUi ui;
  // Members are initialised in declaration order, so env must stay above app for env.make() to run
  // on a built object. Destruction goes the other way: the app ends before the ui and env it was
  // used with.
  App app = create_app(env.make());

  // Selects the tab by writing the field rather than by a click, and returns the text of one
  // frame. Calling it again after a change of the config therefore gives the captions as redrawn.
  std::string open_settings() {
    app.current_tab = Tab::SettingsTab;
    return ui.frame(app);
  }
};

// The flag rule ignores case and surrounding spaces: "TRUE" and " true " both count as on.
// Anything else is off, the empty string and the caption's own word "ACTIF" included.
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
    // One column of the table decides both captions, since the two fields get the same flag: "
    // true " expects "ACTIF" and "FTPS (Sécurisé)", "" expects "INACTIF" and "FTP (Clair)".
    const bool on = std::string(c.actif_caption) == "ACTIF";
    EXPECT_TRUE(testing::drew(text, on ? "ACTIF" : "INACTIF")) << c.flag;
    EXPECT_TRUE(testing::drew(text, on ? "FTPS (Sécurisé)" : "FTP (Clair)")) << c.flag;
    // "INACTIF" contains "ACTIF", so finding the latter could be the off caption's doing. Only the
    // absence of "INACTIF" settles that the profile is drawn as on.
    if (on) {
      EXPECT_FALSE(testing::drew(text, "INACTIF")) << c.flag;
    }
    EXPECT_EQ(app.config.profile1.active, c.flag) << "drawing never rewrites the field";
  }
}

// The spelling read from a file, here "TRUE", has to outlive two frames. It is replaced only on a
// click, and then by exactly "False" or "True".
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
  // Profile 2 is compared whole with a default one, so a write that lands in the neighbour's
  // fields shows up whichever field it hits.
  EXPECT_EQ(app.config.profile2, FtpProfile{}) << "only the selected profile is edited";
}

// The selection is a profile number counted from 1 and is held by the App, so leaving the tab and
// coming back finds it again. The click on "INACTIF" shows that the editors follow it: the write
// goes to profile3.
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

// Follows one apply through its stages. The click saves, raises is_updating and signals the old
// workers; the frames that follow draw the waiting text instead of the form; the new workers
// start; at last the flag falls and the form is back.
TEST_F(SettingsTabTest, SaveAndApplyHidesTheTabUntilTheNewWorkersStarted) {
  app.config.profile2.name = "Relais Nord";
  app.config.profile2.active = "True";
  open_settings();
  // Copied before the click, while index 0 is still the running generation's first worker, so the
  // signal can be read afterwards however the environment's list grows.
  const StopReceiver old_generation = env.worker_stops.at(0);
  ui.click(app, "💾 SAUVEGARDER & APPLIQUER");
  ASSERT_EQ(env.saved.size(), 1u);
  EXPECT_EQ(env.saved[0].profile2.name, "Relais Nord");
  EXPECT_TRUE(app.is_updating);
  EXPECT_TRUE(old_generation.read()) << "the old workers are told to stop";

  std::string text = ui.frame(app);
  EXPECT_TRUE(testing::drew(text, "Application en cours de mise à jour..."));
  EXPECT_FALSE(testing::drew(text, "Etat :"));

  // Four workers from start-up and four from the apply make eight. The new worker of profile 2 is
  // then at index 4 + 1 = 5, and index 4 is the first with the new stop signal.
  ASSERT_TRUE(env.run_until([&] { return env.started.size() == 8; }));
  EXPECT_EQ(env.started[5].profile.name, "Relais Nord");
  EXPECT_EQ(env.started[5].number, 2u);
  EXPECT_FALSE(env.worker_stops.at(4).read()) << "the new generation has its own stop signal";

  // Each try draws a frame, because the app may take in the end of the apply while it draws.
  // Waiting for eight started workers alone would not show that the form comes back.
  ASSERT_TRUE(env.run_until([&] {
    ui.frame(app);
    return !app.is_updating;
  }));
  text = ui.frame(app);
  EXPECT_TRUE(testing::drew(text, "Etat :"));
  // The one line is the journal's opening line: an apply that succeeds adds no error.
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

// Both clicks come before any call of run_until, so the quit arrives while the apply is pending.
// The new workers are still recorded as started, but their stop signal is already given.
TEST_F(SettingsTabTest, QuitDuringAnApplyStopsTheNewGenerationBeforeItStarts) {
  open_settings();
  ui.click(app, "💾 SAUVEGARDER & APPLIQUER");
  ui.click(app, "❌");  // during the apply's wait
  ASSERT_TRUE(env.run_until([&] { return env.started.size() == 8 && env.close_requests == 1; }));
  // Index 4 is new worker 1 and index 7 is new worker 4, hence i - 3 in the message.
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
  // The scale has to be given when the UI is built, so ui is initialised here; app, declared after
  // it, is still created from env by its own initialiser.
  SettingsGridTest() : ui(GetParam()) {}
  RecordingEnvironment env;
  HeadlessUi ui;
  App app = create_app(env.make());
};

// Gaps are given in points and measured in pixels: 10 at 100 %, 15 at 150 %. One pixel of
// tolerance leaves room for rounding.
TEST_P(SettingsGridTest, CellsAreTenPointsApart) {
  const float scale = GetParam();
  app.current_tab = Tab::SettingsTab;
  ui.frame(app);
  // ImGui settles some sizes from what the frame before contained, so the rectangles are read
  // after a second frame.
  ui.frame(app);
  const char* fields[] = {"##nom", "##adresse", "##user", "##pass", "##distant", "##local"};
  // Six fields have five gaps, so the loop stops one short of the last field, which has none below
  // it.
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
  // The width is the text's advance, with no limit (FLT_MAX) and no wrapping (0). It is added to
  // the label's left edge below instead of using the label's right edge, as the ink may end short
  // of the advance.
  const float column = font->CalcTextSizeA(font->FontSize, FLT_MAX, 0.0f, widest).x;
  const auto label = ui.text_rect(widest);
  const auto field = ui.item_rect("##nom");
  ASSERT_TRUE(label && field);
  EXPECT_NEAR(field->left - (label->left + column), 10.0f * scale, 1.0f);
}

INSTANTIATE_TEST_SUITE_P(Scales, SettingsGridTest, ::testing::Values(1.0f, 1.5f),
                         [](const auto& info) { return info.param == 1.0f ? "at100" : "at150"; });


// The web section, its keyboard path, and Orbisk.xml written for real into
// a scratch folder by the same button.
class WebSectionTest : public ::testing::Test {
 protected:
  // googletest's ASSERT macros cannot be used in a constructor, so a missing folder is reported
  // with EXPECT and the test's body still runs.
  WebSectionTest() { EXPECT_FALSE(scratch.path().empty()) << "no scratch folder"; }
  AppEnvironment saving_to_scratch() {
    AppEnvironment made = env.make();
    // Only this function is replaced; the rest of the environment goes on recording. The lambda
    // holds the fixture's address and reads file and vault at each save, so both must outlive the
    // app.
    made.save_settings = [this](const OrbiskSettings& settings) { return save_orbisk_settings(settings, file, vault); };
    return made;
  }
  // Tabs until `label` has the focus, at most a bounded number of times.
  bool focus(const std::string& label) {
    // The search goes forward only and presses Tab before its first look, so the control that has
    // the focus now is not matched at once. A caption several controls share, such as "Galerie",
    // stops it at the first one reached.
    for (int i = 0; i < 40; ++i) {
      ui.press(app, ImGuiKey_Tab);
      if (ui.focused_label() == label) return true;
    }
    return false;
  }

  // The order of these members matters: file and vault are built from scratch's path, and app,
  // which saves through them, comes last and is destroyed first. The key lies in the scratch
  // folder too.
  testing::ScratchDir scratch{"orbisk-web-section-test"};
  std::filesystem::path file = scratch / "Orbisk.xml";
  PasswordVault vault{scratch / "key" / "orbisk" / "key"};
  RecordingEnvironment env;
  HeadlessUi ui;
  App app = create_app(saving_to_scratch());
};

TEST_F(WebSectionTest, SitsBetweenTheGridAndTheButtonWithinTheWindowsWidth) {
  app.current_tab = Tab::SettingsTab;
  ui.frame(app);
  const std::string text = ui.frame(app);
  for (const char* drawn : {"Site web", "Adresse web :", "FTP1", "FTP2", "FTP3", "FTP4", "Galerie"}) {
    EXPECT_TRUE(testing::drew(text, drawn)) << drawn;
  }
  const auto local = ui.item_rect("##local");
  const auto heading = ui.text_rect("Site web");
  // ImGui draws only what stands before "##"; the rest makes the identifier unique. It tells the
  // fourth box from the three others with the same caption.
  const auto last_gallery = ui.item_rect("Galerie##galerie4");
  const auto button = ui.item_rect("💾 SAUVEGARDER & APPLIQUER");
  ASSERT_TRUE(local && heading && last_gallery && button);
  EXPECT_GT(heading->top, local->bottom);
  EXPECT_GT(button->top, last_gallery->bottom);
  EXPECT_LE(last_gallery->right, 460.0f) << "the gallery boxes stay inside the window";
  const auto last_test = ui.item_rect("Tester##tester4");
  ASSERT_TRUE(last_test);
  EXPECT_GT(last_test->left, last_gallery->right);
  EXPECT_LE(last_test->right, 460.0f) << "so do the test buttons";
  const auto address = ui.item_rect("##urlweb1");
  ASSERT_TRUE(address);
  EXPECT_GT(address->width(), 150.0f) << "the address field takes the width left";
}

// Follows a value the whole way: typed into the tab, held in app.settings, written to the file,
// read back from it, and handed to the new worker. FTP2 is index 1 of the profiles and index 5 of
// the started workers.
TEST_F(WebSectionTest, WhatIsTypedFromTheKeyboardIsSavedInOrbiskXml) {
  app.current_tab = Tab::SettingsTab;
  ui.frame(app);
  ASSERT_TRUE(focus("##urlweb2"));
  ui.type(app, "https://station.example.org/sstv/");
  ui.press(app, ImGuiKey_Tab);
  ASSERT_EQ(ui.focused_label(), "Galerie") << "the row's box comes next";
  ui.press(app, ImGuiKey_Space);
  EXPECT_TRUE(app.settings.profiles[1].gallery);
  ASSERT_TRUE(focus("💾 SAUVEGARDER & APPLIQUER"));
  ui.press(app, ImGuiKey_Enter);

  ASSERT_EQ(env.saved.size(), 1u) << "Config.xml is saved as before";
  const auto loaded = load_orbisk_settings(file, vault);
  ASSERT_TRUE(loaded.has_value()) << loaded.error();
  // Everything but one profile is left at its default, so comparing the whole also catches a stray
  // write to another setting.
  OrbiskSettings expected;
  expected.profiles[1] = {"https://station.example.org/sstv/", true};
  EXPECT_EQ(*loaded, expected);
  EXPECT_EQ(app.journal.lines().size(), 1u) << "no error line";
  ASSERT_TRUE(env.run_until([&] { return env.started.size() == 8; }));
  EXPECT_EQ(env.started[5].site, expected.profiles[1]) << "the new generation works with what was saved";
  EXPECT_EQ(env.started[4].site, ProfileSettings{});
}

// The button probes the profile with what the tab holds now, saved or not,
// and waits for an address to probe.
TEST_F(WebSectionTest, TesterProbesTheProfileAsEditedAndOnlyWithAnAddress) {
  app.current_tab = Tab::SettingsTab;
  ui.frame(app);
  ui.click(app, "Tester##tester3");
  EXPECT_TRUE(env.probed.empty()) << "no address yet";
  ui.click(app, "##urlweb3");
  ui.type(app, "http://127.0.0.1:8080/sstv/");
  // The probe draws on two sources: the address comes from the Orbisk settings and the folder from
  // the Config.xml profile. The frame below lets the button be drawn with the address in place
  // before it is clicked.
  app.config.profile3.remote_folder = "sstv";
  ui.frame(app);
  ui.click(app, "Tester##tester3");
  ASSERT_EQ(env.probed.size(), 1u);
  EXPECT_EQ(env.probed[0].number, 3u);
  EXPECT_EQ(env.probed[0].plan.site.web_address, "http://127.0.0.1:8080/sstv/");
  EXPECT_EQ(env.probed[0].plan.profile.remote_folder, "sstv");
  EXPECT_TRUE(env.saved.empty()) << "nothing is saved by a test";
}

// The settings have to be set before create_app, which reads them and starts the workers in the
// same call. Only the third profile differs from the default, so a shift by one between profiles
// and workers would show.
TEST(WebSettingsLoadTest, EachWorkerIsStartedWithItsProfilesSettings) {
  RecordingEnvironment env;
  OrbiskSettings settings;
  settings.profiles[2] = {"http://127.0.0.1/sstv/", true};
  env.settings_to_load = settings;
  const App app = create_app(env.make());
  ASSERT_EQ(env.started.size(), 4u);
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(env.started[i].site, settings.profiles[i]) << "FTP" << i + 1;
}

TEST_F(WebSectionTest, NothingSetNoFileAndARefusedAddressIsSaidInRed) {
  app.current_tab = Tab::SettingsTab;
  ui.frame(app);
  ui.click(app, "💾 SAUVEGARDER & APPLIQUER");
  EXPECT_FALSE(std::filesystem::exists(file));
  // The form is hidden while an apply runs, so the address field can be clicked again only once
  // the flag has fallen.
  ASSERT_TRUE(env.run_until([&] {
    ui.frame(app);
    return !app.is_updating;
  }));

  ui.click(app, "##urlweb3");
  ui.type(app, "station.example.org");
  ui.click(app, "💾 SAUVEGARDER & APPLIQUER");
  EXPECT_FALSE(std::filesystem::exists(file));
  // The opening line and one refusal: the first save, with everything at its default, wrote
  // neither a file nor a line.
  ASSERT_EQ(app.journal.lines().size(), 2u);
  EXPECT_NE(app.journal.lines()[1].text.find("[ERREUR] Sauvegarde de Orbisk.xml échouée (the web address of FTP3 "
                                             "is not an http:// or https:// address)"),
            std::string::npos)
      << app.journal.lines()[1].text;
  EXPECT_EQ(app.journal.lines()[1].colour, LineColour::failure);
  EXPECT_TRUE(app.is_updating) << "the apply goes on";
}

// A file that cannot be read does not stop the start. The reason is journalled after the opening
// line, the Orbisk settings stay whole at their defaults, and the four workers start with
// Config.xml's profiles.
TEST(WebSettingsLoadTest, ARefusedOrbiskXmlIsSaidInRedAndItsSettingsStayAtTheDefaults) {
  RecordingEnvironment env;
  env.to_load.profile1.name = "Station";
  env.settings_to_load = unexpected(std::string("line 3: unknown element UrlWb in FTP1"));
  const App app = create_app(env.make());
  ASSERT_EQ(app.journal.lines().size(), 2u);
  EXPECT_NE(app.journal.lines()[0].text.find("Log initialisé."), std::string::npos) << "said after the first line";
  EXPECT_NE(app.journal.lines()[1].text.find(
                "[ERREUR] Lecture de Orbisk.xml échouée (line 3: unknown element UrlWb in FTP1)"),
            std::string::npos)
      << app.journal.lines()[1].text;
  EXPECT_EQ(app.journal.lines()[1].colour, LineColour::failure);
  EXPECT_EQ(app.settings, OrbiskSettings{});
  EXPECT_EQ(app.config.profile1.name, "Station") << "Config.xml is read as ever";
  EXPECT_EQ(env.started.size(), 4u);
}


// The alert section: below the web section, saved into Orbisk.xml's
// <General> by the same button, the SMTP password sealed.
class AlertSectionTest : public WebSectionTest {};

TEST_F(AlertSectionTest, SitsBelowTheWebSectionScrollsAndKeepsTheButtonInView) {
  app.current_tab = Tab::SettingsTab;
  ui.frame(app);
  std::string text = ui.frame(app);
  EXPECT_TRUE(testing::drew(text, "Alertes"));
  const auto heading = ui.text_rect("Alertes");
  const auto last_gallery = ui.item_rect("Galerie##galerie4");
  ASSERT_TRUE(heading && last_gallery);
  EXPECT_GT(heading->top, last_gallery->bottom);

  // Tab reaches the last field, below the window's edge: it comes into view,
  // and so does every row on the way, each inside the window's width.
  const std::pair<const char*, const char*> rows[] = {  // the item, and the label that has the focus
      {"##alerteminutes", "##alerteminutes"}, {"##alertewebhook", "##alertewebhook"},
      {"JSON##format_json", "JSON"},          {"Texte##format_texte", "Texte"},
      {"##alertemail", "##alertemail"},       {"##smtpadress", "##smtpadress"},
      {"##smtpuser", "##smtpuser"},           {"##smtppassw", "##smtppassw"},
      {"##urlveille", "##urlveille"}};
  for (const auto& [item, focused] : rows) {
    ASSERT_TRUE(focus(focused)) << focused;
    // ImGui applies a scroll requested in one frame at the start of the next, so the rectangle is
    // read a frame after the focus arrived.
    ui.frame(app);
    const auto rect = ui.item_rect(item);
    ASSERT_TRUE(rect) << item;
    EXPECT_LE(rect->right, 460.0f) << item;
    EXPECT_LE(rect->bottom, 820.0f) << item << " is in view";
  }
  text = ui.frame(app);
  for (const char* drawn : {"Délai :", "Webhook :", "Format :", "Mail :", "SMTP :", "User SMTP :", "Pass SMTP :",
                            "Veille :", "0 : aucune alerte.", "smtp:// exige STARTTLS"}) {
    EXPECT_TRUE(testing::drew(text, drawn)) << drawn;
  }
  const auto veille = ui.item_rect("##urlveille");
  const auto button = ui.item_rect("💾 SAUVEGARDER & APPLIQUER");
  ASSERT_TRUE(veille && button) << "the button is still drawn once the tab has scrolled";
  EXPECT_LE(button->bottom, 820.0f);
  EXPECT_GT(veille->width(), 250.0f) << "the addresses take the width left";
}

TEST_F(AlertSectionTest, WhatIsTypedIsSavedInOrbiskXmlWithThePasswordSealed) {
  app.current_tab = Tab::SettingsTab;
  ui.frame(app);
  const std::pair<const char*, const char*> typed[] = {
      {"##alerteminutes", "45"},
      {"##alertewebhook", "https://ntfy.example.org/f4abc"},
      {"##alertemail", "op@station.example.org"},
      {"##smtpadress", "smtps://mail.example.org"},
      {"##smtpuser", "op"},
      {"##smtppassw", "pw-smtp-secret"},
      {"##urlveille", "https://hc.example.org/ping/1"},
  };
  // The fields are listed in Tab order, so each search goes on from the field before. Arriving by
  // Tab selects what a field holds, so "45" replaces the number of minutes instead of being added
  // to it.
  for (const auto& [field, value] : typed) {
    ASSERT_TRUE(focus(field)) << field;
    ui.type(app, value);
  }
  // The password field, in view after the Tab that reached it.
  const std::string text = ui.frame(app);
  EXPECT_FALSE(testing::drew(text, "pw-smtp-secret")) << "the password field shows bullets only";
  EXPECT_TRUE(testing::drew(text, "Pass SMTP :") && testing::drew(text, "\u2022\u2022\u2022\u2022\u2022\u2022\u2022"));
  // "Texte" now lies behind the focus, so the search goes round by the header: by the order in the
  // keyboard test that takes 38 Tabs, within the 40 that focus allows. More controls on the tab
  // use up that margin.
  ASSERT_TRUE(focus("Texte"));
  ui.press(app, ImGuiKey_Space);
  EXPECT_EQ(app.settings.alerts.format, AlertFormat::texte);
  ASSERT_TRUE(focus("💾 SAUVEGARDER & APPLIQUER"));
  ui.press(app, ImGuiKey_Enter);

  EXPECT_EQ(app.journal.lines().size(), 1u) << "no error line";
  const auto loaded = load_orbisk_settings(file, vault);
  ASSERT_TRUE(loaded.has_value()) << loaded.error();
  const AlertSettings expected{45,
                               "https://ntfy.example.org/f4abc",
                               AlertFormat::texte,
                               "op@station.example.org",
                               "smtps://mail.example.org",
                               "op",
                               "pw-smtp-secret",
                               "https://hc.example.org/ping/1"};
  EXPECT_EQ(loaded->alerts, expected);
  // Loading gives the password back in clear, so only the file's raw text can show that it was
  // stored in another form.
  const std::string bytes = test::read_file_text(file);
  EXPECT_EQ(bytes.find("pw-smtp-secret"), std::string::npos) << bytes;
  EXPECT_NE(bytes.find("<AlerteFormat>texte</AlerteFormat>"), std::string::npos) << bytes;
}

TEST_F(AlertSectionTest, ARefusedValueIsSaidInRedAndTheFileKeepsItsBytes) {
  // The file gets known content first: a save that emptied or rewrote it before refusing the value
  // would change these bytes.
  ASSERT_TRUE(test::write_file(file, "<Orbisk/>"));
  app.current_tab = Tab::SettingsTab;
  ui.frame(app);
  ASSERT_TRUE(focus("##alertemail"));
  ui.type(app, "op@x.org, chef@x.org");
  ASSERT_TRUE(focus("💾 SAUVEGARDER & APPLIQUER"));
  ui.press(app, ImGuiKey_Enter);
  ASSERT_EQ(app.journal.lines().size(), 2u);
  EXPECT_NE(app.journal.lines()[1].text.find(
                "[ERREUR] Sauvegarde de Orbisk.xml échouée (AlerteMail in General is not one e-mail address)"),
            std::string::npos)
      << app.journal.lines()[1].text;
  EXPECT_EQ(app.journal.lines()[1].colour, LineColour::failure);
  EXPECT_EQ(test::read_file_text(file), "<Orbisk/>");
  EXPECT_TRUE(app.is_updating) << "the apply goes on";
}


// Which captures each profile holds back: two numbers per profile under the
// web section, saved into Orbisk.xml's <FTPn> by the same button.
class ScreeningSectionTest : public WebSectionTest {};

TEST_F(ScreeningSectionTest, SitsBetweenTheWebSectionAndTheAlertsWithinTheWindowsWidth) {
  app.current_tab = Tab::SettingsTab;
  ui.frame(app);
  const std::string text = ui.frame(app);
  for (const char* drawn : {"Images écartées", "Lignes min. %", "Bruit max. %",
                            "Lignes min. : part des lignes qui doivent porter l'image (0 : pas de contrôle).",
                            "Bruit max. : part des lignes de bruit tolérée (100 : pas de contrôle)."}) {
    EXPECT_TRUE(testing::drew(text, drawn)) << drawn;
  }
  const auto heading = ui.text_rect("Images écartées");
  const auto last_gallery = ui.item_rect("Galerie##galerie4");
  const auto alerts = ui.text_rect("Alertes");
  ASSERT_TRUE(heading && last_gallery && alerts);
  EXPECT_GT(heading->top, last_gallery->bottom);
  EXPECT_GT(alerts->top, heading->bottom);
  // Holds the bottom edge of whatever was checked last, first the heading and then each row, so
  // every row must start below the one before it.
  float above = heading->bottom;
  for (int number = 1; number <= 4; ++number) {
    const auto min_content = ui.item_rect(fmt::format("##lignesmin{}", number));
    const auto max_noise = ui.item_rect(fmt::format("##bruitmax{}", number));
    ASSERT_TRUE(min_content && max_noise) << number;
    EXPECT_GT(min_content->top, above) << "one row per profile, in order: FTP" << number;
    EXPECT_GT(max_noise->left, min_content->right) << number;
    EXPECT_LE(max_noise->right, 460.0f) << number;
    above = min_content->bottom;
  }
  // Each help sentence wraps inside the window rather than running past it.
  const auto help = ui.text_rect("(100 : pas de contrôle).");
  ASSERT_TRUE(help);
  EXPECT_LE(help->right, 460.0f);

  // Tab brings the last of them into view above the button.
  ASSERT_TRUE(focus("##bruitmax4"));
  ui.frame(app);
  const auto last = ui.item_rect("##bruitmax4");
  const auto button = ui.item_rect("💾 SAUVEGARDER & APPLIQUER");
  ASSERT_TRUE(last && button);
  // Being inside the window is not enough here: the button stays in view while the tab scrolls, so
  // the field must end above it.
  EXPECT_LE(last->bottom, button->top);
}

// FTP3 is index 2 of the profiles, so its new worker is at 4 + 2 = 6; index 5, the worker of FTP2,
// must still have the defaults.
TEST_F(ScreeningSectionTest, WhatIsTypedFromTheKeyboardIsSavedInOrbiskXml) {
  app.current_tab = Tab::SettingsTab;
  ui.frame(app);
  ASSERT_TRUE(focus("##lignesmin3"));
  ui.type(app, "90");
  ui.press(app, ImGuiKey_Tab);
  ASSERT_EQ(ui.focused_label(), "##bruitmax3") << "the row's second field comes next";
  ui.type(app, "25");
  ASSERT_TRUE(focus("💾 SAUVEGARDER & APPLIQUER"));
  ui.press(app, ImGuiKey_Enter);

  EXPECT_EQ(app.journal.lines().size(), 1u) << "no error line";
  const auto loaded = load_orbisk_settings(file, vault);
  ASSERT_TRUE(loaded.has_value()) << loaded.error();
  OrbiskSettings expected;
  expected.profiles[2].min_content_percent = 90;
  expected.profiles[2].max_noise_percent = 25;
  EXPECT_EQ(*loaded, expected);
  // Checks the bytes themselves, order and indentation included. The address and the gallery flag
  // are written out although only the two shares were changed.
  EXPECT_NE(test::read_file_text(file).find("  <FTP3>\n    <UrlWeb></UrlWeb>\n    <Galerie>False</Galerie>\n"
                                            "    <LignesMin>90</LignesMin>\n    <BruitMax>25</BruitMax>\n"),
            std::string::npos);
  ASSERT_TRUE(env.run_until([&] { return env.started.size() == 8; }));
  EXPECT_EQ(env.started[6].site, expected.profiles[2]) << "the new generation works with what was saved";
  EXPECT_EQ(env.started[5].site, ProfileSettings{});
}

// 101 is the first whole number past the range. The field lets it be typed and the save refuses
// it, naming the element and the profile.
TEST_F(ScreeningSectionTest, AShareAboveAHundredIsSaidInRedAndTheFileKeepsItsBytes) {
  ASSERT_TRUE(test::write_file(file, "<Orbisk/>"));
  app.current_tab = Tab::SettingsTab;
  ui.frame(app);
  ASSERT_TRUE(focus("##bruitmax2"));
  ui.type(app, "101");
  ASSERT_TRUE(focus("💾 SAUVEGARDER & APPLIQUER"));
  ui.press(app, ImGuiKey_Enter);
  ASSERT_EQ(app.journal.lines().size(), 2u);
  EXPECT_NE(app.journal.lines()[1].text.find("[ERREUR] Sauvegarde de Orbisk.xml échouée (BruitMax in FTP2 is not a "
                                             "whole number from 0 to 100)"),
            std::string::npos)
      << app.journal.lines()[1].text;
  EXPECT_EQ(app.journal.lines()[1].colour, LineColour::failure);
  EXPECT_EQ(test::read_file_text(file), "<Orbisk/>");
  EXPECT_TRUE(app.is_updating) << "the apply goes on";
}

}  // namespace
}  // namespace orbisk
