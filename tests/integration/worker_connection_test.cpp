#include "upload/server_connection.hpp"

#include <gtest/gtest.h>

#include "integration/support/worker_fixture.hpp"

namespace orbisk::test {
namespace {

using WorkerConnection = WorkerTest;

TEST_F(WorkerConnection, AnInactiveProfileEndsAtOnceWithoutAWord) {
  RefusingPort nowhere;
  CommandProxy proxy(nowhere.port());
  Station station;
  for (const char* actif : {"", "False", "yes", "truee"}) {
    FtpProfile profile;
    profile.active = actif;
    profile.address = proxy.address();
    profile.watched_folder = station.watched().string();
    WorkerRun run(profile, 1, worker_timings(), station.base());
    EXPECT_TRUE(run.wait_finished(2s)) << "FtpActif=" << actif;
    EXPECT_TRUE(run.messages().empty()) << "FtpActif=" << actif;
  }
  EXPECT_EQ(proxy.sessions(), 0u);
}

// The journal of a successful connection in each mode, and that the profile's
// address and flag are read as the station typed them. With a capture waiting,
// TLS mode also proves the whole publication path over protected data.
TEST_F(WorkerConnection, ConnectsInBothModesWithTheirExactJournalLines) {
  auto ca = TestCa::create();
  ASSERT_TRUE(ca) << ca.error();
  ScopedTrustStore trust((*ca)->ca_file());
  ORBISK_SERVER_OR_SKIP(plain, start_server(server_options(FtpServerKind::vsftpd)));
  ORBISK_SERVER_OR_SKIP(secured, start_server(server_options(FtpServerKind::vsftpd, FtpSecurity::explicit_tls, *ca)));
  const struct {
    FtpTestServer* server;
    std::string address;
    const char* secure_flag;
    std::vector<std::string> expected;
  } cases[] = {
      {plain.get(), plain->address(), "False",
       {fmt::format("FTP2: [ACTION] Connexion FTP à {}...", plain->address()), "FTP2: [SUCCÈS] Connecté.",
        "FTP2: [SUCCÈS] first.jpg envoyé."}},
      // " TRUE " selects TLS; the server name is "localhost", as the certificate says.
      {secured.get(), fmt::format("localhost:{}", secured->port()), " TRUE ",
       {fmt::format("FTP2: [ACTION] Connexion FTPS à localhost:{}...", secured->port()), "FTP2:[SUCCÈS] Connecté.",
        "FTP2: [SUCCÈS] first.jpg envoyé."}},
  };
  for (const auto& c : cases) {
    Station station;
    lay_out_remote_set(c.server->root() / "pics", {}, c.server->root());
    station.drop_capture("first.jpg", "\xFF\xD8\xFF first\r\n\x1A");
    FtpProfile profile = profile_for(c.address, *c.server, station);
    profile.explicit_tls = c.secure_flag;
    WorkerRun run(profile, 2, worker_timings(), station.base());
    EXPECT_TRUE(run.wait_for_log("FTP2: [SUCCÈS] first.jpg envoyé.", 10s)) << c.address;
    run.send_stop();
    EXPECT_TRUE(run.wait_finished(5s));
    EXPECT_EQ(run.logs(), c.expected) << c.server->output();
    EXPECT_EQ(read_file_text(c.server->root() / "pics" / "image1.jpg"), "\xFF\xD8\xFF first\r\n\x1A");
  }
}

// Every failed attempt gives exactly its line, drops the connection without
// QUIT, and is repeated after the retry wait, never sooner.
TEST_F(WorkerConnection, EachFailureHasItsLineAndIsRetriedAfterTheRetryWait) {
  auto ca = TestCa::create();
  ASSERT_TRUE(ca) << ca.error();
  ScopedTrustStore trust((*ca)->ca_file());
  ORBISK_SERVER_OR_SKIP(plain, start_server(server_options(FtpServerKind::vsftpd)));
  ORBISK_SERVER_OR_SKIP(foreign_ca, start_server(server_options(FtpServerKind::vsftpd, FtpSecurity::explicit_tls, *ca,
                                                              ServerCertificate::other_ca)));
  ORBISK_SERVER_OR_SKIP(wrong_host, start_server(server_options(FtpServerKind::vsftpd, FtpSecurity::explicit_tls, *ca,
                                                              ServerCertificate::other_host)));
  ORBISK_SERVER_OR_SKIP(secured, start_server(server_options(FtpServerKind::vsftpd, FtpSecurity::explicit_tls, *ca)));
  RefusingPort nowhere;
  const std::string unreachable = fmt::format("127.0.0.1:{}", nowhere.port());
  CommandProxy plain_proxy(plain->port());

  const struct {
    const char* what;
    std::string address;
    bool secure;
    const char* password;  // null: the right one
    std::string failure_prefix;
    bool failure_has_text;
  } cases[] = {
      {"unreachable, plain", unreachable, false, nullptr, "FTP1:[ERREUR] Serveur inaccessible (Connection error: ",
       true},
      {"unreachable, TLS", unreachable, true, nullptr, "FTP1: [ERREUR] Serveur inaccessible (Connection error: ",
       true},
      {"certificate from another CA", fmt::format("localhost:{}", foreign_ca->port()), true, nullptr,
       "FTP1: [ERREUR] Erreur TLS (Secure error: ", true},
      {"certificate for another host", fmt::format("localhost:{}", wrong_host->port()), true, nullptr,
       "FTP1: [ERREUR] Erreur TLS (Secure error: ", true},
      {"login refused, plain", plain_proxy.address(), false, "wrong", "FTP1:[ERREUR] Login FTP échoué.", false},
      {"login refused, TLS", fmt::format("localhost:{}", secured->port()), true, "wrong",
       "FTP1:[ERREUR] Login FTPS échoué.", false},
  };
  const Timings timings = worker_timings();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Station station;
    FtpProfile profile = profile_for(c.address, *plain, station, c.secure);
    if (c.password) profile.password = c.password;
    WorkerRun run(profile, 1, timings, station.base());
    const std::string attempt = fmt::format("FTP1: [ACTION] Connexion {} à {}...", c.secure ? "FTPS" : "FTP", c.address);
    // Two attempts and their two outcomes: a stop abandons an attempt under way.
    ASSERT_TRUE(run.wait_for([](const auto& received) { return received.size() >= 4; }, 10s));
    run.send_stop();
    ASSERT_TRUE(run.wait_finished(timings.retry_wait + 5s));

    const auto& received = run.received();
    ASSERT_GE(received.size(), 4u);
    std::vector<std::chrono::steady_clock::time_point> attempts;
    for (std::size_t i = 0; i < received.size(); ++i) {
      const auto& text = std::get<Log>(received[i].message).text;
      if (i % 2 == 0) {
        EXPECT_EQ(text, attempt);
        attempts.push_back(received[i].at);
      } else if (c.failure_has_text) {
        EXPECT_EQ(text.rfind(c.failure_prefix, 0), 0u) << text;
        EXPECT_GT(text.size(), c.failure_prefix.size() + 1) << "the client's own words: " << text;
        EXPECT_EQ(text.back(), ')') << text;
      } else {
        EXPECT_EQ(text, c.failure_prefix);
      }
    }
    // Lines are stamped when the test takes them, up to a few ms late.
    for (std::size_t i = 1; i < attempts.size(); ++i)
      EXPECT_GE(attempts[i] - attempts[i - 1], timings.retry_wait - 20ms);
  }
  for (const auto& line : plain_proxy.lines()) EXPECT_NE(line, "QUIT") << "a failed attempt sends no QUIT";
  EXPECT_GE(plain_proxy.sessions(), 2u);
}

// A stop during the retry wait is seen only once the wait is over, and an
// unconnected worker leaves without a word: no status picture, no QUIT.
TEST_F(WorkerConnection, AStopWhileUnreachableEndsTheWorkerAfterItsRetryWait) {
  RefusingPort nowhere;
  Station station;
  station.put_status_pictures(true, true);
  FtpProfile profile;
  profile.active = "True";
  profile.address = fmt::format("127.0.0.1:{}", nowhere.port());
  Timings timings = worker_timings();
  timings.retry_wait = 1500ms;
  WorkerRun run(profile, 3, timings, station.base());
  ASSERT_TRUE(run.wait_for([](const auto& all) { return all.size() == 2; }, 5s));
  const auto failed_at = run.received()[1].at;
  run.send_stop();
  ASSERT_TRUE(run.wait_finished(timings.retry_wait + 5s));
  const auto ended_at = std::chrono::steady_clock::now();
  EXPECT_GE(ended_at - failed_at, timings.retry_wait - 20ms) << "the retry wait is not cut short";
  EXPECT_EQ(run.received().size(), 2u) << "nothing after the stop";
}

}  // namespace
}  // namespace orbisk::test
