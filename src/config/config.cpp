#include "config/config.hpp"

#include "common/text.hpp"

namespace orbisk {

bool parse_flag(std::string_view text) {
  const std::string_view trimmed = trim_unicode_space(text);
  if (trimmed.size() != 4) return false;
  constexpr std::string_view word = "true";
  for (std::size_t i = 0; i < word.size(); ++i) {
    char c = trimmed[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != word[i]) return false;
  }
  return true;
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
  return profile_by_number(const_cast<Config&>(config), number);
}

}  // namespace orbisk
