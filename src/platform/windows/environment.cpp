/*
 * Reads an environment variable as a path, asking first for its size, then for its UTF-16 text.
 */
#include "platform/environment.hpp"

#include <winsock2.h>
#include <windows.h>

#include <string>

namespace orbisk::platform {

std::optional<std::filesystem::path> path_from_environment(const char* name) {
  const std::wstring wide_name(name, name + std::char_traits<char>::length(name));  // ASCII names only
  const DWORD needed = GetEnvironmentVariableW(wide_name.c_str(), nullptr, 0);
  // The size counts the terminator, so an empty value gives 1.
  if (needed <= 1) return std::nullopt;  // not set, or empty
  std::wstring value(needed, L'\0');
  const DWORD length = GetEnvironmentVariableW(wide_name.c_str(), value.data(), needed);
  // On success length leaves out the terminator; a value grown since the first call gives more
  // than needed.
  if (length == 0 || length >= needed) return std::nullopt;
  value.resize(length);
  return std::filesystem::path(value);
}

}  // namespace orbisk::platform
