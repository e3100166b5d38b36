/*
 * Checks the journal's lines and the addresses of the last pictures. Each append() takes a text
 * and a time, puts the local time of day in front, gives the line a colour and drops the oldest
 * line once the journal is full. The colour cases are shared by two tests: one asks line_colour()
 * directly, the other sends the same texts through a Journal and expects the same answers.
 */
#include "coordination/journal.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "coordination/picture_uri.hpp"
#include "support/test_platform.hpp"

namespace orbisk {
namespace {

// Fixed local time zone for the duration of a test.
class UtcZone : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture object for each test, so the zone is set before the body runs.
  // The expected stamps are plain seconds since the epoch read as UTC and would shift in another
  // zone.
  testing::ScopedTimeZone zone{"UTC"};
};

using JournalTest = UtcZone;

TEST_F(JournalTest, StartsWithOneUnstampedLine) {
  Journal journal;
  ASSERT_EQ(journal.lines().size(), 1u);
  EXPECT_EQ(journal.lines().front().text, "Log initialisé.");
  EXPECT_EQ(journal.lines().front().colour, LineColour::normal);
}

TEST_F(JournalTest, StampsWithTheTimeOfTakingAndKeepsTheTextAsIs) {
  Journal journal;
  journal.append("FTP2: [SUCCÈS] Connecté.", 14 * 3600 + 3 * 60 + 7);
  journal.append("", 9 * 3600 + 5 * 60);
  journal.append("", 86400);  // midnight of the next day
  // Index 0 is the initial line, so appended lines start at 1. The stamp holds no date, which is
  // why 86400 reads 00:00:00, and an empty text still makes a line.
  EXPECT_EQ(journal.lines()[1].text, "14:03:07 - FTP2: [SUCCÈS] Connecté.");
  EXPECT_EQ(journal.lines()[2].text, "09:05:00 - ");
  EXPECT_EQ(journal.lines()[3].text, "00:00:00 - ");
}

TEST_F(JournalTest, KeepsTheFiftyNewestLinesInOrder) {
  Journal journal;
  // With the initial line this makes 61 lines, so 11 are dropped: the initial one and m0 to m9.
  for (int i = 0; i < 60; ++i) journal.append("m" + std::to_string(i), 0);
  ASSERT_EQ(journal.lines().size(), 50u);
  EXPECT_EQ(journal.lines().front().text, "00:00:00 - m10");
  EXPECT_EQ(journal.lines().back().text, "00:00:00 - m59");

  Journal exactly_full;
  // The initial line counts towards the limit: 50 appends make 51 lines, and only that first one
  // goes.
  for (int i = 0; i < 50; ++i) exactly_full.append("m" + std::to_string(i), 0);
  EXPECT_EQ(exactly_full.lines().size(), 50u);
  EXPECT_EQ(exactly_full.lines().front().text, "00:00:00 - m0") << "the first line has been pushed out";
}

struct ColourCase {
  const char* line;
  LineColour colour;
};

// The colour rule's cases: a real journal text or a near miss of one.
constexpr ColourCase colour_cases[] = {
    {"Log initialisé.", LineColour::normal},
    {"10:00:00 - FTP1: [ACTION] Connexion FTP à host...", LineColour::normal},
    {"10:00:00 - FTP1: [SUCCÈS] Connecté.", LineColour::success},
    {"10:00:00 - FTP1:[SUCCÈS] Connecté.", LineColour::success},
    {"10:00:00 - FTP1:[ERREUR] Login FTP échoué.", LineColour::failure},
    {"10:00:00 - FTP1:[ERREUR] Login FTPS échoué.", LineColour::failure},
    {"10:00:00 - FTP1:[ERREUR] Serveur inaccessible (Connection error: refused)", LineColour::failure},
    {"10:00:00 - FTP1: [ERREUR] Erreur TLS (Secure error: x)", LineColour::failure},
    {"10:00:00 - FTP1: [SUCCÈS] a.jpg envoyé.", LineColour::success},
    {"10:00:00 - FTP1: Status mis à jour (OnAir.gif)", LineColour::normal},
    {"ERREUR and [SUCCÈS] together", LineColour::success},
    {"[ERREUR] whose detail says Connecté", LineColour::success},
    {"envoi échoué", LineColour::normal},
    {"ÉCHEC", LineColour::failure},
    {"échec", LineColour::normal},
    {"[succès]", LineColour::normal},
    {"erreur", LineColour::normal},
};

// Matching is case-sensitive, and success is tested before failure: a line with both "[ERREUR]"
// and "Connecté" is a success. "ÉCHEC" is a failure, while "échec" stays normal.
TEST(LineColour, FirstMatchingRuleDecides) {
  for (const auto& c : colour_cases) EXPECT_EQ(line_colour(c.line), c.colour) << c.line;
}

// The view draws the colour a line was given when it came, so that colour
// must be the rule's from the first frame on, and stay with its line while
// older lines are pushed out.
TEST_F(JournalTest, EachLineCarriesItsColourFromItsArrival) {
  Journal journal;
  EXPECT_EQ(journal.lines().front().colour, LineColour::normal);
  for (const auto& c : colour_cases) {
    journal.append(c.line, 0);
    // The stored text has a stamp in front that the case's text lacks, so this also shows that the
    // stamp does not affect the colour.
    EXPECT_EQ(journal.lines().back().colour, c.colour) << c.line;
  }
  // The initial line, 17 cases and these 45 make 63 lines, so 13 are pushed out: the initial one
  // and the first 12 cases. That leaves the thirteenth case, "envoi échoué", in front.
  for (int i = 0; i < 45; ++i) journal.append(i % 2 ? "[ERREUR] x" : "[SUCCÈS] x", 0);
  for (const auto& line : journal.lines()) EXPECT_EQ(line.colour, line_colour(line.text)) << line.text;
  ASSERT_EQ(journal.lines().size(), Journal::max_lines);
  EXPECT_EQ(journal.lines().front().text, "00:00:00 - envoi échoué") << "older lines were pushed out";
  EXPECT_EQ(journal.lines().front().colour, LineColour::normal);
  EXPECT_EQ(journal.lines().back().colour, LineColour::success);
}

TEST(PictureUri, JoinsTheWorkingDirectoryAndTheProfileNumber) {
  // An empty working directory must add no slash of its own, so the address begins directly with
  // LastImage.
  EXPECT_EQ(picture_uri("", 1), "file://LastImage/Ftp1.jpg");
  EXPECT_EQ(picture_uri("station", 3), "file://station/LastImage/Ftp3.jpg");
  EXPECT_EQ(last_picture_path("w", 2), std::filesystem::path("w") / "LastImage" / "Ftp2.jpg");
}

}  // namespace
}  // namespace orbisk
