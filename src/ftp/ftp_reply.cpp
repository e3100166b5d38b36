#include "ftp/ftp_reply.hpp"

#include <algorithm>
#include <array>

#include "common/text.hpp"

namespace orbisk::ftp {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// "ddd" followed by the end, a space or a hyphen.
bool starts_with_code(std::string_view line) {
  return line.size() >= 3 && is_digit(line[0]) && is_digit(line[1]) && is_digit(line[2]) &&
         (line.size() == 3 || line[3] == ' ' || line[3] == '-');
}

int code_of(std::string_view line) { return (line[0] - '0') * 100 + (line[1] - '0') * 10 + (line[2] - '0'); }

std::string_view after_code(std::string_view line) { return line.size() > 4 ? line.substr(4) : std::string_view{}; }

void append_piece(std::string& text, std::string_view piece) {
  if (!text.empty()) text.push_back(' ');
  text.append(piece);
}

// Control characters become spaces, runs of spaces collapse, the ends are
// trimmed, and bytes that are not UTF-8 become U+FFFD.
std::string clean_text(std::string_view raw) {
  std::string spaced;
  spaced.reserve(raw.size());
  for (char c : raw) {
    const bool control = static_cast<unsigned char>(c) < 0x20 || c == 0x7F;
    const char shown = control ? ' ' : c;
    if (shown == ' ' && (spaced.empty() || spaced.back() == ' ')) continue;
    spaced.push_back(shown);
  }
  while (!spaced.empty() && spaced.back() == ' ') spaced.pop_back();
  return to_valid_utf8(spaced);
}

}  // namespace

ReplyReader::LineOutcome ReplyReader::take_line(std::string_view line) {
  if (line.size() > max_line_bytes || line.find('\0') != std::string_view::npos) return LineOutcome::invalid;
  if (!in_multiline_) {
    if (!starts_with_code(line)) return LineOutcome::invalid;
    code_ = code_of(line);
    raw_text_.assign(after_code(line));
    if (line.size() > 3 && line[3] == '-') {
      in_multiline_ = true;
      return LineOutcome::more;
    }
    return LineOutcome::done;
  }
  // Inside a multi-line reply any line is text, until "ddd " or "ddd" with
  // the same code; "ddd-" with the same code is another text line whose
  // repeated code is not part of the text.
  const bool same_code = starts_with_code(line) && code_of(line) == code_;
  const bool is_last = same_code && (line.size() == 3 || line[3] == ' ');
  append_piece(raw_text_, same_code ? after_code(line) : line);
  if (raw_text_.size() > max_reply_bytes) return LineOutcome::invalid;
  if (is_last) {
    in_multiline_ = false;
    return LineOutcome::done;
  }
  return LineOutcome::more;
}

Expected<std::optional<Reply>, ReplySyntaxError> ReplyReader::next() {
  while (!poisoned_) {
    const std::string_view pending = std::string_view(buffer_).substr(consumed_);
    const std::size_t end = pending.find('\n');
    if (end == std::string_view::npos) {
      // An unfinished line already too long can only end invalid: say so now
      // rather than buffer whatever the server keeps sending (+1 for a CR).
      if (pending.size() > max_line_bytes + 1) break;
      // Drop what has been taken, so the buffer holds at most one reply.
      if (consumed_ > 0) {
        buffer_.erase(0, consumed_);
        consumed_ = 0;
      }
      return std::optional<Reply>{};
    }
    std::string_view line = pending.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    consumed_ += end + 1;
    switch (take_line(line)) {
      case LineOutcome::invalid:
        poisoned_ = true;
        break;
      case LineOutcome::more:
        break;
      case LineOutcome::done: {
        Reply reply{code_, clean_text(raw_text_)};
        raw_text_.clear();
        return std::optional<Reply>{std::move(reply)};
      }
    }
  }
  poisoned_ = true;
  buffer_.clear();
  consumed_ = 0;
  return unexpected(ReplySyntaxError{});
}

std::optional<std::uint16_t> passive_port(std::string_view text) {
  // Try every position where a number starts; take the first place where six
  // comma-separated numbers follow.
  for (std::size_t start = 0; start < text.size(); ++start) {
    // A tuple starts at a number that is not itself part of a longer list.
    if (!is_digit(text[start]) || (start > 0 && (is_digit(text[start - 1]) || text[start - 1] == ','))) continue;
    std::array<unsigned, 6> parts{};
    std::size_t at = start;
    std::size_t count = 0;
    for (; count < parts.size(); ++count) {
      std::size_t digits = 0;
      unsigned value = 0;
      while (at < text.size() && is_digit(text[at]) && digits < 4) {
        value = value * 10 + static_cast<unsigned>(text[at] - '0');
        ++at;
        ++digits;
      }
      if (digits == 0 || digits > 3 || value > 255) break;
      parts[count] = value;
      if (count + 1 < parts.size()) {
        if (at >= text.size() || text[at] != ',') break;
        ++at;
      }
    }
    if (count != parts.size()) continue;
    // A seventh number means this is not the tuple.
    if (at < text.size() && (is_digit(text[at]) || (text[at] == ',' && at + 1 < text.size() && is_digit(text[at + 1])))) {
      continue;
    }
    const unsigned port = parts[4] * 256 + parts[5];
    if (port == 0) return std::nullopt;
    return static_cast<std::uint16_t>(port);
  }
  return std::nullopt;
}

std::optional<std::uint16_t> extended_passive_port(std::string_view text) {
  // Every "(" may open the group: a server's text before it may hold one too.
  for (auto open = text.find('('); open != std::string_view::npos; open = text.find('(', open + 1)) {
    std::string_view group = text.substr(open + 1);
    if (group.size() < 6) return std::nullopt;  // "|||p|)" at least
    const char delimiter = group[0];
    const auto code = static_cast<unsigned char>(delimiter);
    if (code < 33 || code > 126 || is_digit(delimiter) || group[1] != delimiter || group[2] != delimiter) continue;
    group.remove_prefix(3);
    std::size_t digits = 0;
    unsigned long port = 0;
    while (digits < group.size() && digits <= 5 && is_digit(group[digits])) {
      port = port * 10 + static_cast<unsigned long>(group[digits] - '0');
      ++digits;
    }
    if (digits == 0 || digits > 5 || port == 0 || port > 65535) continue;
    if (group.size() < digits + 2 || group[digits] != delimiter || group[digits + 1] != ')') continue;
    return static_cast<std::uint16_t>(port);
  }
  return std::nullopt;
}

}  // namespace orbisk::ftp
