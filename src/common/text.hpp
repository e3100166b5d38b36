#pragma once
// Small text helpers shared by the configuration and the display code.

#include <string>
#include <string_view>

namespace orbisk {

// Removes leading and trailing Unicode white space (the White_Space property:
// ASCII blanks and controls 9-13, U+0085, U+00A0, U+1680, U+2000-U+200A,
// U+2028, U+2029, U+202F, U+205F, U+3000) from UTF-8 text.
std::string_view trim_unicode_space(std::string_view text);

// True when the bytes are well-formed UTF-8 (no overlongs, no surrogates,
// nothing above U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// The bytes as UTF-8 text, every ill-formed sequence replaced by U+FFFD.
std::string to_valid_utf8(std::string_view bytes);

// `text` (valid UTF-8) cut to at most `limit` bytes at a character
// boundary, with "…" after it when something was cut (the mark itself
// past the limit).
std::string cut_utf8_text(std::string_view text, std::size_t limit);

// True when `text` begins with `prefix`, ASCII letters compared without
// their case ("HTTPS://" begins with "https://").
bool starts_with_ignoring_case(std::string_view text, std::string_view prefix);

}  // namespace orbisk
