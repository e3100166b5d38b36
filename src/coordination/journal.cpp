/*
 * Stamps each text with a local time, derives a colour from the finished line and keeps the newest
 * 50. The constructor's opening line goes straight through push, so it carries no time stamp.
 */
#include "coordination/journal.hpp"

#include <fmt/format.h>

#include <utility>

#include "platform/local_time.hpp"

namespace orbisk {

Journal::Journal() { push(std::string(first_line)); }

void Journal::append(std::string_view text, std::time_t taken_at) {
  push(fmt::format("{} - {}", format_clock(taken_at), text));
  enforce_cap();
}

void Journal::push(std::string text) {
  const LineColour colour = line_colour(text);
  lines_.push_back(JournalLine{std::move(text), colour});
}

void Journal::enforce_cap() {
  while (lines_.size() > max_lines) lines_.pop_front();
}

std::string format_clock(std::time_t at) {
  return platform::format_local_time(at, "%H:%M:%S");
}

LineColour line_colour(std::string_view line) {
  auto has = [line](std::string_view word) { return line.find(word) != std::string_view::npos; };
  // Success is tested first: a line holding both "Connecté" and "ERREUR" counts as success. The
  // search is case-sensitive, so "connecté" matches nothing.
  if (has("[SUCCÈS]") || has("Connecté")) return LineColour::success;
  if (has("ERREUR") || has("ÉCHEC")) return LineColour::failure;
  return LineColour::normal;
}

}  // namespace orbisk
