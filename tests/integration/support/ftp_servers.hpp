#pragma once
// Real FTP servers on loopback for the integration tests and the benchmarks.
//
// Each FtpTestServer is one server process (vsftpd or pyftpdlib) started by
// the test itself, listening on 127.0.0.1 at a port chosen at run time, with a
// passive port range of its own and a scratch folder of its own:
//   <scratch>/root      the FTP root the user lands in (chrooted for vsftpd);
//                       the test inspects uploaded files here, on disk
//   <scratch>/...       configuration, certificates, the server's own output
// The scratch folder is removed when the server object is destroyed.
//
// Lifetime: start() returns only once the server answers "220" on its port,
// or fails after `ready_limit`. stop() ends the server by its PID (vsftpd's
// whole process group, so open sessions die with it, as on a crash) and waits
// a bounded time for it. restart() starts it again on the same port with the
// same root and options: this is how a test kills a server in the middle of a
// store and brings it back. The destructor stops a running server.
//
// TLS: explicit TLS (AUTH TLS) with protected data connections required, and,
// for vsftpd, TLS session reuse required on data connections (its default
// "require_ssl_reuse=YES"), so a client that does not resume its control
// session cannot store. Certificates come from a TestCa made for the run;
// point OpenSSL at it with ScopedTrustStore (SSL_CERT_FILE).
//
// Requirements: vsftpd needs root, /usr/sbin/vsftpd and the local account and
// PAM service that scripts/ftp-test-servers-setup creates (run by
// scripts/install-deps --test). pyftpdlib needs Debian's /usr/bin/python3 with
// python3-pyftpdlib and python3-openssl and runs unprivileged. Call
// unavailable_reason() first and GTEST_SKIP with its text when it is not
// empty. Every wait here is bounded; nothing is left running after a test.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "common/expected.hpp"

namespace orbisk::test {

enum class FtpServerKind { vsftpd, pyftpdlib };
enum class FtpSecurity { plain, explicit_tls };

// Which certificate the server presents.
enum class ServerCertificate {
  trusted,     // signed by the run's CA, valid for "localhost" and 127.0.0.1
  other_ca,    // valid names, signed by a CA that nobody trusts
  other_host,  // signed by the run's CA, but only for "other.invalid"
};

// A certificate authority made for this test run (EC keys, by the openssl
// command), with one server certificate of each kind. Shared between servers
// so that one SSL_CERT_FILE fits them all. Removes its folder when destroyed.
class TestCa {
 public:
  struct KeyPair {
    std::filesystem::path certificate;  // PEM
    std::filesystem::path key;          // PEM, unencrypted
  };

  static Expected<std::shared_ptr<const TestCa>, std::string> create();
  ~TestCa();
  TestCa(const TestCa&) = delete;
  TestCa& operator=(const TestCa&) = delete;

  const std::filesystem::path& ca_file() const { return ca_file_; }  // for SSL_CERT_FILE
  const KeyPair& server(ServerCertificate kind) const;

 private:
  TestCa() = default;
  std::filesystem::path folder_;
  std::filesystem::path ca_file_;
  KeyPair trusted_, other_ca_, other_host_;
};

// Points OpenSSL's default verify paths at one CA file for the lifetime of
// the object (SSL_CERT_FILE, and SSL_CERT_DIR at a folder holding no
// certificate, so the machine's own roots are out of the way), and restores
// the previous environment afterwards. Not thread-safe: use it from the
// test's main thread before any TLS context is made.
class ScopedTrustStore {
 public:
  explicit ScopedTrustStore(const std::filesystem::path& ca_file);
  ~ScopedTrustStore();
  ScopedTrustStore(const ScopedTrustStore&) = delete;
  ScopedTrustStore& operator=(const ScopedTrustStore&) = delete;

 private:
  std::optional<std::string> old_file_, old_dir_;
};

struct FtpServerOptions {
  FtpServerKind kind = FtpServerKind::vsftpd;
  FtpSecurity security = FtpSecurity::plain;
  ServerCertificate certificate = ServerCertificate::trusted;
  // TLS only. Null: the server makes a CA of its own (see ca_file()).
  std::shared_ptr<const TestCa> ca{};
  // STOR is answered 550 while every other command (CWD, DELE, RNFR/RNTO,
  // NOOP) still works: a store that fails on a healthy connection.
  bool refuse_store = false;
  // Bound on start() and restart(): the server must answer 220 by then.
  std::chrono::milliseconds ready_limit{10'000};
};

class FtpTestServer {
 public:
  // Empty when servers of this kind can run here; otherwise why not (not
  // root, binary missing, test account missing), for GTEST_SKIP.
  static std::string unavailable_reason(FtpServerKind kind);

  static Expected<std::unique_ptr<FtpTestServer>, std::string> start(FtpServerOptions options);

  ~FtpTestServer();  // stop(), then remove the scratch folder
  FtpTestServer(const FtpTestServer&) = delete;
  FtpTestServer& operator=(const FtpTestServer&) = delete;

  std::uint16_t port() const { return port_; }
  std::string address() const;  // "127.0.0.1:{port}", as a profile's FtpAdress
  const std::filesystem::path& root() const { return root_; }
  // The run's CA file (to trust, also when the server presents other_ca or
  // other_host); empty in plain mode.
  std::filesystem::path ca_file() const;
  const std::string& user() const { return user_; }
  const std::string& password() const { return password_; }
  const FtpServerOptions& options() const { return options_; }

  bool is_running() const { return pid_ > 0; }
  void stop();
  Expected<void, std::string> restart();

  // What the server process wrote on stdout/stderr (and vsftpd's log), to
  // explain a failure.
  std::string output() const;

 private:
  explicit FtpTestServer(FtpServerOptions options);
  Expected<void, std::string> prepare();
  Expected<void, std::string> launch();
  Expected<void, std::string> write_vsftpd_config() const;

  FtpServerOptions options_;
  std::filesystem::path scratch_;
  std::filesystem::path root_;
  std::uint16_t port_ = 0;
  std::uint16_t passive_low_ = 0;
  std::uint16_t passive_high_ = 0;
  std::string user_;
  std::string password_;
  pid_t pid_ = -1;
};

}  // namespace orbisk::test
