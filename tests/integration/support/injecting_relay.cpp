#include "integration/support/injecting_relay.hpp"
#include "integration/support/relay_sockets.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string_view>

namespace orbisk::test {
namespace {

using namespace std::chrono_literals;

// No test keeps a connection through it longer than this.
constexpr auto relay_lifetime = 30s;

// Where the first complete line starting with "234" ends (after its CRLF),
// or npos while there is none yet.
std::size_t end_of_tls_answer(const std::string& received) {
  // Only line starts are compared, so "234" inside a line does not match. For "220 hi\r\n234
  // go\r\n" the second line starts at 8, its CRLF is at 14, and the result is 16.
  std::size_t line = 0;
  while (line < received.size()) {
    const std::size_t end = received.find("\r\n", line);
    if (end == std::string::npos) return std::string::npos;
    if (received.compare(line, 3, "234") == 0) return end + 2;
    line = end + 2;
  }
  return std::string::npos;
}

}  // namespace

InjectingRelay::InjectingRelay(std::uint16_t upstream_port, std::string injected)
    : upstream_port_(upstream_port), injected_line_(std::move(injected)) {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address = loopback(0);
  socklen_t length = sizeof address;
  // Binding to port 0 lets the kernel choose, and getsockname() reads the choice back. On failure
  // port_ stays 0, so listening() is false and no thread starts.
  if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener_, 1) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
    return;
  port_ = ntohs(address.sin_port);
  thread_ = std::thread([this] { run(); });
}

InjectingRelay::~InjectingRelay() {
  // The thread polls listener_, so the descriptor is closed only after the join.
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  if (listener_ >= 0) ::close(listener_);
}

std::string InjectingRelay::address() const { return fmt::format("127.0.0.1:{}", port_); }

void InjectingRelay::run() {
  const auto deadline = std::chrono::steady_clock::now() + relay_lifetime;
  auto waiting = [&] { return !stop_ && std::chrono::steady_clock::now() < deadline; };

  int client = -1;
  while (client < 0 && waiting()) {
    pollfd accepting{listener_, POLLIN, 0};
    if (::poll(&accepting, 1, 50) == 1) client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
  }
  if (client < 0) return;
  int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_in upstream = loopback(upstream_port_);
  if (server < 0 || ::connect(server, reinterpret_cast<const sockaddr*>(&upstream), sizeof upstream) != 0) {
    if (server >= 0) ::close(server);
    ::close(client);
    return;
  }

  std::string held;  // the server's bytes up to the "234" answer
  char buffer[16 * 1024];
  bool open = true;
  while (open && waiting()) {
    pollfd ends[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
    if (::poll(ends, 2, 50) <= 0) continue;
    // Any event counts, not just POLLIN: a hangup or error makes recv() return 0 or less, which
    // ends the loop.
    if (ends[0].revents != 0) {
      const ssize_t got = ::recv(client, buffer, sizeof buffer, 0);
      open = got > 0 && send_all(server, {buffer, static_cast<std::size_t>(got)});
    }
    if (open && ends[1].revents != 0) {
      const ssize_t got = ::recv(server, buffer, sizeof buffer, 0);
      if (got <= 0) break;
      if (injected_) {
        open = send_all(client, {buffer, static_cast<std::size_t>(got)});
        continue;
      }
      held.append(buffer, static_cast<std::size_t>(got));
      const std::size_t end = end_of_tls_answer(held);
      if (end != std::string::npos) {
        held.insert(end, injected_line_);
        injected_ = true;
      } else if (held.size() > 64 * 1024) {
        break;  // no such answer: not the dialogue this relay is for
      }
      // Until the answer, whole lines pass at once; the answer goes out
      // with the injected line in one write.
      std::size_t passing = held.size();
      // An unfinished line stays in held, so a "234" split over two reads is still found: of "220
      // hi\r\n23", 8 bytes pass and "23" waits.
      if (!injected_) {
        const std::size_t last_line_end = held.rfind("\r\n");
        passing = last_line_end == std::string::npos ? 0 : last_line_end + 2;
      }
      open = send_all(client, std::string_view(held).substr(0, passing));
      held.erase(0, passing);
    }
  }
  ::close(server);
  ::close(client);
}

}  // namespace orbisk::test
