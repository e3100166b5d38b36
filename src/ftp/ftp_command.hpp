#pragma once
// Building the command lines a client sends, and reading the "host:port"
// address a profile gives. Pure code, unit-tested on its own.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orbisk::ftp {

// "VERB argument\r\n", or "VERB\r\n" when the argument is empty. Nothing when
// the argument holds a byte below 0x20: a CR or LF in a file or user name
// would end the command early and smuggle a second one to the server.
std::optional<std::string> command_line(std::string_view verb, std::string_view argument = {});

// One command line as a trace shows it: without its line ending, and with
// the password of PASS (any letter case) as "****", so a trace can be sent
// to anyone.
std::string traced_command(std::string_view line);

struct HostPort {
  std::string host;  // without the brackets of "[::1]:21"
  std::uint16_t port = 0;
};

// Splits "host:port" at the last colon; "[v6-literal]:port" is accepted too.
// Nothing when there is no colon, the host is empty, or the port is not a
// decimal number from 1 to 65535.
std::optional<HostPort> split_host_port(std::string_view address);

}  // namespace orbisk::ftp
