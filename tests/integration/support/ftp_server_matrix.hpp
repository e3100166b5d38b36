#pragma once
// Tables of test servers for GoogleTest value-parameterised tests: one test
// body runs against every kind of server, plain and TLS, and each TLS
// protocol version, on either loopback, without copies. A kind that cannot run here is skipped
// with the reason, not left out, so a run shows what it did not cover.
//
//   class MyTest : public ServerMatrixTest {};
//   TEST_P(MyTest, Works) { auto server = start_server(); ... }
//   INSTANTIATE_TEST_SUITE_P(Servers, MyTest,
//       testing::ValuesIn(server_variants({FtpSecurity::plain, FtpSecurity::explicit_tls})),
//       variant_name);

#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "integration/support/ftp_servers.hpp"

namespace orbisk::test {

struct ServerVariant {
  FtpServerKind kind;
  FtpSecurity security;
  TlsVersion tls_version = TlsVersion::any;  // TLS only
  Loopback loopback = Loopback::ipv4;
};

// Every kind in each of `securities`: a plain variant once, a TLS variant
// once per version in `versions`; each of them on every loopback of
// `loopbacks`.
std::vector<ServerVariant> server_variants(const std::vector<FtpSecurity>& securities,
                                           const std::vector<TlsVersion>& versions = {TlsVersion::any},
                                           const std::vector<Loopback>& loopbacks = {Loopback::ipv4});

// "vsftpd_plain", "proftpd_tls", "pure_ftpd_tls13", "proftpd_tls_ipv6": a
// test name's suffix.
std::string variant_name(const testing::TestParamInfo<ServerVariant>& info);

// How GoogleTest prints a variant in its messages.
void PrintTo(const ServerVariant& variant, std::ostream* out);

// A fixture for such tables: skips a kind that cannot run here, makes one CA
// for the suite and trusts it (SSL_CERT_FILE) during each test.
class ServerMatrixTest : public testing::TestWithParam<ServerVariant> {
 protected:
  static void SetUpTestSuite();
  static void TearDownTestSuite();
  void SetUp() override;
  void TearDown() override;

  // The variant's kind, security, TLS version and loopback, with the suite's CA.
  FtpServerOptions server_options() const;
  // Starts a server; a failure is reported with its reason and gives null.
  std::unique_ptr<FtpTestServer> start_server(FtpServerOptions options);
  std::unique_ptr<FtpTestServer> start_server() { return start_server(server_options()); }
  bool secure() const { return GetParam().security != FtpSecurity::plain; }

 private:
  // GoogleTest shares suite state through statics: made and dropped by
  // each suite's own SetUpTestSuite/TearDownTestSuite.
  static inline std::shared_ptr<const TestCa> suite_ca_;
  std::unique_ptr<ScopedTrustStore> trust_;
};

}  // namespace orbisk::test
