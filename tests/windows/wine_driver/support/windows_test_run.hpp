#pragma once
// Runs the Windows build's test program (orbisk_windows_ftp_tests.exe) under
// Wine with a server's particulars in its environment, and reads how it went.
//
// Needs, from scripts/test-windows: ORBISK_WINDOWS_FTP_TESTS (the .exe),
// ORBISK_WINE_RUN (scripts/wine-run, which bounds each run) and a WINEPREFIX
// made for this run.

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace orbisk::test {

using Environment = std::vector<std::pair<std::string, std::string>>;

struct RunOutcome {
  int status = -1;  // -1 when it could not start or did not exit
  std::string output;
};

// Why the Windows tests cannot run here (not started by scripts/test-windows);
// empty when they can.
std::string windows_tests_unavailable_reason();

// The Windows name Wine gives a Linux path (its Z: drive is the Linux root).
std::string windows_path(const std::filesystem::path& path);

// The tests matching the GoogleTest `filter`, with `environment` added to
// theirs; ends when the run does (wine-run bounds it).
RunOutcome run_windows_tests(const Environment& environment, const std::string& filter);

// Every test of the run ran (none skipped, none missing) and passed.
void expect_all_passed(const RunOutcome& run, int tests, const std::string& server_output);

}  // namespace orbisk::test
