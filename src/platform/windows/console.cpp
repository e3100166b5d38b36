#include "platform/console.hpp"

#include <windows.h>

#include <cstdio>

namespace orbisk::platform {
namespace {

// A handle the C runtime can write to: a file, a pipe or a console.
bool leads_somewhere(DWORD which) {
  HANDLE handle = GetStdHandle(which);
  return handle != nullptr && handle != INVALID_HANDLE_VALUE && GetFileType(handle) != FILE_TYPE_UNKNOWN;
}

}  // namespace

ParentConsole::ParentConsole() {
  const bool output_given = leads_somewhere(STD_OUTPUT_HANDLE);
  const bool error_given = leads_somewhere(STD_ERROR_HANDLE);
  if (output_given && error_given) return;
  if (!AttachConsole(ATTACH_PARENT_PROCESS)) return;  // no prompt: the lines go nowhere
  // The C runtime writes the lines' bytes; the console's code page decides
  // how they are shown.
  previous_code_page_ = GetConsoleOutputCP();
  SetConsoleOutputCP(CP_UTF8);
  if (!output_given) (void)std::freopen("CONOUT$", "w", stdout);
  if (!error_given) (void)std::freopen("CONOUT$", "w", stderr);
  // The prompt has already printed its next prompt: start on a line of our own.
  std::fputc('\n', output_given ? stderr : stdout);
}

ParentConsole::~ParentConsole() {
  std::fflush(stdout);
  std::fflush(stderr);
  if (previous_code_page_ != 0) SetConsoleOutputCP(previous_code_page_);
}

}  // namespace orbisk::platform
