// The upload engine end to end against a local vsftpd, each figure beside
// the floor the worker's own timing rules impose:
//
//   Latency: 20 captures, each written at a random moment of the pass cycle
//     once the previous one is out, on a warm connection. Latency runs from
//     the moment the capture is written to the moment its "image1.jpg" store
//     has completed (ImageUpdated). Its floor is the wait the rules impose:
//     until the first pass that starts once the capture is settle-time old
//     (pass times are inferred from the previous capture's move into the
//     archive, seen through inotify). Overhead = latency - floor: what the
//     worker itself spends (listing, reading, 59 rotation commands, store).
//   Drain: 100 captures written at once. From the completed store of the
//     first to that of the last; floor: the 99 pass waits between them.
//   Idle pass: one publication step and keep-alive check with no capture in
//     a watched folder of 10,000 other files that has not changed for a
//     while (CPU time per pass, goal under 1 ms), beside a bare readdir of
//     the same folder: what a pass costs when it reads the folder, as it
//     does when the folder changed and at least every 30 s.
//
// Timings are the product's (2 s pass, 1 s settle) unless
// ORBISK_BENCH_PASS_MS sets a shorter pass for a quick run. Needs root
// (vsftpd). Run: build-dir/bench/worker_pipeline_bench

#include <benchmark/benchmark.h>
#include <dirent.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/strand.hpp>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "coordination/message_channel.hpp"
#include "coordination/stop_signal.hpp"
#include "integration/support/ftp_servers.hpp"
#include "support/file_contents.hpp"
#include "support/random_bytes.hpp"
#include "support/scratch_dir.hpp"
#include "support/test_limits.hpp"
#include "upload/capture_publication.hpp"
#include "upload/profile_worker.hpp"
#include "support/timed_process.hpp"
#include "upload/server_connection.hpp"
#include "ftp/ftp_client.hpp"
#include "ftp/ftp_session.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using orbisk::bench::median;
using orbisk::test::FtpTestServer;
using orbisk::test::write_file;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

orbisk::Timings bench_timings() {
  orbisk::Timings timings;
  if (const char* pass = std::getenv("ORBISK_BENCH_PASS_MS")) timings.pass_wait = std::chrono::milliseconds(std::atoi(pass));
  return timings;
}

using ScratchDir = orbisk::testing::ScratchDir;

std::string random_picture(std::mt19937& random, std::size_t size) {
  const auto bytes = orbisk::test::random_bytes(size, static_cast<unsigned>(random()));
  std::string picture(bytes.begin(), bytes.end());
  picture.replace(0, 3, "\xFF\xD8\xFF");  // a JPEG's start: the worker sends nothing else
  return picture;
}

// When the capture a pass has published is moved into the archive, the
// watched folder reports IN_MOVED_FROM: the end of that pass, give or take
// the keep-alive check. The passes after it start one pass wait apart (an
// idle pass costs microseconds), which gives each capture's floor.
class ArchiveObserver {
 public:
  explicit ArchiveObserver(const fs::path& folder) {
    fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd_ >= 0) inotify_add_watch(fd_, folder.c_str(), IN_MOVED_FROM);
    thread_ = std::thread([this] { watch(); });
  }
  ~ArchiveObserver() {
    done_ = true;
    thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  std::optional<Clock::time_point> moved(const std::string& name) {
    std::lock_guard lock(mutex_);
    for (const auto& [moved_name, at] : moves_)
      if (moved_name == name) return at;
    return std::nullopt;
  }

 private:
  void watch() {
    alignas(inotify_event) char buffer[4096];
    while (!done_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      const auto now = Clock::now();
      const ssize_t n = ::read(fd_, buffer, sizeof buffer);
      for (ssize_t at = 0; at < n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        if (event->len > 0) {
          std::lock_guard lock(mutex_);
          moves_.emplace_back(event->name, now);
        }
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
  }
  int fd_ = -1;
  std::atomic<bool> done_{false};
  std::mutex mutex_;
  std::vector<std::pair<std::string, Clock::time_point>> moves_;
  std::thread thread_;
};

// One real worker, run as the product runs it, with the window's side of
// the channels: the times at which ImageUpdated arrives.
class BenchWorker {
 public:
  BenchWorker(const FtpTestServer& server, const fs::path& base, const fs::path& watched, orbisk::Timings timings) {
    auto [ui_tx, ui_rx] = orbisk::make_message_channel();
    auto [stop_tx, stop_rx] = orbisk::make_stop_signal(false);
    ui_rx_.emplace(std::move(ui_rx));
    stop_tx_.emplace(std::move(stop_tx));
    orbisk::FtpProfile profile;
    profile.active = "True";
    profile.address = server.address();
    profile.user = server.user();
    profile.password = server.password();
    profile.name = "Archives";
    profile.watched_folder = watched.string();
    asio::co_spawn(asio::make_strand(io_),
                   orbisk::run_profile_worker(std::move(ui_tx), profile, std::move(stop_rx), 1, timings, base),
                   [this](std::exception_ptr) { finished_ = true; });
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~BenchWorker() {
    (void)stop_tx_->send(true);
    const auto deadline = Clock::now() + 15s;
    while (!finished_ && Clock::now() < deadline) std::this_thread::sleep_for(5ms);
    io_.stop();
    for (auto& t : threads_) t.join();
  }
  // Waits (bounded) until `count` pictures have been published; the time of the last.
  std::optional<Clock::time_point> wait_published(std::size_t count, Clock::duration bound) {
    const auto deadline = Clock::now() + bound;
    while (Clock::now() < deadline) {
      while (auto message = ui_rx_->try_receive())
        if (std::holds_alternative<orbisk::ImageUpdated>(*message)) published_.push_back(Clock::now());
      if (published_.size() >= count) return published_[count - 1];
      std::this_thread::sleep_for(200us);
    }
    return std::nullopt;
  }

 private:
  asio::io_context io_;
  std::optional<orbisk::MessageReceiver> ui_rx_;
  std::optional<orbisk::StopSender> stop_tx_;
  std::atomic<bool> finished_{false};
  std::vector<std::thread> threads_;
  std::vector<Clock::time_point> published_;
};

std::unique_ptr<FtpTestServer> start_vsftpd(benchmark::State& state) {
  const std::string why = FtpTestServer::unavailable_reason(orbisk::test::FtpServerKind::vsftpd);
  if (!why.empty()) {
    state.SkipWithError(why.c_str());
    return nullptr;
  }
  auto server = FtpTestServer::start({});
  if (!server) {
    state.SkipWithError(server.error().c_str());
    return nullptr;
  }
  return std::move(server).value();
}

void BM_CaptureLatency(benchmark::State& state) {
  auto server = start_vsftpd(state);
  if (!server) return;
  const orbisk::Timings timings = bench_timings();
  const auto cycle = timings.capture_settle + timings.pass_wait;
  ScratchDir base{"orbisk-bench"};
  const fs::path watched = base.path() / "captures";
  fs::create_directories(watched);
  std::mt19937 random(20240315);
  std::uniform_int_distribution<int> phase_ms(0, static_cast<int>(timings.pass_wait.count()));

  for (auto _ : state) {
    ArchiveObserver archive(watched);
    BenchWorker worker(*server, base.path(), watched, timings);
    std::string previous = "warm.jpg";
    write_file(watched / previous, random_picture(random, 60'000));  // warms the connection
    if (!worker.wait_published(1, 30s)) {
      state.SkipWithError("the warm-up capture was never published");
      return;
    }
    std::vector<double> latency, floor, overhead;
    for (int i = 0; i < 20; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(phase_ms(random)));
      const std::string name = fmt::format("capture{:02}.jpg", i);
      write_file(watched / name, random_picture(random, 60'000));
      const auto written = Clock::now();
      const auto done = worker.wait_published(static_cast<std::size_t>(i) + 2, cycle + 10s);
      const auto previous_pass_end = archive.moved(previous);
      if (!done || !previous_pass_end) {
        state.SkipWithError("a capture was not published in time");
        return;
      }
      // The first pass, after the previous publication's, that starts once
      // this capture is settle-time old.
      auto eligible = *previous_pass_end;
      while (eligible < written + timings.capture_settle) eligible += timings.pass_wait;
      latency.push_back(ms(*done - written));
      floor.push_back(ms(eligible - written));
      overhead.push_back(ms(*done - eligible));
      previous = name;
    }
    state.SetIterationTime(median(latency) / 1000);
    state.counters["latency_median_ms"] = median(latency);
    state.counters["latency_max_ms"] = *std::max_element(latency.begin(), latency.end());
    state.counters["floor_median_ms"] = median(floor);
    state.counters["overhead_median_ms"] = median(overhead);
    state.counters["overhead_max_ms"] = *std::max_element(overhead.begin(), overhead.end());
  }
}

void BM_QueueDrain(benchmark::State& state) {
  auto server = start_vsftpd(state);
  if (!server) return;
  const orbisk::Timings timings = bench_timings();
  constexpr std::size_t queue = 100;
  ScratchDir base{"orbisk-bench"};
  const fs::path watched = base.path() / "captures";
  fs::create_directories(watched);
  std::mt19937 random(20240316);

  for (auto _ : state) {
    BenchWorker worker(*server, base.path(), watched, timings);
    write_file(watched / "warm.jpg", random_picture(random, 60'000));
    if (!worker.wait_published(1, 30s)) {
      state.SkipWithError("the warm-up capture was never published");
      return;
    }
    for (std::size_t i = 0; i < queue; ++i)
      write_file(watched / fmt::format("queued{:03}.jpg", i), random_picture(random, 60'000));
    const auto first = worker.wait_published(2, timings.capture_settle + timings.pass_wait + 30s);
    const auto last = worker.wait_published(queue + 1, queue * (timings.pass_wait + 2s) + 30s);
    if (!first || !last) {
      state.SkipWithError("the queue did not drain in time");
      return;
    }
    // From the first publication to the last: 99 passes, each at least one
    // pass wait after the one before.
    const double drain = ms(*last - *first);
    const double floor = ms((queue - 1) * timings.pass_wait);
    state.SetIterationTime(drain / 1000);
    state.counters["drain_ms"] = drain;
    state.counters["floor_ms"] = floor;
    state.counters["per_pass_overhead_ms"] = (drain - floor) / (queue - 1);
  }
}

// A folder of 10,000 files the worker must look at and pass over.
class CrowdedFolder {
 public:
  CrowdedFolder() {
    folder_ = scratch_.path() / "captures";
    fs::create_directories(folder_);
    for (int i = 0; i < 10'000; ++i) std::ofstream(folder_ / fmt::format("log{:05}.txt", i)) << i;
  }
  const fs::path& folder() const { return folder_; }
  const fs::path& base() const { return scratch_.path(); }

 private:
  ScratchDir scratch_{"orbisk-bench"};
  fs::path folder_;
};

void BM_IdlePassWith10000OtherFiles(benchmark::State& state) {
  auto server = start_vsftpd(state);
  if (!server) return;
  CrowdedFolder crowd;
  asio::io_context io;
  std::optional<orbisk::ftp::Connection> connection;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    auto connected = co_await orbisk::ftp::Connection::connect(server->address(), orbisk::Timings{});
    if (!connected) co_return;
    if (co_await connected->login(server->user(), server->password())) connection.emplace(std::move(connected).value());
  }, asio::detached);
  io.run_for(orbisk::test::bench_scenario_limit);
  if (!connection) {
    state.SkipWithError("no connection to the local vsftpd");
    return;
  }
  auto [ui_tx, ui_rx] = orbisk::make_message_channel();
  orbisk::FtpProfile profile;
  profile.watched_folder = crowd.folder().string();
  profile.name = "Archives";
  const auto places = orbisk::publication_places(profile, 1, crowd.base());
  orbisk::PublicationState publication;
  orbisk::ConnectionSlot slot;
  slot.session = orbisk::ftp::session_over(std::move(*connection));
  orbisk::BlockingWork file_work;
  const orbisk::FileAccess files{file_work, orbisk::Timings{}.file_limit};
  // A folder written moments ago is read at every pass until its times are
  // older than the lister's margin (5 s); a station's folder of old files is
  // past that. The folder is still read again every 30 s: see the counter.
  std::this_thread::sleep_for(6s);

  for (auto _ : state) {
    io.restart();
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      co_await orbisk::publish_capture(*slot.session, publication, places, ui_tx, 1, 1s, files);
      co_await orbisk::keep_alive(slot, orbisk::Timings{});
    }, asio::detached);
    io.run_for(orbisk::test::bench_scenario_limit);
  }
  state.counters["files"] = 10'000;
  state.counters["folder_reads"] = static_cast<double>(publication.lister->folder_reads());
}

// The floor of an idle pass: reading the same folder's entries, nothing else.
void BM_ReaddirFloorWith10000OtherFiles(benchmark::State& state) {
  CrowdedFolder crowd;
  for (auto _ : state) {
    DIR* dir = opendir(crowd.folder().c_str());
    std::size_t entries = 0;
    while (readdir(dir)) ++entries;
    closedir(dir);
    benchmark::DoNotOptimize(entries);
  }
}

BENCHMARK(BM_IdlePassWith10000OtherFiles)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ReaddirFloorWith10000OtherFiles)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CaptureLatency)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_QueueDrain)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
