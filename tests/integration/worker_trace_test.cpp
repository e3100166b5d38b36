#include "transfer/file_trace.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "integration/support/worker_fixture.hpp"

namespace orbisk::test {
namespace {

// How many lines hold `text` (after the time stamp).
std::size_t count_holding(const std::vector<std::string>& lines, const std::string& text) {
  std::size_t count = 0;
  for (const auto& line : lines) count += line.find(text) != std::string::npos ? 1 : 0;
  return count;
}

using WorkerTrace = WorkerTest;

// Two profiles publish into one trace, one in plain FTP and one over TLS:
// the trace holds each one's dialogue under its own number, the login with
// the password masked, the publication's commands and replies, and each data
// connection; the password itself appears nowhere.
TEST_F(WorkerTrace, RecordsEveryProfilesDialogueWithThePasswordMasked) {
  auto ca = TestCa::create();
  ASSERT_TRUE(ca) << ca.error();
  ScopedTrustStore trust((*ca)->ca_file());
  ORBISK_SERVER_OR_SKIP(plain, start_server(server_options(FtpServerKind::vsftpd)));
  ORBISK_SERVER_OR_SKIP(secured, start_server(server_options(FtpServerKind::vsftpd, FtpSecurity::explicit_tls, *ca)));
  orbisk::testing::ScratchDir scratch{"orbisk-trace"};
  const fs::path trace_file = scratch.path() / "trace.txt";
  auto opened = FileTrace::open(trace_file);
  ASSERT_TRUE(opened) << opened.error();
  std::shared_ptr<ProtocolTrace> trace = std::move(*opened);

  const std::string capture = "\xFF\xD8\xFF traced capture";
  const struct {
    FtpTestServer* server;
    std::string address;
    bool secure;
    std::size_t profile_number;
  } cases[] = {
      {plain.get(), plain->address(), false, 3},
      {secured.get(), fmt::format("localhost:{}", secured->port()), true, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    Station station;
    lay_out_remote_set(c.server->root() / "pics", {1}, c.server->root());
    station.drop_capture("traced.jpg", capture);
    WorkerServices services;
    services.trace = trace;
    WorkerRun run(profile_for(c.address, *c.server, station, c.secure), c.profile_number, worker_timings(),
                  station.base(), std::move(services));
    const std::string published = fmt::format("FTP{}: [SUCCÈS] traced.jpg envoyé.", c.profile_number);
    ASSERT_TRUE(run.wait_for_log(published, 10s)) << c.server->output();
    run.send_stop();
    ASSERT_TRUE(run.wait_finished(5s));
  }

  const auto lines = read_file_lines(trace_file);
  for (const auto& c : cases) {
    const std::string who = fmt::format("FTP{} ", c.profile_number);
    SCOPED_TRACE(who);
    EXPECT_EQ(count_holding(lines, who + "* connected to " + c.address), 1u);
    EXPECT_EQ(count_holding(lines, who + "> USER " + c.server->user()), 1u);
    EXPECT_EQ(count_holding(lines, who + "< 331 "), 1u);
    EXPECT_EQ(count_holding(lines, who + "> PASS ****"), 1u);
    EXPECT_EQ(count_holding(lines, who + "< 230 "), 1u);
    EXPECT_EQ(count_holding(lines, who + "> STOR "), 1u);
    EXPECT_EQ(count_holding(lines, who + "< 226 "), 1u);
    EXPECT_GE(count_holding(lines, who + "> RNFR "), 1u);
    EXPECT_GE(count_holding(lines, who + "< 350 "), 1u);
    EXPECT_EQ(count_holding(lines, who + "> QUIT"), 1u);
    EXPECT_EQ(count_holding(lines, fmt::format("{}* data connection closed, {} bytes sent", who, capture.size())), 1u);
    EXPECT_EQ(count_holding(lines, who + "> AUTH TLS"), c.secure ? 1u : 0u);
    const auto data_connections = count_holding(lines, who + "* data connection to 127.0.0.1:");
    EXPECT_EQ(data_connections, 1u);
    EXPECT_EQ(count_holding(lines, c.secure ? "opened (TLS)" : "opened (plain)"), data_connections);
    if (c.secure) {
      // vsftpd refuses a data connection that does not resume the control
      // connection's session: the trace shows that it did.
      EXPECT_EQ(count_holding(lines, who + "* data connection TLS established (TLSv1.3, session resumed)"), 1u);
    }
    ASSERT_GE(c.server->password().size(), 8u);  // long enough not to turn up by chance
    EXPECT_EQ(count_holding(lines, c.server->password()), 0u) << "the password reached the trace";
  }
}

}  // namespace
}  // namespace orbisk::test
