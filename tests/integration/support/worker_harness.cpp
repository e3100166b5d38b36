#include "integration/support/worker_harness.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/strand.hpp>
#include <exception>

#include "integration/support/loopback_ports.hpp"
#include "upload/profile_worker.hpp"

namespace orbisk {

// Sits in the message's own namespace so that GoogleTest finds it by argument-dependent lookup
// when it prints a failed comparison.
void PrintTo(const Log& message, std::ostream* out) { *out << "Log{\"" << message.text << "\"}"; }
void PrintTo(const ImageUpdated& message, std::ostream* out) { *out << "ImageUpdated{" << message.profile_number << "}"; }

}  // namespace orbisk

namespace orbisk::test {

using namespace std::chrono_literals;

namespace {

WorkerServices services_with(StepProbe probe) {
  WorkerServices services;
  services.probe = std::move(probe);
  return services;
}

}  // namespace

WorkerRun::WorkerRun(FtpProfile profile, std::size_t profile_number, Timings timings,
                     std::filesystem::path base_dir, StepProbe probe)
    : WorkerRun(std::move(profile), profile_number, timings, std::move(base_dir), services_with(std::move(probe))) {}

WorkerRun::WorkerRun(FtpProfile profile, std::size_t profile_number, Timings timings,
                     std::filesystem::path base_dir, WorkerServices services, ProfileSettings site) {
  auto [ui_tx, ui_rx] = make_message_channel();
  auto [stop_tx, stop_rx] = make_stop_signal(false);
  ui_rx_.emplace(std::move(ui_rx));
  stop_tx_.emplace(std::move(stop_tx));
  started_at_ = std::chrono::steady_clock::now();
  asio::co_spawn(asio::make_strand(io_),
                 run_profile_worker(std::move(ui_tx), std::move(profile), std::move(stop_rx), profile_number,
                                    timings, std::move(base_dir), std::move(services), std::move(site)),
                 [this](std::exception_ptr) { finished_ = true; });
  for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
}

// The worker gets 15 seconds to end by itself; io_.stop() then makes run() return even if it has
// not, since join() would otherwise wait for it.
WorkerRun::~WorkerRun() {
  // A worker that cannot connect never sees a closed signal, only a stop.
  send_stop();
  stop_tx_.reset();
  wait_finished(15s);
  io_.stop();
  for (auto& thread : threads_) thread.join();
}

void WorkerRun::send_stop() {
  if (stop_tx_) (void)stop_tx_->send(true);
}

void WorkerRun::close_stop_signal() { stop_tx_.reset(); }

// Draining first keeps what was already sent readable through received() after the receiver is
// gone.
void WorkerRun::abandon_messages() {
  drain();
  ui_rx_.reset();
}

bool WorkerRun::wait_finished(std::chrono::milliseconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (!finished_ && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(2ms);
  return finished_;
}

void WorkerRun::drain() {
  if (!ui_rx_) return;
  for (;;) {
    auto message = ui_rx_->try_receive();
    if (!message) return;
    if (const auto* health = std::get_if<ProfileHealth>(&*message)) {
      health_.push_back(*health);
    } else if (const auto* site = std::get_if<SiteHealth>(&*message)) {
      site_health_.push_back(*site);
    } else {
      received_.push_back({std::move(*message), std::chrono::steady_clock::now()});
    }
  }
}

const std::vector<ProfileHealth>& WorkerRun::health() {
  drain();
  return health_;
}

const std::vector<SiteHealth>& WorkerRun::site_health() {
  drain();
  return site_health_;
}

bool WorkerRun::wait_for_health(const std::function<bool(const ProfileHealth&)>& done,
                                std::chrono::milliseconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  for (;;) {
    if (!health().empty() && done(health_.back())) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
}

// A later call may grow the vector, so don't hold references to its elements across calls.
const std::vector<ReceivedMessage>& WorkerRun::received() {
  drain();
  return received_;
}

std::vector<UiMessage> WorkerRun::messages() {
  std::vector<UiMessage> result;
  for (const auto& r : received()) result.push_back(r.message);
  return result;
}

std::vector<std::string> WorkerRun::logs() {
  std::vector<std::string> result;
  for (const auto& r : received())
    if (const auto* log = std::get_if<Log>(&r.message)) result.push_back(log->text);
  return result;
}

std::size_t WorkerRun::count_log(std::string_view text) {
  std::size_t count = 0;
  for (const auto& line : logs()) count += line == text;
  return count;
}

std::size_t WorkerRun::count_log_starting(std::string_view prefix) {
  std::size_t count = 0;
  for (const auto& line : logs()) count += line.rfind(prefix, 0) == 0;
  return count;
}

// The condition is tested before the deadline, so even a zero bound checks once.
bool WorkerRun::wait_for(const std::function<bool(const std::vector<ReceivedMessage>&)>& done,
                         std::chrono::milliseconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  for (;;) {
    if (done(received())) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
}

// Counts from the start of the run: with occurrences 2, one earlier match and one new one are
// enough.
bool WorkerRun::wait_for_log(std::string_view text, std::chrono::milliseconds bound, std::size_t occurrences) {
  return wait_for(
      [&](const std::vector<ReceivedMessage>& all) {
        std::size_t count = 0;
        for (const auto& r : all)
          if (const auto* log = std::get_if<Log>(&r.message)) count += log->text == text;
        return count >= occurrences;
      },
      bound);
}

RefusingPort::RefusingPort() {
  const auto bound = bind_loopback_socket(false);
  fd_ = bound.fd;
  port_ = bound.port;
}

RefusingPort::~RefusingPort() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace orbisk::test
