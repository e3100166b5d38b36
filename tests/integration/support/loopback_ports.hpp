#pragma once
// Ports on loopback for servers a test starts: chosen at run time, never
// fixed, and a bounded check that a server has begun to answer, on
// 127.0.0.1 or on ::1.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/expected.hpp"

namespace orbisk::test {

// Which loopback a server listens on: IPv4's 127.0.0.1 or IPv6's ::1.
enum class Loopback { ipv4, ipv6 };

// "ipv4", "ipv6": usable in test names.
std::string_view to_string(Loopback loopback);
// "127.0.0.1", "::1".
std::string_view loopback_literal(Loopback loopback);
// "127.0.0.1:{port}", "[::1]:{port}": as a profile's FtpAdress.
std::string loopback_address(Loopback loopback, std::uint16_t port);

// A socket bound to a port of 127.0.0.1 that the kernel picks, listening
// (connections complete and wait, never accepted) or not (connections are
// refused); its descriptor and port, or -1 and 0. The caller closes it.
struct BoundLoopbackSocket {
  int fd = -1;
  std::uint16_t port = 0;
};
BoundLoopbackSocket bind_loopback_socket(bool listening);

// A port the kernel hands out as free right now.
Expected<std::uint16_t, std::string> any_free_port();

// The first port of a run of `count` free ports below the kernel's ephemeral
// range, so other servers' passive ranges and outgoing connections rarely
// meet it.
Expected<std::uint16_t, std::string> free_port_range(std::uint16_t count);

// True once something on 127.0.0.1:port (or [::1]:port) sends a line
// starting with "220" within `limit`.
bool answers_welcome(std::uint16_t port, std::chrono::milliseconds limit, Loopback on = Loopback::ipv4);

// True once something on 127.0.0.1:port (or [::1]:port) sends bytes starting
// with `prefix` ("SSH-" for an SSH server's banner) within `limit`.
bool answers_with(std::uint16_t port, std::string_view prefix, std::chrono::milliseconds limit,
                  Loopback on = Loopback::ipv4);

}  // namespace orbisk::test
