#pragma once
// The one line ("Error: ...") the program leaves for whoever started it when
// it cannot run. On Linux that is standard error. A Windows program built
// for the graphical subsystem opens no console of its own, so the line goes
// to the standard error it was handed (redirected to a file or a pipe), else
// to the console of the command prompt it was started from; started from the
// Start menu there is neither, and the line goes nowhere.

#include <string_view>

namespace orbisk::platform {

// Writes `line` (UTF-8, without its line ending) and a line ending.
void report_error_line(std::string_view line);

}  // namespace orbisk::platform
