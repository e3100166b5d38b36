/*
 * Finds loopback ports for test servers and tells whether a server there has started to talk.
 * Ports are tested by binding a real socket. Except in bind_loopback_socket, that socket is closed
 * again, so a returned number is an observation and not a reservation: the caller should start its
 * server on it soon. The probes connect as a client would and compare the first bytes received. No
 * state is kept between calls.
 */
#include "integration/support/loopback_ports.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>

namespace orbisk::test {

using Clock = std::chrono::steady_clock;

namespace {

// The trial bind sets no SO_REUSEADDR, so a port still held by an old connection counts as taken
// too. Failing to get a socket also reads as not free.
bool port_is_free(std::uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  const bool free = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  close(fd);
  return free;
}

}  // namespace

// Port 0 in the zeroed address makes the kernel choose, and getsockname then reads the choice
// back. The port is stored only when every step succeeded.
BoundLoopbackSocket bind_loopback_socket(bool listening) {
  BoundLoopbackSocket bound;
  bound.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (bound.fd >= 0 && ::bind(bound.fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      (!listening || ::listen(bound.fd, 16) == 0) &&
      ::getsockname(bound.fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
    bound.port = ntohs(address.sin_port);
  return bound;
}

Expected<std::uint16_t, std::string> any_free_port() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return unexpected(std::string("socket: ") + std::strerror(errno));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  const bool ok = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0;
  close(fd);
  if (!ok) return unexpected(std::string("bind: ") + std::strerror(errno));
  return ntohs(address.sin_port);
}

Expected<std::uint16_t, std::string> free_port_range(std::uint16_t count) {
  std::random_device seed;
  std::mt19937 pick(seed());
  // With a count of 10 the highest start is 31990, so the run ends at 31999. The count must not
  // exceed 12000, or the two bounds would cross.
  std::uniform_int_distribution<int> base(20000, 32000 - count);
  for (int attempt = 0; attempt < 200; ++attempt) {
    const auto low = static_cast<std::uint16_t>(base(pick));
    bool all_free = true;
    for (std::uint16_t p = low; p < low + count && all_free; ++p) all_free = port_is_free(p);
    if (all_free) return low;
  }
  return unexpected(std::string("no free passive port range"));
}

std::string_view to_string(Loopback loopback) { return loopback == Loopback::ipv6 ? "ipv6" : "ipv4"; }

std::string_view loopback_literal(Loopback loopback) { return loopback == Loopback::ipv6 ? "::1" : "127.0.0.1"; }

std::string loopback_address(Loopback loopback, std::uint16_t port) {
  return loopback == Loopback::ipv6 ? "[::1]:" + std::to_string(port) : "127.0.0.1:" + std::to_string(port);
}

bool answers_welcome(std::uint16_t port, std::chrono::milliseconds limit, Loopback on) {
  return answers_with(port, "220", limit, on);
}

bool answers_with(std::uint16_t port, std::string_view prefix, std::chrono::milliseconds limit, Loopback on) {
  sockaddr_storage address{};
  socklen_t address_length = 0;
  if (on == Loopback::ipv6) {
    auto& v6 = reinterpret_cast<sockaddr_in6&>(address);
    v6.sin6_family = AF_INET6;
    v6.sin6_addr = in6addr_loopback;
    v6.sin6_port = htons(port);
    address_length = sizeof v6;
  } else {
    auto& v4 = reinterpret_cast<sockaddr_in&>(address);
    v4.sin_family = AF_INET;
    v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    v4.sin_port = htons(port);
    address_length = sizeof v4;
  }
  const int fd = socket(address.ss_family, SOCK_STREAM | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  bool ready = false;
  const int c = connect(fd, reinterpret_cast<sockaddr*>(&address), address_length);
  // A non-blocking connect normally reports EINPROGRESS. POLLOUT then marks its end, and SO_ERROR
  // tells success from refusal.
  if (c == 0 || errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    int error = 0;
    socklen_t length = sizeof error;
    if (poll(&p, 1, static_cast<int>(limit.count())) == 1 &&
        getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0) {
      std::string received;
      const auto deadline = Clock::now() + limit;
      // The bytes may come in pieces: for "SSH-", a first "SS" keeps the loop going until four
      // bytes are there. The 50 ms polls let the deadline be looked at again while the server is
      // silent, and a close or an error ends the wait early.
      while (received.size() < prefix.size() && Clock::now() < deadline) {
        pollfd in{fd, POLLIN, 0};
        if (poll(&in, 1, 50) != 1) continue;
        char buffer[256];
        const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        received.append(buffer, static_cast<std::size_t>(n));
      }
      ready = received.starts_with(prefix);
    }
  }
  close(fd);
  return ready;
}

}  // namespace orbisk::test
