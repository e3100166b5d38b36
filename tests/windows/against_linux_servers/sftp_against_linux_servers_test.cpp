// The SFTP session, built for Windows, against the Linux SFTP servers
// (sshd, ProFTPD's mod_sftp) on loopback. tests/windows/wine_driver starts each
// server and runs these tests under Wine with it in the environment:
//   ORBISK_TEST_SFTP_PORT, ORBISK_TEST_SFTP_USER, ORBISK_TEST_SFTP_PASSWORD
//   ORBISK_TEST_SFTP_ROOT         the server's login folder, as a Windows path
//   ORBISK_TEST_SFTP_SSH_FILES    a folder holding the server's known_hosts
//                                 line and the authorised key (id_ed25519)
//   ORBISK_TEST_SFTP_FINGERPRINT  the host key's fingerprint by ssh-keygen
// The key files go where a Windows user keeps them, %USERPROFILE%\.ssh of
// the Wine prefix the driver made for this run. Windows's OpenSSH agent
// (a named pipe served by a Windows service) cannot run under Wine: the
// session looks for it there and, finding none, goes on to the key files.

#include <gtest/gtest.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "platform/path_text.hpp"
#include "platform/ssh_user.hpp"
#include "sftp/sftp_session.hpp"
#include "support/run_coroutine.hpp"
#include "support/file_contents.hpp"
#include "support/random_bytes.hpp"
#include "support/scratch_dir.hpp"
#include "support/server_or_skip.hpp"
#include "support/test_limits.hpp"

namespace orbisk {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Session = std::unique_ptr<TransferSession>;
using test::random_bytes;
using test::read_file_bytes;

std::string environment(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

struct SftpServer {
  std::uint16_t port = 0;
  std::string user, password, fingerprint;
  fs::path root, ssh_files;
};

std::optional<SftpServer> server_from_environment() {
  SftpServer server;
  const std::string port = environment("ORBISK_TEST_SFTP_PORT");
  if (port.empty()) return std::nullopt;
  server.port = static_cast<std::uint16_t>(std::stoi(port));
  server.user = environment("ORBISK_TEST_SFTP_USER");
  server.password = environment("ORBISK_TEST_SFTP_PASSWORD");
  server.fingerprint = environment("ORBISK_TEST_SFTP_FINGERPRINT");
  server.root = platform::path_from_utf8(environment("ORBISK_TEST_SFTP_ROOT"));
  server.ssh_files = platform::path_from_utf8(environment("ORBISK_TEST_SFTP_SSH_FILES"));
  return server;
}

// The server the driver started, or a skip when this runs without it.
test::ServerStart<SftpServer> given_server() {
  return test::given_or_skip(server_from_environment(), "no server given (tests/windows/wine_driver runs these)");
}

class Pieces final : public ByteSource {
 public:
  Pieces(std::span<const std::uint8_t> bytes, std::size_t piece, std::function<void(std::size_t)> after = {})
      : bytes_(bytes), piece_(piece), after_(std::move(after)) {}
  asio::awaitable<Expected<std::span<const std::uint8_t>, TransferError>> next_piece() override {
    if (given_ > 0 && after_) after_(given_);
    const std::size_t size = std::min(piece_, bytes_.size() - at_);
    auto next = bytes_.subspan(at_, size);
    at_ += size;
    if (size > 0) ++given_;
    co_return next;
  }
  std::size_t given() const { return given_; }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t piece_;
  std::function<void(std::size_t)> after_;
  std::size_t at_ = 0, given_ = 0;
};

// Two threads, as the product's runtime does.
template <typename Scenario>
void run(Scenario&& scenario) {
  test::run_coroutine(scenario, test::long_scenario_limit, /*threads=*/2);
}

asio::awaitable<Expected<Session, OpenFailure>> open(const SftpServer& server, sftp::Login login) {
  co_return co_await sftp::open_session("127.0.0.1", server.port, std::move(login), test::wine_sftp_timings(), {}, nullptr, 1);
}

// The server's known_hosts entry and key, put where a Windows user keeps them.
void install_user_ssh_files(const SftpServer& server) {
  const fs::path folder = platform::user_ssh_folder();
  ASSERT_FALSE(folder.empty());
  fs::create_directories(folder);
  for (const char* name : {"known_hosts", "id_ed25519"}) {
    fs::copy_file(server.ssh_files / name, folder / name, fs::copy_options::overwrite_existing);
  }
}

TEST(WineSftp, TheProfilesSshFolderHoldsKnownHostsAndTheKey) {
  ORBISK_SERVER_OR_SKIP(server, given_server());
  const fs::path expected = platform::path_from_utf8(environment("USERPROFILE")) / ".ssh";
  EXPECT_EQ(platform::user_ssh_folder(), expected);
  EXPECT_EQ(platform::ssh_agent_address(), R"(\\.\pipe\openssh-ssh-agent)");
  install_user_ssh_files(server);
  run([&]() -> asio::awaitable<void> {
    // No agent under Wine: the key file is what logs in.
    const sftp::Login login{server.user, {}, platform::user_ssh_folder(), platform::ssh_agent_address()};
    auto opened = co_await open(server, login);
    EXPECT_TRUE(opened) << (opened ? "" : opened.error().text);
    if (!opened) co_return;
    auto& session = *opened;
    const auto bytes = random_bytes(3 * 1024 * 1024 + 5, 1);
    Pieces source(bytes, 256 * 1024);
    std::vector<std::string> names;
    for (int k = 1; k <= 30; ++k) names.push_back("image" + std::to_string(k) + ".jpg");
    auto presence = co_await session->probe_and_store(names, "orbisk-ftp1-upload.tmp", source);
    EXPECT_TRUE(presence) << (presence ? "" : presence.error().text);
    const std::vector<FolderChange> publish{{FolderChange::Kind::rename, "orbisk-ftp1-upload.tmp", "image1.jpg"}};
    auto outcomes = co_await session->change(publish);
    EXPECT_TRUE(outcomes && outcomes->front() == ChangeOutcome::done);
    EXPECT_EQ(read_file_bytes(server.root / "image1.jpg"), bytes);
    EXPECT_TRUE(co_await session->keep_alive());
    EXPECT_TRUE(co_await session->close());
  });
}

TEST(WineSftp, PasswordLoginAndAStopThatRecovers) {
  ORBISK_SERVER_OR_SKIP(server, given_server());
  install_user_ssh_files(server);
  run([&]() -> asio::awaitable<void> {
    const sftp::Login login{server.user, server.password, platform::user_ssh_folder(), {}};
    auto opened = co_await open(server, login);
    EXPECT_TRUE(opened) << (opened ? "" : opened.error().text);
    if (!opened) co_return;
    auto& session = *opened;
    const auto bytes = random_bytes(16 * 1024 * 1024, 2);
    asio::cancellation_signal stop;
    Pieces source(bytes, 256 * 1024, [&](std::size_t pieces) {
      if (pieces == 8) stop.emit(asio::cancellation_type::terminal);
    });
    std::optional<TransferResult> stored;
    auto store = [&]() -> asio::awaitable<void> { stored.emplace(co_await session->store("stopped.jpg", source)); };
    co_await asio::co_spawn(co_await asio::this_coro::executor, store(),
                            asio::bind_cancellation_slot(stop.slot(), asio::use_awaitable));
    EXPECT_TRUE(stored && !*stored);
    EXPECT_LE(source.given(), 9u);
    EXPECT_TRUE(co_await session->recover(std::chrono::steady_clock::now() + 10s));
    const auto small = random_bytes(100'000, 3);
    Pieces again(small, 100'000);
    EXPECT_TRUE(co_await session->store("stopped.jpg", again));
    EXPECT_EQ(read_file_bytes(server.root / "stopped.jpg"), small);
    EXPECT_TRUE(co_await session->close());
  });
}

TEST(WineSftp, AnUnknownHostKeyIsRefusedWithItsFingerprint) {
  ORBISK_SERVER_OR_SKIP(server, given_server());
  orbisk::testing::ScratchDir empty("orbisk-no-known-hosts");
  run([&]() -> asio::awaitable<void> {
    const sftp::Login login{server.user, server.password, empty.path(), {}};
    auto opened = co_await open(server, login);
    EXPECT_FALSE(opened);
    if (opened) co_return;
    EXPECT_EQ(opened.error().stage, OpenFailure::Stage::host_key);
    EXPECT_NE(opened.error().text.find("ED25519 key " + server.fingerprint), std::string::npos) << opened.error().text;
  });
}

}  // namespace
}  // namespace orbisk
