#pragma once
// A raw FTP peer for tests that need what no real server does: odd replies,
// over-long lines, silence, drops in the middle of a transfer, a PASV reply
// pointing elsewhere. It accepts one control connection on 127.0.0.1, or on
// ::1 (port chosen by the kernel), and runs the test's script on a thread of
// its own; data connections are listened for on the same loopback.
//
// The script talks through Session, whose every wait is bounded by
// `step_limit`: a client that misbehaves makes the script run out of steps,
// never hang. What the client sent (command lines, data bytes) is recorded
// and can be read once the script has finished (finish()).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "integration/support/loopback_ports.hpp"

namespace orbisk::test {

class ScriptedFtpServer {
 public:
  static constexpr std::chrono::milliseconds step_limit{10'000};

  class Session {
   public:
    // Raw bytes on the control connection (write the CRLFs yourself).
    void send(std::string_view bytes);
    // The next command line, without its line end; empty when the client
    // closed the connection or sent nothing within the step limit.
    std::string command();
    // Throws away whatever the client sent that command() has not returned
    // yet, as a server that reads one buffer per command does with commands
    // that arrived together.
    void drop_unread() { pending_.clear(); }
    // Listens on the server's loopback for one data connection; returns its port.
    std::uint16_t open_passive();
    // "227 Entering Passive Mode (h1,h2,h3,h4,p1,p2)." for that port, with
    // the given host bytes (the client must ignore them).
    std::string passive_reply(std::string_view host = "127,0,0,1");
    // "229 Entering Extended Passive Mode (|||port|)" for a new data port.
    std::string extended_passive_reply();
    bool accept_data();
    // Whether the data connection has something to read (bytes or its end)
    // within `limit`; reads nothing.
    bool data_waiting(std::chrono::milliseconds limit);
    // Reads the data connection until its end, or until `at_most` bytes.
    std::size_t read_data(std::size_t at_most = SIZE_MAX);
    void close_data();
    // Closes the control connection.
    void close();
    // Waits up to `limit` for the client to close the control connection.
    bool wait_for_close(std::chrono::milliseconds limit = step_limit);
    void wait(std::chrono::milliseconds how_long);

   private:
    friend class ScriptedFtpServer;
    explicit Session(ScriptedFtpServer& server) : server_(server) {}
    ScriptedFtpServer& server_;
    int control_ = -1;
    int passive_listener_ = -1;
    int data_ = -1;
    std::string pending_;  // received control bytes not yet cut into lines
  };

  using Script = std::function<void(Session&)>;

  // Listens, then runs `script` once a client has connected.
  static std::unique_ptr<ScriptedFtpServer> start(Script script, Loopback on = Loopback::ipv4);
  ~ScriptedFtpServer();  // finish()
  ScriptedFtpServer(const ScriptedFtpServer&) = delete;
  ScriptedFtpServer& operator=(const ScriptedFtpServer&) = delete;

  std::string address() const;  // "127.0.0.1:{port}" or "[::1]:{port}"
  // Waits for the script to end (bounded by its own steps) and closes
  // everything it left open.
  void finish();

  // What the client sent; read after finish().
  const std::vector<std::string>& commands() const { return commands_; }
  const std::string& data() const { return data_; }

 private:
  ScriptedFtpServer() = default;
  void run(Script script);

  int listener_ = -1;
  Loopback loopback_ = Loopback::ipv4;
  std::uint16_t port_ = 0;
  std::thread thread_;
  std::vector<std::string> commands_;
  std::string data_;
};

}  // namespace orbisk::test
