// Runs the Windows build's FTP tests (tests/windows/against_linux_servers, orbisk_windows_ftp_tests.exe)
// under Wine, once per server: the servers are Linux programs started here on
// loopback, and Wine's programs reach them there. Each run gets the server in
// its environment (see the top of tests/windows/against_linux_servers/ftp_against_linux_servers_test.cpp)
// and must end with status 0. A relay in front of one of them holds stores
// for as long as the Windows test asks (its store gate).
//
// Needs what scripts/test-windows sets up (support/windows_test_run.hpp);
// skips without it.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "integration/support/alert_receivers.hpp"
#include "integration/support/ftp_servers.hpp"
#include "integration/support/web_server.hpp"
#include "integration/support/worker_command_proxy.hpp"
#include "support/scratch_dir.hpp"
#include "upload/remote_set.hpp"
#include "windows/wine_driver/support/windows_test_run.hpp"

namespace orbisk::test {
namespace {

// `address` is where the Windows tests reach the server ("127.0.0.1:port" or
// "localhost:port"), and so its name is the one its certificate is checked
// against; `more` is added to the environment.
RunOutcome run_under_wine(const FtpTestServer& server, const std::string& address, const std::string& filter,
                          const Environment& more = {}) {
  const bool secure = server.options().security != FtpSecurity::plain;
  Environment environment{{"ORBISK_TEST_FTP_ADDRESS", address},
                          {"ORBISK_TEST_FTP_USER", server.user()},
                          {"ORBISK_TEST_FTP_PASSWORD", server.password()},
                          {"ORBISK_TEST_FTP_ROOT", windows_path(server.root())},
                          {"ORBISK_TEST_FTP_SECURE", secure ? "True" : "False"}};
  if (secure) environment.emplace_back("ORBISK_TEST_CA_FILE", windows_path(server.ca_file()));
  if (server.options().certificate == ServerCertificate::via_held_intermediate) {
    environment.emplace_back("ORBISK_TEST_HELD_INTERMEDIATE_FILE",
                             windows_path(server.options().ca->held_intermediate_file()));
  }
  environment.insert(environment.end(), more.begin(), more.end());
  return run_windows_tests(environment, filter);
}

// Why these tests cannot run here; empty when they can.
std::string unavailable_reason() {
  if (auto why = windows_tests_unavailable_reason(); !why.empty()) return why;
  return FtpTestServer::unavailable_reason(FtpServerKind::vsftpd);
}

TEST(WindowsBuildUnderWine, FtpClientAndWorkerAgainstLinuxServers) {
  if (const auto why = unavailable_reason(); !why.empty()) GTEST_SKIP() << why;
  auto ca = TestCa::create_with_every_kind(CertificateKeys::rsa);
  ASSERT_TRUE(ca) << ca.error();

  const auto options = [&](FtpSecurity security, ServerCertificate certificate, bool refuse_store) {
    FtpServerOptions o;
    o.kind = FtpServerKind::vsftpd;
    o.security = security;
    o.certificate = certificate;
    o.ca = *ca;
    o.refuse_store = refuse_store;
    return o;
  };
  const auto tls = [&](ServerCertificate certificate) {
    return options(FtpSecurity::explicit_tls, certificate, false);
  };
  const char* const publishes = "WineFtp.TheClient*:WineFtp.TheWorker*";
  const char* const refuses = "WineFtp.ARefusedCertificate*";
  const struct {
    const char* what;
    FtpServerOptions options;
    const char* host;
    const char* filter;
    int tests;
    const char* refusal;  // the reason, for `refuses`
  } cases[] = {
      {"plain FTP", options(FtpSecurity::plain, ServerCertificate::trusted, false), "127.0.0.1", publishes, 2, ""},
      // vsftpd refuses data connections that do not resume the control
      // connection's TLS session: this also proves session reuse.
      {"explicit TLS, by IP address", tls(ServerCertificate::trusted), "127.0.0.1", publishes, 2, ""},
      // The name goes through the system's SSL policy (an IP address does
      // not), and the chain needs the intermediate the server sends.
      {"explicit TLS, by host name, through an intermediate CA", tls(ServerCertificate::via_intermediate),
       "localhost", "WineFtp.TheClient*", 1, ""},
      // What Windows holds counts, as it does for its browsers: here an
      // intermediate the server does not send (on a real computer, also a
      // root Windows fetches the first time a chain needs it).
      {"explicit TLS, through an intermediate CA only Windows holds", tls(ServerCertificate::via_held_intermediate),
       "localhost", "WineFtp.TheClient*", 1, ""},
      // The server sends only its own certificate: the chain stops short of
      // any root.
      {"TLS, certificate of an unknown CA", tls(ServerCertificate::other_ca), "localhost", refuses, 1,
       "unable to get local issuer certificate"},
      {"TLS, certificate for another host name", tls(ServerCertificate::other_host), "localhost", refuses, 1,
       "hostname mismatch"},
      {"TLS, certificate without the server's IP address", tls(ServerCertificate::other_host), "127.0.0.1", refuses,
       1, "IP address mismatch"},
      {"TLS, expired certificate", tls(ServerCertificate::expired), "localhost", refuses, 1,
       "certificate has expired"},
      {"stores refused", options(FtpSecurity::plain, ServerCertificate::trusted, true), "127.0.0.1",
       "WineFtp.ARefusedStore*", 1, ""},
      // The address's scheme asks for TLS from the first byte; the check is
      // the system's, as for explicit TLS.
      {"implicit TLS", options(FtpSecurity::implicit_tls, ServerCertificate::trusted, false), "ftps://localhost",
       "WineFtp.TheWorker*", 1, ""},
      {"implicit TLS, certificate for another host name",
       options(FtpSecurity::implicit_tls, ServerCertificate::other_host, false), "ftps://localhost", refuses, 1,
       "hostname mismatch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto server = FtpTestServer::start(c.options);
    ASSERT_TRUE(server) << server.error();
    Environment more;
    if (*c.refusal) more.emplace_back("ORBISK_TEST_REFUSAL", c.refusal);
    const RunOutcome run =
        run_under_wine(**server, std::string(c.host) + ":" + std::to_string((*server)->port()), c.filter, more);
    expect_all_passed(run, c.tests, (*server)->output());
  }
}

// The web check over HTTPS under Wine: nginx serves a folder the Windows
// test writes the picture into, its certificate checked by the system's
// chain engine against the run's CA in the user's ROOT store, by name and by
// address, and refused for another name or an unknown CA.
TEST(WindowsBuildUnderWine, WebCheckOverHttps) {
  if (const auto why = windows_tests_unavailable_reason(); !why.empty()) GTEST_SKIP() << why;
  if (const auto why = WebTestServer::unavailable_reason(); !why.empty()) GTEST_SKIP() << why;
  auto ca = TestCa::create_with_every_kind(CertificateKeys::rsa);
  ASSERT_TRUE(ca) << ca.error();
  orbisk::testing::ScratchDir site("orbisk-wine-site");
  ASSERT_FALSE(site.path().empty());
  std::filesystem::create_directories(site.path() / "pics");
  const struct {
    const char* what;
    ServerCertificate certificate;
    const char* host;
    const char* expect;
  } cases[] = {
      {"by host name", ServerCertificate::trusted, "localhost", "visible"},
      {"by IP address", ServerCertificate::trusted, "127.0.0.1", "visible"},
      {"certificate for another host name", ServerCertificate::other_host, "localhost", "hostname mismatch"},
      {"certificate of an unknown CA", ServerCertificate::other_ca, "localhost",
       "unable to get local issuer certificate"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto web = WebTestServer::start(
        {.root = site.path(), .tls = true, .ca = *ca, .certificate = c.certificate, .extra_directives = {}});
    ASSERT_TRUE(web) << web.error();
    const std::string address = "https://" + std::string(c.host) + ":" + std::to_string((*web)->port()) + "/pics/";
    const RunOutcome run = run_windows_tests({{"ORBISK_TEST_WEB_ADDRESS", address},
                                              {"ORBISK_TEST_WEB_FOLDER", windows_path(site.path() / "pics")},
                                              {"ORBISK_TEST_WEB_EXPECT", c.expect},
                                              {"ORBISK_TEST_CA_FILE", windows_path((*ca)->ca_file())}},
                                             "WineWeb.*");
    expect_all_passed(run, 1, (*web)->output());
  }
}

// The alerts under Wine: a webhook and ping receiver over HTTPS and a mail
// server with STARTTLS on the Linux side, their certificates checked by the
// system's chain engine against the run's CA; what they took is checked here.
TEST(WindowsBuildUnderWine, AlertsOverTls) {
  if (const auto why = windows_tests_unavailable_reason(); !why.empty()) GTEST_SKIP() << why;
  if (const auto why = SmtpReceiver::unavailable_reason(); !why.empty()) GTEST_SKIP() << why;
  auto ca = TestCa::create(CertificateKeys::rsa);
  ASSERT_TRUE(ca) << ca.error();
  auto hooks = AlertReceiver::start({.tls = true, .ca = *ca});
  ASSERT_TRUE(hooks) << hooks.error();
  auto mail = SmtpReceiver::start({.mode = SmtpReceiverMode::starttls, .ca = *ca});
  ASSERT_TRUE(mail) << mail.error();
  const std::string web = "https://localhost:" + std::to_string((*hooks)->port());
  const RunOutcome run = run_windows_tests({{"ORBISK_TEST_ALERT_WEBHOOK", web + "/hook"},
                                            {"ORBISK_TEST_ALERT_PING", web + "/ping"},
                                            {"ORBISK_TEST_ALERT_SMTP", "smtp://localhost:" + std::to_string((*mail)->port())},
                                            {"ORBISK_TEST_ALERT_USER", (*mail)->user()},
                                            {"ORBISK_TEST_ALERT_PASSWORD", (*mail)->password()},
                                            {"ORBISK_TEST_CA_FILE", windows_path((*ca)->ca_file())}},
                                           "WineAlerts.*");
  expect_all_passed(run, 1, (*hooks)->output() + (*mail)->output());
  const auto requests = (*hooks)->wait_for_requests(2, std::chrono::seconds(5));
  ASSERT_EQ(requests.size(), 2u) << (*hooks)->output();
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_NE(requests[0].body.find("Captures en attente : 2"), std::string::npos) << requests[0].body;
  EXPECT_EQ(requests[1].method, "GET");
  EXPECT_EQ(requests[1].target, "/ping");
  const auto mails = (*mail)->wait_for_messages(1, std::chrono::seconds(5));
  ASSERT_EQ(mails.size(), 1u) << (*mail)->output();
  EXPECT_TRUE(mails[0].tls);
  EXPECT_EQ(mails[0].user, (*mail)->user());
}

// A server that takes its time over a capture's store, as long as the
// Windows test keeps its store gate shut: while the gate folder holds
// "hold", a STOR of the capture's temporary writes "arrived" there and waits
// (bounded) before it reaches the server. Meanwhile another Windows process
// changes the capture, which the worker holds open to send it. Every command
// line is also added to "commands" there, for the test to see how far the
// worker has gone.
TEST(WindowsBuildUnderWine, ACaptureChangedByAnotherProgramDuringASlowStore) {
  if (const auto why = unavailable_reason(); !why.empty()) GTEST_SKIP() << why;
  FtpServerOptions options;
  options.kind = FtpServerKind::vsftpd;
  auto server = FtpTestServer::start(options);
  ASSERT_TRUE(server) << server.error();
  orbisk::testing::ScratchDir gate("orbisk-wine-store-gate");
  ASSERT_FALSE(gate.path().empty());
  std::atomic<int> held{0};
  CommandProxy proxy((*server)->port());
  proxy.set_hook([&](std::string_view line) {
    std::ofstream(gate.path() / "commands", std::ios::app) << line << '\n';
    if (line != "STOR " + capture_temporary_name(1) || !std::filesystem::exists(gate.path() / "hold")) return true;
    std::ofstream(gate.path() / "arrived").close();
    ++held;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(25);
    while (std::filesystem::exists(gate.path() / "hold") && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  });
  const RunOutcome run = run_under_wine(**server, proxy.address(), "WineFtp.ACaptureChangedByAnotherProgram*",
                                        {{"ORBISK_TEST_STORE_GATE", windows_path(gate.path())}});
  expect_all_passed(run, 1, (*server)->output());
  EXPECT_EQ(held.load(), 3) << "one store held for each way the capture changes";
}

}  // namespace
}  // namespace orbisk::test
