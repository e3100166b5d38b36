#pragma once
// Runs one profile worker the way the product does (detached on a strand of
// a two-thread runtime) and plays the window's side of its two channels: it
// collects what the worker sends, with the time each message was taken, and
// holds the stop signal's sender. The health reports, which the window does
// not draw, are kept apart from the rest (health(), site_health()).
//
// Every wait here is bounded. The destructor closes the stop signal, gives
// the worker a bounded time to end, then stops the runtime.

#include <asio/io_context.hpp>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "config/config.hpp"
#include "config/orbisk_file.hpp"
#include "coordination/message_channel.hpp"
#include "coordination/stop_signal.hpp"
#include "coordination/ui_message.hpp"
#include "upload/profile_worker.hpp"
#include "transfer/timings.hpp"

namespace orbisk {
// Readable test failures for messages.
void PrintTo(const Log& message, std::ostream* out);
void PrintTo(const ImageUpdated& message, std::ostream* out);
}  // namespace orbisk

namespace orbisk::test {

struct ReceivedMessage {
  UiMessage message;
  std::chrono::steady_clock::time_point at;
};

class WorkerRun {
 public:
  WorkerRun(FtpProfile profile, std::size_t profile_number, Timings timings, std::filesystem::path base_dir,
            StepProbe probe = {});
  // With the services given (a trace, for instance) in place of the product's,
  // and the profile's settings of Orbisk.xml.
  WorkerRun(FtpProfile profile, std::size_t profile_number, Timings timings, std::filesystem::path base_dir,
            WorkerServices services, ProfileSettings site = {});
  ~WorkerRun();
  WorkerRun(const WorkerRun&) = delete;
  WorkerRun& operator=(const WorkerRun&) = delete;

  std::chrono::steady_clock::time_point started_at() const { return started_at_; }

  void send_stop();
  void close_stop_signal();  // drops the sender, as dropping App does
  // Drops the message receiver, as an apply does: later sends fail silently.
  void abandon_messages();

  bool finished() const { return finished_; }
  bool wait_finished(std::chrono::milliseconds bound);

  // Everything received so far, in order (takes what is waiting first).
  const std::vector<ReceivedMessage>& received();
  std::vector<UiMessage> messages();
  std::vector<std::string> logs();
  std::size_t count_log(std::string_view text);
  std::size_t count_log_starting(std::string_view prefix);

  // Polls the channel until `done` holds or `bound` passes; returns `done`'s last answer.
  bool wait_for(const std::function<bool(const std::vector<ReceivedMessage>&)>& done,
                std::chrono::milliseconds bound);
  bool wait_for_log(std::string_view text, std::chrono::milliseconds bound, std::size_t occurrences = 1);

  // The health reports received so far, in order (takes what is waiting first).
  const std::vector<ProfileHealth>& health();
  const std::vector<SiteHealth>& site_health();
  // Polls until the newest health report satisfies `done`, or `bound` passes.
  bool wait_for_health(const std::function<bool(const ProfileHealth&)>& done, std::chrono::milliseconds bound);

 private:
  void drain();

  asio::io_context io_;
  std::optional<MessageReceiver> ui_rx_;
  std::optional<StopSender> stop_tx_;
  std::vector<ReceivedMessage> received_;
  std::vector<ProfileHealth> health_;
  std::vector<SiteHealth> site_health_;
  std::atomic<bool> finished_{false};
  std::chrono::steady_clock::time_point started_at_;
  std::vector<std::thread> threads_;
};

// A loopback port on which nothing listens: the socket is bound but never
// listens, so connections are refused and no one else can take the port
// while the object lives.
class RefusingPort {
 public:
  RefusingPort();
  ~RefusingPort();
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

}  // namespace orbisk::test
