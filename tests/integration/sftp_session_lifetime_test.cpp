// The SFTP session's life once open, against the same servers as
// sftp_session_test.cpp: requests that go out together, keep-alive and
// goodbye, a server that stops answering or whose file server ends, a cut
// connection and a cancelled store.

#include "sftp/sftp_session.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "integration/support/binary_bytes.hpp"
#include "integration/support/holding_relay.hpp"
#include "support/run_coroutine.hpp"
#include "support/test_limits.hpp"
#include "integration/support/sftp_client_setup.hpp"
#include "integration/support/sftp_servers.hpp"
#include "integration/support/sftp_session_fixture.hpp"
#include "relay/delay_relay.hpp"

namespace orbisk::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// ---- requests together -------------------------------------------------------

// Counted by a relay in front of the server: the client's flights, each a
// burst of bytes sent after the server last spoke. Requests sent together
// make one flight; requests each waiting for the last answer, one each.
TEST_P(SftpSessionTest, IndependentRequestsGoOutTogether) {
  DelayRelay relay(DelayRelay::PlainBytes{server_->port()}, {});
  ssh_.known_hosts("[127.0.0.1]:" + std::to_string(relay.port()) + " " + server_->host_public_key() + "\n");
  for (int k = 1; k <= 30; ++k) write_file(server_->root() / ("image" + std::to_string(k) + ".jpg"), "x");
  run_coroutine([&]() -> asio::awaitable<void> {
    const auto password = password_login();
    auto opened = co_await open(password, relay.port());
    EXPECT_TRUE(opened) << failure_text(opened);
    if (!opened) co_return;
    auto& session = *opened;

    relay.reset_counts();
    EXPECT_TRUE(co_await session->probe(set_names()));
    EXPECT_EQ(relay.client_flights(), 1u) << "30 presence checks";

    relay.reset_counts();
    std::vector<FolderChange> shift{{FolderChange::Kind::remove, "image30.jpg", {}}};
    for (int k = 29; k >= 1; --k) {
      shift.push_back({FolderChange::Kind::rename, "image" + std::to_string(k) + ".jpg", "image" + std::to_string(k + 1) + ".jpg"});
    }
    EXPECT_TRUE(co_await session->change(shift));
    EXPECT_EQ(relay.client_flights(), 1u) << "a shift of 30 changes";

    // Probe and OPEN together, then the data and the CLOSE.
    relay.reset_counts();
    const auto bytes = binary_bytes(60'000, 9);
    PiecewiseSource source(bytes, 60'000);
    EXPECT_TRUE(co_await session->probe_and_store(set_names(), "orbisk-ftp1-upload.tmp", source));
    EXPECT_EQ(relay.client_flights(), 2u) << "a probe with a small store";
    EXPECT_EQ(read_file_bytes(server_->root() / "orbisk-ftp1-upload.tmp"), bytes);
  });
}

// ---- keep-alive, goodbye -------------------------------------------------------

TEST_P(SftpSessionTest, KeepAliveAnswersAndCloseSaysGoodbye) {
  run_coroutine([&]() -> asio::awaitable<void> {
    auto session = co_await open_or_fail();
    if (!session) co_return;
    EXPECT_TRUE(co_await session->keep_alive());
    EXPECT_TRUE(co_await session->close());
    EXPECT_TRUE(session->is_lost());
    EXPECT_FALSE(co_await session->keep_alive());
  });
  if (GetParam() == SftpServerKind::openssh) {
    // sshd: "Received disconnect from ... 11: Goodbye", the client's own words.
    const auto deadline = Clock::now() + 5s;
    while (server_->output().find("11: Goodbye") == std::string::npos && Clock::now() < deadline) {
      std::this_thread::sleep_for(20ms);
    }
    EXPECT_NE(server_->output().find("11: Goodbye"), std::string::npos) << server_->output();
  }
}

// A server that stops answering: each wait ends at its limit, and the
// session is lost.
TEST_P(SftpSessionTest, AServerThatStopsAnsweringLosesTheSessionAtTheLimit) {
  run_coroutine([&]() -> asio::awaitable<void> {
    Timings timings = short_timings();
    timings.reply_limit = 1s;
    auto opened = co_await sftp::open_session("127.0.0.1", server_->port(), password_login(), timings, {}, nullptr, 1);
    EXPECT_TRUE(opened) << failure_text(opened);
    if (!opened) co_return;
    // Frozen, with every connection open: nothing more comes back.
    server_->freeze();
    const auto started = Clock::now();
    auto presence = co_await (*opened)->probe(set_names());
    const auto waited = Clock::now() - started;
    server_->thaw();
    EXPECT_FALSE(presence);
    EXPECT_TRUE((*opened)->is_lost());
    EXPECT_GE(waited, 900ms);
    if (!presence) {
      EXPECT_EQ(presence.error().text, "Connection error: Connection timed out");
    }
  });
}

// The descriptors of this process connected to `port` on loopback.
std::vector<int> sockets_connected_to(std::uint16_t port) {
  std::vector<int> found;
  for (int fd = 0; fd < 4096; ++fd) {
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0) continue;
    if (peer.sin_family == AF_INET && ntohs(peer.sin_port) == port) found.push_back(fd);
  }
  return found;
}

// libssh2 still says goodbye to the channel when the lost session is
// destroyed: that must never reach the socket that has its descriptor's
// number by then (another profile's connection, a name lookup's).
TEST_P(SftpSessionTest, ALostSessionWritesNothingToTheSocketThatComesAfterIt) {
  run_coroutine([&]() -> asio::awaitable<void> {
    auto session = co_await open_or_fail();
    if (!session) co_return;
    const auto own = sockets_connected_to(server_->port());
    EXPECT_EQ(own.size(), 1u);
    if (own.size() != 1) co_return;
    server_->stop();
    EXPECT_FALSE(co_await session->keep_alive());
    EXPECT_TRUE(session->is_lost());
    // New descriptors take the lowest numbers free: the lost session's, if
    // it were free.
    std::vector<std::array<int, 2>> pairs;
    bool number_reused = false;
    while (pairs.size() < 64 && !number_reused) {
      std::array<int, 2> pair{-1, -1};
      if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair.data()) != 0) break;
      pairs.push_back(pair);
      number_reused = pair[0] == own.front() || pair[1] == own.front();
    }
    EXPECT_FALSE(number_reused) << "the lost session's descriptor was closed while libssh2 still named it";
    session.reset();
    for (const auto& pair : pairs) {
      for (const int end : pair) {
        char byte = 0;
        EXPECT_EQ(recv(end, &byte, 1, MSG_DONTWAIT), -1) << "descriptor " << end << " received SSH bytes";
      }
      close(pair[0]);
      close(pair[1]);
    }
  });
}

// sshd with OpenSSH's sftp-server as a process of its own: the file side
// can hang (SIGSTOP, as on a dead disk) while SSH itself keeps answering,
// and sshd sends a keep-alive every second.
class SftpSeparateFileServerTest : public SftpFixture {
 protected:
  void SetUp() override {
    SftpServerOptions options;
    options.external_sftp_server = true;
    options.client_alive_interval_seconds = 1;
    start_server(options);
  }
  void TearDown() override {
    if (server_) server_->signal_sftp_servers(SIGCONT);
  }
};

TEST_F(SftpSeparateFileServerTest, ARequestOrAStoreFailsAtItsLimitThoughSshStillAnswersAndTheNextSessionWorks) {
  using namespace asio::experimental::awaitable_operators;
  const auto bytes = binary_bytes(8 * 1024 * 1024, 21);
  for (const bool store : {false, true}) {
    SCOPED_TRACE(store ? "store" : "probe");
    run_coroutine([&]() -> asio::awaitable<void> {
      // Beyond sshd's keep-alive period (a second, counted in whole seconds:
      // about two): the keep-alives come within every limit.
      Timings timings = short_timings();
      timings.reply_limit = 4s;
      timings.data_idle_limit = 4s;
      auto opened = co_await sftp::open_session("127.0.0.1", server_->port(), key_login(), timings, {}, nullptr, 1);
      EXPECT_TRUE(opened) << failure_text(opened) << "\n" << server_->output();
      if (!opened) co_return;
      TransferSession& session = **opened;
      std::size_t stopped = 0;
      // The store's file server stops once 1 MiB has been handed over.
      PiecewiseSource source(bytes, 256 * 1024, [&](std::size_t pieces) {
        if (pieces == 4) stopped = server_->signal_sftp_servers(SIGSTOP);
      });
      if (!store) stopped = server_->signal_sftp_servers(SIGSTOP);
      auto operation = [&]() -> asio::awaitable<TransferResult> {
        if (store) co_return co_await session.store("big.tmp", source);
        auto presence = co_await session.probe(set_names());
        if (!presence) co_return unexpected(std::move(presence.error()));
        co_return TransferResult{};
      };
      // The test's own guard, far beyond the limit: without an answer limit
      // of its own, the wait would go on as long as the keep-alives.
      asio::steady_timer guard(co_await asio::this_coro::executor, 30s);
      auto outcome =
          co_await (operation() || guard.async_wait(asio::experimental::as_tuple(asio::use_awaitable)));
      EXPECT_EQ(stopped, 1u);
      EXPECT_EQ(outcome.index(), 0u) << "still waiting after 30 s";
      if (outcome.index() == 0) {
        const auto& result = std::get<0>(outcome);
        EXPECT_FALSE(result);
        if (!result) {
          EXPECT_EQ(result.error().text, "Connection error: Connection timed out");
        }
      }
      EXPECT_TRUE(session.is_lost());
    });
    server_->signal_sftp_servers(SIGCONT);
    run_coroutine([&]() -> asio::awaitable<void> {
      auto opened = co_await open(key_login());
      EXPECT_TRUE(opened) << failure_text(opened) << "\n" << server_->output();
      if (!opened) co_return;
      auto presence = co_await (*opened)->probe(set_names());
      EXPECT_TRUE(presence);
    });
  }
}

// Once an answer is held by `relay`, ends the file server; what sshd sends
// then (the channel's end) joins the answer, and all goes out in one write.
void end_file_server_after_answer(HoldingRelay& relay, SftpTestServer& server) {
  const auto deadline = Clock::now() + 10s;
  while (relay.held_bytes() == 0 && Clock::now() < deadline) std::this_thread::sleep_for(5ms);
  const std::size_t answer = relay.held_bytes();
  server.signal_sftp_servers(SIGTERM);
  while (relay.held_bytes() == answer && Clock::now() < deadline) std::this_thread::sleep_for(5ms);
  std::this_thread::sleep_for(200ms);  // the rest of the channel's end
  relay.release();
}

// A server that answers and ends the channel at once: the answer and the
// end reach the client in one read (the relay holds them back until both
// are there). The rename was done, and is said to be.
TEST_F(SftpSeparateFileServerTest, AnAnswerThatComesWithTheChannelsEndCounts) {
  write_file(server_->root() / "orbisk-ftp1-upload.tmp", "picture");
  HoldingRelay relay(server_->port());
  ASSERT_TRUE(relay.listening());
  ssh_.known_hosts("[127.0.0.1]:" + std::to_string(relay.port()) + " " + server_->host_public_key() + "\n");
  run_coroutine([&]() -> asio::awaitable<void> {
    auto opened = co_await open(key_login(), relay.port());
    EXPECT_TRUE(opened) << failure_text(opened) << "\n" << server_->output();
    if (!opened) co_return;
    std::vector<FolderChange> rename(1);
    rename[0] = {FolderChange::Kind::rename, "orbisk-ftp1-upload.tmp", "image1.jpg"};
    relay.hold();
    std::thread ender(end_file_server_after_answer, std::ref(relay), std::ref(*server_));
    auto outcomes = co_await (*opened)->change(std::move(rename));
    ender.join();
    EXPECT_TRUE(outcomes) << (outcomes ? std::string() : outcomes.error().text);
    if (outcomes) {
      EXPECT_EQ(*outcomes, std::vector<ChangeOutcome>{ChangeOutcome::done});
    }
  });
  EXPECT_EQ(read_file_text(server_->root() / "image1.jpg"), "picture");
}

// ---- a cut connection, a stop ---------------------------------------------------

TEST_P(SftpSessionTest, AConnectionCutInTheMiddleOfTheWritesLosesTheSessionAndLeavesOnlyTheTemporary) {
  for (int k = 1; k <= 3; ++k) write_file(server_->root() / ("image" + std::to_string(k) + ".jpg"), "picture " + std::to_string(k));
  const auto bytes = binary_bytes(16 * 1024 * 1024, 11);
  run_coroutine([&]() -> asio::awaitable<void> {
    auto session = co_await open_or_fail();
    if (!session) co_return;
    // The server and its sessions die once 2 MiB have been handed over.
    PiecewiseSource source(bytes, 256 * 1024, [&](std::size_t pieces) {
      if (pieces == 8) server_->stop();
    });
    auto stored = co_await session->probe_and_store(set_names(), "orbisk-ftp1-upload.tmp", source);
    EXPECT_FALSE(stored);
    EXPECT_TRUE(session->is_lost());
    EXPECT_LT(source.pieces_given(), 64u) << "the store went on after the cut";
    EXPECT_FALSE(co_await session->keep_alive());
  });
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(server_->root())) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"image1.jpg", "image2.jpg", "image3.jpg", "orbisk-ftp1-upload.tmp"}));
  for (int k = 1; k <= 3; ++k) {
    EXPECT_EQ(read_file_text(server_->root() / ("image" + std::to_string(k) + ".jpg")), "picture " + std::to_string(k));
  }
  EXPECT_LT(fs::file_size(server_->root() / "orbisk-ftp1-upload.tmp"), bytes.size());
}

// Whether the trace shows the CLOSE of an abandoned store sent and answered OK.
bool abandoned_file_closed(const RecordingTrace& trace) {
  std::string id;
  for (const auto& line : trace.lines()) {
    if (id.empty() && line.direction == ProtocolTrace::Direction::sent && line.text.starts_with("CLOSE (store abandoned)")) {
      id = line.text.substr(line.text.rfind(" (#"));
    } else if (!id.empty() && line.direction == ProtocolTrace::Direction::received && line.text.starts_with("STATUS 0 ") &&
               line.text.ends_with(id)) {
      return true;
    }
  }
  return false;
}

// Runs `operation` with a cancellation slot; `stop` ends it.
template <typename T>
asio::awaitable<std::optional<T>> stoppable(asio::awaitable<T> operation, asio::cancellation_signal& stop) {
  std::optional<T> result;
  auto run = [&]() -> asio::awaitable<void> { result.emplace(co_await std::move(operation)); };
  try {
    co_await asio::co_spawn(co_await asio::this_coro::executor, run(),
                            asio::bind_cancellation_slot(stop.slot(), asio::use_awaitable));
  } catch (const std::exception& e) {
    ADD_FAILURE() << "the stopped operation threw: " << e.what();
  }
  co_return result;
}

TEST_P(SftpSessionTest, AStopEndsAStoreAtOnceAndRecoverBringsTheSessionBackInStep) {
  const auto bytes = binary_bytes(16 * 1024 * 1024, 12);
  RecordingTrace trace;
  run_coroutine([&]() -> asio::awaitable<void> {
    auto session = co_await open_or_fail(&trace);
    if (!session) co_return;
    asio::cancellation_signal stop;
    PiecewiseSource source(bytes, 256 * 1024, [&](std::size_t pieces) {
      if (pieces == 8) stop.emit(asio::cancellation_type::terminal);
    });
    auto stored = co_await stoppable(session->probe_and_store(set_names(), "orbisk-ftp1-upload.tmp", source), stop);
    EXPECT_TRUE(stored && !*stored);
    if (stored && !*stored) {
      EXPECT_EQ(stored->error().text, "Connection error: Operation aborted.");
    }
    EXPECT_LE(source.pieces_given(), 9u) << "the store went on after the stop";
    EXPECT_FALSE(session->is_lost());

    EXPECT_TRUE(co_await session->recover(Clock::now() + 5s));
    EXPECT_TRUE(abandoned_file_closed(trace));
    // Back in step: every later answer is the right one.
    const std::vector<std::string> names{"orbisk-ftp1-upload.tmp", "image1.jpg"};
    auto presence = co_await session->probe(names);
    EXPECT_TRUE(presence && *presence == (std::vector<Presence>{Presence::present, Presence::absent}));
    const auto small = binary_bytes(70'000, 13);
    PiecewiseSource again(small, 70'000);
    EXPECT_TRUE(co_await session->store("orbisk-ftp1-upload.tmp", again));
    EXPECT_EQ(read_file_bytes(server_->root() / "orbisk-ftp1-upload.tmp"), small);
    EXPECT_TRUE(co_await session->keep_alive());
    EXPECT_TRUE(co_await session->close());
  });
}

// Stopped while the OPEN's answer is on its way (a slow link): the file is
// closed once its handle arrives, during recover().
TEST_P(SftpSessionTest, AStopBeforeTheFileIsOpenClosesItWhenItsHandleArrives) {
  DelayRelay relay(DelayRelay::PlainBytes{server_->port()}, {100ms, 0});
  ssh_.known_hosts("[127.0.0.1]:" + std::to_string(relay.port()) + " " + server_->host_public_key() + "\n");
  RecordingTrace trace;
  run_coroutine([&]() -> asio::awaitable<void> {
    const auto password = password_login();
    auto opened = co_await open(password, relay.port(), &trace);
    EXPECT_TRUE(opened) << failure_text(opened);
    if (!opened) co_return;
    auto& session = *opened;
    asio::cancellation_signal stop;
    asio::steady_timer soon(co_await asio::this_coro::executor, 50ms);
    soon.async_wait([&](std::error_code) { stop.emit(asio::cancellation_type::terminal); });
    const auto bytes = binary_bytes(1000, 14);
    PiecewiseSource source(bytes, 1000);
    auto stored = co_await stoppable(session->store("orbisk-ftp1-upload.tmp", source), stop);
    EXPECT_TRUE(stored && !*stored);
    EXPECT_EQ(source.pieces_given(), 0u);
    EXPECT_TRUE(co_await session->recover(Clock::now() + 5s));
    EXPECT_TRUE(abandoned_file_closed(trace));
    // Any other operation without recover() first gives the session up.
    asio::cancellation_signal second;
    asio::steady_timer later(co_await asio::this_coro::executor, 50ms);
    later.async_wait([&](std::error_code) { second.emit(asio::cancellation_type::terminal); });
    auto probed = co_await stoppable(session->probe(set_names()), second);
    EXPECT_TRUE(probed && !*probed);
    EXPECT_FALSE(co_await session->keep_alive());
    EXPECT_TRUE(session->is_lost());
  });
}

}  // namespace
}  // namespace orbisk::test
