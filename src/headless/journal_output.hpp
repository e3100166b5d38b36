#pragma once
// The journal as the headless station writes it: each line on standard
// output as the window's journal shows it ("HH:MM:SS - text"). Under the
// systemd journal each line is prefixed with its priority the way
// sd-daemon(3) defines it, so the journal tells errors (red lines) from the
// rest.

#include <cstdio>
#include <string>

#include "coordination/journal.hpp"

namespace orbisk {

enum class LinePriorities { none, journal_prefix };

// The bytes written for one line, its line ending included: "<3>" before a
// red line and "<6>" before any other with journal_prefix.
std::string journal_output_line(const JournalLine& line, LinePriorities priorities);

class JournalOutput {
 public:
  JournalOutput(std::FILE* out, LinePriorities priorities) : out_(out), priorities_(priorities) {}

  // Writes and flushes the line: a pipe to the journal is fully buffered,
  // and a line seen a minute late is of no use to someone watching.
  void write(const JournalLine& line);

 private:
  std::FILE* out_;
  LinePriorities priorities_;
};

}  // namespace orbisk
