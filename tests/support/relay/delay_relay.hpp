#pragma once
// A relay on loopback that makes a server look far away: every byte is
// passed on `one_way` later than it arrived, in each direction. It comes in
// two forms:
//
//  - FTP relay (DelayRelay(upstream_port, one_way)): listens on a port of its
//    own on 127.0.0.1 and relays to the server's port there (or, given ::1,
//    both on ::1). The server's PASV and EPSV replies are rewritten to a
//    port of the relay's own (PASV's tuple naming 127.0.0.1),
//    which passes the data connection through with the same delay, so
//    clients that follow the reply's address and clients that use the
//    control peer's address both go through it. Plain FTP only: a TLS
//    control connection cannot be read to rewrite its replies.
//
//  - Byte relay (DelayRelay(PlainBytes{upstream_port}, link)): the FTP
//    relay without any rewriting and without data connections, for a
//    protocol that keeps to one connection whose bytes cannot be read (SSH).
//
//  - Bridge (DelayRelay(Bridge, one_way)): for TLS, where nothing can be
//    rewritten. It listens on 127.0.0.1 inside another network namespace
//    (each namespace has a loopback of its own), on the same port numbers as
//    the server (its control port and its whole passive range), and relays
//    each connection to the same port on this process's own 127.0.0.1. A
//    client started in that namespace reaches the server only through it,
//    data connections included, without a byte changed.
//
// Like a real link, it holds only a bounded amount in flight (the sender
// waits, as TCP's window makes it), can limit the rate, and passes a reset
// on as a reset (what was still in flight is lost with it); an orderly end
// is passed on once everything before it has gone out.
//
// What it does not delay: TCP's own handshake (the client's connect ends on
// loopback at once), so each connection costs one round trip less than on
// a real link, for every client alike.
//
// It counts the control connections' client flights: bytes from the client
// that follow bytes from the server (or open the dialogue). A client that
// waits for each reply before its next command makes one flight per
// command; one that pipelines, one per group. Their number is the dialogue's
// round trips (the welcome comes on top, half a round trip). In bridge form
// the control port is the first port given.
//
// Everything runs on one thread of its own; the destructor stops it. Every
// wait is on a socket the relay closes when it stops.

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <thread>
#include <vector>

namespace orbisk::test {

class DelayRelay {
 public:
  struct Bridge {
    std::filesystem::path listen_namespace;  // a network namespace file, e.g. /run/netns/<name>
    std::vector<std::uint16_t> ports;        // the first is the control port
  };
  struct Link {
    std::chrono::milliseconds one_way{0};
    std::size_t bytes_per_second = 0;  // 0: as fast as loopback goes
  };
  struct PlainBytes {
    std::uint16_t upstream_port = 0;
  };

  DelayRelay(std::uint16_t upstream_port, std::chrono::milliseconds one_way,
             asio::ip::address loopback = asio::ip::address_v4::loopback());
  DelayRelay(PlainBytes upstream, Link link);
  // Throws std::system_error when the namespace cannot be entered or a port
  // cannot be listened on there.
  DelayRelay(const Bridge& bridge, Link link);
  ~DelayRelay();
  DelayRelay(const DelayRelay&) = delete;
  DelayRelay& operator=(const DelayRelay&) = delete;

  // FTP and byte relays: the port clients connect to.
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
  struct Pair;

 private:
  asio::awaitable<void> accept_loop(asio::ip::tcp::acceptor& acceptor, std::uint16_t upstream, bool control);
  asio::awaitable<void> relay(asio::ip::tcp::socket client, std::uint16_t upstream, bool control);
  asio::awaitable<void> accept_data(asio::ip::tcp::acceptor acceptor, std::uint16_t upstream);

  std::uint16_t upstream_port_ = 0;
  asio::ip::address loopback_ = asio::ip::address_v4::loopback();  // listens and connects here
  Link link_;
  bool rewrite_passive_ = false;
  asio::io_context io_;
  std::vector<asio::ip::tcp::acceptor> acceptors_;
  std::uint16_t port_ = 0;
  std::atomic<std::size_t> client_flights_{0};
  std::atomic<std::size_t> connections_{0};
  std::thread thread_;
};

}  // namespace orbisk::test
