#include "shell/orbisk_client.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/strand.hpp>

#include <fmt/format.h>

#include "config/config_file.hpp"
#include "config/orbisk_file.hpp"
#include "platform/environment.hpp"
#include "platform/error_report.hpp"
#include "platform/password_vault.hpp"
#include "pictures/picture_cache.hpp"
#include "pictures/picture_loader.hpp"
#include "pictures/recycling_texture_store.hpp"
#include "shell/app.hpp"
#include "shell/frame.hpp"
#include "shell/gl_texture_store.hpp"
#include "shell/images_tab.hpp"
#include "transfer/file_trace.hpp"
#include "upload/profile_worker.hpp"
#include "upload/site_probe.hpp"

namespace orbisk {
namespace {

// Freed textures kept for the next picture of the same size: four
// 1920 x 1080 pictures, one per card.
constexpr std::size_t kept_textures_bytes = std::size_t{32} << 20;

// Threads the process may leave in system calls that did not return in time:
// two per worker, for the four workers of the generation running and of the
// one an apply is stopping.
constexpr std::size_t abandoned_threads_limit = 16;

// Config.xml is named relative to the working directory, for reading and writing.
const std::filesystem::path config_file = "Config.xml";
// The settings Config.xml has no place for, in the same folder.
const std::filesystem::path settings_file = config_file.parent_path() / "Orbisk.xml";

// Finished pictures wake the window, so they show at once.
PictureLoaderOptions loader_options(const ShellContext& shell) {
  PictureLoaderOptions options;
  options.on_finished = shell.wake_window;
  return options;
}

// The protocol trace support asks for (ORBISK_TRACE=<file>); none when the
// variable is not set. A file that cannot be written leaves the trace off,
// said once to whoever started Orbisk: a trace never keeps it from running.
std::shared_ptr<ProtocolTrace> trace_asked_for() {
  const auto path = platform::path_from_environment("ORBISK_TRACE");
  if (!path) return nullptr;
  auto trace = FileTrace::open(*path);
  if (!trace) {
    platform::report_error_line(fmt::format("Warning: ORBISK_TRACE: {}; no trace is written", trace.error()));
    return nullptr;
  }
  return std::move(*trace);
}

WorkerServices services_sharing(std::shared_ptr<AbandonBudget> budget, std::shared_ptr<ProtocolTrace> trace) {
  WorkerServices services;
  services.abandon_budget = std::move(budget);
  services.trace = std::move(trace);
  return services;
}

class OrbiskClient final : public WindowClient {
 public:
  OrbiskClient(ShellContext& shell, asio::any_io_executor runtime)
      : trace_(trace_asked_for()),
        fonts_(*shell.fonts),
        scale_(shell.content_scale),
        vault_(PasswordVault::for_current_user()),
        pictures_(textures_, std::make_unique<PictureLoader>(loader_options(shell))),
        images_(pictures_),
        app_(create_app(environment(shell, std::move(runtime)))) {}

  std::chrono::milliseconds frame() override {
    pictures_.poll();
    return update_frame(app_, FrameTools{fonts_, focus_, scale_, &images_});
  }

 private:
  AppEnvironment environment(ShellContext& shell, asio::any_io_executor runtime) {
    AppEnvironment env;
    env.executor = runtime;
    // Each worker runs on a strand of its own: its steps never overlap, and
    // the four workers spread over the runtime's threads.
    // One limit for the whole process on threads left in stuck system calls,
    // however many generations of workers the applies start.
    // Every worker of every generation records into the one trace.
    const auto budget = std::make_shared<AbandonBudget>(abandoned_threads_limit);
    env.start_worker = [runtime, budget, trace = trace_](
                           MessageSender ui_tx, WorkerPlan plan, StopReceiver stop_rx, std::size_t number) {
      asio::co_spawn(asio::make_strand(runtime),
                     run_profile_worker(std::move(ui_tx), std::move(plan.profile), std::move(stop_rx), number,
                                        Timings{}, {}, services_sharing(budget, trace), std::move(plan.site)),
                     asio::detached);
    };
    // The "Tester" button's probes share that limit and that trace.
    env.probe_site = [runtime, budget, trace = trace_](
                         MessageSender ui_tx, WorkerPlan plan, std::size_t number) {
      asio::co_spawn(asio::make_strand(runtime),
                     probe_site(std::move(ui_tx), std::move(plan.profile), std::move(plan.site), number, Timings{},
                                services_sharing(budget, trace)),
                     asio::detached);
    };
    env.close_window = shell.close_window;
    env.wake_window = shell.wake_window;
    env.forget_picture = [this](const std::string& uri) { pictures_.forget(uri); };
    env.load_config = [this] { return load_config(config_file, vault_); };
    env.save_config = [this](const Config& config) { return save_config(config, config_file, vault_); };
    env.load_settings = [] { return load_orbisk_settings(settings_file); };
    env.save_settings = [](const OrbiskSettings& settings) { return save_orbisk_settings(settings, settings_file); };
    return env;
  }

  std::shared_ptr<ProtocolTrace> trace_;  // none: ORBISK_TRACE not set
  FontLibrary& fonts_;
  float scale_;
  FocusRing focus_;
  PasswordVault vault_;
  GlTextureStore gl_textures_;
  RecyclingTextureStore textures_{gl_textures_, kept_textures_bytes};
  PictureCache pictures_;
  PictureCardsView images_;
  App app_;  // last: dropped first, closing the channels before the pictures go
};

}  // namespace

std::unique_ptr<WindowClient> create_orbisk_client(ShellContext& shell, asio::any_io_executor runtime) {
  return std::make_unique<OrbiskClient>(shell, std::move(runtime));
}

}  // namespace orbisk
