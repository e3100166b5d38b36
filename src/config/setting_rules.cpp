/*
 * Pure checks on single setting values, where the address rules first let an empty value through
 * as "not set", then refuse forbidden characters, and the two URL rules finally examine the
 * authority cut out by a shared helper.
 */
#include "config/setting_rules.hpp"

#include <algorithm>
#include <initializer_list>

#include "common/text.hpp"

namespace orbisk {
namespace {

// Without the cast, UTF-8 bytes from 0x80 up would be negative where char is signed, and accented
// text would count as control characters.
bool is_control(char c) { return static_cast<unsigned char>(c) < 0x20 || c == '\x7F'; }

bool is_blank_or_control(char c) { return c == ' ' || is_control(c); }

bool has_blank_or_control(std::string_view text) { return std::any_of(text.begin(), text.end(), is_blank_or_control); }

// The part between "scheme://" and the path, query or fragment, when
// `address` begins with one of `schemes` (any letter case); empty otherwise.
std::string_view authority_after(std::string_view address, std::initializer_list<std::string_view> schemes) {
  for (const std::string_view scheme : schemes) {
    if (!starts_with_ignoring_case(address, scheme)) continue;
    const std::string_view rest = address.substr(scheme.size());
    return rest.substr(0, rest.find_first_of("/?#"));
  }
  return {};
}

}  // namespace

bool is_acceptable_alert_minutes(int minutes) { return minutes >= 0 && minutes <= max_alert_minutes; }

bool is_acceptable_row_percent(int percent) { return percent >= 0 && percent <= max_row_percent; }

bool is_acceptable_web_address(std::string_view address) {
  if (address.empty()) return true;
  if (has_blank_or_control(address)) return false;
  return !authority_after(address, {"https://", "http://"}).empty();
}

bool is_acceptable_smtp_address(std::string_view address) {
  if (address.empty()) return true;
  if (has_blank_or_control(address)) return false;
  const std::string_view authority = authority_after(address, {"smtps://", "smtp://"});
  return !authority.empty() && authority.find('@') == std::string_view::npos && authority.front() != ':';
}

bool is_acceptable_mail_address(std::string_view address) {
  if (address.empty()) return true;
  const bool refused_character = std::any_of(address.begin(), address.end(), [](char c) {
    return is_blank_or_control(c) || c == ',' || c == '<' || c == '>' || c == '"';
  });
  if (refused_character) return false;
  const std::size_t at = address.find('@');
  // For "a@", at + 1 equals the size 2, so the missing domain is refused.
  return at != std::string_view::npos && at > 0 && at + 1 < address.size() &&
         address.find('@', at + 1) == std::string_view::npos;
}

bool is_acceptable_smtp_user(std::string_view user) { return std::none_of(user.begin(), user.end(), is_control); }

}  // namespace orbisk
