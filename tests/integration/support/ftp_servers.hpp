#pragma once
// Real FTP servers on loopback for the integration tests and the benchmarks.
//
// Each FtpTestServer is one server process (vsftpd, pyftpdlib, pure-ftpd or
// ProFTPD) started by the test itself, listening on 127.0.0.1 (or on ::1
// only, see FtpServerOptions::loopback) at a port chosen at run time, with a
// passive port range of its own and a scratch folder of its own:
//   <scratch>/root      the FTP root the user lands in (chrooted, except for
//                       pyftpdlib's virtual root); the test inspects uploaded
//                       files here, on disk
//   <scratch>/...       configuration, certificates, the server's own logs
// The scratch folder is removed when the server object is destroyed.
//
// Lifetime: start() returns only once the server answers "220" on its port,
// or fails after `ready_limit`. stop() ends the server by its PID (its whole
// process group and every process it forked, checked by start time, so open
// sessions die with it, as on a crash) and waits a bounded time for it.
// restart() starts it again on the same port with the same root and options:
// this is how a test kills a server in the middle of a store and brings it
// back. The destructor stops a running server.
//
// TLS: explicit TLS (AUTH TLS) with TLS required on the control connection
// and protected data connections required. vsftpd ("require_ssl_reuse=YES")
// and ProFTPD (its default) also require each data connection to resume the
// control connection's TLS session, so a client that does not resume cannot
// store there; pure-ftpd and pyftpdlib cannot require it. Certificates come
// from a TestCa made for the run; point OpenSSL at it with ScopedTrustStore
// (SSL_CERT_FILE). `tls_version` limits the protocol versions the server
// accepts: ProFTPD's TLSProtocol, pyftpdlib's SSL context, and for vsftpd and
// pure-ftpd (no such switch) an OpenSSL configuration file given to that
// server process alone (OPENSSL_CONF, MinProtocol/MaxProtocol).
//
// ProFTPD's master pauses about 0.4 s after each session ends (two 200 ms
// sleeps when it reaps a child) before it accepts the next connection, and
// takes as long to end on stop(): a connection opened right after another
// one closed waits that long to be welcomed.
//
// Requirements: vsftpd, pure-ftpd and ProFTPD need root; their sessions run
// as the local account that scripts/ftp-test-servers-setup creates (run by
// scripts/install-deps --test), vsftpd logging it in through PAM and the
// other two through virtual users of their own. vsftpd is installed from
// its package; pure-ftpd and ProFTPD conflict with it as packages, so
// scripts/fetch-ftp-servers unpacks them under /var/cache/orbisk/ftp-servers.
// pyftpdlib needs Debian's /usr/bin/python3 with python3-pyftpdlib and
// python3-openssl and runs unprivileged. Call unavailable_reason() first and
// GTEST_SKIP with its text when it is not empty. Every wait here is bounded;
// nothing is left running after a test.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/expected.hpp"
#include "integration/support/loopback_ports.hpp"
#include "integration/support/test_process.hpp"

namespace orbisk::test {

enum class FtpServerKind { vsftpd, pyftpdlib, pure_ftpd, proftpd };
// explicit_tls: AUTH TLS on the usual control connection; implicit_tls: TLS
// from the first byte (vsftpd and ProFTPD only).
enum class FtpSecurity { plain, explicit_tls, implicit_tls };

// The TLS protocol versions a TLS server accepts.
enum class TlsVersion { any, tls1_2, tls1_3 };

// "vsftpd", "pyftpdlib", "pure_ftpd", "proftpd": usable in test names.
std::string_view to_string(FtpServerKind kind);
// "any", "tls12", "tls13".
std::string_view to_string(TlsVersion version);

// Every kind of server, in a fixed order.
std::vector<FtpServerKind> all_server_kinds();
// The kinds whose unavailable_reason() is empty on this machine.
std::vector<FtpServerKind> available_server_kinds();

// Which certificate the server presents.
enum class ServerCertificate {
  trusted,           // signed by the run's CA, valid for "localhost", 127.0.0.1 and ::1
  other_ca,          // valid names, signed by a CA that nobody trusts
  other_host,        // signed by the run's CA, but only for "other.invalid"
  expired,           // like trusted, but valid only in January 2020
  via_intermediate,  // like trusted, signed by an intermediate of the run's CA
                     // that the server sends after its own certificate
  via_held_intermediate,  // like trusted, signed by another intermediate of the
                          // run's CA that the server does not send: a client
                          // finds it only where it holds it already
                          // (TestCa::held_intermediate_file())
};

// The key pairs of a TestCa.
enum class CertificateKeys {
  ec,   // P-256: made in milliseconds
  rsa,  // 2048 bits, for Windows under Wine: Wine 8's crypt32 refuses an ECDSA
        // signature whose r or s is shorter than 32 bytes (about one in 128)
};

// A certificate authority made for this test run (by the openssl command),
// with a server certificate of each kind: trusted, other_ca and other_host,
// and with create_with_every_kind() the others too (ten certificates instead
// of five). Shared between servers so that one SSL_CERT_FILE fits them all.
// Removes its folder when destroyed.
class TestCa {
 public:
  struct KeyPair {
    std::filesystem::path certificate;  // PEM, then the intermediates to send with it
    std::filesystem::path key;          // PEM, unencrypted
  };

  static Expected<std::shared_ptr<const TestCa>, std::string> create(CertificateKeys keys = CertificateKeys::ec);
  static Expected<std::shared_ptr<const TestCa>, std::string> create_with_every_kind(
      CertificateKeys keys = CertificateKeys::ec);
  ~TestCa();
  TestCa(const TestCa&) = delete;
  TestCa& operator=(const TestCa&) = delete;

  const std::filesystem::path& ca_file() const { return ca_file_; }  // for SSL_CERT_FILE
  // The intermediate CA behind via_held_intermediate (PEM).
  const std::filesystem::path& held_intermediate_file() const { return held_intermediate_file_; }
  // Empty paths for a kind this CA did not make.
  const KeyPair& server(ServerCertificate kind) const;

 private:
  TestCa() = default;
  static Expected<std::shared_ptr<const TestCa>, std::string> make(CertificateKeys keys, bool every_kind);
  std::filesystem::path folder_;
  std::filesystem::path ca_file_;
  std::filesystem::path held_intermediate_file_;
  KeyPair trusted_, other_ca_, other_host_, expired_, via_intermediate_, via_held_intermediate_;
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
  // TLS only: the protocol versions the server accepts.
  TlsVersion tls_version = TlsVersion::any;
  // Every non-empty STOR is refused while every other command (CWD, DELE,
  // RNFR/RNTO, NOOP) still works: a store that fails on a healthy
  // connection. vsftpd, ProFTPD and pyftpdlib answer 550 (permission) before
  // any data; pure-ftpd has no such permission and refuses through its
  // quota instead: 552 once the data has arrived, and, as pure-ftpd does on
  // a real quota, it removes a file of that name that was there before (an
  // empty file is within the quota and stored; the quota's count is kept in
  // a ".ftpquota" file in the root).
  bool refuse_store = false;
  // Where the server listens, control and data connections alike: 127.0.0.1,
  // or ::1 alone (nothing answers on 127.0.0.1 then).
  Loopback loopback = Loopback::ipv4;
  // Bound on start() and restart(): the server must answer 220 by then.
  std::chrono::milliseconds ready_limit{10'000};
};

class FtpTestServer {
 public:
  // Empty when servers of this kind can run here; otherwise why not (not
  // root, server not installed or unpacked, test account missing), for
  // GTEST_SKIP.
  static std::string unavailable_reason(FtpServerKind kind);

  static Expected<std::unique_ptr<FtpTestServer>, std::string> start(FtpServerOptions options);

  ~FtpTestServer();  // stop(), then remove the scratch folder
  FtpTestServer(const FtpTestServer&) = delete;
  FtpTestServer& operator=(const FtpTestServer&) = delete;

  std::uint16_t port() const { return port_; }
  // The ports the server offers for data connections, both included.
  std::uint16_t passive_low() const { return passive_low_; }
  std::uint16_t passive_high() const { return passive_high_; }
  std::string address() const;  // "127.0.0.1:{port}" or "[::1]:{port}", as a profile's FtpAdress
  const std::filesystem::path& root() const { return root_; }
  // The run's CA file (to trust, also when the server presents other_ca or
  // other_host); empty in plain mode.
  std::filesystem::path ca_file() const;
  const std::string& user() const { return user_; }
  const std::string& password() const { return password_; }
  const FtpServerOptions& options() const { return options_; }

  bool is_running() const { return process_.pid > 0; }
  void stop();
  Expected<void, std::string> restart();

  // What the server process wrote on stdout/stderr, followed by its own
  // logs (vsftpd's log, pure-ftpd's transfer log, ProFTPD's system, TLS and
  // extended logs: each command and each data connection's TLS decision),
  // to explain a failure.
  std::string output() const;

 private:
  explicit FtpTestServer(FtpServerOptions options);
  Expected<void, std::string> prepare();
  Expected<void, std::string> launch();

  FtpServerOptions options_;
  std::filesystem::path scratch_;
  std::filesystem::path root_;
  std::uint16_t port_ = 0;
  std::uint16_t passive_low_ = 0, passive_high_ = 0;
  std::string user_;
  std::string password_;
  std::vector<std::string> argv_;
  std::vector<std::string> environment_;
  std::vector<std::filesystem::path> logs_;
  ProcessIdentity process_;
};

}  // namespace orbisk::test
