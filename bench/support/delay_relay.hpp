#pragma once
// A relay on loopback that makes an FTP server look far away: every byte is
// passed on `one_way` later than it arrived, in each direction, on the
// control connection and on the data connections alike. The server's PASV
// and EPSV replies are rewritten to a port of the relay's own (127.0.0.1),
// which passes the data connection through with the same delay, so clients
// that follow the reply's address and clients that use the control peer's
// address both go through it. Plain FTP only: a TLS control connection
// cannot be read to rewrite its replies.
//
// What it does not delay: TCP's own handshake (the client's connect ends on
// loopback at once), so each connection costs one round trip less than on
// a real link, for every client alike.
//
// It counts the control connections' client flights: bytes from the client
// that follow bytes from the server (or open the dialogue). A client that
// waits for each reply before its next command makes one flight per
// command; one that pipelines, one per group. Their number is the dialogue's
// round trips (the welcome comes on top, half a round trip).
//
// Everything runs on one thread of its own; the destructor stops it. Every
// wait is on a socket the relay closes when it stops.

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

namespace orbisk::bench {

class DelayRelay {
 public:
  DelayRelay(std::uint16_t upstream_port, std::chrono::milliseconds one_way);
  ~DelayRelay();
  DelayRelay(const DelayRelay&) = delete;
  DelayRelay& operator=(const DelayRelay&) = delete;

  std::uint16_t port() const { return port_; }
  std::size_t client_flights() const { return client_flights_; }
  std::size_t connections() const { return connections_; }
  void reset_counts() {
    client_flights_ = 0;
    connections_ = 0;
  }

  // One relayed connection and its two directions (used by the relay's own
  // coroutines).
  struct Pipe;
  struct Link;

 private:
  asio::awaitable<void> accept_control();
  asio::awaitable<void> relay(asio::ip::tcp::socket client, std::uint16_t upstream, bool control);
  asio::awaitable<void> accept_data(asio::ip::tcp::acceptor acceptor, std::uint16_t upstream);

  std::uint16_t upstream_port_;
  std::chrono::milliseconds one_way_;
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  std::atomic<std::size_t> client_flights_{0};
  std::atomic<std::size_t> connections_{0};
  std::thread thread_;
};

}  // namespace orbisk::bench
