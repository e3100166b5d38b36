/*
 * Expands lists of securities, TLS versions and loopbacks into a table of server variants, and
 * runs each parameterised test against one of them. The suite makes a single CA up front; SetUp()
 * puts it in the trust store for one test, and server_options() gives the same CA to the server,
 * so both ends agree on it.
 */
#include "integration/support/ftp_server_matrix.hpp"

namespace orbisk::test {

std::vector<ServerVariant> server_variants(const std::vector<FtpSecurity>& securities,
                                           const std::vector<TlsVersion>& versions,
                                           const std::vector<Loopback>& loopbacks) {
  std::vector<ServerVariant> variants;
  for (auto loopback : loopbacks) {
    for (auto kind : all_server_kinds()) {
      for (auto security : securities) {
        if (security == FtpSecurity::plain) {
          variants.push_back({kind, security, TlsVersion::any, loopback});
          continue;
        }
        // With versions {tls1_2, tls1_3} and securities {plain, explicit_tls}, each kind yields 1
        // + 2 = 3 variants, so four kinds on one loopback give 12. An empty list of versions
        // leaves out the TLS variants altogether.
        for (auto version : versions) variants.push_back({kind, security, version, loopback});
      }
    }
  }
  return variants;
}

std::string variant_name(const testing::TestParamInfo<ServerVariant>& info) {
  const auto& v = info.param;
  std::string name(to_string(v.kind));
  if (v.security == FtpSecurity::plain) {
    name += "_plain";
  } else if (v.tls_version == TlsVersion::any) {
    name += "_tls";
  } else {
    name += "_" + std::string(to_string(v.tls_version));
  }
  // IPv4 variants keep the names they always had.
  if (v.loopback == Loopback::ipv6) name += "_ipv6";
  return name;
}

void PrintTo(const ServerVariant& variant, std::ostream* out) {
  *out << to_string(variant.kind) << (variant.security == FtpSecurity::plain ? " plain" : " TLS ")
       << (variant.security == FtpSecurity::plain ? "" : to_string(variant.tls_version)) << " on "
       << loopback_literal(variant.loopback);
}

void ServerMatrixTest::SetUpTestSuite() {
  auto ca = TestCa::create();
  if (ca) suite_ca_ = *ca;
}

void ServerMatrixTest::TearDownTestSuite() { suite_ca_.reset(); }

void ServerMatrixTest::SetUp() {
  if (auto reason = FtpTestServer::unavailable_reason(GetParam().kind); !reason.empty()) GTEST_SKIP() << reason;
  // Checked after the skip, so a kind that cannot run here is still skipped when SetUpTestSuite()
  // left the CA null.
  ASSERT_TRUE(suite_ca_) << "the run's CA could not be made";
  trust_ = std::make_unique<ScopedTrustStore>(suite_ca_->ca_file());
}

void ServerMatrixTest::TearDown() { trust_.reset(); }

FtpServerOptions ServerMatrixTest::server_options() const {
  FtpServerOptions options;
  options.kind = GetParam().kind;
  options.security = GetParam().security;
  options.tls_version = GetParam().tls_version;
  options.loopback = GetParam().loopback;
  options.ca = suite_ca_;
  return options;
}

std::unique_ptr<FtpTestServer> ServerMatrixTest::start_server(FtpServerOptions options) {
  auto server = FtpTestServer::start(std::move(options));
  // EXPECT does not end the test and the caller gets null, so a test must check the pointer before
  // using it.
  EXPECT_TRUE(server) << (server ? "" : server.error());
  return server ? std::move(*server) : nullptr;
}

}  // namespace orbisk::test
