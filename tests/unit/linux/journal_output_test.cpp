/*
 * Checks the two halves of writing to the systemd journal: the text of an output line, with or
 * without a priority prefix, and the detection of whether standard output is the journal. The
 * detection cases change JOURNAL_STREAM through ScopedJournalStream, which restores it after each
 * one.
 */
#include "headless/journal_output.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "platform/service_manager.hpp"

namespace orbisk {
namespace {

TEST(JournalOutput, EachLineEndsAndCarriesItsPriorityOnlyForTheJournal) {
  struct Case {
    JournalLine line;
    LinePriorities priorities;
    std::string written;
  };
  // With the prefix, normal and success lines both get <6>, the syslog level for information, and
  // failures get <3>, the level for errors. Without it the colour leaves no trace in the text.
  const Case cases[] = {
      {{"Log initialisé.", LineColour::normal}, LinePriorities::none, "Log initialisé.\n"},
      {{"12:00:00 - FTP1:[ERREUR] Login FTP échoué.", LineColour::failure}, LinePriorities::none,
       "12:00:00 - FTP1:[ERREUR] Login FTP échoué.\n"},
      {{"Log initialisé.", LineColour::normal}, LinePriorities::journal_prefix, "<6>Log initialisé.\n"},
      {{"12:00:00 - FTP2: [SUCCÈS] Connecté.", LineColour::success}, LinePriorities::journal_prefix,
       "<6>12:00:00 - FTP2: [SUCCÈS] Connecté.\n"},
      {{"12:00:00 - FTP1:[ERREUR] Login FTP échoué.", LineColour::failure}, LinePriorities::journal_prefix,
       "<3>12:00:00 - FTP1:[ERREUR] Login FTP échoué.\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(journal_output_line(c.line, c.priorities), c.written) << c.line.text;
}

// JOURNAL_STREAM set for the duration of a test, restored after it.
class ScopedJournalStream {
 public:
  // No value unsets the variable, which is a different case from setting it to an empty string.
  explicit ScopedJournalStream(const std::optional<std::string>& value) {
    if (const char* old = std::getenv("JOURNAL_STREAM")) old_ = old;
    if (value) {
      setenv("JOURNAL_STREAM", value->c_str(), 1);
    } else {
      unsetenv("JOURNAL_STREAM");
    }
  }
  ~ScopedJournalStream() {
    if (old_) {
      setenv("JOURNAL_STREAM", old_->c_str(), 1);
    } else {
      unsetenv("JOURNAL_STREAM");
    }
  }

 private:
  std::optional<std::string> old_;
};

TEST(JournalOutput, StandardOutputIsTheJournalOnlyWhenItsDeviceAndInodeAreNamed) {
  struct stat out {};
  ASSERT_EQ(fstat(STDOUT_FILENO, &out), 0);
  // Taken from the real standard output, so the matching case holds wherever the test's output
  // goes.
  const std::string device = std::to_string(out.st_dev), inode = std::to_string(out.st_ino);
  struct Case {
    std::optional<std::string> stream;
    bool is_journal;
  };
  // The near misses change one number at a time, so a check of only the device or only the inode
  // would fail.
  const Case cases[] = {
      {device + ":" + inode, true},
      {std::nullopt, false},
      {"", false},
      {device + ":" + std::to_string(out.st_ino + 1), false},
      {std::to_string(out.st_dev + 1) + ":" + inode, false},
      {"not:numbers", false},
  };
  for (const auto& c : cases) {
    ScopedJournalStream stream(c.stream);
    EXPECT_EQ(platform::standard_output_is_journal(), c.is_journal) << c.stream.value_or("(unset)");
  }
}

}  // namespace
}  // namespace orbisk
