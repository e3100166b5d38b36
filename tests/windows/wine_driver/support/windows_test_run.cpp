/*
 * Runs a Windows test program through the shell and judges how it went. The run takes its launcher
 * and program from variables that the availability check requires, so that check comes first.
 * Output and exit status travel together in the outcome, which the final check turns into test
 * expectations.
 */
#include "windows/wine_driver/support/windows_test_run.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <memory>

namespace orbisk::test {
namespace {

std::string environment_variable(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

// `text` as one word for the shell.
std::string quoted(const std::string& text) {
  std::string out = "'";
  // A single quote closes the word, adds an escaped quote and reopens it: it's becomes 'it'\''s'.
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

}  // namespace

std::string windows_tests_unavailable_reason() {
  if (environment_variable("ORBISK_WINDOWS_FTP_TESTS").empty() || environment_variable("ORBISK_WINE_RUN").empty() ||
      environment_variable("WINEPREFIX").empty()) {
    return "run by scripts/test-windows, which builds for Windows and makes a Wine prefix";
  }
  return {};
}

std::string windows_path(const std::filesystem::path& path) {
  // Wine maps Z: to the Unix root by default, so an absolute /tmp/a becomes Z:\tmp\a.
  std::string text = "Z:" + path.string();
  for (char& c : text)
    if (c == '/') c = '\\';
  return text;
}

RunOutcome run_windows_tests(const Environment& environment, const std::string& filter) {
  std::string command = "env";
  // Only values are quoted; names must be plain shell words.
  for (const auto& [name, value] : environment) command += " " + name + "=" + quoted(value);
  command += " " + quoted(environment_variable("ORBISK_WINE_RUN")) + " " +
             quoted(environment_variable("ORBISK_WINDOWS_FTP_TESTS"));
  command += " --gtest_color=no --gtest_filter=" + quoted(filter) + " 2>&1";

  RunOutcome outcome;
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
  if (!pipe) return outcome;
  std::array<char, 4096> chunk{};
  std::size_t n = 0;
  // Ends when the run does: wine-run bounds it.
  while ((n = std::fread(chunk.data(), 1, chunk.size(), pipe.get())) > 0) outcome.output.append(chunk.data(), n);
  // Releasing first keeps the deleter from closing the stream a second time.
  const int status = ::pclose(pipe.release());
  outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return outcome;
}

void expect_all_passed(const RunOutcome& run, int tests, const std::string& server_output) {
  EXPECT_EQ(run.status, 0) << run.output << "\nserver:\n" << server_output;
  // Without the plural ending, the text matches both "1 test." and "3 tests."
  EXPECT_NE(run.output.find("[  PASSED  ] " + std::to_string(tests) + " test"), std::string::npos) << run.output;
  // Skipped tests still exit with 0, so the status alone would not show them.
  EXPECT_EQ(run.output.find("SKIPPED"), std::string::npos) << run.output;
}

}  // namespace orbisk::test
