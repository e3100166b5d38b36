// Process entry: reads the command line, builds the runtime, runs the window
// on the main thread until it closes (or the headless station until a quit
// signal, or the check of every active profile), then shuts the runtime
// down and turns the outcome into the exit status.

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include "coordination/runtime.hpp"
#include "platform/console.hpp"
#include "platform/error_report.hpp"
#include "shell/orbisk_client.hpp"
#include "shell/ui_texts.hpp"
#include "shell/window.hpp"
#include "station/command_line.hpp"
#include "station/station_check.hpp"
#include "station/station_workers.hpp"
#if ORBISK_HEADLESS
#include "headless/headless_station.hpp"
#endif

namespace {
using namespace orbisk;

// How long the exit waits for the runtime's threads once the window is closed.
constexpr std::chrono::milliseconds exit_wait{2'000};

// What --headless and an unknown option end with, as shells expect of a
// command used wrongly.
constexpr int usage_status = 2;

int run_window_mode(Runtime& runtime) {
  const WindowOptions options{
      .title = fmt::format(fmt::runtime(ui_text::window_title_template), ui_text::version),
      .app_id = "Orbisk",
  };
  const auto result = run_window(options, [&runtime](ShellContext& shell) {
    return create_orbisk_client(shell, runtime.executor());
  });
  if (!result) platform::report_error_line(fmt::format("Error: {}", result.error()));
  return result ? 0 : 1;
}

int run_headless_mode([[maybe_unused]] Runtime& runtime) {
#if ORBISK_HEADLESS
  return run_headless_station(runtime.executor());
#else
  platform::report_error_line("orbisk: --headless runs on Linux only");
  return usage_status;
#endif
}

int run_check_mode(Runtime& runtime) {
  return run_station_check(product_workers(runtime.executor()).check_profile);
}

int run_in_mode(RunMode mode, Runtime& runtime) {
  switch (mode) {
    case RunMode::headless:
      return run_headless_mode(runtime);
    case RunMode::check:
      return run_check_mode(runtime);
    case RunMode::window:
    case RunMode::help:
    case RunMode::version:
      break;
  }
  return run_window_mode(runtime);
}

int run_mode(RunMode mode) {
  std::optional<Runtime> runtime;
  try {
    runtime.emplace(std::thread::hardware_concurrency());
  } catch (const std::exception& error) {
    platform::report_error_line(fmt::format("Failed building the Runtime: {}", error.what()));
    return 1;
  }
  const int status = run_in_mode(mode, *runtime);
  // Tasks still running are dropped where they stand. A runtime thread held
  // by a call that does not return (a file system that stopped answering)
  // must not hold the exit: after a short wait the process ends anyway,
  // without the destructors that would wait for it.
  if (!runtime->shutdown(exit_wait)) {
    std::fflush(nullptr);
    std::_Exit(status);
  }
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string_view> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
  const auto mode = parse_command_line(arguments);
  if (!mode) {
    platform::report_error_line(mode.error());
    return usage_status;
  }
  std::optional<platform::ParentConsole> console;
  if (*mode == RunMode::check || *mode == RunMode::help || *mode == RunMode::version) console.emplace();
  switch (*mode) {
    case RunMode::help:
      std::fputs(help_text().c_str(), stdout);
      return 0;
    case RunMode::version:
      std::fputs(version_text().c_str(), stdout);
      return 0;
    case RunMode::window:
    case RunMode::headless:
    case RunMode::check:
      break;
  }
  return run_mode(*mode);
}
