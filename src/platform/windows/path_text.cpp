/*
 * Converts between UTF-8 text and Windows's UTF-16 paths, in both directions with two calls: the
 * first measures the result, the second fills a string of exactly that size.
 */
#include "platform/path_text.hpp"

#include <windows.h>

#include <climits>

namespace orbisk::platform {

// Without MB_ERR_INVALID_CHARS / WC_ERR_INVALID_CHARS the conversions
// replace what they cannot convert by U+FFFD instead of failing.
std::filesystem::path path_from_utf8(std::string_view text) {
  // The length goes to the API as an int, and a length of 0 makes it fail, so both cases give an
  // empty path.
  if (text.empty() || text.size() > INT_MAX) return {};
  const int size = static_cast<int>(text.size());
  // With an explicit length the count includes no terminating null: "é", two bytes, gives 1.
  const int wide_size = MultiByteToWideChar(CP_UTF8, 0, text.data(), size, nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(wide_size), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), size, wide.data(), wide_size);
  return std::filesystem::path(std::move(wide));
}

std::string utf8_from_path(const std::filesystem::path& path) {
  const std::wstring& wide = path.native();
  if (wide.empty() || wide.size() > INT_MAX) return {};
  const int size = static_cast<int>(wide.size());
  const int narrow_size = WideCharToMultiByte(CP_UTF8, 0, wide.data(), size, nullptr, 0, nullptr, nullptr);
  std::string narrow(static_cast<std::size_t>(narrow_size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide.data(), size, narrow.data(), narrow_size, nullptr, nullptr);
  return narrow;
}

}  // namespace orbisk::platform
