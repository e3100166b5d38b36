/*
 * Runs one station from a single strand, with open() first because the other steps use the station
 * it creates. After that, three things bring control back: a wake from the station's messages,
 * which leads to a drain that prints new journal lines, a signal, and the watchdog timer. SIGHUP
 * swaps in newly read files, while SIGTERM and SIGINT begin a quit. Whichever way the run ends,
 * finish() sets the promise that run_headless_station waits on.
 */
#include "headless/headless_station.hpp"

#include <asio/post.hpp>
#include <asio/signal_set.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "common/expected.hpp"
#include "headless/journal_output.hpp"
#include "platform/password_vault.hpp"
#include "platform/service_manager.hpp"
#include "station/product.hpp"
#include "station/station.hpp"
#include "station/station_files.hpp"
#include "station/station_workers.hpp"

namespace orbisk {
namespace {

std::time_t now() { return std::time(nullptr); }

LinePriorities priorities_for_standard_output() {
  return platform::standard_output_is_journal() ? LinePriorities::journal_prefix : LinePriorities::none;
}

// Everything below runs on one strand: the station, the signals, the
// watchdog and standard output are touched by it alone.
class HeadlessStation : public std::enable_shared_from_this<HeadlessStation> {
 public:
  HeadlessStation(asio::any_io_executor runtime, HeadlessOptions options)
      : runtime_(runtime),
        strand_(asio::make_strand(runtime)),
        options_(options),
        output_(stdout, priorities_for_standard_output()),
        vault_(PasswordVault::for_current_user()),
        signals_(strand_),
        watchdog_(strand_) {}

  // The future is taken before the post, since open() may run on another thread at once and set
  // the promise.
  std::future<int> start() {
    auto finished = exit_status_.get_future();
    asio::post(strand_, [self = shared_from_this()] { self->open(); });
    return finished;
  }

 private:
  void open() {
    auto files = read_station_files(vault_);
    // Opened even when the files were refused, with a default Config, so there is a journal to
    // report the error in.
    station_.emplace(open_station(files ? std::move(files->config) : Config{}, wake()));
    output_.write(station_->journal.lines().front());  // "Log initialisé."
    if (!files) {
      say(files.error());
      finish(1);
      return;
    }
    station_->settings = std::move(files->settings);
    workers_ = product_workers(runtime_);
    keep_status_file(*station_, product::status_file);
    keep_alerts(*station_, AlertTimings{}, network_transport(AlertTimings{}.send_limit));
    listen_for_signals();
    start_first_generation(*station_, workers_.start_worker);
    platform::notify_service_manager("READY=1");
    // Half the interval leaves room for a late timer: an interval of 30 s gives a WATCHDOG=1 every
    // 15 s.
    if (auto interval = platform::service_watchdog_interval()) feed_watchdog(*interval / 2);
  }

  // Each message wakes one drain on the strand; a drain already asked for
  // takes the messages that come before it runs.
  Wake wake() {
    // The flag is captured by shared pointer, apart from the weak one, so a wake arriving after
    // this object is gone still has a valid flag to touch.
    return [weak = weak_from_this(), strand = strand_, asked = drain_asked_] {
      if (asked->exchange(true)) return;
      asio::post(strand, [weak] {
        if (auto self = weak.lock()) self->drain();
      });
    };
  }

  void drain() {
    // Cleared before draining: a message landing during the drain then asks for another one, where
    // clearing afterwards could leave it waiting for the next wake.
    drain_asked_->store(false);
    drain_messages(*station_, now, StationEvents{.line_added = [this](const JournalLine& line) { output_.write(line); },
                                                 .picture_updated = {},
                                                 .update_finished = {}});
  }

  void say(const std::string& text) {
    station_->journal.append(text, now());
    output_.write(station_->journal.lines().back());
  }

  void listen_for_signals() {
    signals_.add(SIGTERM);
    signals_.add(SIGINT);
    signals_.add(SIGHUP);
    wait_for_signal();
  }

  void wait_for_signal() {
    // One async_wait delivers one signal, so the handler arms the next. The captured self keeps
    // the object alive until finish() cancels the set.
    signals_.async_wait([self = shared_from_this()](std::error_code error, int signal) {
      if (error) return;  // the set was cancelled: the run is over
      if (signal == SIGHUP) {
        self->apply_files();
      } else {
        self->quit();
      }
      self->wait_for_signal();
    });
  }

  void apply_files() {
    auto files = read_station_files(vault_);
    if (!files) {
      say(files.error());
      return;
    }
    station_->config = std::move(files->config);
    station_->settings = std::move(files->settings);
    start_next_generation(*station_, runtime_, wake(), workers_.start_worker, options_.lifecycle_delay);
  }

  void quit() {
    platform::notify_service_manager("STOPPING=1");
    // The callback only posts, so finish_quit() touches the station on the strand whatever thread
    // the callback runs on.
    quit_station(*station_, runtime_,
                 [weak = weak_from_this(), strand = strand_] {
                   asio::post(strand, [weak] {
                     if (auto self = weak.lock()) self->finish_quit();
                   });
                 },
                 options_.lifecycle_delay);
  }

  void finish_quit() {
    drain();  // the stopping workers' last lines
    finish(0);
  }

  // A promise accepts one value and throws on a second, hence the guard. Setting it comes last
  // because it releases the thread blocked in run_headless_station.
  void finish(int status) {
    if (finished_) return;  // a second quit signal's delay ending
    finished_ = true;
    std::error_code ignored;
    signals_.cancel(ignored);
    watchdog_.cancel();
    exit_status_.set_value(status);
  }

  void feed_watchdog(std::chrono::microseconds period) {
    platform::notify_service_manager("WATCHDOG=1");
    watchdog_.expires_after(period);
    watchdog_.async_wait([self = shared_from_this(), period](std::error_code error) {
      // A timer that had already expired when cancelled still calls back without an error, so
      // finished_ is checked too.
      if (!error && !self->finished_) self->feed_watchdog(period);
    });
  }

  asio::any_io_executor runtime_;
  asio::strand<asio::any_io_executor> strand_;
  HeadlessOptions options_;
  JournalOutput output_;
  PasswordVault vault_;
  asio::signal_set signals_;
  asio::steady_timer watchdog_;
  std::optional<Station> station_;
  StationWorkers workers_;
  std::shared_ptr<std::atomic<bool>> drain_asked_ = std::make_shared<std::atomic<bool>>(false);
  std::promise<int> exit_status_;
  bool finished_ = false;
};

}  // namespace

// Blocks the calling thread, so other threads must be running the runtime. The local pointer keeps
// the station alive meanwhile, which the weak pointers in its callbacks rely on.
int run_headless_station(asio::any_io_executor runtime, HeadlessOptions options) {
  auto station = std::make_shared<HeadlessStation>(std::move(runtime), options);
  return station->start().get();
}

}  // namespace orbisk
