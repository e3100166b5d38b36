/*
 * Runs the FTP client's Connection through whole sessions against vsftpd and pyftpdlib servers, in
 * clear and over explicit TLS. The first fixture holds a CA shared by a suite; start() launches
 * the server the parameter asks for, and open() takes a connection through connect, secure and
 * login, in that order. Test bodies issue operations inside a coroutine and afterwards compare the
 * server's folder on disk with what was sent. Two further suites put a relay in front of the
 * server and present certificates the client must refuse. Inside coroutines a failure is recorded
 * and followed by co_return, because gtest's ASSERT macros use a plain return.
 */
#include "ftp/ftp_client.hpp"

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
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "integration/support/binary_bytes.hpp"
#include "support/run_coroutine.hpp"
#include "support/test_limits.hpp"
#include "integration/support/ftp_servers.hpp"
#include "integration/support/injecting_relay.hpp"

namespace orbisk::ftp {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::FtpSecurity;
using test::FtpServerKind;
using test::FtpServerOptions;
using test::FtpTestServer;
using test::ServerCertificate;
using test::binary_bytes;
using test::read_file_bytes;

struct ServerCase {
  FtpServerKind kind;
  FtpSecurity security;
  const char* name;
};

// gtest appends this to the test's name, so the names within one instantiation must be unique and
// hold only letters, digits and underscores, as vsftpd_tls does.
std::string case_name(const testing::TestParamInfo<ServerCase>& info) { return info.param.name; }

// Every test gets a fresh server of one kind, in one mode, with the run's CA.
class FtpClientAgainstServer : public testing::TestWithParam<ServerCase> {
 protected:
  // gtest runs this once per suite, and FtpClientBehindAForger inherits it, so each of the two
  // suites makes a CA of its own in the same static member. A failure is not reported here: ca_
  // stays null and SetUp fails the tests on it.
  static void SetUpTestSuite() {
    auto ca = test::TestCa::create();
    if (ca) ca_ = *ca;
  }
  static void TearDownTestSuite() { ca_.reset(); }

  void SetUp() override {
    // The skip comes before the CA check, so a machine without this server reports skipped tests
    // rather than failed ones. Either exit from SetUp keeps the test body from running.
    if (auto reason = FtpTestServer::unavailable_reason(GetParam().kind); !reason.empty()) GTEST_SKIP() << reason;
    ASSERT_TRUE(ca_) << "the run's CA could not be made";
    trust_ = std::make_unique<test::ScopedTrustStore>(ca_->ca_file());
  }

  // Launches a server for the current parameter, or records a failure and returns null.
  // ASSERT_TRUE cannot be used here because it needs a function returning void, so callers must
  // check the pointer themselves.
  std::unique_ptr<FtpTestServer> start(bool refuse_store = false,
                                       ServerCertificate certificate = ServerCertificate::trusted) {
    FtpServerOptions options;
    options.kind = GetParam().kind;
    options.security = GetParam().security;
    options.certificate = certificate;
    options.ca = ca_;
    options.refuse_store = refuse_store;
    auto server = FtpTestServer::start(options);
    EXPECT_TRUE(server) << (server ? "" : server.error());
    return server ? std::move(*server) : nullptr;
  }

  bool secure() const { return GetParam().security == FtpSecurity::explicit_tls; }

  // connect, secure when the case is TLS, login: every step must succeed.
  asio::awaitable<std::optional<Connection>> open(const FtpTestServer& server, std::string server_name = "localhost") {
    // The server is taken by reference and must outlive this coroutine. The name is taken by
    // value, so the coroutine frame owns it whatever the caller does with its own string.
    auto connection = co_await Connection::connect(server.address(), test::loopback_timings());
    EXPECT_TRUE(connection) << (connection ? "" : connection.error().text);
    if (!connection) co_return std::nullopt;
    if (secure()) {
      // This has to precede login(), which would otherwise send the password in clear.
      auto secured = co_await connection->secure(server_name);
      EXPECT_TRUE(secured) << (secured ? "" : secured.error().text);
      if (!secured) co_return std::nullopt;
      EXPECT_TRUE(connection->is_secure());
    }
    auto logged_in = co_await connection->login(server.user(), server.password());
    EXPECT_TRUE(logged_in) << (logged_in ? "" : logged_in.error().text);
    if (!logged_in) co_return std::nullopt;
    co_return std::move(*connection);
  }

  static inline std::shared_ptr<const test::TestCa> ca_;
  // Built in SetUp and destroyed with the fixture, so it outlasts the test body and the
  // connections opened there.
  std::unique_ptr<test::ScopedTrustStore> trust_;
};

// The steps build on each other: image2.jpg is stored, then renamed to image1.jpg, and gone.jpg is
// stored, then removed. The folder should end with empty.jpg, image1.jpg and large.jpg, which the
// checks after the coroutine confirm on disk.
TEST_P(FtpClientAgainstServer, EveryOperationSucceedsAndFilesArriveIntact) {
  auto server = start();
  ASSERT_TRUE(server);
  fs::create_directory(server->root() / "pictures");
  // The session may run as another account: let it write in the folder.
  fs::permissions(server->root() / "pictures", fs::perms::all);
  const auto small = binary_bytes(60 * 1024, 1);
  const auto large = binary_bytes(20 * 1024 * 1024, 2);

  test::run_coroutine([&]() -> asio::awaitable<void> {
    auto connection = co_await open(*server);
    if (!connection) co_return;
    EXPECT_TRUE(co_await connection->enter_folder("pictures"));
    const std::vector<std::uint8_t> empty;
    auto stored = co_await connection->store("empty.jpg", empty);
    EXPECT_TRUE(stored) << (stored ? "" : stored.error().text);
    stored = co_await connection->store("image2.jpg", small);
    EXPECT_TRUE(stored) << (stored ? "" : stored.error().text);
    stored = co_await connection->store("large.jpg", large);
    EXPECT_TRUE(stored) << (stored ? "" : stored.error().text);
    auto renamed = co_await connection->rename("image2.jpg", "image1.jpg");
    EXPECT_TRUE(renamed) << (renamed ? "" : renamed.error().text);
    auto noop = co_await connection->keep_alive();
    EXPECT_TRUE(noop) << (noop ? "" : noop.error().text);
    stored = co_await connection->store("gone.jpg", small);
    EXPECT_TRUE(stored) << (stored ? "" : stored.error().text);
    auto removed = co_await connection->remove("gone.jpg");
    EXPECT_TRUE(removed) << (removed ? "" : removed.error().text);
    EXPECT_TRUE(co_await connection->enter_folder("/"));
    EXPECT_FALSE(connection->is_lost());
    auto quit = co_await connection->close();
    EXPECT_TRUE(quit) << (quit ? "" : quit.error().text);
  });

  const fs::path folder = server->root() / "pictures";
  EXPECT_TRUE(fs::exists(folder / "empty.jpg"));
  EXPECT_EQ(fs::file_size(folder / "empty.jpg"), 0u);
  EXPECT_TRUE(read_file_bytes(folder / "image1.jpg") == small) << "60 KB file differs";
  EXPECT_FALSE(fs::exists(folder / "image2.jpg"));
  EXPECT_TRUE(read_file_bytes(folder / "large.jpg") == large) << "20 MB file differs";
  EXPECT_FALSE(fs::exists(folder / "gone.jpg"));
}

// Draws four refusals in a row: a store the server is told to refuse, a folder that does not
// exist, and a remove and a rename of missing files. Each must come back as an error value with
// the server's 550, while the connection stays usable.
TEST_P(FtpClientAgainstServer, RefusalsAreInvalidResponsesAndKeepTheConnection) {
  auto server = start(/*refuse_store=*/true);
  ASSERT_TRUE(server);
  test::run_coroutine([&]() -> asio::awaitable<void> {
    auto connection = co_await open(*server);
    if (!connection) co_return;
    const auto bytes = binary_bytes(4096, 3);
    auto stored = co_await connection->store("image1.jpg", bytes);
    EXPECT_FALSE(stored);
    // error() may only be read on a failed result, so an unexpected success leaves here instead of
    // going on.
    if (stored) co_return;
    EXPECT_TRUE(stored.error().text.starts_with("Invalid response: [550] ")) << stored.error().text;

    auto cwd = co_await connection->enter_folder("no-such-folder");
    EXPECT_FALSE(cwd);
    if (cwd) co_return;
    EXPECT_TRUE(cwd.error().text.starts_with("Invalid response: [550] ")) << cwd.error().text;
    auto removed = co_await connection->remove("image30.jpg");
    EXPECT_FALSE(removed);
    if (removed) co_return;
    EXPECT_TRUE(removed.error().text.starts_with("Invalid response: [550] ")) << removed.error().text;
    auto renamed = co_await connection->rename("image29.jpg", "image30.jpg");
    EXPECT_FALSE(renamed);
    if (renamed) co_return;
    EXPECT_TRUE(renamed.error().text.starts_with("Invalid response: [550] ")) << renamed.error().text;

    EXPECT_FALSE(connection->is_lost());
    // A reply still unread from one of the refusals would be taken as the answer to this NOOP, so
    // its success shows that the dialogue is in step.
    EXPECT_TRUE(co_await connection->keep_alive());
  });
  EXPECT_FALSE(fs::exists(server->root() / "image1.jpg"));
}

TEST_P(FtpClientAgainstServer, WrongPasswordIsRefusedWithoutShowingIt) {
  auto server = start();
  ASSERT_TRUE(server);
  test::run_coroutine([&]() -> asio::awaitable<void> {
    auto connection = co_await Connection::connect(server->address(), test::loopback_timings());
    if (!connection) {
      ADD_FAILURE() << connection.error().text;
      co_return;
    }
    if (secure()) {
      EXPECT_TRUE(co_await connection->secure("localhost"));
    }
    // Prefixing the real password gives one that is certain to differ, and a string distinct
    // enough to search for in the error text below.
    const std::string wrong = "wrong-" + server->password();
    auto login = co_await connection->login(server->user(), wrong);
    EXPECT_FALSE(login);
    if (login) co_return;
    EXPECT_TRUE(login.error().text.starts_with("Invalid response: [530] ")) << login.error().text;
    EXPECT_EQ(login.error().text.find(wrong), std::string::npos);
  });
}

TEST_P(FtpClientAgainstServer, SeveralStoresOnOneConnectionEachReuseTheSession) {
  // vsftpd in TLS mode refuses a data connection that does not resume the
  // control connection's session: every store here proves the reuse.
  auto server = start();
  ASSERT_TRUE(server);
  const auto bytes = binary_bytes(60 * 1024, 4);
  // Two threads, the connection on a strand of its own, as a worker has it.
  test::run_coroutine(
      [&]() -> asio::awaitable<void> {
        auto stores = [&]() -> asio::awaitable<void> {
          auto connection = co_await open(*server);
          if (!connection) co_return;
          for (int i = 1; i <= 5; ++i) {
            auto stored = co_await connection->store("image" + std::to_string(i) + ".jpg", bytes);
            EXPECT_TRUE(stored) << i << ": " << (stored ? "" : stored.error().text);
          }
        };
        // Awaiting the spawned coroutine keeps the outer frame alive until the fifth store has
        // ended, so what the lambda captured by reference stays valid. The strand keeps its steps
        // from overlapping although two threads are at work.
        co_await asio::co_spawn(asio::make_strand(co_await asio::this_coro::executor), stores, asio::use_awaitable);
      },
      test::scenario_limit, /*threads=*/2);
  for (int i = 1; i <= 5; ++i) {
    EXPECT_TRUE(read_file_bytes(server->root() / ("image" + std::to_string(i) + ".jpg")) == bytes) << i;
  }
}

TEST_P(FtpClientAgainstServer, ARestartedServerLosesOldSessionsAndAnswersOnTheSamePort) {
  auto server = start();
  ASSERT_TRUE(server);
  const auto port = server->port();
  test::run_coroutine([&]() -> asio::awaitable<void> {
    auto before = co_await open(*server);
    if (!before) co_return;
    auto restarted = server->restart();
    EXPECT_TRUE(restarted) << (restarted ? "" : restarted.error());
    EXPECT_EQ(server->port(), port);
    // The old connection is still held by the client, and keep_alive() is what meets the broken
    // link: it must fail and leave the connection lost. The second open() then has to go through a
    // full login with the restarted server.
    EXPECT_FALSE(co_await before->keep_alive());
    EXPECT_TRUE(before->is_lost());
    auto after = co_await open(*server);
    if (!after) co_return;
    EXPECT_TRUE(co_await after->keep_alive());
  });
}

INSTANTIATE_TEST_SUITE_P(
    Servers, FtpClientAgainstServer,
    testing::Values(ServerCase{FtpServerKind::vsftpd, FtpSecurity::plain, "vsftpd_plain"},
                    ServerCase{FtpServerKind::vsftpd, FtpSecurity::explicit_tls, "vsftpd_tls"},
                    ServerCase{FtpServerKind::pyftpdlib, FtpSecurity::plain, "pyftpdlib_plain"},
                    ServerCase{FtpServerKind::pyftpdlib, FtpSecurity::explicit_tls, "pyftpdlib_tls"}),
    case_name);

// A man in the middle places a forged "230" in clear right behind the
// server's answer to AUTH TLS, in the same write. A client that kept it
// would read it as the answer to USER and be "logged in" with any password;
// only what the server says over TLS may count.
class FtpClientBehindAForger : public FtpClientAgainstServer {};

TEST_P(FtpClientBehindAForger, AReplyPlacedInClearBehindTheTlsAnswerIsNotBelieved) {
  auto server = start();
  ASSERT_TRUE(server);
  // The relay stands between client and server, so the client connects to relay.address() while
  // the user and password still come from the server. The TLS handshake passes through it and must
  // still succeed.
  test::InjectingRelay relay(server->port(), "230 Forged: welcome in.\r\n");
  ASSERT_TRUE(relay.listening());
  test::run_coroutine([&]() -> asio::awaitable<void> {
    auto connection = co_await Connection::connect(relay.address(), test::loopback_timings());
    if (!connection) {
      ADD_FAILURE() << connection.error().text;
      co_return;
    }
    auto secured = co_await connection->secure("localhost");
    EXPECT_TRUE(secured) << (secured ? "" : secured.error().text);
    if (!secured) co_return;
    // With a wrong password only a believed forgery can make login succeed. The expected 530 must
    // come from the server itself, through TLS.
    auto login = co_await connection->login(server->user(), "wrong-" + server->password());
    EXPECT_FALSE(login) << "logged in on the forged reply";
    if (login) co_return;
    EXPECT_TRUE(login.error().text.starts_with("Invalid response: [530] ")) << login.error().text;
  });
  // Without this check the test would also pass when the relay had done nothing.
  EXPECT_TRUE(relay.injected()) << "the forged reply was never placed";
}

INSTANTIATE_TEST_SUITE_P(
    Servers, FtpClientBehindAForger,
    testing::Values(ServerCase{FtpServerKind::vsftpd, FtpSecurity::explicit_tls, "vsftpd_tls"},
                    ServerCase{FtpServerKind::pyftpdlib, FtpSecurity::explicit_tls, "pyftpdlib_tls"}),
    case_name);

// ---- certificates ----------------------------------------------------------

struct CertificateCase {
  FtpServerKind kind;
  ServerCertificate certificate;
  const char* server_name;
  // Searched for anywhere in the error text, because more of the TLS library's wording may stand
  // around it.
  const char* expected_reason;
  const char* name;
};

// Uses no shared CA: the test makes one itself, because it needs certificates of the kinds that
// are to be refused.
class FtpClientCertificates : public testing::TestWithParam<CertificateCase> {};

TEST_P(FtpClientCertificates, AreRefusedWithASecureError) {
  const auto& c = GetParam();
  if (auto reason = FtpTestServer::unavailable_reason(c.kind); !reason.empty()) GTEST_SKIP() << reason;
  auto ca = test::TestCa::create_with_every_kind();
  ASSERT_TRUE(ca) << ca.error();
  // The store trusts the CA made for this test, so other_host and expired fail for their own
  // reason and not for an unknown issuer. It must be in place before the client's handshake.
  test::ScopedTrustStore trust((*ca)->ca_file());
  FtpServerOptions options;
  options.kind = c.kind;
  options.security = FtpSecurity::explicit_tls;
  options.certificate = c.certificate;
  options.ca = *ca;
  auto server = FtpTestServer::start(options);
  ASSERT_TRUE(server) << server.error();

  test::run_coroutine([&]() -> asio::awaitable<void> {
    auto connection = co_await Connection::connect((*server)->address(), test::loopback_timings());
    if (!connection) {
      ADD_FAILURE() << connection.error().text;
      co_return;
    }
    auto secured = co_await connection->secure(c.server_name);
    EXPECT_FALSE(secured);
    if (secured) co_return;
    EXPECT_TRUE(secured.error().text.starts_with("Secure error: ")) << secured.error().text;
    EXPECT_NE(secured.error().text.find(c.expected_reason), std::string::npos) << secured.error().text;
    EXPECT_TRUE(connection->is_lost());
    // After a failed handshake the connection must not fall back to clear text: login() has to
    // fail on the lost connection.
    EXPECT_FALSE(co_await connection->login((*server)->user(), (*server)->password()));
  });
}

INSTANTIATE_TEST_SUITE_P(
    Refused, FtpClientCertificates,
    testing::Values(
        CertificateCase{FtpServerKind::vsftpd, ServerCertificate::other_ca, "localhost", "certificate verify failed",
                        "vsftpd_other_ca"},
        CertificateCase{FtpServerKind::vsftpd, ServerCertificate::other_host, "localhost", "hostname mismatch",
                        "vsftpd_other_host"},
        CertificateCase{FtpServerKind::vsftpd, ServerCertificate::expired, "localhost", "certificate has expired",
                        "vsftpd_expired"},
        CertificateCase{FtpServerKind::pyftpdlib, ServerCertificate::other_ca, "localhost",
                        "certificate verify failed", "pyftpdlib_other_ca"},
        // A literal IP is checked as an IP: the certificate for other.invalid has none.
        CertificateCase{FtpServerKind::pyftpdlib, ServerCertificate::other_host, "127.0.0.1", "IP address mismatch",
                        "pyftpdlib_other_host_by_ip"}),
    [](const testing::TestParamInfo<CertificateCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace orbisk::ftp
