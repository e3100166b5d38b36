#pragma once
// A real web server on loopback for the tests of what Orbisk checks on the
// web: nginx (Debian's binary, unpacked by scripts/fetch-ftp-servers) with a
// configuration of the test's own, serving one folder of the test (an FTP or
// SFTP test server's root, typically) on 127.0.0.1 at a port chosen at run
// time, in plain HTTP or HTTPS with a certificate of a TestCa.
//
// nginx runs as one process (no master, no daemon) that the test started;
// stop() ends it by its PID, and the destructor stops it and removes its
// scratch folder. Every wait is bounded.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "common/expected.hpp"
#include "integration/support/ftp_servers.hpp"
#include "integration/support/test_process.hpp"

namespace orbisk::test {

struct WebServerOptions {
  std::filesystem::path root;  // what "/" serves
  bool tls = false;
  // TLS only; null: a CA of the server's own, which the test can trust
  // through ca_file().
  std::shared_ptr<const TestCa> ca{};
  ServerCertificate certificate = ServerCertificate::trusted;
  // Lines added inside the server block (a `location` that redirects, say).
  std::string extra_directives;
  std::chrono::milliseconds ready_limit{10'000};
};

class WebTestServer {
 public:
  // Empty when nginx can run here; otherwise why not, for GTEST_SKIP.
  static std::string unavailable_reason();
  static Expected<std::unique_ptr<WebTestServer>, std::string> start(WebServerOptions options);

  ~WebTestServer();
  WebTestServer(const WebTestServer&) = delete;
  WebTestServer& operator=(const WebTestServer&) = delete;

  std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:{port}/" or "https://127.0.0.1:{port}/".
  std::string base_url() const;
  // The CA to trust for this server's certificate; empty in plain HTTP.
  std::filesystem::path ca_file() const;
  // nginx's output, its error log and its access log (one line per
  // request, with the query), to explain a failure.
  std::string output() const;
  // The access log alone.
  std::string requests() const;
  void stop();

 private:
  explicit WebTestServer(WebServerOptions options) : options_(std::move(options)) {}
  Expected<void, std::string> launch();

  WebServerOptions options_;
  std::filesystem::path scratch_;
  std::uint16_t port_ = 0;
  ProcessIdentity process_;
};

// A loopback port that takes connections and never answers: the kernel
// completes each connection (the socket listens) but nothing ever reads or
// writes, as a web server that hangs. Closed with the object.
class SilentPort {
 public:
  SilentPort();
  ~SilentPort();
  SilentPort(const SilentPort&) = delete;
  SilentPort& operator=(const SilentPort&) = delete;
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

}  // namespace orbisk::test
