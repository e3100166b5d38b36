/*
 * Builds a journal line's bytes, with an optional priority in front, and hands them to stdio in a
 * single fwrite.
 */
#include "headless/journal_output.hpp"

namespace orbisk {

std::string journal_output_line(const JournalLine& line, LinePriorities priorities) {
  std::string bytes;
  if (priorities == LinePriorities::journal_prefix) {
    // SD_ERR and SD_INFO of sd-daemon.h.
    bytes = line.colour == LineColour::failure ? "<3>" : "<6>";
  }
  // A failure line "x" leaves here as "<3>x" with journal_prefix.
  bytes += line.text;
  bytes += '\n';
  return bytes;
}

void JournalOutput::write(const JournalLine& line) {
  const std::string bytes = journal_output_line(line, priorities_);
  std::fwrite(bytes.data(), 1, bytes.size(), out_);
  std::fflush(out_);
}

}  // namespace orbisk
