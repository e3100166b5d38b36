#pragma once
// The station without its window: the current generation of workers (the
// receiving end of their channel and their stop signal), the settings they
// were started with and the journal their lines go to. The window
// (shell/app) and the headless runner (headless/) are two hosts of it: both
// start, drain, apply and quit through the functions here, so the two run
// one lifecycle. Owned by one thread of the host's, so it needs no lock.

#include <asio/any_io_executor.hpp>
#include <chrono>
#include <cstddef>
#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "alerts/alert_service.hpp"
#include "config/config.hpp"
#include "config/orbisk_file.hpp"
#include "coordination/journal.hpp"
#include "coordination/message_channel.hpp"
#include "coordination/stop_signal.hpp"
#include "coordination/tasks.hpp"
#include "station/station_status.hpp"
#include "station/status_file.hpp"

namespace orbisk {

struct Station {
  MessageReceiver ui_rx;
  Config config;
  OrbiskSettings settings;  // Orbisk.xml's; the defaults when it could not be read
  Journal journal;
  std::filesystem::path work_dir;
  StopSender stop_tx;
  StopReceiver stop_rx;  // kept so a stop always takes effect; never read
  // A sender of the newest generation's channel, for what the host starts
  // itself beside the workers (the window's "Tester" probes).
  std::optional<MessageSender> probe_tx;
  // Each profile's state, kept from the workers' reports, and the file it
  // is written to at each change (none: not written, as in tests).
  StationStatus status;
  std::shared_ptr<StatusFileWriter> status_file;
  // How alerts are timed and sent (none: no alerts, as in tests), and the
  // service itself while the settings ask for any.
  std::optional<std::pair<AlertTimings, AlertTransport>> alert_plan;
  std::unique_ptr<AlertService> alerts;
};

// A station holding `config`, the journal at its first line, the working
// directory, and the first generation's channel (which calls `wake` on each
// message) and stop signal. No worker runs yet: the host may still say in
// the journal why a file could not be read, then starts them.
Station open_station(Config config, Wake wake);

// From now on the station's status is written to `file` (see
// station_status.hpp), the first time when the first generation starts.
void keep_status_file(Station& station, std::filesystem::path file);

// From now on the station alerts as its settings ask, with `timings` and
// `transport`: the service is started, reconfigured (its streaks kept) or
// ended with each generation, and sees each change of the status.
void keep_alerts(Station& station, AlertTimings timings, AlertTransport transport);

// Starts the first generation's four workers with the profiles of the
// station's config and settings.
void start_first_generation(Station& station, const WorkerStarter& start);

// An apply: stops the current generation, gives the station a new channel
// (calling `wake`) and stop signal, and starts the next generation with the
// station's config and settings after `delay`, then UpdateFinished comes.
void start_next_generation(Station& station, asio::any_io_executor executor, Wake wake, WorkerStarter start,
                           std::chrono::milliseconds delay);

// The quit: stops the current generation and the alerts (a sending under
// way is cut short) and calls `done` after `delay`,
// the workers' time to put the off-air picture up and say goodbye. Just
// before `done`, every profile is written off in the status file (waiting
// at most status_farewell_limit for it, on the runtime's thread).
inline constexpr std::chrono::milliseconds status_farewell_limit{250};
void quit_station(Station& station, asio::any_io_executor executor, CloseWindow done, std::chrono::milliseconds delay);

// What draining tells the host beside the journal.
struct StationEvents {
  std::function<void(const JournalLine& line)> line_added;  // just appended
  std::function<void(std::size_t profile_number)> picture_updated;
  std::function<void()> update_finished;
};

// Takes every waiting message without blocking: a Log becomes a journal
// line taken at `clock()`; the journal is capped after each message. The
// health reports go into `status`, written once at the end if any changed.
void drain_messages(Station& station, const std::function<std::time_t()>& clock, const StationEvents& events);

}  // namespace orbisk
