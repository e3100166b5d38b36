#include "integration/support/worker_command_proxy.hpp"

#include <asio/co_spawn.hpp>
#include <asio/connect.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <fmt/format.h>

#include <deque>
#include <future>
#include <utility>

namespace orbisk::test {

namespace {
constexpr auto no_throw = asio::experimental::as_tuple(asio::use_awaitable);
}

// Both ends of one relayed connection; whichever direction ends first closes
// both, so the other direction's pending read ends too.
//
// Replies go to the client in command order: each command passed on or
// answered here takes a place in `places`, and a reply given here waits
// until the server has answered every command before it. The server's bytes
// are cut into replies (a multi-line reply whole; a 1xx reply does not end
// its command's place). Everything runs on the relay's one thread, and
// replies are written to the client by one blocking write each, so writes
// never interleave.
struct CommandProxy::Link {
  explicit Link(asio::ip::tcp::socket c) : client(std::move(c)), server(client.get_executor()) {
    places.push_back({});  // the welcome
  }
  void close() {
    std::error_code ignored;
    client.close(ignored);
    server.close(ignored);
  }

  struct Place {
    std::optional<std::string> given;  // a reply given here ("" swallows); none: the server's
  };

  // Takes bytes from the server; complete replies join `server_replies`.
  void take_server_bytes(std::string_view bytes) {
    from_server.append(bytes);
    for (auto end = from_server.find('\n'); end != std::string::npos; end = from_server.find('\n')) {
      std::string line = from_server.substr(0, end + 1);
      from_server.erase(0, end + 1);
      reply_so_far += line;
      if (multi_line_code.empty() && line.size() >= 4 && line[3] == '-') {
        multi_line_code = line.substr(0, 3);
        continue;
      }
      if (!multi_line_code.empty() && !(line.rfind(multi_line_code, 0) == 0 && line.size() >= 4 && line[3] == ' ')) {
        continue;
      }
      multi_line_code.clear();
      server_replies.push_back(std::exchange(reply_so_far, {}));
    }
  }

  // Writes whatever may go to the client now. False once writing failed.
  bool pump() {
    while (!places.empty()) {
      if (places.front().given) {
        if (!write(*places.front().given)) return false;
        places.pop_front();
        continue;
      }
      if (server_replies.empty()) return true;
      std::string reply = std::move(server_replies.front());
      server_replies.pop_front();
      if (!write(reply)) return false;
      if (!(reply.size() >= 1 && reply[0] == '1')) places.pop_front();
    }
    // Replies nobody asked for (a 421 before closing) go out as they come.
    while (!server_replies.empty()) {
      if (!write(server_replies.front())) return false;
      server_replies.pop_front();
    }
    return true;
  }

  bool write(const std::string& bytes) {
    if (bytes.empty()) return true;
    std::error_code error;
    asio::write(client, asio::buffer(bytes), error);
    return !error;
  }

  asio::ip::tcp::socket client;
  asio::ip::tcp::socket server;
  std::deque<Place> places;
  std::deque<std::string> server_replies;
  std::string from_server, reply_so_far, multi_line_code;
};

CommandProxy::CommandProxy(std::uint16_t upstream_port)
    : upstream_port_(upstream_port),
      acceptor_(io_, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
  port_ = acceptor_.local_endpoint().port();
  asio::co_spawn(io_, accept_loop(), asio::detached);
  thread_ = std::thread([this] { io_.run(); });
}

CommandProxy::~CommandProxy() {
  io_.stop();
  thread_.join();
}

std::string CommandProxy::address() const { return fmt::format("127.0.0.1:{}", port_); }

void CommandProxy::set_responder(Responder responder) {
  std::lock_guard lock(mutex_);
  responder_ = std::move(responder);
}

void CommandProxy::drop_commands_sent_together(bool drop) {
  std::lock_guard lock(mutex_);
  drop_together_ = drop;
}

void CommandProxy::set_hook(Hook hook) {
  std::lock_guard lock(mutex_);
  hook_ = std::move(hook);
}

void CommandProxy::drop_connections() {
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  asio::post(io_, [this, done] {
    for (auto& weak : links_)
      if (auto link = weak.lock()) link->close();
    links_.clear();
    done->set_value();
  });
  finished.wait_for(std::chrono::seconds(5));
}

std::vector<RecordedCommand> CommandProxy::commands() const {
  std::lock_guard lock(mutex_);
  return commands_;
}

std::vector<std::string> CommandProxy::lines(std::size_t session) const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> result;
  for (const auto& command : commands_)
    if (session == 0 || command.session == session) result.push_back(command.line);
  return result;
}

std::size_t CommandProxy::sessions() const {
  std::lock_guard lock(mutex_);
  return sessions_;
}

void CommandProxy::record(std::size_t session, std::string line) {
  if (line.rfind("PASS ", 0) == 0) line = "PASS";
  std::lock_guard lock(mutex_);
  commands_.push_back({session, std::move(line), std::chrono::steady_clock::now()});
}

asio::awaitable<void> CommandProxy::accept_loop() {
  for (;;) {
    auto [error, client] = co_await acceptor_.async_accept(no_throw);
    if (error) co_return;
    std::size_t session = 0;
    {
      std::lock_guard lock(mutex_);
      session = ++sessions_;
    }
    asio::co_spawn(io_, relay(std::move(client), session), asio::detached);
  }
}

asio::awaitable<void> CommandProxy::relay(asio::ip::tcp::socket client, std::size_t session) {
  auto link = std::make_shared<Link>(std::move(client));
  links_.push_back(link);
  const asio::ip::tcp::endpoint upstream(asio::ip::make_address("127.0.0.1"), upstream_port_);
  auto [connect_error] = co_await link->server.async_connect(upstream, no_throw);
  if (connect_error) {
    link->close();
    co_return;
  }
  asio::co_spawn(io_, pass_replies(link), asio::detached);
  co_await pass_commands(link, session);
}

asio::awaitable<void> CommandProxy::pass_replies(std::shared_ptr<Link> link) {
  char buffer[16384];
  for (;;) {
    auto [read_error, n] = co_await link->server.async_read_some(asio::buffer(buffer), no_throw);
    if (read_error) break;
    link->take_server_bytes(std::string_view(buffer, n));
    if (!link->pump()) break;
  }
  link->close();
}

asio::awaitable<void> CommandProxy::pass_commands(std::shared_ptr<Link> link, std::size_t session) {
  std::string pending;
  char buffer[4096];
  for (;;) {
    auto [read_error, n] = co_await link->client.async_read_some(asio::buffer(buffer), no_throw);
    if (read_error) break;
    pending.append(buffer, n);
    bool first_of_read = true;
    for (auto end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
      std::string wire = pending.substr(0, end + 1);
      pending.erase(0, end + 1);
      {
        std::lock_guard lock(mutex_);
        if (drop_together_ && !first_of_read) continue;
      }
      first_of_read = false;
      std::string line = wire.substr(0, end);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      record(session, line);
      Hook hook;
      Responder responder;
      {
        std::lock_guard lock(mutex_);
        hook = hook_;
        responder = responder_;
      }
      if (hook && !hook(line)) {
        link->close();
        co_return;
      }
      if (auto reply = responder ? responder(line) : std::nullopt) {
        link->places.push_back({std::move(*reply)});
        if (!link->pump()) {
          link->close();
          co_return;
        }
        continue;
      }
      link->places.push_back({});
      auto [write_error, written] = co_await asio::async_write(link->server, asio::buffer(wire), no_throw);
      if (write_error) {
        link->close();
        co_return;
      }
    }
    {
      // The unfinished line that came with them goes too.
      std::lock_guard lock(mutex_);
      if (drop_together_ && !first_of_read) pending.clear();
    }
  }
  link->close();
}

}  // namespace orbisk::test
