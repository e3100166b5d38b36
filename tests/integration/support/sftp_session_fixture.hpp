#pragma once
// What the SFTP session's tests share: a fixture that starts one of the SFTP
// test servers (skipping the test where it cannot run) and opens sessions to
// it, and the suite that runs every test body against each server.

#include <gtest/gtest.h>

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/expected.hpp"
#include "integration/support/sftp_client_setup.hpp"
#include "integration/support/sftp_servers.hpp"
#include "sftp/sftp_session.hpp"
#include "support/test_limits.hpp"

namespace orbisk::test {

using Session = std::unique_ptr<TransferSession>;

inline Timings short_timings() {
  Timings t = test::loopback_timings();
  t.file_limit = 5s;
  return t;
}

inline std::vector<std::string> set_names() {
  std::vector<std::string> names;
  for (int k = 1; k <= 30; ++k) names.push_back("image" + std::to_string(k) + ".jpg");
  return names;
}

inline std::string failure_text(const Expected<Session, OpenFailure>& opened) {
  return opened ? std::string("opened") : opened.error().text;
}

class SftpFixture : public ::testing::Test {
 protected:
  void start_server(SftpServerOptions options) {
    if (auto reason = SftpTestServer::unavailable_reason(options.kind, options.external_sftp_server);
        !reason.empty()) {
      GTEST_SKIP() << reason;
    }
    auto started = SftpTestServer::start(options);
    ASSERT_TRUE(started) << started.error();
    server_ = std::move(*started);
    ssh_.known_hosts(server_->known_hosts_line() + "\n");
  }

  sftp::Login password_login() const { return {server_->user(), server_->password(), ssh_.path(), {}}; }
  sftp::Login key_login() const {
    ssh_.key(server_->client_key());
    return {server_->user(), {}, ssh_.path(), {}};
  }

  asio::awaitable<Expected<Session, OpenFailure>> open(sftp::Login login, std::uint16_t port = 0,
                                                       ProtocolTrace* trace = nullptr) {
    co_return co_await sftp::open_session("127.0.0.1", port == 0 ? server_->port() : port, std::move(login),
                                          short_timings(), {}, trace, 1);
  }

  // Opens with the password; empty (and a failed expectation) when it cannot.
  asio::awaitable<Session> open_or_fail(ProtocolTrace* trace = nullptr) {
    const auto password = password_login();
    auto opened = co_await open(password, 0, trace);
    EXPECT_TRUE(opened) << failure_text(opened) << "\n" << server_->output();
    co_return opened ? std::move(*opened) : nullptr;
  }

  std::unique_ptr<SftpTestServer> server_;
  SshFolder ssh_;
};

class SftpSessionTest : public SftpFixture, public ::testing::WithParamInterface<SftpServerKind> {
 protected:
  void SetUp() override { start_server({GetParam()}); }
};

}  // namespace orbisk::test
