// Runs the Windows build's FTP tests (tests/windows, orbisk_windows_ftp_tests.exe)
// under Wine, once per server: the servers are Linux programs started here on
// loopback, and Wine's programs reach them there. Each run gets the server in
// its environment (see the top of tests/windows/ftp_against_linux_servers_test.cpp)
// and must end with status 0.
//
// Needs, from scripts/test-windows: ORBISK_WINDOWS_FTP_TESTS (the .exe),
// ORBISK_WINE_RUN (scripts/wine-run, which bounds each run) and a WINEPREFIX
// made for this run. Skips without them.

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "integration/support/ftp_servers.hpp"

namespace orbisk::test {
namespace {

std::string environment(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

// The Windows name Wine gives a Linux path (its Z: drive is the Linux root).
std::string windows_path(const std::filesystem::path& path) {
  std::string text = "Z:" + path.string();
  for (char& c : text)
    if (c == '/') c = '\\';
  return text;
}

std::string quoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

struct RunOutcome {
  int status = -1;
  std::string output;
};

// `host` is the name the Windows tests give the server ("127.0.0.1" or
// "localhost"), and so the name its certificate is checked against;
// `refusal` the reason a refused certificate must be refused for.
RunOutcome run_under_wine(const FtpTestServer& server, const std::string& host, const std::string& filter,
                          const std::string& refusal) {
  const bool secure = server.options().security == FtpSecurity::explicit_tls;
  std::string command = "env";
  command += " ORBISK_TEST_FTP_ADDRESS=" + quoted(host + ":" + std::to_string(server.port()));
  command += " ORBISK_TEST_FTP_USER=" + quoted(server.user());
  command += " ORBISK_TEST_FTP_PASSWORD=" + quoted(server.password());
  command += " ORBISK_TEST_FTP_ROOT=" + quoted(windows_path(server.root()));
  command += " ORBISK_TEST_FTP_SECURE=" + std::string(secure ? "True" : "False");
  if (secure) command += " ORBISK_TEST_CA_FILE=" + quoted(windows_path(server.ca_file()));
  if (!refusal.empty()) command += " ORBISK_TEST_REFUSAL=" + quoted(refusal);
  if (server.options().certificate == ServerCertificate::via_held_intermediate) {
    const auto held = server.options().ca->held_intermediate_file();
    command += " ORBISK_TEST_HELD_INTERMEDIATE_FILE=" + quoted(windows_path(held));
  }
  command += " " + quoted(environment("ORBISK_WINE_RUN")) + " " + quoted(environment("ORBISK_WINDOWS_FTP_TESTS"));
  command += " --gtest_color=no --gtest_filter=" + quoted(filter) + " 2>&1";

  RunOutcome outcome;
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
  if (!pipe) return outcome;
  std::array<char, 4096> chunk{};
  std::size_t n = 0;
  // Ends when the run does: wine-run bounds it.
  while ((n = std::fread(chunk.data(), 1, chunk.size(), pipe.get())) > 0) outcome.output.append(chunk.data(), n);
  const int status = ::pclose(pipe.release());
  outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return outcome;
}

TEST(WindowsBuildUnderWine, FtpClientAndWorkerAgainstLinuxServers) {
  if (environment("ORBISK_WINDOWS_FTP_TESTS").empty() || environment("ORBISK_WINE_RUN").empty() ||
      environment("WINEPREFIX").empty()) {
    GTEST_SKIP() << "run by scripts/test-windows, which builds for Windows and makes a Wine prefix";
  }
  if (const auto why = FtpTestServer::unavailable_reason(FtpServerKind::vsftpd); !why.empty()) GTEST_SKIP() << why;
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
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto server = FtpTestServer::start(c.options);
    ASSERT_TRUE(server) << server.error();
    const RunOutcome run = run_under_wine(**server, c.host, c.filter, c.refusal);
    EXPECT_EQ(run.status, 0) << run.output << "\nserver:\n" << (*server)->output();
    // Every test of the filter ran (none skipped, none missing).
    EXPECT_NE(run.output.find("[  PASSED  ] " + std::to_string(c.tests) + " test"), std::string::npos) << run.output;
    EXPECT_EQ(run.output.find("SKIPPED"), std::string::npos) << run.output;
  }
}

}  // namespace
}  // namespace orbisk::test
