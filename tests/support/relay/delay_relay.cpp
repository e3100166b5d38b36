#include "relay/delay_relay.hpp"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

namespace orbisk::test {
namespace {

using asio::ip::tcp;
using Clock = std::chrono::steady_clock;
constexpr auto no_throw = asio::experimental::as_tuple(asio::use_awaitable);

// Bytes in flight per direction at most, besides what the rate lets through
// during one delay: the sender then waits, as a TCP window makes it.
constexpr std::size_t window = 256 * 1024;
// The relay's own socket buffers, kept small so that what waits for the
// link waits in the sender's buffers, where a reset discards it, as on a
// real link; loopback's own buffers (megabytes) would hold seconds of data
// at a limited rate and deliver it ahead of the reset.
constexpr int socket_buffer = 64 * 1024;

// Enters the network namespace in `file` for the life of this object (this
// thread only), and comes back to the one it was in.
class NamespaceVisit {
 public:
  explicit NamespaceVisit(const std::filesystem::path& file) {
    home_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    const int target = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (home_ < 0 || target < 0 || ::setns(target, CLONE_NEWNET) != 0) {
      const int error = errno;
      if (target >= 0) ::close(target);
      if (home_ >= 0) ::close(home_);
      throw std::system_error(error, std::generic_category(), "entering " + file.string());
    }
    ::close(target);
  }
  ~NamespaceVisit() {
    (void)::setns(home_, CLONE_NEWNET);
    ::close(home_);
  }
  NamespaceVisit(const NamespaceVisit&) = delete;
  NamespaceVisit& operator=(const NamespaceVisit&) = delete;

 private:
  int home_ = -1;
};

}  // namespace

// One direction of a connection: bytes waiting for their time.
struct DelayRelay::Pipe {
  struct Piece {
    Clock::time_point due;
    std::string bytes;
    bool reset = false;  // the sender's connection was reset: pass a reset on
  };
  explicit Pipe(const asio::any_io_executor& executor)
      : wake(executor, Clock::time_point::max()), room(executor, Clock::time_point::max()) {}
  std::deque<Piece> queue;
  std::size_t queued = 0;
  asio::steady_timer wake;  // the writer's wait: the front's time, or a push
  asio::steady_timer room;  // the reader's wait while the window is full
  bool ended = false;       // the reader saw the end: pass it on once the queue is empty
};

struct DelayRelay::Pair {
  explicit Pair(tcp::socket c)
      : client(std::move(c)), server(client.get_executor()), up(client.get_executor()), down(client.get_executor()) {}
  tcp::socket client, server;
  Pipe up, down;                  // up: client to server
  bool server_spoke_last = true;  // the client's first bytes are a flight
  std::string partial_line;       // control, server side: the start of a line not yet whole
  int ended_directions = 0;

  void close() {
    std::error_code ignored;
    client.close(ignored);
    server.close(ignored);
  }
};

namespace {

bool is_reset(const std::error_code& error) {
  return error == asio::error::connection_reset || error == asio::error::connection_aborted ||
         error == asio::error::broken_pipe;
}

// Takes what one side sends and queues it for the other side, one_way later.
asio::awaitable<void> read_into(std::shared_ptr<DelayRelay::Pair> pair, bool up, DelayRelay::Link link,
                                std::function<std::string(std::string)> rewrite, std::function<void()> on_bytes) {
  tcp::socket& from = up ? pair->client : pair->server;
  DelayRelay::Pipe& pipe = up ? pair->up : pair->down;
  const std::size_t limit =
      window + link.bytes_per_second * static_cast<std::size_t>(link.one_way.count()) / 1000;
  char buffer[64 * 1024];
  bool reset = false;
  for (;;) {
    while (pipe.queued >= limit) {
      pipe.room.expires_at(Clock::time_point::max());
      (void)co_await pipe.room.async_wait(no_throw);
    }
    auto [error, n] = co_await from.async_read_some(asio::buffer(buffer), no_throw);
    if (error) {
      reset = is_reset(error);
      break;
    }
    if (on_bytes) on_bytes();
    std::string bytes(buffer, n);
    if (rewrite) bytes = rewrite(std::move(bytes));
    if (bytes.empty()) continue;
    pipe.queued += bytes.size();
    pipe.queue.push_back({Clock::now() + link.one_way, std::move(bytes)});
    pipe.wake.cancel();
  }
  if (reset) pipe.queue.push_back({Clock::now() + link.one_way, {}, true});
  pipe.ended = true;
  pipe.wake.cancel();
}

// Writes the queued bytes to the other side as their time comes, no faster
// than the rate; passes the end of the stream on (a half close, or a reset)
// once everything before it is out.
asio::awaitable<void> write_from(std::shared_ptr<DelayRelay::Pair> pair, bool up, DelayRelay::Link link) {
  DelayRelay::Pipe& pipe = up ? pair->up : pair->down;
  tcp::socket& to = up ? pair->server : pair->client;
  auto next_write = Clock::now();
  bool reset = false;
  for (;;) {
    if (pipe.queue.empty()) {
      if (pipe.ended) break;
      pipe.wake.expires_at(Clock::time_point::max());
      (void)co_await pipe.wake.async_wait(no_throw);
      continue;
    }
    const auto due = std::max(pipe.queue.front().due, next_write);
    if (due > Clock::now()) {
      pipe.wake.expires_at(due);
      (void)co_await pipe.wake.async_wait(no_throw);
      continue;
    }
    if (pipe.queue.front().reset) {
      reset = true;
      break;
    }
    // At a limited rate, a piece at most a tenth of a second's worth.
    std::string& front = pipe.queue.front().bytes;
    std::size_t take = front.size();
    if (link.bytes_per_second > 0) take = std::min(take, std::max<std::size_t>(link.bytes_per_second / 10, 1));
    auto [error, written] = co_await asio::async_write(to, asio::buffer(front.data(), take), no_throw);
    if (error) break;
    front.erase(0, take);
    pipe.queued -= take;
    if (front.empty()) pipe.queue.pop_front();
    pipe.room.cancel();
    if (link.bytes_per_second > 0) {
      next_write = Clock::now() + std::chrono::microseconds(take * 1'000'000 / link.bytes_per_second);
    }
  }
  // Nothing more goes this way: a reader waiting for room must not wait for ever.
  pipe.queue.clear();
  pipe.queued = 0;
  pipe.room.cancel();
  std::error_code ignored;
  if (reset) {
    to.set_option(asio::socket_base::linger(true, 0), ignored);
    pair->close();
  } else {
    to.shutdown(tcp::socket::shutdown_send, ignored);
  }
  // The pair closes once both directions are done.
  if (++pair->ended_directions == 2) pair->close();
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
    return PassiveTuple{static_cast<std::uint16_t>(std::stoi(inside.substr(digits))), open + 1 + digits,
                        open + 1 + inside.find('|', digits)};
  }
  int numbers[6] = {};
  if (std::sscanf(inside.c_str(), "%d,%d,%d,%d,%d,%d", &numbers[0], &numbers[1], &numbers[2], &numbers[3],
                  &numbers[4], &numbers[5]) != 6) {
    return std::nullopt;
  }
  return PassiveTuple{static_cast<std::uint16_t>(numbers[4] * 256 + numbers[5]), open + 1, close};
}

}  // namespace

DelayRelay::DelayRelay(std::uint16_t upstream_port, std::chrono::milliseconds one_way, asio::ip::address loopback)
    : upstream_port_(upstream_port), loopback_(loopback), link_{one_way, 0}, rewrite_passive_(true) {
  auto& acceptor = acceptors_.emplace_back(io_, tcp::endpoint(loopback_, 0));
  port_ = acceptor.local_endpoint().port();
  asio::co_spawn(io_, accept_loop(acceptor, upstream_port_, true), asio::detached);
  thread_ = std::thread([this] { io_.run(); });
}

DelayRelay::DelayRelay(PlainBytes upstream, Link link) : upstream_port_(upstream.upstream_port), link_(link) {
  auto& acceptor = acceptors_.emplace_back(io_, tcp::endpoint(loopback_, 0));
  if (link.bytes_per_second > 0) acceptor.set_option(asio::socket_base::receive_buffer_size(socket_buffer));
  port_ = acceptor.local_endpoint().port();
  asio::co_spawn(io_, accept_loop(acceptor, upstream_port_, true), asio::detached);
  thread_ = std::thread([this] { io_.run(); });
}

DelayRelay::DelayRelay(const Bridge& bridge, Link link) : link_(link) {
  {
    // Listening sockets belong to the namespace they were made in; the
    // connections to the server are made later, from this one.
    NamespaceVisit visit(bridge.listen_namespace);
    acceptors_.reserve(bridge.ports.size());
    for (const std::uint16_t port : bridge.ports) {
      auto& acceptor = acceptors_.emplace_back(io_, tcp::endpoint(loopback_, port));
      // Set before connections are accepted, so that they inherit it.
      if (link.bytes_per_second > 0) acceptor.set_option(asio::socket_base::receive_buffer_size(socket_buffer));
    }
  }
  if (!bridge.ports.empty()) port_ = bridge.ports.front();
  for (std::size_t i = 0; i < acceptors_.size(); ++i) {
    asio::co_spawn(io_, accept_loop(acceptors_[i], bridge.ports[i], i == 0), asio::detached);
  }
  thread_ = std::thread([this] { io_.run(); });
}

DelayRelay::~DelayRelay() {
  io_.stop();
  thread_.join();
}

asio::awaitable<void> DelayRelay::accept_loop(tcp::acceptor& acceptor, std::uint16_t upstream, bool control) {
  for (;;) {
    auto [error, client] = co_await acceptor.async_accept(no_throw);
    if (error) co_return;
    asio::co_spawn(io_, relay(std::move(client), upstream, control), asio::detached);
  }
}

asio::awaitable<void> DelayRelay::accept_data(tcp::acceptor acceptor, std::uint16_t upstream) {
  auto [error, client] = co_await acceptor.async_accept(no_throw);
  if (error) co_return;
  co_await relay(std::move(client), upstream, false);
}

asio::awaitable<void> DelayRelay::relay(tcp::socket client, std::uint16_t upstream, bool control) {
  auto pair = std::make_shared<Pair>(std::move(client));
  std::error_code ignored;
  pair->client.set_option(tcp::no_delay(true), ignored);
  if (link_.bytes_per_second > 0) {
    pair->server.open(loopback_.is_v6() ? tcp::v6() : tcp::v4(), ignored);
    pair->server.set_option(asio::socket_base::send_buffer_size(socket_buffer), ignored);
    pair->server.set_option(asio::socket_base::receive_buffer_size(socket_buffer), ignored);
  }
  auto [error] = co_await pair->server.async_connect(tcp::endpoint(loopback_, upstream), no_throw);
  if (error) {
    pair->close();
    co_return;
  }
  pair->server.set_option(tcp::no_delay(true), ignored);
  ++connections_;

  std::function<void()> client_spoke, server_spoke;
  std::function<std::string(std::string)> rewrite;
  if (control) {
    client_spoke = [this, pair] {
      if (pair->server_spoke_last) ++client_flights_;
      pair->server_spoke_last = false;
    };
    server_spoke = [pair] { pair->server_spoke_last = true; };
  }
  if (control && rewrite_passive_) {
    // Whole lines only, so a passive reply is rewritten in one piece.
    rewrite = [this, pair](std::string bytes) {
      pair->partial_line += bytes;
      std::string out;
      for (auto end = pair->partial_line.find('\n'); end != std::string::npos; end = pair->partial_line.find('\n')) {
        std::string line = pair->partial_line.substr(0, end + 1);
        pair->partial_line.erase(0, end + 1);
        const bool passive = line.rfind("227", 0) == 0 || line.rfind("229", 0) == 0;
        if (auto tuple = passive ? passive_tuple(line) : std::nullopt) {
          tcp::acceptor data(io_, tcp::endpoint(loopback_, 0));
          const std::uint16_t port = data.local_endpoint().port();
          asio::co_spawn(io_, accept_data(std::move(data), tuple->port), asio::detached);
          const std::string replacement =
              line.rfind("229", 0) == 0 ? std::to_string(port) : fmt::format("127,0,0,1,{},{}", port / 256, port % 256);
          line.replace(tuple->begin, tuple->end - tuple->begin, replacement);
        }
        out += line;
      }
      return out;
    };
  }
  asio::co_spawn(io_, read_into(pair, true, link_, {}, client_spoke), asio::detached);
  asio::co_spawn(io_, read_into(pair, false, link_, rewrite, server_spoke), asio::detached);
  asio::co_spawn(io_, write_from(pair, true, link_), asio::detached);
  asio::co_spawn(io_, write_from(pair, false, link_), asio::detached);
}

}  // namespace orbisk::test
