#include "upload/health_report.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <ctime>
#include <thread>

#include "integration/support/worker_fixture.hpp"

namespace orbisk::test {
namespace {

class WorkerHealth : public WorkerTest {};

bool is_state(const ProfileHealth& health, LinkState state) { return health.state == state; }

// The health a worker reports over its life against a real server: once
// when it connects, once per publication, when the server goes (failing
// since the first failure, the journal's words), when it comes back, and
// nothing at passes that change nothing, however many.
TEST_F(WorkerHealth, ReportsEachChangeOnceAndNothingAtPassesThatChangeNothing) {
  ORBISK_SERVER_OR_SKIP(server, start_server(server_options(FtpServerKind::pyftpdlib)));
  lay_out_remote_set(server->root() / "pics", {}, server->root());
  Station station;
  Timings timings = restart_timings();
  timings.keep_alive_idle = 1s;  // a stopped server is noticed within a second
  const std::string address = fmt::format("127.0.0.1:{}", server->port());
  WorkerRun run(profile_for(address, *server, station), 3, timings, station.base());

  ASSERT_TRUE(run.wait_for_health([](const ProfileHealth& h) { return is_state(h, LinkState::connected); }, 10s))
      << server->output();
  ASSERT_EQ(run.health().size(), 2u);
  EXPECT_EQ(run.health()[0].state, LinkState::connecting);
  EXPECT_EQ(run.health()[0].profile_number, 3u);
  EXPECT_FALSE(run.health()[1].failing_since);
  EXPECT_FALSE(run.health()[1].last_error);

  // A publication: its time and name, and nothing left waiting.
  const std::time_t before_publication = std::time(nullptr);
  station.drop_capture("x.jpg", jpeg("x"));
  ASSERT_TRUE(run.wait_for_log("FTP3: [SUCCÈS] x.jpg envoyé.", 10s));
  ASSERT_TRUE(run.wait_for_health([](const ProfileHealth& h) { return h.last_publication.has_value(); }, 5s));
  const ProfileHealth published = run.health().back();
  EXPECT_EQ(published.state, LinkState::connected);
  EXPECT_EQ(published.last_publication->name, "x.jpg");
  EXPECT_GE(published.last_publication->time, before_publication);
  EXPECT_LE(published.last_publication->time, std::time(nullptr));
  EXPECT_EQ(published.waiting, 0u);

  // Several passes (100 ms each) with nothing to do: nothing is sent.
  const std::size_t reports = run.health().size();
  std::this_thread::sleep_for(800ms);
  EXPECT_EQ(run.health().size(), reports);

  // The server goes: the keep-alive drops the session, the next attempt
  // fails, and the profile is failing from then on, with the journal's line.
  const std::time_t stopped_at = std::time(nullptr);
  server->stop();
  ASSERT_TRUE(run.wait_for_health([](const ProfileHealth& h) { return is_state(h, LinkState::failing); }, 10s));
  const ProfileHealth failing = run.health().back();
  ASSERT_TRUE(failing.failing_since && failing.last_error);
  EXPECT_GE(*failing.failing_since, stopped_at);
  EXPECT_EQ(failing.last_error->rfind("FTP3:[ERREUR] Serveur inaccessible (", 0), 0u) << *failing.last_error;
  EXPECT_EQ(run.count_log(*failing.last_error), run.count_log_starting("FTP3:[ERREUR] ")) << "the journal's own words";
  EXPECT_EQ(failing.last_publication, published.last_publication);
  EXPECT_EQ(run.health()[run.health().size() - 2].state, LinkState::connecting) << "the session lost, then the attempt";

  // Retries that fail the same way (300 ms apart) change nothing.
  const std::size_t failing_reports = run.health().size();
  const std::string attempt = fmt::format("FTP3: [ACTION] Connexion FTP à {}...", address);
  const std::size_t attempts = run.count_log(attempt);
  ASSERT_TRUE(run.wait_for_log(attempt, 10s, attempts + 2));
  EXPECT_EQ(run.health().size(), failing_reports);

  // Back: connected, the streak over; its last error is still known.
  ASSERT_TRUE(server->restart()) << server->output();
  ASSERT_TRUE(run.wait_for_health([](const ProfileHealth& h) { return is_state(h, LinkState::connected); },
                                  restart_bound));
  const ProfileHealth back = run.health().back();
  EXPECT_FALSE(back.failing_since);
  EXPECT_EQ(back.last_error, failing.last_error);
  EXPECT_EQ(run.health().size(), failing_reports + 1);

  // Leaving: off, the last report.
  run.send_stop();
  ASSERT_TRUE(run.wait_finished(5s));
  EXPECT_EQ(run.health().back().state, LinkState::off);
}

// A publication the server refuses (a folder the account may not write:
// vsftpd's sessions run as the test account, so permission bits hold) fails
// the profile while its session stays up, once however often it is
// retried; the one that goes through ends the streak.
TEST_F(WorkerHealth, ARefusedPublicationFailsTheProfileUntilOneGoesThrough) {
  ORBISK_SERVER_OR_SKIP(server, start_server(server_options(FtpServerKind::vsftpd)));
  const fs::path pics = server->root() / "pics";
  lay_out_remote_set(pics, {}, server->root());
  ASSERT_EQ(::chmod(pics.c_str(), 0555), 0);
  Station station;
  WorkerRun run(profile_for(fmt::format("127.0.0.1:{}", server->port()), *server, station), 1, worker_timings(),
                station.base());
  ASSERT_TRUE(run.wait_for_health([](const ProfileHealth& h) { return is_state(h, LinkState::connected); }, 10s))
      << server->output();
  station.drop_capture("y.jpg", jpeg("y"));
  ASSERT_TRUE(run.wait_for_health([](const ProfileHealth& h) { return is_state(h, LinkState::failing); }, 10s))
      << ::testing::PrintToString(run.logs());
  const ProfileHealth failing = run.health().back();
  ASSERT_TRUE(failing.last_error && failing.failing_since);
  EXPECT_EQ(failing.last_error->rfind("FTP1: [ERREUR] y.jpg non envoyé (", 0), 0u) << *failing.last_error;
  EXPECT_EQ(run.count_log(*failing.last_error), 1u) << "the journal's own words";
  EXPECT_EQ(failing.waiting, 1u);

  const std::size_t reports = run.health().size();
  std::this_thread::sleep_for(600ms);  // passes retrying it, refused again
  EXPECT_EQ(run.health().size(), reports);

  ASSERT_EQ(::chmod(pics.c_str(), 0755), 0);
  ASSERT_TRUE(run.wait_for_log("FTP1: [SUCCÈS] y.jpg envoyé.", 10s)) << ::testing::PrintToString(run.logs());
  ASSERT_TRUE(run.wait_for_health([](const ProfileHealth& h) { return is_state(h, LinkState::connected); }, 5s));
  EXPECT_FALSE(run.health().back().failing_since);
  EXPECT_EQ(run.health().back().waiting, 0u);
}

}  // namespace
}  // namespace orbisk::test
