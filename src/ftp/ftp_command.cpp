/*
 * Text helpers that share no state and touch no connection: verb and argument become a command
 * line, such a line becomes its trace form, and an address becomes host and port. Unusable input
 * to the first and last yields nullopt.
 */
#include "ftp/ftp_command.hpp"

#include <algorithm>

namespace orbisk::ftp {

std::optional<std::string> command_line(std::string_view verb, std::string_view argument) {
  // A CR or LF would end the command early and start another. Without the cast, UTF-8 bytes would
  // be negative where char is signed, and refused too.
  const bool has_control = std::any_of(argument.begin(), argument.end(),
                                       [](char c) { return static_cast<unsigned char>(c) < 0x20; });
  if (has_control) return std::nullopt;
  std::string line;
  line.reserve(verb.size() + argument.size() + 3);
  line.append(verb);
  if (!argument.empty()) {
    line.push_back(' ');
    line.append(argument);
  }
  line.append("\r\n");
  return line;
}

std::string traced_command(std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  const std::string_view verb = line.substr(0, line.find(' '));
  const auto upper = [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; };
  // The size test goes first: std::equal reads as many characters of the literal as the verb has.
  const bool is_pass = verb.size() == 4 && std::equal(verb.begin(), verb.end(), "PASS",
                                                       [&](char a, char b) { return upper(a) == b; });
  if (is_pass) return "PASS ****";  // even an empty one: the trace tells nothing of it
  return std::string(line);
}

std::optional<HostPort> split_host_port(std::string_view address) {
  // Splitting at the last colon turns "[::1]:21" into "::1" and 21.
  const std::size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = address.substr(0, colon);
  const std::string_view port_text = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  // Five digits keep the sum below at 99999 or less, so it cannot overflow before the range check.
  if (host.empty() || port_text.empty() || port_text.size() > 5) return std::nullopt;
  unsigned port = 0;
  for (char c : port_text) {
    if (c < '0' || c > '9') return std::nullopt;
    port = port * 10 + static_cast<unsigned>(c - '0');
  }
  if (port == 0 || port > 65535) return std::nullopt;
  return HostPort{std::string(host), static_cast<std::uint16_t>(port)};
}

}  // namespace orbisk::ftp
