#include "upload/profile_worker.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <optional>

#include "integration/support/ftp_server_matrix.hpp"
#include "integration/support/worker_fixture.hpp"

namespace orbisk::test {
namespace {

using Clock = std::chrono::steady_clock;

std::vector<std::string> last_lines(const std::vector<std::string>& lines, std::size_t n) {
  return {lines.end() - static_cast<std::ptrdiff_t>(std::min(n, lines.size())), lines.end()};
}

using WorkerStop = WorkerTest;

// A stop, or the window dropping the stop signal's sender, ends the long
// wait between passes at once: off-air picture, QUIT, end.
TEST_F(WorkerStop, AConnectedIdleWorkerLeavesAtOnceWithTheOffAirPictureAndQuit) {
  ORBISK_SERVER_OR_SKIP(server, start_server(server_options(FtpServerKind::vsftpd)));
  lay_out_remote_set(server->root() / "pics", {}, server->root());
  for (const bool close_instead : {false, true}) {
    SCOPED_TRACE(close_instead ? "signal closed" : "stop sent");
    CommandProxy proxy(server->port());
    Station station;
    station.put_status_pictures(true, true);
    Timings timings = worker_timings();
    timings.pass_wait = 30s;
    WorkerRun run(profile_for(proxy.address(), *server, station), 4, timings, station.base());
    ASSERT_TRUE(run.wait_for_log("FTP4: Status mis à jour (OnAir.gif)", 10s));
    std::this_thread::sleep_for(200ms);  // into the wait between passes
    const auto stopped = Clock::now();
    if (close_instead) run.close_stop_signal();
    else run.send_stop();
    ASSERT_TRUE(run.wait_finished(5s));
    EXPECT_LT(Clock::now() - stopped, timings.pass_wait / 2) << "the wait is cut short";

    EXPECT_EQ(run.logs().back(), "FTP4: Status mis à jour (OffAir.gif)");
    EXPECT_EQ(last_lines(proxy.lines(), 6), joined(status_commands(4), std::vector<std::string>{"QUIT"}));
    EXPECT_EQ(read_file_text(server->root() / "Status.gif"), "GIF89a off air");
  }
}

// A stop given while the connection is being made abandons the attempt:
// nothing is published after a stop, no status picture goes up (so none has
// to come down), and the journal says nothing more.
TEST_F(WorkerStop, AStopDuringAnAttemptAbandonsIt) {
  ORBISK_SERVER_OR_SKIP(server, start_server(server_options(FtpServerKind::vsftpd)));
  CommandProxy proxy(server->port());
  lay_out_remote_set(server->root() / "pics", {}, server->root());
  Station station;
  station.put_status_pictures(true, true);
  station.drop_capture("first.jpg", jpeg("first"));
  std::atomic<WorkerRun*> running{nullptr};
  proxy.set_hook([&](std::string_view line) {
    if (line.rfind("USER ", 0) != 0) return true;
    const auto deadline = Clock::now() + 2s;
    while (!running && Clock::now() < deadline) std::this_thread::yield();
    if (running) running.load()->send_stop();
    return true;
  });
  Timings timings = worker_timings();
  timings.pass_wait = 30s;
  timings.capture_settle = 0ms;
  WorkerRun run(profile_for(proxy.address(), *server, station), 1, timings, station.base());
  running = &run;
  ASSERT_TRUE(run.wait_finished(5s));

  const std::vector<UiMessage> expected = {Log{fmt::format("FTP1: [ACTION] Connexion FTP à {}...", proxy.address())}};
  EXPECT_EQ(run.messages(), expected);
  EXPECT_EQ(count_of(proxy.lines(), "PASV"), 0u);
  EXPECT_FALSE(fs::exists(server->root() / "Status.gif"));
  EXPECT_EQ(station.watched_names(), (std::vector<std::string>{"first.jpg"}));
}

// An apply stops the old generation and drops its message receiver at once:
// the old worker still puts the off-air picture up and says QUIT, but its
// lines go nowhere.
TEST_F(WorkerStop, DuringAnApplyTheOldWorkersLinesAreLost) {
  ORBISK_SERVER_OR_SKIP(server, start_server(server_options(FtpServerKind::vsftpd)));
  CommandProxy proxy(server->port());
  lay_out_remote_set(server->root() / "pics", {}, server->root());
  Station station;
  station.put_status_pictures(true, true);
  WorkerRun run(profile_for(proxy.address(), *server, station), 2, worker_timings(), station.base());
  ASSERT_TRUE(run.wait_for_log("FTP2: Status mis à jour (OnAir.gif)", 10s));
  const std::size_t before = run.received().size();

  // The receiver goes first here, so that no line can slip through in between.
  run.abandon_messages();
  run.send_stop();
  run.close_stop_signal();
  ASSERT_TRUE(run.wait_finished(5s));

  EXPECT_EQ(run.received().size(), before);
  EXPECT_EQ(last_lines(proxy.lines(), 6), joined(status_commands(2), std::vector<std::string>{"QUIT"}));
  EXPECT_EQ(read_file_text(server->root() / "Status.gif"), "GIF89a off air");
}

// A server that stops answering in the middle of a publication would hold a
// worker for its whole reply limit; a stop abandons the step at once, the
// unanswered command gets its short settle time, and the connection it can
// no longer trust is dropped. The capture stays queued.
TEST_F(WorkerStop, AStopCutsAStepThatAServerHoldsWithoutWaitingForItsLimits) {
  ORBISK_SERVER_OR_SKIP(server, start_server(server_options(FtpServerKind::vsftpd)));
  CommandProxy proxy(server->port());
  lay_out_remote_set(server->root() / "pics", {1}, server->root());
  std::atomic<bool> swallowed{false};
  proxy.set_responder([&](std::string_view line) -> std::optional<std::string> {
    if (line != "RNTO image1.jpg") return std::nullopt;
    swallowed = true;
    return std::string();  // never answered
  });
  Station station;
  station.drop_capture("held.jpg", jpeg("held"));
  Timings timings = worker_timings();
  timings.reply_limit = 60s;
  WorkerRun run(profile_for(proxy.address(), *server, station), 1, timings, station.base());
  ASSERT_TRUE(run.wait_for([&](const auto&) { return swallowed.load(); }, 10s));
  const auto stopped = Clock::now();
  run.send_stop();
  ASSERT_TRUE(run.wait_finished(10s));
  EXPECT_LT(Clock::now() - stopped, timings.reply_limit / 4) << "not held for the reply limit";
  EXPECT_EQ(read_file_text(station.watched() / "held.jpg"), jpeg("held"));
  EXPECT_EQ(run.count_log("FTP1: [SUCCÈS] held.jpg envoyé."), 0u);
}

class WorkerStopDuringAStore : public ServerMatrixTest {};

// The quit button pressed while a large capture goes out: the store is
// abandoned (its temporary never becomes a picture), the control connection
// is kept, and the off-air picture still replaces the on-air one in the
// time the quit leaves. The capture waits for the next start.
TEST_P(WorkerStopDuringAStore, TheStoreIsAbandonedAndTheOffAirPictureStillGoesUp) {
  auto server = start_server();
  if (!server) return;
  lay_out_remote_set(server->root() / "pics", {1, 2}, server->root());
  Station station;
  station.put_status_pictures(true, true);
  // Sparse: large, but cheap to make and to read.
  {
    std::ofstream capture(station.watched() / "large.jpg", std::ios::binary);
    capture << jpeg("");
  }
  fs::resize_file(station.watched() / "large.jpg", 1024ull * 1024 * 1024);
  Timings timings = worker_timings();
  timings.capture_settle = 0ms;
  WorkerRun run(profile_for(server->address(), *server, station, secure()), 1, timings, station.base());
  const fs::path temporary = server->root() / "pics" / upload_temporary(1);
  ASSERT_TRUE(run.wait_for([&](const auto&) {
    std::error_code missing;
    return fs::file_size(temporary, missing) > 0 && !missing;
  }, 20s)) << ::testing::PrintToString(run.logs());
  run.send_stop();
  ASSERT_TRUE(run.wait_finished(5s));

  EXPECT_EQ(read_file_text(server->root() / "Status.gif"), "GIF89a off air") << server->output();
  EXPECT_EQ(remote_set(server->root() / "pics"), (std::map<int, std::string>{{1, "old1"}, {2, "old2"}}));
  EXPECT_TRUE(fs::exists(station.watched() / "large.jpg"));
  EXPECT_EQ(run.count_log_starting("FTP1: [SUCCÈS] large.jpg"), 0u);
  EXPECT_EQ(run.logs().back(), "FTP1: Status mis à jour (OffAir.gif)");
}

INSTANTIATE_TEST_SUITE_P(Servers, WorkerStopDuringAStore,
                         ::testing::ValuesIn(server_variants({FtpSecurity::plain, FtpSecurity::explicit_tls})),
                         variant_name);

// A stop that comes once the shift has gone out: its replies are collected
// (the dialogue stays in step), the final rename is not sent, and the
// off-air picture goes up. The gap the shift left at "image1.jpg" is filled
// at the next start, without a second picture dropped.
TEST_F(WorkerStop, AStopAfterTheShiftWasSentLeavesAGapTheNextStartFills) {
  ORBISK_SERVER_OR_SKIP(server, start_server(server_options(FtpServerKind::vsftpd)));
  lay_out_remote_set(server->root() / "pics", {1, 2, 3}, server->root());
  Station station;
  station.put_status_pictures(true, true);
  station.drop_capture("new.jpg", jpeg("new"));
  Timings timings = worker_timings();
  timings.capture_settle = 0ms;
  {
    CommandProxy proxy(server->port());
    std::atomic<WorkerRun*> running{nullptr};
    proxy.set_hook([&](std::string_view line) {
      if (line == "RNFR image1.jpg" && running) running.load()->send_stop();
      return true;
    });
    WorkerRun run(profile_for(proxy.address(), *server, station), 1, timings, station.base());
    running = &run;
    ASSERT_TRUE(run.wait_finished(5s));
    EXPECT_EQ(read_file_text(server->root() / "Status.gif"), "GIF89a off air");
    EXPECT_EQ(count_of(proxy.lines(), "RNTO image1.jpg"), 0u);
    EXPECT_EQ(proxy.lines().back(), "QUIT");
    EXPECT_EQ(remote_set(server->root() / "pics"),
              (std::map<int, std::string>{{2, "old1"}, {3, "old2"}, {4, "old3"}}));
    EXPECT_TRUE(fs::exists(station.watched() / "new.jpg"));
  }
  WorkerRun again(profile_for(server->address(), *server, station), 1, timings, station.base());
  ASSERT_TRUE(again.wait_for_log("FTP1: [SUCCÈS] new.jpg envoyé.", 10s));
  again.send_stop();
  ASSERT_TRUE(again.wait_finished(5s));
  EXPECT_EQ(remote_set(server->root() / "pics"),
            (std::map<int, std::string>{{1, jpeg("new")}, {2, "old1"}, {3, "old2"}, {4, "old3"}}));
}

}  // namespace
}  // namespace orbisk::test
