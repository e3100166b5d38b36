#pragma once
// The application object: everything the window shows and edits, owned by
// the window's thread alone, so it needs no lock. Background tasks reach it
// only through the message channel.

#include <asio/any_io_executor.hpp>
#include <chrono>
#include <cstddef>
#include <ctime>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "config/config.hpp"
#include "config/orbisk_file.hpp"
#include "coordination/journal.hpp"
#include "coordination/message_channel.hpp"
#include "coordination/stop_signal.hpp"
#include "coordination/tasks.hpp"
#include "station/station.hpp"

namespace orbisk {

enum class Tab { JournalTab = 0, ImagesTab = 1, SettingsTab = 2 };

// What the window shell hands to create_app: the runtime, how to start
// workers, how to close the window from another thread, and where the
// configuration lives. Tests replace each piece.
struct AppEnvironment {
  asio::any_io_executor executor;
  WorkerStarter start_worker;
  CloseWindow close_window;
  // Wakes the window to draw a frame now: each generation's message channel
  // calls it when a message arrives. Callable from any thread.
  Wake wake_window;
  // Forgets the cached picture behind an address (ImageUpdated).
  std::function<void(const std::string& uri)> forget_picture;
  // Reads the configuration (never fails) and saves it (error: system text).
  std::function<Config()> load_config;
  std::function<Expected<void, std::string>(const Config&)> save_config;
  // Orbisk.xml beside it: read (error: the system's text or the line at
  // fault) and saved (error: the system's text).
  std::function<Expected<OrbiskSettings, std::string>()> load_settings;
  std::function<Expected<void, std::string>(const OrbiskSettings&)> save_settings;
  // The "Tester" button: probes a profile's web address beside the workers
  // (upload/site_probe), its lines into `ui_tx`.
  std::function<void(MessageSender ui_tx, WorkerPlan plan, std::size_t profile_number)> probe_site;
  // Where the station's status is written (station_status.hpp); empty:
  // nowhere, as in tests.
  std::filesystem::path status_file;
  // How alerts leave the station (alerts/alert_transport); none: no
  // alerts, as in tests.
  std::optional<AlertTransport> alert_transport;
  std::function<std::time_t()> clock = [] { return std::time(nullptr); };
  std::chrono::milliseconds lifecycle_delay = orbisk::lifecycle_delay;
};

// The station (its generation of workers, settings and journal) and what
// only the window has: the tabs, the profile being edited, the update notice.
struct App : Station {
  AppEnvironment env;
  std::size_t selected_profile = 1;
  bool is_updating = false;
  Tab current_tab = Tab::JournalTab;
};

// Creates the first generation: channels, configuration, journal, workers.
// A refused Orbisk.xml is said in the journal; its settings are then the
// defaults, and Config.xml's are read as ever.
App create_app(AppEnvironment env);

// Takes every waiting message without blocking (journal lines, forgotten
// pictures, end of an apply), capping the journal after each.
void drain_messages(App& app);

// Quit button: stop the workers, close the window after the delay.
void request_quit(App& app);

// Save-and-apply button: writes Config.xml and Orbisk.xml (each failure said
// in the journal, the apply going on), stops this generation and starts
// the next one with the profiles now in `config` after the delay.
void apply_settings(App& app);

// "Tester" button of profile `number`: probes its web address with the
// settings as they stand in the tab (saved or not); the outcome comes back
// as journal lines.
void probe_web_address(App& app, std::size_t number);

}  // namespace orbisk
