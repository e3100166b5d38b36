#include "platform/error_report.hpp"

#include <windows.h>

#include <climits>
#include <string>

namespace orbisk::platform {
namespace {

std::wstring utf16_from_utf8(std::string_view text) {
  if (text.empty() || text.size() > INT_MAX) return {};
  const int size = static_cast<int>(text.size());
  const int wide_size = MultiByteToWideChar(CP_UTF8, 0, text.data(), size, nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(wide_size), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), size, wide.data(), wide_size);
  return wide;
}

// A console takes UTF-16 whatever its code page; a file or a pipe gets the
// UTF-8 bytes, as the Linux build writes them.
bool write_line(HANDLE handle, std::string_view line) {
  DWORD mode = 0;
  if (GetConsoleMode(handle, &mode)) {
    const std::wstring wide = utf16_from_utf8(line) + L"\r\n";
    DWORD written = 0;
    return WriteConsoleW(handle, wide.data(), static_cast<DWORD>(wide.size()), &written, nullptr) != 0;
  }
  const std::string bytes = std::string(line) + "\r\n";
  DWORD written = 0;
  return WriteFile(handle, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) != 0;
}

bool usable(HANDLE handle) {
  return handle != nullptr && handle != INVALID_HANDLE_VALUE && GetFileType(handle) != FILE_TYPE_UNKNOWN;
}

}  // namespace

void report_error_line(std::string_view line) {
  if (HANDLE given = GetStdHandle(STD_ERROR_HANDLE); usable(given) && write_line(given, line)) return;
  // Started from a command prompt without redirection: a graphical program
  // is handed no standard error, but may borrow the prompt's console.
  if (!AttachConsole(ATTACH_PARENT_PROCESS)) return;
  HANDLE console = CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                               OPEN_EXISTING, 0, nullptr);
  if (console != INVALID_HANDLE_VALUE) {
    // The prompt has already printed its next prompt: start on a line of our own.
    write_line(console, "");
    write_line(console, line);
    CloseHandle(console);
  }
  FreeConsole();
}

}  // namespace orbisk::platform
