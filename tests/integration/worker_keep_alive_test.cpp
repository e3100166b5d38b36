#include "upload/server_connection.hpp"

#include <gtest/gtest.h>

#include "integration/support/worker_fixture.hpp"

namespace orbisk::test {
namespace {

using Clock = std::chrono::steady_clock;

std::vector<Clock::time_point> times_of(const std::vector<RecordedCommand>& commands, std::string_view line,
                                        std::size_t session = 0) {
  std::vector<Clock::time_point> times;
  for (const auto& command : commands)
    if (command.line == line && (session == 0 || command.session == session)) times.push_back(command.at);
  return times;
}

std::optional<Clock::time_point> nth_log_time(const std::vector<ReceivedMessage>& received, std::string_view text,
                                              std::size_t n) {
  for (const auto& r : received)
    if (const auto* log = std::get_if<Log>(&r.message); log && log->text == text && n-- == 1) return r.at;
  return std::nullopt;
}

using WorkerKeepAlive = WorkerTest;

// Uploads do not count as activity, and nothing but the idle time sends a
// NOOP to a healthy server: one after each idle period, give or take a pass.
TEST_F(WorkerKeepAlive, ANoopGoesOutOnlyOnceTheIdleTimeHasPassed) {
  ORBISK_SERVER_OR_SKIP(server, start_server(server_options(FtpServerKind::vsftpd)));
  CommandProxy proxy(server->port());
  lay_out_remote_set(server->root() / "pics", {}, server->root());
  Station station;
  Timings timings = worker_timings();
  timings.keep_alive_idle = 700ms;
  WorkerRun run(profile_for(proxy.address(), *server, station), 1, timings, station.base());
  ASSERT_TRUE(run.wait_for_log("FTP1: [SUCCÈS] Connecté.", 10s));
  station.drop_capture("busy.jpg", jpeg("uploads are not activity"));
  std::this_thread::sleep_for(2500ms);
  run.send_stop();
  ASSERT_TRUE(run.wait_finished(5s));

  const auto commands = proxy.commands();
  const auto logins = times_of(commands, "PASS");
  const auto noops = times_of(commands, "NOOP");
  ASSERT_EQ(logins.size(), 1u);
  ASSERT_GE(noops.size(), 2u);
  EXPECT_EQ(count_of(proxy.lines(), "RNTO image1.jpg"), 1u);
  EXPECT_GE(noops[0] - logins[0], timings.keep_alive_idle);
  for (std::size_t i = 1; i < noops.size(); ++i) {
    EXPECT_GE(noops[i] - noops[i - 1], timings.keep_alive_idle);
    EXPECT_LE(noops[i] - noops[i - 1], timings.keep_alive_idle + timings.pass_wait + 1s) << "about once per idle time";
  }
  EXPECT_EQ(run.count_log(fmt::format("FTP1: [ACTION] Connexion FTP à {}...", proxy.address())), 1u);
}

// A server that dies while nothing is sent goes unnoticed until the next
// NOOP; that NOOP fails, and the worker reconnects with the usual lines.
TEST_F(WorkerKeepAlive, AServerThatDiedWhileIdleIsNoticedByTheNextNoop) {
  ORBISK_SERVER_OR_SKIP(server, start_server(server_options(FtpServerKind::vsftpd)));
  CommandProxy proxy(server->port());
  Station station;
  Timings timings = restart_timings();
  timings.keep_alive_idle = 1s;
  const std::string attempt = fmt::format("FTP1: [ACTION] Connexion FTP à {}...", proxy.address());
  WorkerRun run(profile_for(proxy.address(), *server, station), 1, timings, station.base());
  ASSERT_TRUE(run.wait_for_log("FTP1: [SUCCÈS] Connecté.", 10s));
  std::this_thread::sleep_for(300ms);  // idle passes: nothing is sent
  server->stop();
  proxy.drop_connections();

  ASSERT_TRUE(run.wait_for_log(attempt, 10s, 2));
  ASSERT_TRUE(server->restart()) << server->output();
  ASSERT_TRUE(run.wait_for_log("FTP1: [SUCCÈS] Connecté.", restart_bound, 2)) << ::testing::PrintToString(run.logs());

  const auto& received = run.received();
  const auto connected = nth_log_time(received, "FTP1: [SUCCÈS] Connecté.", 1);
  const auto second_attempt = nth_log_time(received, attempt, 2);
  ASSERT_TRUE(connected && second_attempt);
  // Nothing noticed the closed connection before the NOOP was due, and the
  // NOOP noticed it within a pass.
  EXPECT_GE(*second_attempt - *connected, timings.keep_alive_idle);
  EXPECT_LE(*second_attempt - *connected, timings.keep_alive_idle + timings.pass_wait + 1s);
  // Attempts made while the server was down failed with the unreachable line.
  for (std::size_t i = 0; i < received.size(); ++i) {
    const auto* log = std::get_if<Log>(&received[i].message);
    if (log && log->text.rfind("FTP1:[ERREUR] ", 0) == 0) {
      EXPECT_EQ(log->text.rfind("FTP1:[ERREUR] Serveur inaccessible (", 0), 0u) << log->text;
    }
  }
}

// A server restarted while the worker is connected: the first command of the
// next publication finds the connection closed, and the keep-alive at the end
// of that same pass replaces it instead of waiting out the idle time.
TEST_F(WorkerKeepAlive, AServerRestartedWhileConnectedIsNoticedAtTheEndOfTheNextPass) {
  ORBISK_SERVER_OR_SKIP(server, start_server(server_options(FtpServerKind::vsftpd)));
  CommandProxy proxy(server->port());
  lay_out_remote_set(server->root() / "pics", {}, server->root());
  Station station;
  Timings timings = restart_timings();
  timings.keep_alive_idle = 60s;
  const std::string attempt = fmt::format("FTP1: [ACTION] Connexion FTP à {}...", proxy.address());
  WorkerRun run(profile_for(proxy.address(), *server, station), 1, timings, station.base());
  ASSERT_TRUE(run.wait_for_log("FTP1: [SUCCÈS] Connecté.", 10s));
  std::this_thread::sleep_for(300ms);  // idle passes: nothing is sent
  server->stop();
  proxy.drop_connections();
  ASSERT_TRUE(server->restart()) << server->output();
  const auto restarted = Clock::now();
  station.drop_capture("after.jpg", jpeg("published after the restart"));

  ASSERT_TRUE(run.wait_for_log("FTP1: [SUCCÈS] after.jpg envoyé.", restart_bound)) << ::testing::PrintToString(run.logs());
  EXPECT_LT(Clock::now() - restarted, restart_bound) << "well before the idle time";
  EXPECT_EQ(run.count_log(attempt), 2u);
  EXPECT_EQ(run.count_log("FTP1: [SUCCÈS] Connecté."), 2u);
  EXPECT_EQ(read_file_text(server->root() / "pics" / "image1.jpg"), jpeg("published after the restart"));
}

}  // namespace
}  // namespace orbisk::test
