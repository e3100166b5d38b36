// Publications with pipelined command groups against each of the four
// servers, plain and TLS: the set each one leaves is the one the same
// publications leave when every command waits for the reply before it, and
// no real server needs the fallback.

#include "upload/remote_set.hpp"
#include "ftp/ftp_session.hpp"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/run_coroutine.hpp"
#include "support/test_limits.hpp"
#include "integration/support/ftp_server_matrix.hpp"
#include "integration/support/worker_fixture.hpp"
#include "ftp/ftp_client.hpp"

namespace orbisk::test {
namespace {

using ftp::Connection;

struct Layout {
  const char* name;
  std::vector<int> present;
  std::map<int, std::string> after;  // once "A" then "B" are published
};

// Each call builds the list anew; the setup, both runs and the final comparison go through it
// separately, so it has to be the same every time.
std::vector<Layout> layouts() {
  std::vector<int> all;
  for (int k = 1; k <= 30; ++k) all.push_back(k);
  // In the set with gaps, A moves 2 to 3 and 1 to 2 and takes place 1, while 4 and 7 stay. For B
  // the lowest gap is 5, so 4, 3, 2 and 1 each move up one, and only 7 has never moved.
  return {
      {"full", all, shifted_full_set({"B", "A"})},
      // Each publication fills the lowest gap and moves nothing above it.
      {"gaps", {1, 2, 4, 7}, {{1, "B"}, {2, "A"}, {3, "old1"}, {4, "old2"}, {5, "old4"}, {7, "old7"}}},
      {"empty", {}, {{1, "B"}, {2, "A"}}},
  };
}

asio::awaitable<std::optional<Connection>> logged_in(const FtpTestServer& server, bool secure) {
  auto connection = co_await Connection::connect(server.address(), worker_timings());
  EXPECT_TRUE(connection) << (connection ? "" : connection.error().text);
  if (!connection) co_return std::nullopt;
  if (secure) {
    auto secured = co_await connection->secure("localhost");
    EXPECT_TRUE(secured) << (secured ? "" : secured.error().text);
    if (!secured) co_return std::nullopt;
  }
  auto login = co_await connection->login(server.user(), server.password());
  EXPECT_TRUE(login) << (login ? "" : login.error().text);
  if (!login) co_return std::nullopt;
  co_return std::move(*connection);
}

class PipelinedPublication : public ServerMatrixTest {};

TEST_P(PipelinedPublication, LeavesTheSetThatOneCommandAtATimeLeaves) {
  auto server = start_server();
  ASSERT_TRUE(server);
  for (const auto& layout : layouts()) {
    for (const char* mode : {"piped", "alone"}) {
      // Every layout exists twice, as piped-gaps and alone-gaps for instance, so both runs start
      // from equal folders. The prefixes must match those the session enters below.
      lay_out_remote_set(server->root() / fmt::format("{}-{}", mode, layout.name), layout.present, server->root());
    }
  }
  for (const bool alone : {false, true}) {
    run_coroutine([&]() -> asio::awaitable<void> {
      auto connection = co_await logged_in(*server, secure());
      if (!connection) co_return;
      // Set while the connection is still at hand: the next line moves it into the session.
      if (alone) connection->send_one_command_at_a_time();
      auto session = ftp::session_over(std::move(*connection));
      for (const auto& layout : layouts()) {
        (void)co_await session->enter_folder(fmt::format("/{}-{}", alone ? "alone" : "piped", layout.name));
        RemoteSetKnowledge knowledge;  // another folder, another set
        for (const std::string picture : {"A", "B"}) {
          // The source reads from picture's own characters, so picture has to live until the
          // publication ends; the loop variable does.
          MemorySource bytes(std::span(reinterpret_cast<const std::uint8_t*>(picture.data()), picture.size()));
          EXPECT_TRUE(co_await publish_to_remote_set(*session, bytes, 1, knowledge)) << layout.name << " " << picture;
        }
      }
      EXPECT_FALSE(session->is_lost());
      // In the piped run true would mean the session had dropped to single commands on its own; in
      // the other run it is true by the request above.
      EXPECT_EQ(session->quirks().one_command_at_a_time, alone) << "a real server keeps a group in step";
      EXPECT_TRUE(co_await session->close());
    });
  }
  for (const auto& layout : layouts()) {
    SCOPED_TRACE(layout.name);
    const fs::path piped = server->root() / fmt::format("piped-{}", layout.name);
    EXPECT_EQ(remote_set(piped), layout.after);
    // Equality alone would pass if both ways made the same mistake, so the piped set is first held
    // against the written expectation.
    EXPECT_EQ(remote_set(piped), remote_set(server->root() / fmt::format("alone-{}", layout.name)));
    EXPECT_FALSE(fs::exists(piped / upload_temporary(1)));
  }
}

INSTANTIATE_TEST_SUITE_P(Servers, PipelinedPublication,
                         ::testing::ValuesIn(server_variants({FtpSecurity::plain, FtpSecurity::explicit_tls})),
                         variant_name);

}  // namespace
}  // namespace orbisk::test
