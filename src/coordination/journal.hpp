#pragma once
// The journal: at most 50 display lines, oldest first, each "HH:MM:SS - text".
// Logic only; the view that draws it lives with the window code.

#include <cstddef>
#include <ctime>
#include <deque>
#include <string>
#include <string_view>

namespace orbisk {

enum class LineColour { normal, success, failure };

// One display line and its colour, found once when the line arrives so that
// a frame never searches the texts again.
struct JournalLine {
  std::string text;
  LineColour colour = LineColour::normal;
};

class Journal {
 public:
  static constexpr std::size_t max_lines = 50;
  static constexpr std::string_view first_line = "Log initialisé.";

  Journal();

  // Appends "{HH:MM:SS} - {text}" with `taken_at` in local time, then caps.
  void append(std::string_view text, std::time_t taken_at);
  // Removes the oldest lines beyond the cap (run after every message).
  void enforce_cap();

  const std::deque<JournalLine>& lines() const { return lines_; }

 private:
  void push(std::string text);

  std::deque<JournalLine> lines_;
};

// "%H:%M:%S" of the local time.
std::string format_clock(std::time_t at);

// Green when the line holds "[SUCCÈS]" or "Connecté", else red when it holds
// "ERREUR" or "ÉCHEC", else the theme's text colour.
LineColour line_colour(std::string_view line);

}  // namespace orbisk
