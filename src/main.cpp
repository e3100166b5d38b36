// Process entry: builds the runtime, runs the window on the main thread until
// it closes, then shuts the runtime down and turns the outcome into the exit
// status.

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <thread>

#include "coordination/runtime.hpp"
#include "platform/error_report.hpp"
#include "shell/orbisk_client.hpp"
#include "shell/ui_texts.hpp"
#include "shell/window.hpp"

namespace {
// How long the exit waits for the runtime's threads once the window is closed.
constexpr std::chrono::milliseconds exit_wait{2'000};
}  // namespace

int main() {
  using namespace orbisk;
  std::optional<Runtime> runtime;
  try {
    runtime.emplace(std::thread::hardware_concurrency());
  } catch (const std::exception& error) {
    platform::report_error_line(fmt::format("Failed building the Runtime: {}", error.what()));
    return 1;
  }

  const WindowOptions options{
      .title = fmt::format(fmt::runtime(ui_text::window_title_template), ui_text::version),
      .app_id = "Orbisk",
  };
  const auto result = run_window(options, [&runtime](ShellContext& shell) {
    return create_orbisk_client(shell, runtime->executor());
  });
  if (!result) platform::report_error_line(fmt::format("Error: {}", result.error()));
  const int status = result ? 0 : 1;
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
