#include "shell/keyboard_navigation.hpp"

#include <gtest/gtest.h>
#include <imgui_internal.h>

#include "ui/support/headless_ui.hpp"

namespace orbisk {
namespace {

using testing::HeadlessUi;
using testing::RecordingEnvironment;

// The Tab order of the settings tab: the header bar left to right, then the
// tab top to bottom (text fields by their hidden identifiers), the web
// section's rows each an address, then its gallery box, then each
// profile's two shares of rows, then the alert settings (the format's two
// choices between the webhook and the mail).
const std::vector<std::string> settings_tab_order = {
    "📜 JOURNAL", "🖼️ IMAGES", "⚙️ RÉGLAGES", "☀️", "❌", "1", "2", "3", "4", "INACTIF", "FTP (Clair)",
    "##nom", "##adresse", "##user", "##pass", "##distant", "##local",
    "##urlweb1", "Galerie", "##urlweb2", "Galerie", "##urlweb3", "Galerie", "##urlweb4", "Galerie",
    "##lignesmin1", "##bruitmax1", "##lignesmin2", "##bruitmax2", "##lignesmin3", "##bruitmax3",
    "##lignesmin4", "##bruitmax4",
    "##alerteminutes", "##alertewebhook", "JSON", "Texte", "##alertemail", "##smtpadress", "##smtpuser",
    "##smtppassw", "##urlveille", "💾 SAUVEGARDER & APPLIQUER"};

class KeyboardTest : public ::testing::Test {
 protected:
  // Gives the label focused after the key press, or nothing when the focus is on something without
  // a label. An empty result equals no string, so focus() simply tabs past such a place.
  std::optional<std::string> tab(bool shift = false) {
    ui.press(app, ImGuiKey_Tab, shift);
    return ui.focused_label();
  }
  // Tabs until `label` has the focus (at most once round the window).
  bool focus(const std::string& label) {
    // With 18 controls in the list this makes at most 21 presses, a full round with some to spare
    // for stops without a label, and then fails instead of looping for ever. Tab is pressed before
    // the first comparison, so a label that already has the focus is reached only after a whole
    // round.
    for (std::size_t i = 0; i <= settings_tab_order.size() + 2; ++i) {
      if (tab() == label) return true;
    }
    return false;
  }

  RecordingEnvironment env;
  HeadlessUi ui;
  App app = create_app(env.make());
};

TEST_F(KeyboardTest, TabVisitsEveryControlOfBothPanelsInOrderAndWraps) {
  app.current_tab = Tab::SettingsTab;
  ui.frame(app);
  for (const std::string& expected : settings_tab_order) EXPECT_EQ(tab(), expected);
  EXPECT_EQ(tab(), settings_tab_order.front()) << "wraps to the header";
  EXPECT_EQ(tab(/*shift=*/true), settings_tab_order.back()) << "Shift+Tab goes back";
  EXPECT_EQ(tab(true), settings_tab_order[settings_tab_order.size() - 2]);
}

TEST_F(KeyboardTest, EnterOrSpacePressesTheFocusedControl) {
  struct Case {
    const char* label;
    ImGuiKey key;
    std::function<bool()> pressed;
  };
  const Case cases[] = {
      {"🖼️ IMAGES", ImGuiKey_Enter, [&] { return app.current_tab == Tab::ImagesTab; }},
      {"⚙️ RÉGLAGES", ImGuiKey_Space, [&] { return app.current_tab == Tab::SettingsTab; }},
      {"3", ImGuiKey_Enter, [&] { return app.selected_profile == 3; }},
      {"INACTIF", ImGuiKey_Enter, [&] { return app.config.profile3.active == "True"; }},
      {"FTP (Clair)", ImGuiKey_Space, [&] { return app.config.profile3.explicit_tls == "True"; }},
      {"☀️", ImGuiKey_Enter, [&] { return !visuals_are_dark(); }},
  };
  ui.frame(app);
  for (const auto& c : cases) {
    ASSERT_TRUE(focus(c.label)) << c.label;
    ui.press(app, c.key);
    EXPECT_TRUE(c.pressed()) << c.label;
  }
}

// ImGui normally derives a widget's identity from its label, so a button whose text changes would
// lose the focus unless its identifier stays the same.
TEST_F(KeyboardTest, TheThemeButtonKeepsTheFocusWhenItsTextChanges) {
  ui.frame(app);
  ASSERT_TRUE(focus("☀️"));
  ui.press(app, ImGuiKey_Enter);
  EXPECT_EQ(ui.focused_label(), "🌙");
  ui.press(app, ImGuiKey_Enter);
  EXPECT_TRUE(visuals_are_dark());
  EXPECT_EQ(tab(), "❌") << "Tab goes on from the theme button";
}

TEST_F(KeyboardTest, ATabLabelChosenFromTheKeyboardSwitchesTheBodyInThatFrame) {
  ui.frame(app);
  ASSERT_TRUE(focus("⚙️ RÉGLAGES"));
  const std::string text = ui.press(app, ImGuiKey_Enter);
  EXPECT_TRUE(testing::drew(text, "Etat :")) << text;
  EXPECT_FALSE(testing::drew(text, "Log initialisé."));
}

TEST_F(KeyboardTest, EnterOnSaveAppliesAndEnterOnQuitQuits) {
  app.current_tab = Tab::SettingsTab;
  ui.frame(app);
  ASSERT_TRUE(focus("💾 SAUVEGARDER & APPLIQUER"));
  ui.press(app, ImGuiKey_Enter);
  EXPECT_EQ(env.saved.size(), 1u);
  EXPECT_TRUE(app.is_updating);
  // Saving has started an update, which hides the tab's body, so the focus must find its way from
  // a button no longer drawn back to the header.
  ASSERT_TRUE(focus("❌"));
  ui.press(app, ImGuiKey_Enter);
  EXPECT_TRUE(env.run_until([&] { return env.close_requests == 1; }));
}

TEST_F(KeyboardTest, EscapeLeavesAFieldAndKeepsWhatWasTyped) {
  app.current_tab = Tab::SettingsTab;
  app.config.profile1.remote_folder = "old";
  ui.frame(app);
  // Entered by a click, by Tab (which selects what the field holds), the
  // password field and the number of minutes, each left with Escape.
  ui.click(app, "##distant");
  ui.type(app, "/upload/sstv");
  ui.press(app, ImGuiKey_Escape);
  EXPECT_EQ(app.config.profile1.remote_folder, "old/upload/sstv");

  ASSERT_TRUE(focus("##pass"));
  ui.type(app, "pw3");
  ui.press(app, ImGuiKey_Escape);
  EXPECT_EQ(app.config.profile1.password, "pw3");

  ASSERT_TRUE(focus("##alerteminutes"));
  ui.type(app, "45");
  ui.press(app, ImGuiKey_Escape);
  EXPECT_EQ(app.settings.alerts.minutes, 45);

  ASSERT_TRUE(focus("##nom"));
  ui.type(app, "Nord");
  ui.press(app, ImGuiKey_Escape);
  EXPECT_EQ(app.config.profile1.name, "Nord");

  // The field was left: typing goes nowhere, and the focus stayed on it.
  ui.type(app, "zz");
  EXPECT_EQ(app.config.profile1.name, "Nord");
  EXPECT_EQ(ui.focused_label(), "##nom");
  EXPECT_EQ(app.config.profile1.remote_folder, "old/upload/sstv");
  EXPECT_EQ(app.config.profile1.password, "pw3");
}

TEST_F(KeyboardTest, TheJournalIsEnteredWithEnterAndScrolledWithTheArrows) {
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(env.worker_senders.at(0).send(Log{"ligne " + std::to_string(i)}));
  ui.frame(app);
  ASSERT_TRUE(focus("❌"));
  tab();  // the journal's scroll area, which has no label
  ui.press(app, ImGuiKey_Enter);
  const ImGuiWindow* journal = ImGui::GetCurrentContext()->NavWindow;
  // ImGui builds a child window's name from its parent's name and more, so the identifier is
  // searched for inside it rather than compared whole.
  ASSERT_NE(std::string_view(journal->Name).find("##journal_scroll"), std::string_view::npos) << journal->Name;
  const float bottom = journal->Scroll.y;
  ASSERT_GT(bottom, 0.0f) << "fifty lines overflow the window and the view sticks to the bottom";
  // The key is held down over five frames by setting the input state directly; the frame after the
  // release lets ImGui see it go up before Tab is pressed.
  ImGui::GetIO().KeysDown[ImGuiKey_UpArrow] = true;
  for (int i = 0; i < 5; ++i) ui.frame(app);
  ImGui::GetIO().KeysDown[ImGuiKey_UpArrow] = false;
  ui.frame(app);
  EXPECT_LT(journal->Scroll.y, bottom);
  EXPECT_EQ(tab(), "📜 JOURNAL") << "Tab leaves the journal for the next control";
}

TEST_F(KeyboardTest, TabOutOfAFieldKeepsItsTextAndMovesOn) {
  app.current_tab = Tab::SettingsTab;
  ui.frame(app);
  ui.click(app, "##user");
  ui.type(app, "f4abc");
  EXPECT_EQ(tab(), "##pass");
  ui.type(app, "s3cret");
  EXPECT_EQ(app.config.profile1.user, "f4abc");
  EXPECT_EQ(app.config.profile1.password, "s3cret");
}

}  // namespace
}  // namespace orbisk
