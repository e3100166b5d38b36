#pragma once
// A recording relay for plain FTP control connections, for the worker tests.
//
// It listens on 127.0.0.1 at a port of its own and relays every connection
// it accepts to 127.0.0.1:<upstream port>, writing down each command line the
// client sends (time, session number, text). Data connections do not pass
// through it: the client opens them to the control peer's address, which is
// 127.0.0.1 as well, with the server's own passive port.
//
// A hook runs on the relay's thread before each command is passed on, so a
// test can act at an exact point of the dialogue (stop the server when STOR
// arrives, for instance); it can also cut the connection there instead of
// passing the command on. When either side closes, the relay closes the other.
//
// Cutting connections is how these tests make a server "die" for the client
// at a known moment: the client sees its control connection end exactly then,
// whatever the server's processes do while they are being killed.
// Everything runs on one thread of its own, stopped by the destructor.

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace orbisk::test {

struct RecordedCommand {
  std::size_t session;  // 1 for the first accepted connection, and so on
  std::string line;     // without the line end; "PASS" lines keep only the verb
  std::chrono::steady_clock::time_point at;
};

class CommandProxy {
 public:
  explicit CommandProxy(std::uint16_t upstream_port);
  ~CommandProxy();
  CommandProxy(const CommandProxy&) = delete;
  CommandProxy& operator=(const CommandProxy&) = delete;

  std::uint16_t port() const { return port_; }
  std::string address() const;  // "127.0.0.1:{port}"

  // Runs on the relay's thread before `line` is passed on; returning false
  // closes that connection (both sides) instead. Set it while no client is
  // connected.
  using Hook = std::function<bool(std::string_view line)>;
  void set_hook(Hook hook);

  // Runs on the relay's thread after the hook; a reply it returns goes to
  // the client in the server's place, and the line is not passed on: a
  // server refusing commands from an exact point of the dialogue. An empty
  // reply swallows the line: a server that stops answering. Replies reach
  // the client in the order of the commands they answer, also for commands
  // sent together: one given here waits for the server's replies to the
  // commands before it.
  using Responder = std::function<std::optional<std::string>(std::string_view line)>;
  void set_responder(Responder responder);

  // While set, of the command lines that arrive in one read only the first
  // is taken (passed on or answered); the others are thrown away unrecorded,
  // as a server that reads one buffer per command does.
  void drop_commands_sent_together(bool drop);

  // Closes every relayed connection, both sides, as a server going away
  // would; returns once done (bounded).
  void drop_connections();

  std::vector<RecordedCommand> commands() const;
  // The lines alone, in order, optionally only those of one session.
  std::vector<std::string> lines(std::size_t session = 0) const;
  std::size_t sessions() const;

 private:
  struct Link;
  asio::awaitable<void> accept_loop();
  asio::awaitable<void> relay(asio::ip::tcp::socket client, std::size_t session);
  asio::awaitable<void> pass_commands(std::shared_ptr<Link> link, std::size_t session);
  asio::awaitable<void> pass_replies(std::shared_ptr<Link> link);
  void record(std::size_t session, std::string line);

  std::uint16_t upstream_port_;
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  std::thread thread_;
  mutable std::mutex mutex_;
  Hook hook_;
  Responder responder_;
  bool drop_together_ = false;
  std::vector<std::weak_ptr<Link>> links_;  // relay thread only
  std::vector<RecordedCommand> commands_;
  std::size_t sessions_ = 0;
};

}  // namespace orbisk::test
