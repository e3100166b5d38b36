#include "config/config.hpp"

#include "common/text.hpp"

namespace orbisk {

namespace {

// `text`, trimmed of Unicode white space, is `word` (lower case) in any
// ASCII letter case.
bool is_word(std::string_view text, std::string_view word) {
  const std::string_view trimmed = trim_unicode_space(text);
  if (trimmed.size() != word.size()) return false;
  for (std::size_t i = 0; i < word.size(); ++i) {
    char c = trimmed[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != word[i]) return false;
  }
  return true;
}

}  // namespace

bool parse_flag(std::string_view text) { return is_word(text, "true"); }

std::optional<bool> parse_strict_flag(std::string_view text) {
  if (is_word(text, "true")) return true;
  if (is_word(text, "false")) return false;
  return std::nullopt;
}

std::string flag_text(bool on) { return on ? "True" : "False"; }

FtpProfile& profile_by_number(Config& config, std::size_t number) {
  switch (number) {
    case 1: return config.profile1;
    case 2: return config.profile2;
    case 3: return config.profile3;
    default: return config.profile4;
  }
}

const FtpProfile& profile_by_number(const Config& config, std::size_t number) {
  // The cast is sound because the other overload only selects a member and writes nothing.
  return profile_by_number(const_cast<Config&>(config), number);
}

}  // namespace orbisk
