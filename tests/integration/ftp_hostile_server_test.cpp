/*
 * Pits the FTP client against a scripted server that answers late, wrongly, partly or never, and
 * checks the error text, whether the connection counts as lost, and how long it took. A test hands
 * a script to ScriptedFtpServer, where it reads commands and sends replies through Session, while
 * the client's coroutine runs in run_coroutine(). A script typically returns when a command is not
 * the one it expects, so a wrong dialogue surfaces as a failed client operation or a differing
 * command list. Command lists and received bytes are read after finish(). The last tests compare
 * traced state transitions instead.
 */
#include "ftp/ftp_client.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string_view>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/this_coro.hpp>
#include <functional>
#include <memory>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "support/run_coroutine.hpp"
#include "transfer/protocol_trace.hpp"
#include "support/test_limits.hpp"
#include "integration/support/ftp_scripted_server.hpp"

namespace orbisk::ftp {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using test::ScriptedFtpServer;
using Session = ScriptedFtpServer::Session;
using Clock = std::chrono::steady_clock;

std::string text_of(const Result& result) { return result ? std::string("success") : result.error().text; }

// The usual opening: welcome, USER/PASS, TYPE I.
void greet_and_log_in(Session& s) {
  s.send("220 Scripted\r\n");
  if (s.command().rfind("USER", 0) != 0) return;
  s.send("331 Password?\r\n");
  if (s.command().rfind("PASS", 0) != 0) return;
  s.send("230 In\r\n");
  if (s.command() != "TYPE I") return;
  s.send("200 Binary\r\n");
}

// Connects and logs in; nothing when that fails (the test has failed then).
asio::awaitable<std::optional<Connection>> open(const ScriptedFtpServer& server) {
  auto connection = co_await Connection::connect(server.address(), test::scripted_server_timings());
  EXPECT_TRUE(connection) << (connection ? "" : connection.error().text);
  if (!connection) co_return std::nullopt;
  auto login = co_await connection->login("station", "secret");
  EXPECT_TRUE(login) << text_of(login);
  if (!login) co_return std::nullopt;
  co_return std::move(*connection);
}

TEST(FtpHostileServer, MultiLineRepliesPreliminariesAndShortcutsAreAccepted) {
  auto server = ScriptedFtpServer::start([](Session& s) {
    s.send("120 Ready in a moment\r\n220-Welcome\r\n220-to the\r\n220 station\r\n");
    if (s.command() != "USER station") return;
    s.send("230-No password needed\n230 Logged in\n");  // bare LF line ends
    if (s.command() != "TYPE I") return;
    s.send("504 TYPE I not supported here\r\n");  // refused: the client goes on
    if (s.command() != "NOOP") return;
    // The middle line has no code at all and still belongs to the reply, which ends at 200 with a
    // space.
    s.send("200-Still\r\n here\r\n200 ok\r\n");
    if (s.command() != "QUIT") return;
    s.send("221 Bye\r\n");
  });
  ASSERT_TRUE(server);
  test::run_coroutine([&]() -> asio::awaitable<void> {
    auto connection = co_await Connection::connect(server->address(), test::scripted_server_timings());
    if (!connection) {
      ADD_FAILURE() << connection.error().text;
      co_return;
    }
    auto login = co_await connection->login("station", "secret");
    EXPECT_TRUE(login) << text_of(login);
    auto noop = co_await connection->keep_alive();
    EXPECT_TRUE(noop) << text_of(noop);
    auto quit = co_await connection->close();
    EXPECT_TRUE(quit) << text_of(quit);
  });
  server->finish();
  // 230 to USER: no PASS at all, so the password is never sent.
  EXPECT_EQ(server->commands(), (std::vector<std::string>{"USER station", "TYPE I", "NOOP", "QUIT"}));
}

TEST(FtpHostileServer, TypeIGoesRightAfterEveryLogin) {
  auto server = ScriptedFtpServer::start([](Session& s) {
    greet_and_log_in(s);
    if (s.command() != "CWD photos") return;
    s.send("250 ok\r\n");
  });
  ASSERT_TRUE(server);
  test::run_coroutine([&]() -> asio::awaitable<void> {
    auto connection = co_await open(*server);
    if (!connection) co_return;
    EXPECT_TRUE(co_await connection->enter_folder("photos"));
  });
  server->finish();
  EXPECT_EQ(server->commands(),
            (std::vector<std::string>{"USER station", "PASS secret", "TYPE I", "CWD photos"}));
}

// ---- one reply, many ways to get it wrong -----------------------------------

struct ReplyCase {
  const char* name;
  std::string welcome;       // sent at connect; empty: say nothing at all
  std::string noop_answer;   // sent to NOOP; empty: say nothing
  bool close_after = false;  // close the control connection after the answer
  std::string error;         // expected text (prefix) of connect, else of NOOP
  // Matters only when connect succeeds; the welcome cases leave it at false because they never get
  // a Connection to ask.
  bool lost = false;         // expected is_lost() after the NOOP
};

class FtpHostileReply : public testing::TestWithParam<ReplyCase> {};

TEST_P(FtpHostileReply, EndsInTheRightErrorValue) {
  const auto& c = GetParam();
  // Both parties work from the same case: the script decides what to send, the client's coroutine
  // what to expect. The welcome alone settles which step is under test, since anything not
  // starting with "220 " must already fail connect().
  auto server = ScriptedFtpServer::start([&c](Session& s) {
    if (c.welcome.empty()) {
      s.wait_for_close();  // silence until the client gives up
      return;
    }
    s.send(c.welcome);
    if (c.welcome.rfind("220 ", 0) != 0) {
      s.wait_for_close();
      return;
    }
    if (s.command() != "NOOP") return;
    if (!c.noop_answer.empty()) s.send(c.noop_answer);
    if (c.close_after) {
      s.close();
      return;
    }
    // Staying open without another word makes the client's own limit end the wait; closing here
    // would turn a timeout case into End of file.
    s.wait_for_close();
  });
  ASSERT_TRUE(server);
  const auto started = Clock::now();
  test::run_coroutine(
      [&]() -> asio::awaitable<void> {
        auto connection = co_await Connection::connect(server->address(), test::scripted_server_timings());
        if (!connection) {
          EXPECT_TRUE(connection.error().text.starts_with(c.error)) << connection.error().text;
          co_return;
        }
        EXPECT_TRUE(c.welcome.rfind("220 ", 0) == 0) << "connect should have failed with " << c.error;
        auto noop = co_await connection->keep_alive();
        EXPECT_FALSE(noop);
        if (noop) co_return;
        EXPECT_TRUE(noop.error().text.starts_with(c.error)) << noop.error().text;
        // An odd but well-formed reply, such as 250 to NOOP, leaves the dialogue in step. After a
        // malformed or missing reply the client can no longer tell which reply belongs to which
        // command, and after a 421 or a close nobody is left to answer, so those must count as
        // lost.
        EXPECT_EQ(connection->is_lost(), c.lost);
        if (c.lost) {
          auto again = co_await connection->keep_alive();  // fails at once, sends nothing
          // The text is Linux's message for ENOTCONN, so the comparison is tied to that platform.
          EXPECT_EQ(text_of(again), "Connection error: Transport endpoint is not connected");
        }
      },
      10s);
  // The bound of 5 s is tighter than the 10 s given to run_coroutine(), so an operation that does
  // end, but late, still fails here.
  EXPECT_LT(Clock::now() - started, 5s) << "the time limits did not end the operation";
}

// 4 + 9000 + 2 = 9006 bytes in a single line. The code and the line end are valid, so only its
// length can make the client reject it.
const std::string over_long = "200 " + std::string(9000, 'x') + "\r\n";

// Some rows differ in one detail only. closed_instead and reply_never_comes both answer nothing,
// but the first closes, giving End of file, and the second stays silent until the limit.
// reply_with_nul passes the length 9 explicitly, because the constructor from a plain literal
// would stop at the NUL after five characters.
INSTANTIATE_TEST_SUITE_P(
    Replies, FtpHostileReply,
    testing::Values(
        ReplyCase{"welcome_refused", "500 Go away\r\n", "", false, "Invalid response: [500] Go away"},
        ReplyCase{"welcome_without_code", "Hello there\r\n", "", false, "Response contains an invalid syntax"},
        ReplyCase{"welcome_over_long", over_long, "", false, "Response contains an invalid syntax"},
        ReplyCase{"welcome_never_comes", "", "", false, "Connection error: Connection timed out"},
        ReplyCase{"unexpected_code", "220 Hi\r\n", "250 Odd\r\n", false, "Invalid response: [250] Odd", false},
        ReplyCase{"service_closing", "220 Hi\r\n", "421 Service not available, closing\r\n", true,
                  "Invalid response: [421] Service not available, closing", true},
        ReplyCase{"reply_without_code", "220 Hi\r\n", "okay\r\n", false, "Response contains an invalid syntax",
                  true},
        ReplyCase{"reply_over_long", "220 Hi\r\n", over_long, false, "Response contains an invalid syntax", true},
        ReplyCase{"reply_with_nul", "220 Hi\r\n", std::string("200 o\0k\r\n", 9), false,
                  "Response contains an invalid syntax", true},
        ReplyCase{"reply_never_comes", "220 Hi\r\n", "", false, "Connection error: Connection timed out", true},
        ReplyCase{"closed_instead", "220 Hi\r\n", "", true, "Connection error: End of file", true},
        ReplyCase{"half_a_reply_then_silence", "220 Hi\r\n", "200 still typ", false,
                  "Connection error: Connection timed out", true}),
    [](const testing::TestParamInfo<ReplyCase>& info) { return std::string(info.param.name); });

// ---- stores ------------------------------------------------------------------

std::vector<std::uint8_t> payload(std::size_t size) {
  std::vector<std::uint8_t> bytes(size);
  // The i / 251 term shifts the pattern, so it does not repeat every 256 bytes: byte 0 is 0, while
  // byte 256 is 1792 + 1 = 1793, which is 1 after truncation. A lost or doubled block of 256 bytes
  // therefore shows in the comparison.
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
  return bytes;
}

std::string as_text(const std::vector<std::uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

struct StoreCase {
  const char* name;
  std::size_t size;
  // Runs as a part of the script, so a return inside it ends only this step; the script still
  // closes the data connection and waits for NOOP.
  std::function<void(Session&)> after_stor;  // the server's side once STOR has come
  std::string pasv_host;   // host bytes of the PASV reply
  std::string error;       // empty: the store succeeds and every byte arrives
  bool lost;
};

class FtpHostileStore : public testing::TestWithParam<StoreCase> {};

TEST_P(FtpHostileStore, EndsInTheRightOutcome) {
  const auto& c = GetParam();
  auto server = ScriptedFtpServer::start([&c](Session& s) {
    greet_and_log_in(s);
    if (s.command() != "PASV") return;
    s.send(s.passive_reply(c.pasv_host));
    if (s.command() != "STOR image1.jpg") return;
    c.after_stor(s);
    s.close_data();
    // Whatever happened, a healthy control connection still answers NOOP.
    if (s.command() != "NOOP") return;
    s.send("200 ok\r\n");
    s.wait_for_close();
  });
  ASSERT_TRUE(server);
  const auto bytes = payload(c.size);
  const auto started = Clock::now();
  test::run_coroutine(
      [&]() -> asio::awaitable<void> {
        auto connection = co_await open(*server);
        if (!connection) co_return;
        auto stored = co_await connection->store("image1.jpg", bytes);
        // An empty expected error means success. It cannot be folded into the prefix check, as
        // every string starts with an empty one and a failed store would pass.
        if (c.error.empty()) {
          EXPECT_TRUE(stored) << text_of(stored);
        } else {
          EXPECT_TRUE(text_of(stored).starts_with(c.error)) << text_of(stored);
        }
        EXPECT_EQ(connection->is_lost(), c.lost);
        if (!c.lost) {
          EXPECT_TRUE(co_await connection->keep_alive()) << "the connection should still work";
        }
      },
      15s);
  EXPECT_LT(Clock::now() - started, 8s) << "the time limits did not end the store";
  server->finish();
  if (c.error.empty()) {
    // Compared with == because EXPECT_EQ on strings would print both in full on a mismatch,
    // 100,000 bytes each in the larger cases.
    EXPECT_TRUE(server->data() == as_text(bytes)) << "received " << server->data().size();
  }
}

// The cases vary when the go-ahead comes, or whether it comes. bytes_wait_for_the_150 and
// without_preliminary_reply bracket the client's patience: it must hold the bytes back for more
// than 200 ms, yet begin by itself when no go-ahead ever comes. The completion may be 226 or 250.
// A refusal, before or after the bytes, is the server's verdict on one file and keeps the
// connection.
INSTANTIATE_TEST_SUITE_P(
    Stores, FtpHostileStore,
    testing::Values(
        StoreCase{"with_150", 100'000,
                  [](Session& s) {
                    s.send("150 Go ahead\r\n");
                    if (!s.accept_data()) return;
                    s.read_data();
                    s.send("226 Done\r\n");
                  },
                  "127,0,0,1", "", false},
        StoreCase{"with_125_and_250", 100'000,
                  [](Session& s) {
                    if (!s.accept_data()) return;
                    s.send("125 Already open\r\n");
                    s.read_data();
                    s.send("250 Stored\r\n");
                  },
                  "127,0,0,1", "", false},
        // A server still busy with the data connection: nothing may come
        // over it before the 150.
        StoreCase{"bytes_wait_for_the_150", 100'000,
                  [](Session& s) {
                    if (!s.accept_data()) return;
                    if (s.data_waiting(200ms)) {
                      s.send("425 Data came before the 150\r\n");
                      return;
                    }
                    s.send("150 Go ahead\r\n");
                    s.read_data();
                    s.send("226 Done\r\n");
                  },
                  "127,0,0,1", "", false},
        StoreCase{"without_preliminary_reply", 100'000,
                  [](Session& s) {
                    // The script sends nothing until it has read the bytes, so a client that
                    // insisted on a go-ahead would wait here until its reply limit ran out.
                    if (!s.accept_data()) return;
                    s.read_data();
                    s.send("226 Done\r\n");
                  },
                  "127,0,0,1", "", false},
        StoreCase{"empty_file", 0,
                  [](Session& s) {
                    // Even with 0 bytes to send, the script waits for a data connection, so the
                    // client has to open and close one with nothing in it.
                    s.send("150 Go ahead\r\n");
                    if (!s.accept_data()) return;
                    s.read_data();
                    s.send("226 Done\r\n");
                  },
                  "127,0,0,1", "", false},
        // The address in the reply is not followed: the bytes still arrive here.
        StoreCase{"pasv_pointing_elsewhere", 100'000,
                  [](Session& s) {
                    s.send("150 Go ahead\r\n");
                    if (!s.accept_data()) return;
                    s.read_data();
                    s.send("226 Done\r\n");
                  },
                  "10,255,255,1", "", false},
        StoreCase{"refused_at_once", 100'000, [](Session& s) { s.send("550 Permission denied\r\n"); }, "127,0,0,1",
                  "Invalid response: [550] Permission denied", false},
        StoreCase{"refused_after_the_bytes", 100'000,
                  [](Session& s) {
                    // All 100,000 bytes are taken before the 452, so the client must go by the
                    // completion reply and not by its own finished writing.
                    s.send("150 Go ahead\r\n");
                    if (!s.accept_data()) return;
                    s.read_data();
                    s.send("452 Disk full\r\n");
                  },
                  "127,0,0,1", "Invalid response: [452] Disk full", false},
        StoreCase{"data_never_read", 64 * 1024 * 1024,
                  [](Session& s) {
                    // 64 MiB is far more than socket buffers usually hold, so the client's writing
                    // stalls while the script waits. Its idle limit has to run out within those
                    // 1500 ms, before the 426 is sent. With the STOR still without its final
                    // reply, the connection counts as lost.
                    s.send("150 Go ahead\r\n");
                    if (!s.accept_data()) return;
                    s.wait(1500ms);  // reads nothing: the client's idle limit ends it
                    s.send("426 Transfer aborted\r\n");
                  },
                  "127,0,0,1", "Connection error: Connection timed out", /*lost=*/true}),
    [](const testing::TestParamInfo<StoreCase>& info) { return std::string(info.param.name); });

TEST(FtpHostileServer, GarbagePassiveTupleFailsTheStoreOnly) {
  auto server = ScriptedFtpServer::start([](Session& s) {
    greet_and_log_in(s);
    if (s.command() != "PASV") return;
    // Only four numbers stand in the brackets where a passive reply needs six: four for the host
    // and two for the port, as 4,1 would give 4 * 256 + 1 = 1025. Without a port the store fails
    // before STOR, and since the reply itself was complete the next command is still in step.
    s.send("227 Entering Passive Mode (127,0,0,1)\r\n");
    if (s.command() != "NOOP") return;
    s.send("200 ok\r\n");
    s.wait_for_close();
  });
  ASSERT_TRUE(server);
  test::run_coroutine([&]() -> asio::awaitable<void> {
    auto connection = co_await open(*server);
    if (!connection) co_return;
    const auto bytes = payload(1000);
    EXPECT_EQ(text_of(co_await connection->store("image1.jpg", bytes)), "Response contains an invalid syntax");
    EXPECT_FALSE(connection->is_lost());
    EXPECT_TRUE(co_await connection->keep_alive());
  });
}

// ---- data connections over IPv6 --------------------------------------------

// The store's data connection once the passive reply has come: go-ahead,
// the bytes, the data connection closed, completion.
void take_store(Session& s, const std::string& stor) {
  if (s.command() != stor) return;
  s.send("150 Go ahead\r\n");
  if (!s.accept_data()) return;
  s.read_data();
  // Closed before the 226 and before the script goes on, so that the next store gets a data
  // connection of its own.
  s.close_data();
  s.send("226 Done\r\n");
}

// Over an IPv6 control connection EPSV is asked where PASV is over IPv4,
// in the probe's group as for a lone store. A server that does not know it
// (500, 501, 502) is asked with PASV at once, and from then on: neither
// store fails for it.
TEST(FtpOverIpv6, EpsvTakesPasvsPlaceAndAServerThatDoesNotKnowItGetsPasvForGood) {
  // One script serves both kinds of server: a null refusal takes the EPSV path, and the flag
  // derived from it picks the command expected from then on.
  const struct {
    const char* refusal;  // none: EPSV is answered
  } cases[] = {{nullptr}, {"500 Unknown command"}, {"501 Command not understood"}, {"502 Not implemented"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.refusal ? c.refusal : "EPSV answered");
    const bool refused = c.refusal != nullptr;
    auto server = ScriptedFtpServer::start(
        [&](Session& s) {
          greet_and_log_in(s);
          if (s.command() != "SIZE image1.jpg") return;
          // SIZE and EPSV go out in one group, so the two replies must be matched to their
          // commands by order: this 550 is the probe's answer, absent, and must not be read as a
          // refusal of EPSV.
          s.send("550 No such file\r\n");
          if (s.command() != "EPSV") return;
          if (refused) {
            s.send(std::string(c.refusal) + "\r\n");
            if (s.command() != "PASV") return;
            // Host bytes that lead nowhere: the control peer is the address.
            s.send(s.passive_reply("10,255,255,1"));
          } else {
            s.send(s.extended_passive_reply());
          }
          take_store(s, "STOR a.jpg");
          // The second store shows whether the client remembered: after a refusal the next passive
          // command must be PASV straight away, without another EPSV.
          if (s.command() != (refused ? "PASV" : "EPSV")) return;
          s.send(refused ? s.passive_reply() : s.extended_passive_reply());
          take_store(s, "STOR b.jpg");
          s.wait_for_close();
        },
        test::Loopback::ipv6);
    ASSERT_TRUE(server);
    test::run_coroutine([&]() -> asio::awaitable<void> {
      auto connection = co_await open(*server);
      if (!connection) co_return;
      const auto first = payload(3000);
      MemorySource first_source(first);
      std::vector<std::string> probed_names{"image1.jpg"};
      auto probed = co_await connection->probe_and_store(std::move(probed_names), "a.jpg", first_source);
      EXPECT_TRUE(probed) << (probed ? "" : probed.error().text);
      if (probed) {
        EXPECT_EQ(*probed, std::vector<Presence>{Presence::absent});
      }
      const auto second = payload(2000);
      EXPECT_EQ(text_of(co_await connection->store("b.jpg", second)), "success");
    });
    server->finish();
    const std::vector<std::string> passive_then_store =
        refused ? std::vector<std::string>{"SIZE image1.jpg", "EPSV", "PASV", "STOR a.jpg", "PASV", "STOR b.jpg"}
                : std::vector<std::string>{"SIZE image1.jpg", "EPSV", "STOR a.jpg", "EPSV", "STOR b.jpg"};
    const auto& commands = server->commands();
    // The first three commands are USER, PASS and TYPE I. This check has to be an ASSERT, because
    // begin() + 3 below would run past the end of a shorter list.
    ASSERT_GE(commands.size(), 3u);
    EXPECT_EQ(std::vector<std::string>(commands.begin() + 3, commands.end()), passive_then_store);
    EXPECT_EQ(server->data().size(), 5000u);
  }
}

// Any other refusal of EPSV is the store's (no PASV is tried), and a 229
// whose port cannot be read fails the store as an unreadable 227 does; the
// connection stays usable either way.
TEST(FtpOverIpv6, AnUnusableEpsvReplyFailsTheStoreOnly) {
  // The replies fail in two ways. 425 and 227 are well-formed but are not the expected 229, so
  // their text is passed on as Invalid response. The 229 replies carry port 0, port 70000, which
  // is above 65535, commas in place of the bars, or no brackets at all, and give a syntax error.
  const struct {
    const char* reply;
    const char* error;
  } cases[] = {
      {"425 Cannot open data connection", "Invalid response: [425] Cannot open data connection"},
      {"227 Entering Passive Mode (127,0,0,1,4,1)", "Invalid response: [227] Entering Passive Mode (127,0,0,1,4,1)"},
      {"229 Entering Extended Passive Mode (|||0|)", "Response contains an invalid syntax"},
      {"229 Entering Extended Passive Mode (|||70000|)", "Response contains an invalid syntax"},
      {"229 Entering Extended Passive Mode (1,85,167)", "Response contains an invalid syntax"},
      {"229 Entering Extended Passive Mode", "Response contains an invalid syntax"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    auto server = ScriptedFtpServer::start(
        [&](Session& s) {
          greet_and_log_in(s);
          if (s.command() != "EPSV") return;
          s.send(std::string(c.reply) + "\r\n");
          if (s.command() != "NOOP") return;
          s.send("200 ok\r\n");
          s.wait_for_close();
        },
        test::Loopback::ipv6);
    ASSERT_TRUE(server);
    test::run_coroutine([&]() -> asio::awaitable<void> {
      auto connection = co_await open(*server);
      if (!connection) co_return;
      const auto bytes = payload(1000);
      EXPECT_EQ(text_of(co_await connection->store("image1.jpg", bytes)), c.error);
      EXPECT_FALSE(connection->is_lost());
      EXPECT_TRUE(co_await connection->keep_alive());
    });
  }
}

TEST(FtpHostileServer, DropInTheMiddleOfAStoreLosesTheConnection) {
  auto server = ScriptedFtpServer::start([](Session& s) {
    greet_and_log_in(s);
    if (s.command() != "PASV") return;
    s.send(s.passive_reply());
    if (s.command() != "STOR image1.jpg") return;
    s.send("150 Go ahead\r\n");
    if (!s.accept_data()) return;
    s.read_data(256 * 1024);
    s.close_data();
    s.close();
  });
  ASSERT_TRUE(server);
  const auto started = Clock::now();
  test::run_coroutine([&]() -> asio::awaitable<void> {
    auto connection = co_await open(*server);
    if (!connection) co_return;
    const auto bytes = payload(32 * 1024 * 1024);
    auto stored = co_await connection->store("image1.jpg", bytes);
    // Whether the client first notices the broken data connection or the closed control connection
    // depends on timing, so only the prefix is checked.
    EXPECT_TRUE(text_of(stored).starts_with("Connection error: ")) << text_of(stored);
    EXPECT_TRUE(connection->is_lost());
  });
  EXPECT_LT(Clock::now() - started, 5s);
}

TEST(FtpHostileServer, ServiceClosingDuringAStoreLosesTheConnection) {
  auto server = ScriptedFtpServer::start([](Session& s) {
    greet_and_log_in(s);
    if (s.command() != "PASV") return;
    s.send(s.passive_reply());
    if (s.command() != "STOR image1.jpg") return;
    // The 421 stands where the go-ahead would, and the close follows directly. The client must
    // report the server's words, not the End of file behind them, and treat the connection as lost
    // although the reply was well-formed.
    s.send("421 Timeout, closing control connection\r\n");
    s.close();
  });
  ASSERT_TRUE(server);
  test::run_coroutine([&]() -> asio::awaitable<void> {
    auto connection = co_await open(*server);
    if (!connection) co_return;
    const auto bytes = payload(8 * 1024 * 1024);
    EXPECT_EQ(text_of(co_await connection->store("image1.jpg", bytes)),
              "Invalid response: [421] Timeout, closing control connection");
    EXPECT_TRUE(connection->is_lost());
  });
}

TEST(FtpHostileServer, ArgumentsWithLineBreaksAreRefusedBeforeSending) {
  auto server = ScriptedFtpServer::start([](Session& s) {
    greet_and_log_in(s);
    if (s.command() != "NOOP") return;
    s.send("200 ok\r\n");
    s.wait_for_close();
  });
  ASSERT_TRUE(server);
  test::run_coroutine([&]() -> asio::awaitable<void> {
    auto connection = co_await open(*server);
    if (!connection) co_return;
    const std::string refused = "Connection error: Invalid argument";
    // A break inside an argument would end the command early and make the rest a second one, here
    // DELE index.html. CR LF, LF alone and CR alone are each tried. In the rename the break is in
    // the second name, so both names must be checked before anything is sent.
    EXPECT_EQ(text_of(co_await connection->remove("image30.jpg\r\nDELE index.html")), refused);
    EXPECT_EQ(text_of(co_await connection->rename("image1.jpg", "x\nRMD /")), refused);
    EXPECT_EQ(text_of(co_await connection->enter_folder("a\rb")), refused);
    const std::vector<std::uint8_t> bytes{1, 2, 3};
    EXPECT_EQ(text_of(co_await connection->store("a\r\nDELE b", bytes)), refused);
    EXPECT_FALSE(connection->is_lost());
    EXPECT_TRUE(co_await connection->keep_alive());
  });
  server->finish();
  // Nothing of the refused commands reached the server, not even RNFR.
  EXPECT_EQ(server->commands(), (std::vector<std::string>{"USER station", "PASS secret", "TYPE I", "NOOP"}));
}

TEST(FtpHostileServer, SecuringAgainstAServerThatCannot) {
  struct Case {
    const char* name;
    std::string auth_answer;
    std::string error;
    bool lost;
  };
  // In the first case no handshake begins, so the connection stays usable, though not secure.
  // After 234 or 334 the client has started TLS, and plain text in place of the server's hello
  // breaks the connection for good.
  const Case cases[] = {
      {"auth_refused", "500 AUTH not understood\r\n", "Invalid response: [500] AUTH not understood", false},
      {"plain_text_after_234", "234 Go\r\n", "Secure error: ", true},
      {"plain_text_after_334", "334 Go\r\n", "Secure error: ", true},
  };
  for (const auto& c : cases) {
    auto server = ScriptedFtpServer::start([&c](Session& s) {
      s.send("220 Hi\r\n");
      if (s.command() != "AUTH TLS") return;
      s.send(c.auth_answer);
      s.wait(100ms);  // the client's hello arrives meanwhile
      s.send("220 This is not TLS at all\r\n");
      s.wait_for_close(2s);
    });
    ASSERT_TRUE(server);
    test::run_coroutine([&]() -> asio::awaitable<void> {
      auto connection = co_await Connection::connect(server->address(), test::scripted_server_timings());
      if (!connection) {
        ADD_FAILURE() << connection.error().text;
        co_return;
      }
      auto secured = co_await connection->secure("localhost");
      EXPECT_TRUE(text_of(secured).starts_with(c.error)) << c.name << ": " << text_of(secured);
      EXPECT_EQ(connection->is_lost(), c.lost) << c.name;
      EXPECT_FALSE(connection->is_secure()) << c.name;
    });
  }
}

// A worker that stops races its operation with the stop signal: the
// operation must end at once, leave nothing running that still reads the
// caller's bytes, and leave the connection marked lost (a reply may still
// be on its way).
// A cancelled operation (a worker stopping) ends at once; a store's data
// connection is reset. The control connection is kept for a goodbye, but
// only recover() can use it again: it reads the replies still owed. They
// come late (the dialogue is back in step), or never (the connection is
// given up). Another operation without it gives the connection up, as it
// would take the owed replies for its own.
TEST(FtpHostileServer, ACancelledOperationLeavesItsRepliesForRecover) {
  // What follows the stop: the owed reply comes late, it never comes, or the client sends a
  // further command without recover().
  enum class Then { late_reply, silence, next_operation };
  const struct {
    const char* what;
    bool storing;
    Then then;
  } cases[] = {
      {"noop answered late", false, Then::late_reply},   {"store answered late", true, Then::late_reply},
      {"noop never answered", false, Then::silence},      {"store never answered", true, Then::silence},
      {"noop, then another noop", false, Then::next_operation},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The script sets it while the client's coroutine runs alongside, hence atomic; the test reads
    // it only after finish().
    std::atomic<bool> data_reset{false};
    auto server = ScriptedFtpServer::start([&c, &data_reset](Session& s) {
      greet_and_log_in(s);
      if (c.storing) {
        if (s.command() != "PASV") return;
        s.send(s.passive_reply());
        if (s.command() != "STOR image1.jpg") return;
        s.send("150 Go ahead\r\n");
        if (!s.accept_data()) return;
        // Read nothing until the client gives up and resets the connection.
        if (s.data_waiting(5s)) s.read_data();
        data_reset = true;
      } else if (s.command() != "NOOP") {
        return;
      }
      if (c.then != Then::late_reply) {
        s.wait_for_close();
        return;
      }
      // Long enough for the reply to miss the operation and meet recover(). For NOOP the stop
      // comes about 300 ms in and the reply at about 500 ms, so recover(), with its deadline of 2
      // s, waits some 200 ms.
      s.wait(500ms);
      s.send(c.storing ? "426 Connection closed; transfer aborted.\r\n" : "200 Late but here\r\n");
      if (s.command() != "NOOP") return;
      s.send("200 In step\r\n");
      s.wait_for_close();
    });
    ASSERT_TRUE(server);
    // With limits of 20 s no timeout can end the operation, so an end within the 5 s checked below
    // has to come from the stop.
    Timings patient = test::scripted_server_timings();
    patient.reply_limit = 20s;
    patient.data_idle_limit = 20s;
    const auto started = Clock::now();
    test::run_coroutine([&]() -> asio::awaitable<void> {
      auto connection = co_await Connection::connect(server->address(), patient);
      if (!connection) co_return;
      if (!co_await connection->login("station", "secret")) co_return;
      asio::steady_timer stop(co_await asio::this_coro::executor, 300ms);
      {
        // Kept on the heap in this inner scope so that the bytes are freed as soon as the race is
        // over, before recover() runs.
        const auto bytes = std::make_unique<std::vector<std::uint8_t>>(payload(64 * 1024 * 1024));
        // The || of Asio's awaitable operators cancels the slower side and waits until it has
        // ended, so a store that ignored cancellation would hold the test here. Index 0 is the
        // operation and 1 the timer; a failed operation would count as finished too, because it
        // returns an error value instead of throwing.
        const auto first = c.storing
                               ? co_await (connection->store("image1.jpg", *bytes) || stop.async_wait(asio::use_awaitable))
                               : co_await (connection->keep_alive() || stop.async_wait(asio::use_awaitable));
        EXPECT_EQ(first.index(), 1u) << "ended before the stop";
      }  // the bytes are gone now; nothing may read them any more
      EXPECT_FALSE(connection->is_lost());
      switch (c.then) {
        case Then::late_reply:
          // recover() has to read the late reply, after which NOOP gets its own 200 and not the
          // old one.
          EXPECT_TRUE(co_await connection->recover(Clock::now() + 2s));
          EXPECT_TRUE(co_await connection->keep_alive());
          EXPECT_FALSE(connection->is_lost());
          break;
        case Then::silence:
          EXPECT_FALSE(co_await connection->recover(Clock::now() + 300ms));
          EXPECT_TRUE(connection->is_lost());
          break;
        case Then::next_operation:
          EXPECT_FALSE(co_await connection->keep_alive());
          EXPECT_TRUE(connection->is_lost());
          break;
      }
    });
    EXPECT_LT(Clock::now() - started, 5s);
    server->finish();
    if (c.storing) {
      EXPECT_TRUE(data_reset) << "the data connection was ended";
    }
  }
}

TEST(FtpHostileServer, AddressesThatCannotBeUsed) {
  test::run_coroutine([&]() -> asio::awaitable<void> {
    // Neither this address nor the next can lead to a connection: one has no port and the other's
    // 99999 is above 65535, so both must be refused by their form alone.
    auto no_port = co_await Connection::connect("ftp.example.org", test::scripted_server_timings());
    EXPECT_FALSE(no_port);
    if (!no_port) {
      EXPECT_EQ(no_port.error().text, "Invalid address: ftp.example.org");
    }
    auto bad_port = co_await Connection::connect("127.0.0.1:99999", test::scripted_server_timings());
    EXPECT_FALSE(bad_port);
    if (!bad_port) {
      EXPECT_EQ(bad_port.error().text, "Invalid address: 127.0.0.1:99999");
    }
    // A port nobody listens on: a listener made and closed at once.
    std::string closed_address;
    {
      // Port 0 lets the system choose a free port, which local_endpoint() then tells. The inner
      // scope closes the listener before the connect, so the attempt is refused instead of
      // accepted.
      asio::ip::tcp::acceptor acceptor(co_await asio::this_coro::executor,
                                       asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
      closed_address = "127.0.0.1:" + std::to_string(acceptor.local_endpoint().port());
    }
    auto refused = co_await Connection::connect(closed_address, test::scripted_server_timings());
    EXPECT_FALSE(refused);
    if (!refused) {
      EXPECT_EQ(refused.error().text, "Connection error: Connection refused");
    }
  });
}

// ---- bounded waits ---------------------------------------------------------

// Preliminary replies are not progress: however many a server sends, the
// welcome and a store's completion are each due within one reply limit.
// Without that bound the server below holds the client for 3 s and then
// lets it succeed; with it, the client gives up after 400 ms.
TEST(FtpHostileServer, EndlessPreliminaryRepliesDoNotExtendAWait) {
  // Sends 30 lines, 100 ms apart. The pause is shorter than the reply limit, so a client that
  // restarted its wait at each line would never time out here.
  const auto keep_saying = [](Session& s, const char* line) {
    for (int i = 0; i < 30; ++i) {
      s.send(line);
      s.wait(100ms);
    }
  };
  {
    auto server = ScriptedFtpServer::start([&](Session& s) {
      keep_saying(s, "120 Ready in a moment\r\n");
      s.send("220 Ready at last\r\n");
      s.wait_for_close(2s);
    });
    ASSERT_TRUE(server);
    test::run_coroutine([&]() -> asio::awaitable<void> {
      auto connection = co_await Connection::connect(server->address(), test::scripted_server_timings());
      EXPECT_FALSE(connection);
      if (!connection) {
        EXPECT_EQ(connection.error().text, "Connection error: Connection timed out");
      }
    });
  }
  {
    auto server = ScriptedFtpServer::start([&](Session& s) {
      greet_and_log_in(s);
      if (s.command() != "PASV") return;
      s.send(s.passive_reply());
      if (s.command() != "STOR image1.jpg") return;
      s.send("150 Go ahead\r\n");
      if (!s.accept_data()) return;
      s.read_data();
      s.close_data();
      // At this point the bytes have arrived and the data connection is closed, so the completion
      // is all that is missing. The connection must end up lost because a 226 may still come and
      // would be taken for a later command's reply.
      keep_saying(s, "150 Still writing\r\n");
      s.send("226 Done at last\r\n");
    });
    ASSERT_TRUE(server);
    test::run_coroutine([&]() -> asio::awaitable<void> {
      auto connection = co_await open(*server);
      if (!connection) co_return;
      const auto bytes = payload(10'000);
      EXPECT_EQ(text_of(co_await connection->store("image1.jpg", bytes)), "Connection error: Connection timed out");
      EXPECT_TRUE(connection->is_lost());
    });
  }
}

// ---- commands sent together -------------------------------------------------

std::vector<std::string> probe_names() { return {"image1.jpg", "image2.jpg", "image3.jpg"}; }

// The three SIZE replies a probe of probe_names() is given below.
const std::vector<Presence> probe_answer = {Presence::present, Presence::absent, Presence::unknown};

// Gives the three outcomes of a probe: 213 means present, 550 absent, and 502 says nothing about
// the file, so unknown. The last branch takes any other line as well.
void answer_probe(Session& s, const std::string& line) {
  if (line == "SIZE image1.jpg") s.send("213 4096\r\n");
  else if (line == "SIZE image2.jpg") s.send("550 No such file\r\n");
  else s.send("502 SIZE not implemented\r\n");
}

// Writes one character per name, so one string shows values and order together: # for present, .
// for absent, ? for unknown. The replies of answer_probe() to the three names give "#.?". A failed
// probe yields its error text instead.
std::string presence_text(const Expected<std::vector<Presence>, Error>& probed) {
  if (!probed) return probed.error().text;
  std::string text;
  for (auto p : *probed) text += p == Presence::present ? '#' : p == Presence::absent ? '.' : '?';
  return text;
}

// A server that reads everything first and answers late, or one command at
// a time, still gives each command its own reply, in order.
TEST(FtpHostileServer, AProbeReadsOneReplyPerCommandInOrder) {
  for (const bool all_first : {false, true}) {
    SCOPED_TRACE(all_first ? "answers after reading every command" : "answers each command as it reads it");
    auto server = ScriptedFtpServer::start([all_first](Session& s) {
      greet_and_log_in(s);
      std::vector<std::string> lines;
      for (int i = 0; i < 3; ++i) {
        lines.push_back(s.command());
        if (!all_first) answer_probe(s, lines.back());
      }
      if (all_first) {
        for (const auto& line : lines) {
          s.wait(50ms);
          answer_probe(s, line);
        }
      }
      if (s.command() != "NOOP") return;
      s.send("200 ok\r\n");
      s.wait_for_close();
    });
    ASSERT_TRUE(server);
    test::run_coroutine([&]() -> asio::awaitable<void> {
      auto connection = co_await open(*server);
      if (!connection) co_return;
      EXPECT_EQ(presence_text(co_await connection->probe(probe_names())), "#.?");
      // Slow answers must not be mistaken for dropped commands, or the client would give up
      // sending in groups without need.
      EXPECT_FALSE(connection->quirks().one_command_at_a_time);
      EXPECT_TRUE(co_await connection->keep_alive()) << "the dialogue is still in step";
    });
  }
}

// A server that reads one buffer per command loses the commands that came
// with the first: after the stall the client marks the dialogue with PWD,
// sees nothing else answered, and asks the rest again one at a time, on the
// same connection, which from then on sends one command at a time.
TEST(FtpHostileServer, AServerThatDropsCommandsSentTogetherIsSpokenToOneAtATime) {
  auto server = ScriptedFtpServer::start([](Session& s) {
    greet_and_log_in(s);
    s.drop_unread();  // what came with TYPE I
    // Five commands are expected after the drop: PWD, NOOP and three SIZE. The sixth round lets a
    // surplus command into the list compared below, and an empty line ends the script.
    for (int i = 0; i < 6; ++i) {
      const std::string line = s.command();
      if (line.empty()) return;
      s.drop_unread();
      // The 257 comes while the client still waits for the dropped NOOP's reply. As the marker was
      // sent after it, the client learns that NOOP was lost and sends it again alone.
      if (line == "PWD") s.send("257 \"/\" is the current directory\r\n");
      else if (line == "NOOP") s.send("200 ok\r\n");
      else answer_probe(s, line);
    }
    s.wait_for_close(2s);
  });
  ASSERT_TRUE(server);
  test::run_coroutine([&]() -> asio::awaitable<void> {
    auto connection = co_await open(*server);
    if (!connection) co_return;
    EXPECT_TRUE(co_await connection->keep_alive());  // TYPE I and NOOP together: NOOP dropped, asked again
    EXPECT_EQ(presence_text(co_await connection->probe(probe_names())), "#.?");
    EXPECT_FALSE(connection->is_lost());
    EXPECT_TRUE(connection->quirks().one_command_at_a_time);
  });
  server->finish();
  EXPECT_EQ(server->commands(),
            (std::vector<std::string>{"USER station", "PASS secret", "TYPE I", "PWD", "NOOP", "SIZE image1.jpg",
                                      "SIZE image2.jpg", "SIZE image3.jpg"}))
      << "after the fallback each command goes alone, and nothing is marked again";
}

}  // namespace
}  // namespace orbisk::ftp

namespace orbisk::ftp {
namespace {

// ---- the trace of a store's states -------------------------------------------

// Keeps the events a session records whose text starts with `prefix`.
class EventsTrace final : public ProtocolTrace {
 public:
  explicit EventsTrace(std::string prefix) : prefix_(std::move(prefix)) {}
  // The lock lets events be recorded on one thread and read on another. Commands and replies are
  // sorted out first by direction, so only events with the prefix are kept, in the order they were
  // recorded. The text is copied, as a view need not outlive the call.
  void record(std::size_t, Direction direction, std::string_view text) override {
    if (direction != Direction::event || !text.starts_with(prefix_)) return;
    std::lock_guard lock(mutex_);
    events_.emplace_back(text);
  }
  std::vector<std::string> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  const std::string prefix_;
  std::mutex mutex_;
  std::vector<std::string> events_;
};

// A store goes through its states in order, and the trace shows each
// transition; a refused one shows where it ended and why.
TEST(FtpHostileServer, AStoreTracesEachOfItsStatesInOrder) {
  const struct {
    const char* what;
    const char* answer_to_stor;
    std::vector<std::string> transitions;
  } cases[] = {
      {"stored", "150 Go ahead\r\n",
       {"store: idle -> passive requested", "store: passive requested -> data connecting",
        "store: data connecting -> sending STOR", "store: sending STOR -> awaiting go-ahead",
        "store: awaiting go-ahead -> sending", "store: sending -> awaiting completion",
        "store: awaiting completion -> done"}},
      {"refused", "550 Permission denied\r\n",
       {"store: idle -> passive requested", "store: passive requested -> data connecting",
        "store: data connecting -> sending STOR", "store: sending STOR -> awaiting go-ahead",
        "store: awaiting go-ahead -> failed (Invalid response: [550] Permission denied)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto server = ScriptedFtpServer::start([&c](Session& s) {
      greet_and_log_in(s);
      if (s.command() != "PASV") return;
      s.send(s.passive_reply());
      if (s.command() != "STOR image1.jpg") return;
      if (!s.accept_data()) return;
      s.send(c.answer_to_stor);
      // A first digit of 1 is a go-ahead, so 150 carries on and 550 ends the script.
      if (c.answer_to_stor[0] != '1') return;
      s.read_data();
      s.close_data();
      s.wait(200ms);  // the data connection's end comes first, for certain
      s.send("226 Done\r\n");
      s.wait_for_close();
    });
    ASSERT_TRUE(server);
    // Declared outside the coroutine so that it outlives the connection that records into it. The
    // connection is made without open(), which takes no trace.
    EventsTrace trace("store: ");
    test::run_coroutine([&]() -> asio::awaitable<void> {
      auto connection = co_await Connection::connect(server->address(), test::scripted_server_timings(), {},
                                                     SessionTrace(&trace, 1));
      if (!connection) co_return;
      if (!co_await connection->login("station", "secret")) co_return;
      const auto bytes = payload(10'000);
      (void)co_await connection->store("image1.jpg", bytes);
    });
    EXPECT_EQ(trace.events(), c.transitions);
  }
}

// The dialogue's own states, from the connect to the end of a session.
TEST(FtpHostileServer, TheDialogueTracesEachOfItsStatesInOrder) {
  auto server = ScriptedFtpServer::start([](Session& s) {
    greet_and_log_in(s);
    if (s.command() != "QUIT") return;
    s.send("221 Bye\r\n");
  });
  ASSERT_TRUE(server);
  EventsTrace trace("dialogue: ");
  test::run_coroutine([&]() -> asio::awaitable<void> {
    auto connection = co_await Connection::connect(server->address(), test::scripted_server_timings(), {},
                                                   SessionTrace(&trace, 1));
    if (!connection) co_return;
    EXPECT_TRUE(co_await connection->login("station", "secret"));
    EXPECT_TRUE(co_await connection->close());
  });
  EXPECT_EQ(trace.events(), (std::vector<std::string>{
                                "dialogue: connecting -> awaiting welcome", "dialogue: awaiting welcome -> awaiting login",
                                "dialogue: awaiting login -> logging in", "dialogue: logging in -> ready",
                                "dialogue: ready -> quitting", "dialogue: quitting -> lost"}));
}

}  // namespace
}  // namespace orbisk::ftp
