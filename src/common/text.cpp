#include "common/text.hpp"

#include <cstdint>
#include <optional>

namespace orbisk {
namespace {

struct Decoded {
  char32_t code_point;
  std::size_t length;
};

// Decodes one well-formed UTF-8 sequence at the start of `bytes`.
std::optional<Decoded> decode_one(std::string_view bytes) {
  if (bytes.empty()) return std::nullopt;
  const auto b0 = static_cast<std::uint8_t>(bytes[0]);
  if (b0 < 0x80) return Decoded{b0, 1};
  std::size_t length = 0;
  char32_t cp = 0;
  char32_t minimum = 0;
  // minimum is the smallest code point that needs this length. It exposes overlong forms: C0 80
  // decodes to 0, below 0x80, and is refused at the end.
  if ((b0 & 0xE0) == 0xC0) { length = 2; cp = b0 & 0x1F; minimum = 0x80; }
  else if ((b0 & 0xF0) == 0xE0) { length = 3; cp = b0 & 0x0F; minimum = 0x800; }
  else if ((b0 & 0xF8) == 0xF0) { length = 4; cp = b0 & 0x07; minimum = 0x10000; }
  else return std::nullopt;
  if (bytes.size() < length) return std::nullopt;
  for (std::size_t i = 1; i < length; ++i) {
    const auto b = static_cast<std::uint8_t>(bytes[i]);
    if ((b & 0xC0) != 0x80) return std::nullopt;
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < minimum || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
  return Decoded{cp, length};
}

bool is_unicode_space(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

// Length of the valid sequence ending at `end`, if the bytes before it end in one.
std::optional<Decoded> decode_last(std::string_view bytes) {
  // Tries ever longer tails. In 61 C2 A0 the tail A0 is a lone continuation byte and fails, then
  // C2 A0 gives U+00A0. The length test refuses a tail such as 61 80, where only the first byte
  // decodes.
  for (std::size_t length = 1; length <= 4 && length <= bytes.size(); ++length) {
    auto tail = bytes.substr(bytes.size() - length);
    if (auto d = decode_one(tail); d && d->length == length) return d;
  }
  return std::nullopt;
}

}  // namespace

std::string_view trim_unicode_space(std::string_view text) {
  while (true) {
    auto d = decode_one(text);
    if (!d || !is_unicode_space(d->code_point)) break;
    text.remove_prefix(d->length);
  }
  while (true) {
    auto d = decode_last(text);
    if (!d || !is_unicode_space(d->code_point)) break;
    text.remove_suffix(d->length);
  }
  return text;
}

bool is_valid_utf8(std::string_view bytes) {
  while (!bytes.empty()) {
    auto d = decode_one(bytes);
    if (!d) return false;
    bytes.remove_prefix(d->length);
  }
  return true;
}

std::string cut_utf8_text(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return std::string(text);
  std::size_t cut = limit;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return std::string(text.substr(0, cut)) + "…";
}

std::string to_valid_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    if (auto d = decode_one(bytes)) {
      out.append(bytes.substr(0, d->length));
      bytes.remove_prefix(d->length);
    } else {
      // Only one byte is dropped, so decoding resumes at the very next one: E2 82 41 becomes two
      // U+FFFD and then "A". The output can reach three times the input size.
      out.append("\xEF\xBF\xBD");
      bytes.remove_prefix(1);
    }
  }
  return out;
}

bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (lower(text[i]) != lower(prefix[i])) return false;
  }
  return true;
}

}  // namespace orbisk
