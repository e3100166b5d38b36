// Process entry: builds the runtime, runs the window on the main thread until
// it closes, then shuts the runtime down and turns the outcome into the exit
// status.

#include <fmt/format.h>

#include <cstdio>
#include <exception>
#include <optional>
#include <thread>

#include "coordination/runtime.hpp"
#include "shell/orbisk_client.hpp"
#include "shell/ui_texts.hpp"
#include "shell/window.hpp"

int main() {
  using namespace orbisk;
  std::optional<Runtime> runtime;
  try {
    runtime.emplace(std::thread::hardware_concurrency());
  } catch (const std::exception& error) {
    fmt::print(stderr, "Failed building the Runtime: {}\n", error.what());
    return 1;
  }

  const WindowOptions options{
      .title = fmt::format(fmt::runtime(ui_text::window_title_template), ui_text::version),
      .app_id = "Orbisk",
  };
  const auto result = run_window(options, [&runtime](ShellContext& shell) {
    return create_orbisk_client(shell, runtime->executor());
  });
  // Tasks still running are dropped where they stand.
  runtime->shutdown();
  if (!result) {
    fmt::print(stderr, "Error: {}\n", result.error());
    return 1;
  }
  return 0;
}
