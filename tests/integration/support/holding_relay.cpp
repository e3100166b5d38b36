#include "integration/support/holding_relay.hpp"
#include "integration/support/relay_sockets.hpp"

#include <arpa/inet.h>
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
constexpr auto relay_lifetime = 60s;

}  // namespace

HoldingRelay::HoldingRelay(std::uint16_t upstream_port) : upstream_port_(upstream_port) {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address = loopback(0);
  socklen_t length = sizeof address;
  if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener_, 1) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
    return;
  port_ = ntohs(address.sin_port);
  thread_ = std::thread([this] { run(); });
}

HoldingRelay::~HoldingRelay() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  if (listener_ >= 0) ::close(listener_);
}

void HoldingRelay::hold() {
  std::lock_guard lock(mutex_);
  holding_ = true;
}

void HoldingRelay::release() {
  std::lock_guard lock(mutex_);
  release_ = true;
}

std::size_t HoldingRelay::held_bytes() const {
  std::lock_guard lock(mutex_);
  return held_.size();
}

void HoldingRelay::run() {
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

  char buffer[16 * 1024];
  bool open = true;
  bool server_open = true;
  while (open && waiting()) {
    {
      std::lock_guard lock(mutex_);
      if (release_) {
        open = send_all(client, held_);
        held_.clear();
        holding_ = release_ = false;
        if (!server_open) break;
      }
    }
    pollfd ends[2] = {{client, POLLIN, 0}, {server, static_cast<short>(server_open ? POLLIN : 0), 0}};
    if (::poll(ends, 2, 20) <= 0) continue;
    if (ends[0].revents != 0) {
      const ssize_t got = ::recv(client, buffer, sizeof buffer, 0);
      open = got > 0 && (!server_open || send_all(server, {buffer, static_cast<std::size_t>(got)}));
    }
    if (open && server_open && ends[1].revents != 0) {
      const ssize_t got = ::recv(server, buffer, sizeof buffer, 0);
      std::lock_guard lock(mutex_);
      if (got <= 0) {
        server_open = false;
        server_ended_ = true;
        if (!holding_) break;
      } else if (holding_) {
        held_.append(buffer, static_cast<std::size_t>(got));
      } else {
        open = send_all(client, {buffer, static_cast<std::size_t>(got)});
      }
    }
  }
  ::shutdown(client, SHUT_RDWR);
  ::close(server);
  ::close(client);
}

}  // namespace orbisk::test
