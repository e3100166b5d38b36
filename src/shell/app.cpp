#include "shell/app.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <fmt/format.h>
#include <system_error>
#include <type_traits>
#include <variant>

#include "coordination/picture_uri.hpp"

namespace orbisk {
namespace {

std::filesystem::path current_directory_or_empty() {
  std::error_code error;
  auto path = std::filesystem::current_path(error);
  return error ? std::filesystem::path{} : path;
}

// The settings of Orbisk.xml, or the defaults after saying why they could
// not be read: a broken file never keeps the program from starting.
OrbiskSettings settings_or_defaults(App& app) {
  if (!app.env.load_settings) return {};
  auto loaded = app.env.load_settings();
  if (loaded) return std::move(*loaded);
  app.journal.append(fmt::format("[ERREUR] Lecture de Orbisk.xml échouée ({})", loaded.error()), app.env.clock());
  return {};
}

}  // namespace

App create_app(AppEnvironment env) {
  auto [ui_tx, ui_rx] = make_message_channel(env.wake_window);
  auto [stop_tx, stop_rx] = make_stop_signal(false);
  Config loaded = env.load_config();
  App app{.env = std::move(env),
          .ui_rx = std::move(ui_rx),
          .config = loaded,
          .settings = {},
          .journal = Journal{},
          .work_dir = current_directory_or_empty(),
          .stop_tx = std::move(stop_tx),
          .stop_rx = stop_rx,
          .probe_tx = ui_tx};
  app.settings = settings_or_defaults(app);
  start_workers(std::move(ui_tx), profiles_of(loaded, app.settings), std::move(stop_rx), app.env.start_worker);
  return app;
}

void drain_messages(App& app) {
  for (;;) {
    auto message = app.ui_rx.try_receive();
    if (!message) return;  // empty and disconnected are treated alike
    std::visit(
        [&app](auto& m) {
          using M = std::decay_t<decltype(m)>;
          if constexpr (std::is_same_v<M, Log>) {
            app.journal.append(m.text, app.env.clock());
          } else if constexpr (std::is_same_v<M, ImageUpdated>) {
            if (app.env.forget_picture) app.env.forget_picture(picture_uri(app.work_dir, m.profile_number));
          } else {
            app.is_updating = false;
          }
        },
        *message);
    app.journal.enforce_cap();
  }
}

void request_quit(App& app) {
  (void)app.stop_tx.send(true);
  asio::co_spawn(app.env.executor, quit_task(app.env.close_window, app.env.lifecycle_delay), asio::detached);
}

void apply_settings(App& app) {
  if (app.env.save_config) {
    if (auto saved = app.env.save_config(app.config); !saved) {
      // Not a dialog: the apply goes on, but the user learns now, not at
      // the next start, that the file on disk still holds the old settings.
      app.journal.append(fmt::format("[ERREUR] Sauvegarde de Config.xml échouée ({})", saved.error()),
                         app.env.clock());
    }
  }
  if (app.env.save_settings) {
    if (auto saved = app.env.save_settings(app.settings); !saved) {
      app.journal.append(fmt::format("[ERREUR] Sauvegarde de Orbisk.xml échouée ({})", saved.error()),
                         app.env.clock());
    }
  }
  app.is_updating = true;
  (void)app.stop_tx.send(true);
  auto [ui_tx, ui_rx] = make_message_channel(app.env.wake_window);
  auto [stop_tx, stop_rx] = make_stop_signal(false);
  app.ui_rx = std::move(ui_rx);
  app.stop_tx = std::move(stop_tx);
  app.stop_rx = stop_rx;
  app.probe_tx = ui_tx;
  asio::co_spawn(app.env.executor,
                 apply_task(std::move(ui_tx), profiles_of(app.config, app.settings), std::move(stop_rx), app.env.start_worker,
                            app.env.lifecycle_delay),
                 asio::detached);
}

void probe_web_address(App& app, std::size_t number) {
  if (!app.env.probe_site || !app.probe_tx) return;
  app.env.probe_site(*app.probe_tx, WorkerPlan{profile_by_number(app.config, number), profile_settings(app.settings, number)},
                     number);
}

}  // namespace orbisk
