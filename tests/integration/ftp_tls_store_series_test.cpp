// Ten TLS stores in a row on one control connection, on each of the four
// server implementations, under TLS 1.3 and under TLS 1.2: a publication
// sends several files per connection, and servers differ in what they demand
// of each protected data connection (vsftpd and ProFTPD require it to resume
// the control connection's session, ProFTPD checks which session is resumed;
// TLS 1.3 tickets arrive after the handshake and are single-use). Every
// store must succeed and every file must arrive byte for byte.

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "integration/support/binary_bytes.hpp"
#include "support/run_coroutine.hpp"
#include "support/test_limits.hpp"
#include "integration/support/ftp_server_matrix.hpp"
#include "ftp/ftp_client.hpp"

namespace orbisk::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ftp::Connection;

constexpr int store_count = 10;

// A different picture-sized file for each store.
std::vector<std::uint8_t> picture(int index) {
  return binary_bytes(40 * 1024 + static_cast<std::size_t>(index) * 1531, static_cast<unsigned>(index));
}


class TlsStoreSeries : public ServerMatrixTest {};

TEST_P(TlsStoreSeries, TenStoresOnOneControlConnectionArriveIntact) {
  auto server = start_server();
  ASSERT_TRUE(server);
  std::vector<std::vector<std::uint8_t>> pictures;
  for (int i = 1; i <= store_count; ++i) pictures.push_back(picture(i));

  // Two threads, the connection on a strand of its own, as a worker has it.
  run_coroutine(
      [&]() -> asio::awaitable<void> {
        auto series = [&]() -> asio::awaitable<void> {
          auto connection = co_await Connection::connect(server->address(), test::loopback_timings());
          EXPECT_TRUE(connection) << (connection ? "" : connection.error().text);
          if (!connection) co_return;
          auto secured = co_await connection->secure("localhost");
          EXPECT_TRUE(secured) << (secured ? "" : secured.error().text);
          if (!secured) co_return;
          auto logged_in = co_await connection->login(server->user(), server->password());
          EXPECT_TRUE(logged_in) << (logged_in ? "" : logged_in.error().text);
          if (!logged_in) co_return;
          // All ten are tried even after a refusal, so a failure shows its
          // pattern (every store, every second one, from some point on).
          for (int i = 1; i <= store_count; ++i) {
            auto stored = co_await connection->store("image" + std::to_string(i) + ".jpg", pictures[i - 1]);
            EXPECT_TRUE(stored) << "store " << i << ": " << (stored ? "" : stored.error().text);
            if (connection->is_lost()) {
              ADD_FAILURE() << "the control connection was lost at store " << i;
              co_return;
            }
          }
          EXPECT_TRUE(co_await connection->close());
        };
        co_await asio::co_spawn(asio::make_strand(co_await asio::this_coro::executor), series, asio::use_awaitable);
      },
      test::scenario_limit, /*threads=*/2);

  for (int i = 1; i <= store_count; ++i) {
    const auto path = server->root() / ("image" + std::to_string(i) + ".jpg");
    EXPECT_TRUE(read_file_bytes(path) == pictures[i - 1]) << path.filename() << " differs from what was sent";
  }
  // The server's own account of each data connection (ProFTPD's TLS log says
  // whether the session was reused).
  if (HasFailure()) ADD_FAILURE() << "server output:\n" << server->output();
}

INSTANTIATE_TEST_SUITE_P(Servers, TlsStoreSeries,
                         testing::ValuesIn(server_variants({FtpSecurity::explicit_tls},
                                                           {TlsVersion::tls1_3, TlsVersion::tls1_2})),
                         variant_name);

}  // namespace
}  // namespace orbisk::test
