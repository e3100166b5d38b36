#pragma once
// Standard Base64 (RFC 4648 alphabet, with "=" padding), the form in which
// Config.xml stores protected passwords.

#include <optional>
#include <string>
#include <string_view>

namespace orbisk {

std::string base64_encode(std::string_view bytes);

// The decoded bytes, or nothing when the text is not canonical padded Base64:
// a length that is not a multiple of four, a character outside the alphabet
// (white space included), misplaced padding, or non-zero bits left over in
// the last group. Being strict keeps a plain-text password that merely looks
// like Base64 from being mistaken for a protected one more often than needed.
std::optional<std::string> base64_decode(std::string_view text);

}  // namespace orbisk
