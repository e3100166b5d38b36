// The test servers themselves, on each of the four implementations: what a
// test relies on them for (login, store, rename, refusals, restart, the TLS
// versions they accept) holds on every one, driven through Orbisk's own FTP
// client where it can be.

#include "integration/support/binary_bytes.hpp"
#include "integration/support/ftp_server_matrix.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/use_awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "support/run_coroutine.hpp"
#include "support/test_limits.hpp"
#include "integration/support/ftp_servers.hpp"
#include "integration/support/loopback_ports.hpp"
#include "ftp/ftp_client.hpp"

namespace orbisk::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ftp::Connection;

// Bytes an ASCII-mode transfer would alter (CR LF pairs), so an intact file
// also proves binary mode.
std::vector<std::uint8_t> picture_bytes(std::size_t size) { return binary_bytes(size, 7); }

// Connect, secure when the variant is TLS, log in: every step must succeed.
// On ::1 the certificate is checked against the address itself.
asio::awaitable<std::optional<Connection>> open_session(const FtpTestServer& server) {
  auto connection = co_await Connection::connect(server.address(), test::loopback_timings());
  EXPECT_TRUE(connection) << (connection ? "" : connection.error().text);
  if (!connection) co_return std::nullopt;
  if (server.options().security == FtpSecurity::explicit_tls) {
    auto secured = co_await connection->secure(server.options().loopback == Loopback::ipv6 ? "::1" : "localhost");
    EXPECT_TRUE(secured) << (secured ? "" : secured.error().text);
    if (!secured) co_return std::nullopt;
  }
  auto logged_in = co_await connection->login(server.user(), server.password());
  EXPECT_TRUE(logged_in) << (logged_in ? "" : logged_in.error().text);
  if (!logged_in) co_return std::nullopt;
  co_return std::move(*connection);
}

// A line each server writes (on its output or in its own logs) for a
// completed store of `size` bytes as `name`; empty for vsftpd, whose
// transfer log is off.
std::string store_log_line(FtpServerKind kind, const std::string& name, std::size_t size) {
  const std::string bytes = std::to_string(size);
  // For image2.jpg of 49152 bytes the pyftpdlib text is /image2.jpg completed=1 bytes=49152.
  // Callers look for the text anywhere in the output, so it leaves out whatever else the server
  // puts on the line.
  switch (kind) {
    case FtpServerKind::pyftpdlib:
      return "/" + name + " completed=1 bytes=" + bytes;
    case FtpServerKind::pure_ftpd:
      return "/" + name + "\" 200 " + bytes;
    case FtpServerKind::proftpd:
      return "\"STOR " + name + "\" 226 " + bytes;
    case FtpServerKind::vsftpd:
      break;
  }
  return {};
}

// ---- login, store, rename ---------------------------------------------------

class TestServers : public ServerMatrixTest {};

TEST_P(TestServers, LogInStoreAndRename) {
  auto server = start_server();
  ASSERT_TRUE(server);
  const auto bytes = picture_bytes(48 * 1024);
  run_coroutine([&]() -> asio::awaitable<void> {
    auto connection = co_await open_session(*server);
    if (!connection) co_return;
    auto stored = co_await connection->store("image2.jpg", bytes);
    EXPECT_TRUE(stored) << (stored ? "" : stored.error().text);
    auto renamed = co_await connection->rename("image2.jpg", "image1.jpg");
    EXPECT_TRUE(renamed) << (renamed ? "" : renamed.error().text);
    EXPECT_TRUE(co_await connection->close());
  });
  EXPECT_TRUE(read_file_bytes(server->root() / "image1.jpg") == bytes) << server->output();
  EXPECT_FALSE(fs::exists(server->root() / "image2.jpg"));
  const auto line = store_log_line(GetParam().kind, "image2.jpg", bytes.size());
  if (!line.empty()) {
    EXPECT_NE(server->output().find(line), std::string::npos) << server->output();
  }
}

INSTANTIATE_TEST_SUITE_P(Servers, TestServers,
                         testing::ValuesIn(server_variants({FtpSecurity::plain, FtpSecurity::explicit_tls},
                                                           {TlsVersion::any}, {Loopback::ipv4, Loopback::ipv6})),
                         variant_name);

// ---- a server that refuses stores ------------------------------------------

class RefusingTestServers : public ServerMatrixTest {};

TEST_P(RefusingTestServers, RefuseStoresAndAnswerEverythingElse) {
  auto options = server_options();
  options.refuse_store = true;
  auto server = start_server(options);
  ASSERT_TRUE(server);
  std::ofstream(server->root() / "image5.jpg") << "kept";
  fs::create_directory(server->root() / "pics");
  fs::permissions(server->root() / "pics", fs::perms::all);
  // pure-ftpd refuses through its quota (552), the others through a
  // permission (550).
  const std::string refusal = GetParam().kind == FtpServerKind::pure_ftpd ? "[552]" : "[550]";
  const auto bytes = picture_bytes(4096);
  run_coroutine([&]() -> asio::awaitable<void> {
    auto connection = co_await open_session(*server);
    if (!connection) co_return;
    auto stored = co_await connection->store("image1.jpg", bytes);
    EXPECT_FALSE(stored);
    if (!stored) {
      EXPECT_TRUE(stored.error().text.starts_with("Invalid response: " + refusal)) << stored.error().text;
    }
    auto renamed = co_await connection->rename("image5.jpg", "image6.jpg");
    EXPECT_TRUE(renamed) << (renamed ? "" : renamed.error().text);
    auto cwd = co_await connection->enter_folder("pics");
    EXPECT_TRUE(cwd) << (cwd ? "" : cwd.error().text);
    auto removed = co_await connection->remove("../image6.jpg");
    EXPECT_TRUE(removed) << (removed ? "" : removed.error().text);
    EXPECT_TRUE(co_await connection->keep_alive());
    EXPECT_FALSE(connection->is_lost());
  });
  EXPECT_FALSE(fs::exists(server->root() / "image1.jpg"));
  EXPECT_FALSE(fs::exists(server->root() / "image5.jpg"));
  EXPECT_FALSE(fs::exists(server->root() / "image6.jpg"));
}

INSTANTIATE_TEST_SUITE_P(Servers, RefusingTestServers, testing::ValuesIn(server_variants({FtpSecurity::plain})),
                         variant_name);

// ---- restart and stop -------------------------------------------------------

class RestartedTestServers : public ServerMatrixTest {};

TEST_P(RestartedTestServers, DropTheirSessionsAnswerOnTheSamePortAndStopForGood) {
  auto server = start_server();
  ASSERT_TRUE(server);
  const auto port = server->port();
  run_coroutine([&]() -> asio::awaitable<void> {
    auto before = co_await open_session(*server);
    if (!before) co_return;
    auto restarted = server->restart();
    EXPECT_TRUE(restarted) << (restarted ? "" : restarted.error());
    EXPECT_EQ(server->port(), port);
    // The session processes died with the server: nothing answers here.
    EXPECT_FALSE(co_await before->keep_alive());
    EXPECT_TRUE(before->is_lost());
    auto after = co_await open_session(*server);
    if (!after) co_return;
    const auto bytes = picture_bytes(1000);
    auto stored = co_await after->store("after.jpg", bytes);
    EXPECT_TRUE(stored) << (stored ? "" : stored.error().text);
  });
  EXPECT_TRUE(fs::exists(server->root() / "after.jpg"));
  server->stop();
  EXPECT_FALSE(server->is_running());
  EXPECT_FALSE(answers_welcome(port, 300ms));
}

INSTANTIATE_TEST_SUITE_P(Servers, RestartedTestServers,
                         testing::ValuesIn(server_variants({FtpSecurity::plain, FtpSecurity::explicit_tls})),
                         variant_name);

// ---- TLS protocol versions --------------------------------------------------

// A bare socket with a bound on each send and receive.
class ProbeSocket {
 public:
  // The limits are set before connect so that, on Linux, the send limit bounds the connect as
  // well. A failed connect throws nothing, so callers have to ask connected() first.
  explicit ProbeSocket(std::uint16_t port) : fd_(socket(AF_INET, SOCK_STREAM, 0)) {
    timeval limit{5, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  ~ProbeSocket() { close(fd_); }
  // The destructor closes the descriptor, so a copy would close it a second time.
  ProbeSocket(const ProbeSocket&) = delete;
  ProbeSocket& operator=(const ProbeSocket&) = delete;

  int fd() const { return fd_; }
  bool connected() const { return connected_; }

  // The last line of the next reply ("220 ..." after any "220-" lines).
  std::string reply() {
    // Bytes received after the returned line are dropped with this buffer, so the exchange has to
    // stay one command, one reply. The handshake after AUTH TLS keeps to this too: there the
    // client speaks first.
    std::string pending;
    // At most 64 reads of 512 bytes, 32 KiB in all, so a server that never ends its reply cannot
    // hold the test.
    for (int reads = 0; reads < 64; ++reads) {
      for (std::size_t end; (end = pending.find('\n')) != std::string::npos; pending.erase(0, end + 1)) {
        const std::string line = pending.substr(0, end);
        // With "220-Welcome" then "220 Ready" pending, the first has '-' in fourth place and is
        // erased, the second has a space there and is returned. It keeps its carriage return,
        // which callers that compare only the start do not notice.
        if (line.size() >= 4 && line[3] == ' ') return line;
      }
      char buffer[512];
      const ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
      // A closed connection, an error and five seconds of silence all give an empty reply, which
      // matches no expected code.
      if (n <= 0) return {};
      pending.append(buffer, static_cast<std::size_t>(n));
    }
    return {};
  }
  bool send_line(const std::string& line) {
    const std::string text = line + "\r\n";
    // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE that
    // would end the test program. A partial send counts as a failure.
    return send(fd_, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
  }

 private:
  int fd_;
  bool connected_ = false;
};

// AUTH TLS, then a handshake offering `version` alone, verifying the server
// against the run's CA: the negotiated version ("TLSv1.3"), or why not.
Expected<std::string, std::string> handshake_offering_only(std::uint16_t port, int version) {
  // Declared before the SSL objects so that it is destroyed after them: SSL_set_fd only borrows
  // the descriptor, and this object closes it.
  ProbeSocket probe(port);
  if (!probe.connected()) return unexpected(std::string("no connection"));
  if (!probe.reply().starts_with("220")) return unexpected(std::string("no welcome"));
  // This failure and the next name AUTH TLS in their text; the test searches for those words to
  // tell a refusal before the handshake from one within it.
  if (!probe.send_line("AUTH TLS")) return unexpected(std::string("AUTH TLS not sent"));
  if (const auto auth = probe.reply(); !auth.starts_with("234")) return unexpected("AUTH TLS answered " + auth);

  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> context(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  // The same value as lower and upper bound leaves a single version to offer, so the server can
  // take it or refuse, but not settle on another.
  SSL_CTX_set_min_proto_version(context.get(), version);
  SSL_CTX_set_max_proto_version(context.get(), version);
  SSL_CTX_set_default_verify_paths(context.get());  // the run's CA, through SSL_CERT_FILE
  SSL_CTX_set_verify(context.get(), SSL_VERIFY_PEER, nullptr);
  std::unique_ptr<SSL, decltype(&SSL_free)> tls(SSL_new(context.get()), SSL_free);
  SSL_set_fd(tls.get(), probe.fd());
  // This call puts the name in the ClientHello; the next one makes verification compare the
  // certificate with it. Without that second call, any certificate from an accepted CA would do.
  SSL_set_tlsext_host_name(tls.get(), "localhost");
  SSL_set1_host(tls.get(), "localhost");
  // The error queue belongs to the thread and may hold leftovers, which would otherwise be
  // reported below as this handshake's failure.
  ERR_clear_error();
  if (SSL_connect(tls.get()) != 1) {
    // This text stays when OpenSSL queued no error, as can happen when the peer just closes the
    // connection or a socket limit runs out.
    char text[256] = "handshake failed";
    if (const auto code = ERR_get_error(); code != 0) ERR_error_string_n(code, text, sizeof text);
    return unexpected(std::string(text));
  }
  std::string negotiated = SSL_get_version(tls.get());
  SSL_shutdown(tls.get());
  return negotiated;
}

class TlsVersionTestServers : public ServerMatrixTest {};

TEST_P(TlsVersionTestServers, AcceptOnlyTheVersionsAsked) {
  auto server = start_server();
  ASSERT_TRUE(server);
  struct Offer {
    int version;
    const char* name;
  };
  for (const Offer offer : {Offer{TLS1_2_VERSION, "TLSv1.2"}, Offer{TLS1_3_VERSION, "TLSv1.3"}}) {
    const auto asked = GetParam().tls_version;
    // Asked for TLS 1.2 alone, the 1.2 offer is allowed and the 1.3 offer is not; asked for any,
    // both are. Each offer has its own connection, so a refused one leaves nothing behind for the
    // next.
    const bool allowed = asked == TlsVersion::any || (asked == TlsVersion::tls1_2 && offer.version == TLS1_2_VERSION) ||
                         (asked == TlsVersion::tls1_3 && offer.version == TLS1_3_VERSION);
    const auto result = handshake_offering_only(server->port(), offer.version);
    if (allowed) {
      EXPECT_TRUE(result) << offer.name << ": " << (result ? "" : result.error()) << "\n" << server->output();
      if (result) {
        EXPECT_EQ(*result, offer.name);
      }
    } else {
      EXPECT_FALSE(result) << offer.name << " was accepted";
      // Refused in the handshake, not before it.
      if (!result) {
        EXPECT_EQ(result.error().find("AUTH TLS"), std::string::npos) << result.error();
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Servers, TlsVersionTestServers,
    testing::ValuesIn(server_variants({FtpSecurity::explicit_tls}, {TlsVersion::any, TlsVersion::tls1_2,
                                                                    TlsVersion::tls1_3})),
    variant_name);

}  // namespace
}  // namespace orbisk::test
