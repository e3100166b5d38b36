/*
 * Accepts control connections on a loopback port and joins them to a second socket connected to
 * the upstream port. For each direction one coroutine reads chunks and stamps them with a due
 * time, another writes them once due, and the two meet in a shared Pipe. On control connections
 * the server's replies pass through a line rewriter, which opens a listening port for a passive
 * reply it can parse and sends that data connection back through relay(). All coroutines run on
 * the one io_ thread, so links need no locks.
 */
#include "delay_relay.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <fmt/format.h>

#include <cstdio>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace orbisk::bench {
namespace {

using asio::ip::tcp;
using Clock = std::chrono::steady_clock;
// Awaits give back the error code in a tuple instead of throwing, so the loops below can break on
// it and still run their closing steps.
constexpr auto no_throw = asio::experimental::as_tuple(asio::use_awaitable);

const asio::ip::address loopback = asio::ip::make_address("127.0.0.1");

}  // namespace

// One direction of a link: bytes waiting for their time.
struct DelayRelay::Pipe {
  explicit Pipe(const asio::any_io_executor& executor) : wake(executor, Clock::time_point::max()) {}
  std::deque<std::pair<Clock::time_point, std::string>> queue;
  asio::steady_timer wake;  // the writer's wait: the front's time, or a push
  bool ended = false;       // the reader saw the end: pass it on once the queue is empty
};

struct DelayRelay::Link {
  explicit Link(tcp::socket c)
      : client(std::move(c)), server(client.get_executor()), up(client.get_executor()), down(client.get_executor()) {}
  tcp::socket client, server;
  Pipe up, down;                 // up: client to server
  bool server_spoke_last = true;  // the client's first bytes are a flight
  std::string partial_line;      // control, server side: the start of a line not yet whole
  int ended_directions = 0;

  void close() {
    std::error_code ignored;
    client.close(ignored);
    server.close(ignored);
  }
};

namespace {

// Takes what one side sends and queues it for the other side, one_way later.
asio::awaitable<void> read_into(std::shared_ptr<DelayRelay::Link> link, bool up, std::chrono::milliseconds one_way,
                                std::function<std::string(std::string)> rewrite, std::function<void()> on_bytes) {
  tcp::socket& from = up ? link->client : link->server;
  DelayRelay::Pipe& pipe = up ? link->up : link->down;
  char buffer[64 * 1024];
  for (;;) {
    auto [error, n] = co_await from.async_read_some(asio::buffer(buffer), no_throw);
    if (error) break;
    if (on_bytes) on_bytes();
    std::string bytes(buffer, n);
    if (rewrite) bytes = rewrite(std::move(bytes));
    // The delay is constant and the clock never goes back, so the queue stays sorted by due time
    // and the writer need only look at the front. Bytes are empty when the rewriter is still
    // holding an unfinished line.
    if (!bytes.empty()) pipe.queue.emplace_back(Clock::now() + one_way, std::move(bytes));
    pipe.wake.cancel();
  }
  pipe.ended = true;
  pipe.wake.cancel();
}

// Writes the queued bytes to the other side as their time comes; passes
// the end of the stream on (a half close) once everything before it is out.
asio::awaitable<void> write_from(std::shared_ptr<DelayRelay::Link> link, bool up) {
  DelayRelay::Pipe& pipe = up ? link->up : link->down;
  tcp::socket& to = up ? link->server : link->client;
  for (;;) {
    if (pipe.queue.empty()) {
      if (pipe.ended) break;
      // With no due time to wait for, only the reader's cancel() ends this wait. Its result is
      // ignored because the loop checks queue and ended afresh after every wake-up, early or not.
      pipe.wake.expires_at(Clock::time_point::max());
      (void)co_await pipe.wake.async_wait(no_throw);
      continue;
    }
    if (pipe.queue.front().first > Clock::now()) {
      pipe.wake.expires_at(pipe.queue.front().first);
      (void)co_await pipe.wake.async_wait(no_throw);
      continue;
    }
    // Moved into the coroutine's own frame, since the buffer must outlive the asynchronous write.
    std::string bytes = std::move(pipe.queue.front().second);
    pipe.queue.pop_front();
    auto [error, written] = co_await asio::async_write(to, asio::buffer(bytes), no_throw);
    if (error) break;
  }
  std::error_code ignored;
  // Only the sending half is shut, so the opposite direction can still deliver what it has queued.
  to.shutdown(tcp::socket::shutdown_send, ignored);
  // The link closes once both directions are done.
  if (++link->ended_directions == 2) link->close();
}

// "227 Entering Passive Mode (h1,h2,h3,h4,p1,p2)": the port, and where the
// tuple's text starts and ends.
struct PassiveTuple {
  std::uint16_t port;
  std::size_t begin, end;
};

std::optional<PassiveTuple> passive_tuple(const std::string& line) {
  const auto open = line.find('(');
  const auto close = line.find(')', open);
  if (open == std::string::npos || close == std::string::npos) return std::nullopt;
  const std::string inside = line.substr(open + 1, close - open - 1);
  if (line.rfind("229", 0) == 0) {  // (|||port|)
    const auto digits = inside.find_first_of("0123456789");
    if (digits == std::string::npos) return std::nullopt;
    // In "(|||40000|)" the first digit is at 3 in the inner text and the next bar at 8, so the
    // range covers just "40000" and the bars stay. stoi stops at the bar.
    return PassiveTuple{static_cast<std::uint16_t>(std::stoi(inside.substr(digits))), open + 1 + digits,
                        open + 1 + inside.find('|', digits)};
  }
  int numbers[6] = {};
  if (std::sscanf(inside.c_str(), "%d,%d,%d,%d,%d,%d", &numbers[0], &numbers[1], &numbers[2], &numbers[3],
                  &numbers[4], &numbers[5]) != 6) {
    return std::nullopt;
  }
  // The last two numbers are the port's high and low bytes: 195,80 gives 195 * 256 + 80 = 50000.
  // The range is everything between the parentheses.
  return PassiveTuple{static_cast<std::uint16_t>(numbers[4] * 256 + numbers[5]), open + 1, close};
}

}  // namespace

// Port 0 lets the system pick a free port, read back before the thread exists. The accept loop is
// spawned first because run() returns at once when it has no work.
DelayRelay::DelayRelay(std::uint16_t upstream_port, std::chrono::milliseconds one_way)
    : upstream_port_(upstream_port), one_way_(one_way), acceptor_(io_, tcp::endpoint(loopback, 0)) {
  port_ = acceptor_.local_endpoint().port();
  asio::co_spawn(io_, accept_control(), asio::detached);
  thread_ = std::thread([this] { io_.run(); });
}

DelayRelay::~DelayRelay() {
  io_.stop();
  thread_.join();
}

asio::awaitable<void> DelayRelay::accept_control() {
  for (;;) {
    auto [error, client] = co_await acceptor_.async_accept(no_throw);
    if (error) co_return;
    asio::co_spawn(io_, relay(std::move(client), upstream_port_, true), asio::detached);
  }
}

// Serves one connection for one passive reply. The acceptor is taken by value so that this
// coroutine keeps it open while waiting.
asio::awaitable<void> DelayRelay::accept_data(tcp::acceptor acceptor, std::uint16_t upstream) {
  auto [error, client] = co_await acceptor.async_accept(no_throw);
  if (error) co_return;
  co_await relay(std::move(client), upstream, false);
}

asio::awaitable<void> DelayRelay::relay(tcp::socket client, std::uint16_t upstream, bool control) {
  auto link = std::make_shared<Link>(std::move(client));
  std::error_code ignored;
  // Without this, Nagle's algorithm could hold small writes back and add waiting beyond one_way.
  link->client.set_option(tcp::no_delay(true), ignored);
  auto [error] = co_await link->server.async_connect(tcp::endpoint(loopback, upstream), no_throw);
  if (error) {
    link->close();
    co_return;
  }
  link->server.set_option(tcp::no_delay(true), ignored);
  ++connections_;

  std::function<void()> client_spoke, server_spoke;
  std::function<std::string(std::string)> rewrite;
  if (control) {
    client_spoke = [this, link] {
      // Several reads in a row from the client count once: after a reply, USER and PASS sent
      // together are one flight even if they arrive in two reads.
      if (link->server_spoke_last) ++client_flights_;
      link->server_spoke_last = false;
    };
    server_spoke = [link] { link->server_spoke_last = true; };
    // Whole lines only, so a passive reply is rewritten in one piece.
    rewrite = [this, link](std::string bytes) {
      link->partial_line += bytes;
      std::string out;
      for (auto end = link->partial_line.find('\n'); end != std::string::npos; end = link->partial_line.find('\n')) {
        std::string line = link->partial_line.substr(0, end + 1);
        link->partial_line.erase(0, end + 1);
        const bool passive = line.rfind("227", 0) == 0 || line.rfind("229", 0) == 0;
        if (auto tuple = passive ? passive_tuple(line) : std::nullopt) {
          // Already listening before the reply is queued, so the client can connect as soon as it
          // reads the new port.
          tcp::acceptor data(io_, tcp::endpoint(loopback, 0));
          const std::uint16_t port = data.local_endpoint().port();
          asio::co_spawn(io_, accept_data(std::move(data), tuple->port), asio::detached);
          // Port 50000 becomes "127,0,0,1,195,80" in a 227 reply and plain "50000" in a 229.
          const std::string replacement =
              line.rfind("229", 0) == 0 ? std::to_string(port) : fmt::format("127,0,0,1,{},{}", port / 256, port % 256);
          line.replace(tuple->begin, tuple->end - tuple->begin, replacement);
        }
        out += line;
      }
      return out;
    };
  }
  // Each coroutine holds its own reference to the link, which therefore outlives this function.
  // Data connections pass empty hooks, so their bytes go through unchanged.
  asio::co_spawn(io_, read_into(link, true, one_way_, {}, client_spoke), asio::detached);
  asio::co_spawn(io_, read_into(link, false, one_way_, rewrite, server_spoke), asio::detached);
  asio::co_spawn(io_, write_from(link, true), asio::detached);
  asio::co_spawn(io_, write_from(link, false), asio::detached);
}

}  // namespace orbisk::bench
