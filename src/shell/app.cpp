#include "shell/app.hpp"

#include <fmt/format.h>
#include <utility>

#include "coordination/picture_uri.hpp"

namespace orbisk {
namespace {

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
  Config loaded = env.load_config();
  Station station = open_station(std::move(loaded), env.wake_window);
  App app{std::move(station), std::move(env)};
  app.settings = settings_or_defaults(app);
  if (!app.env.status_file.empty()) keep_status_file(app, app.env.status_file);
  if (app.env.alert_transport) keep_alerts(app, AlertTimings{}, *app.env.alert_transport);
  start_first_generation(app, app.env.start_worker);
  return app;
}

void drain_messages(App& app) {
  drain_messages(app, app.env.clock,
                 StationEvents{.line_added = {},
                               .picture_updated =
                                   [&app](std::size_t number) {
                                     if (app.env.forget_picture) {
                                       app.env.forget_picture(picture_uri(app.work_dir, number));
                                     }
                                   },
                               .update_finished = [&app] { app.is_updating = false; }});
}

void request_quit(App& app) {
  quit_station(app, app.env.executor, app.env.close_window, app.env.lifecycle_delay);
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
  start_next_generation(app, app.env.executor, app.env.wake_window, app.env.start_worker, app.env.lifecycle_delay);
}

void probe_web_address(App& app, std::size_t number) {
  if (!app.env.probe_site || !app.probe_tx) return;
  app.env.probe_site(*app.probe_tx, WorkerPlan{profile_by_number(app.config, number), profile_settings(app.settings, number)},
                     number);
}

}  // namespace orbisk
