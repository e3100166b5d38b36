/*
 * Runs the lifecycle of a Station: open it, optionally attach a status file and alerts, start a
 * generation of workers, replace it on an apply, and quit. Each generation has its own message
 * channel and stop signal; the Station keeps the receiving end and the stop sender, while the
 * workers get the other ends. The host calls drain_messages to move what the workers sent into the
 * journal and the status. A changed status goes on to the file writer and the alert service, each
 * of which may be absent.
 */
#include "station/station.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <system_error>
#include <type_traits>
#include <utility>
#include <variant>

#include "platform/local_time.hpp"
#include "station/product.hpp"

namespace orbisk {
namespace {

// The error_code overload reports failure without throwing, so a working directory that cannot be
// read gives an empty path.
std::filesystem::path current_directory_or_empty() {
  std::error_code error;
  auto path = std::filesystem::current_path(error);
  return error ? std::filesystem::path{} : path;
}

void write_status(const Station& station) {
  if (station.status_file) station.status_file->submit(status_json(station.status, platform::iso_8601_local_time));
  if (station.alerts) station.alerts->observe(station.status.profiles);
}

// "03/01/2027 à 06:40", in the station's time zone.
std::string alert_time_text(std::time_t at) {
  return platform::format_local_time(at, "%d/%m/%Y") + " à " + platform::format_local_time(at, "%H:%M");
}

// The alert service as the generation's settings ask, its lines into the
// generation's channel.
void refresh_alerts(Station& station) {
  // Without a plan from keep_alerts no service is ever made, whatever the settings ask.
  if (!station.alert_plan) return;
  const AlertSettings& settings = station.settings.alerts;
  if (!wants_alerts(settings)) {
    station.alerts.reset();
    return;
  }
  if (station.alerts) {
    station.alerts->configure(settings);
  } else {
    station.alerts = std::make_unique<AlertService>(settings, station.alert_plan->first, station.alert_plan->second,
                                                    [] { return std::time(nullptr); }, alert_time_text);
  }
  // The hook holds its own copy of the sender, so it must be set again for each generation, after
  // probe_tx has been replaced. Otherwise the service's lines would go to a channel the station no
  // longer drains.
  station.alerts->set_journal([journal = *station.probe_tx](std::string line) { (void)journal.send(Log{std::move(line)}); });
}

}  // namespace

Station open_station(Config config, Wake wake) {
  auto [ui_tx, ui_rx] = make_message_channel(std::move(wake));
  auto [stop_tx, stop_rx] = make_stop_signal(false);
  return Station{.ui_rx = std::move(ui_rx),
                 .config = std::move(config),
                 .settings = {},
                 .journal = Journal{},
                 .work_dir = current_directory_or_empty(),
                 .stop_tx = std::move(stop_tx),
                 .stop_rx = std::move(stop_rx),
                 .probe_tx = std::move(ui_tx),
                 .status = StationStatus{.version = std::string(product::version),
                                         .started = std::time(nullptr),
                                         .profiles = {}},
                 .status_file = nullptr,
                 .alert_plan = std::nullopt,
                 .alerts = nullptr};
}

// Only stores the plan. The service is made when a generation starts, so this has to come before
// start_first_generation for the first one to have alerts.
void keep_alerts(Station& station, AlertTimings timings, AlertTransport transport) {
  station.alert_plan.emplace(timings, std::move(transport));
}

void keep_status_file(Station& station, std::filesystem::path file) {
  station.status_file = std::make_shared<StatusFileWriter>(std::move(file));
}

// The order matters: the alert service must exist before write_status shows it the profiles, and
// begin_generation must have filled in names and switches before they are written. The workers
// start last.
void start_first_generation(Station& station, const WorkerStarter& start) {
  refresh_alerts(station);
  begin_generation(station.status, station.config);
  write_status(station);
  start_workers(*station.probe_tx, profiles_of(station.config, station.settings), station.stop_rx, start);
}

void start_next_generation(Station& station, asio::any_io_executor executor, Wake wake, WorkerStarter start,
                           std::chrono::milliseconds delay) {
  (void)station.stop_tx.send(true);
  auto [ui_tx, ui_rx] = make_message_channel(std::move(wake));
  auto [stop_tx, stop_rx] = make_stop_signal(false);
  // From here drain_messages reads only the new channel, so messages of the old generation not yet
  // drained no longer reach the journal or the status.
  station.ui_rx = std::move(ui_rx);
  station.stop_tx = std::move(stop_tx);
  // The station keeps copies of the stop receiver and the sender, because the originals are moved
  // into apply_task below.
  station.stop_rx = stop_rx;
  station.probe_tx = ui_tx;
  refresh_alerts(station);
  begin_generation(station.status, station.config);
  write_status(station);
  // The delay runs inside the spawned task, so the call returns without waiting for it.
  asio::co_spawn(executor,
                 apply_task(std::move(ui_tx), profiles_of(station.config, station.settings), std::move(stop_rx),
                            std::move(start), delay),
                 asio::detached);
}

void quit_station(Station& station, asio::any_io_executor executor, CloseWindow done, std::chrono::milliseconds delay) {
  (void)station.stop_tx.send(true);
  if (station.alerts) station.alerts->stop();
  if (station.status_file) {
    // Works on a copy, so the station's own status keeps its last known states.
    StationStatus leaving = station.status;
    end_of_run(leaving);
    // The last text is made now, not after the delay, so reports arriving meanwhile do not enter
    // it. The shared pointer keeps the writer alive until the callback has run, even if the
    // Station is gone by then.
    done = [file = station.status_file, last = status_json(leaving, platform::iso_8601_local_time),
            done = std::move(done)] {
      // The result of the wait is ignored: done runs even when the file was not written in time.
      file->submit_last(last);
      (void)file->wait_written(status_farewell_limit);
      if (done) done();
    };
  }
  asio::co_spawn(executor, quit_task(std::move(done), delay), asio::detached);
}

void drain_messages(Station& station, const std::function<std::time_t()>& clock, const StationEvents& events) {
  // Gathers the changes of the whole drain: five reports that each change something cause one
  // write, not five.
  bool status_changed = false;
  for (;;) {
    auto message = station.ui_rx.try_receive();
    if (!message) break;  // empty and disconnected are treated alike
    std::visit(
        [&](auto& m) {
          using M = std::decay_t<decltype(m)>;
          if constexpr (std::is_same_v<M, Log>) {
            // The event must come between the append and enforce_cap: back() is then surely the
            // line just added.
            station.journal.append(m.text, clock());
            if (events.line_added) events.line_added(station.journal.lines().back());
          } else if constexpr (std::is_same_v<M, ImageUpdated>) {
            if (events.picture_updated) events.picture_updated(m.profile_number);
          } else if constexpr (std::is_same_v<M, UpdateFinished>) {
            if (events.update_finished) events.update_finished();
          } else {
            // take_report stands first on purpose. With the operands swapped, || would skip the
            // merge of every report after the first that changed something. All message types not
            // named above land here, so a new one needs a branch or a take_report overload to
            // compile.
            status_changed = take_report(station.status, m) || status_changed;
          }
        },
        *message);
    station.journal.enforce_cap();
  }
  if (status_changed) write_status(station);
}

}  // namespace orbisk
