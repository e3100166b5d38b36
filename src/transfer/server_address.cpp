#include "transfer/server_address.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <optional>

#include "common/text.hpp"

namespace orbisk {
namespace {

struct Scheme {
  std::string_view prefix;
  Protocol protocol;
  std::uint16_t default_port;
};

constexpr std::array schemes = {
    Scheme{"ftp://", Protocol::ftp, 21},
    Scheme{"ftps://", Protocol::ftps_implicit, 990},
    Scheme{"sftp://", Protocol::sftp, 22},
};

bool is_host_character(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u > 0x20 && u != 0x7F && c != '/' && c != '@' && c != '[' && c != ']' && c != '?' && c != '#';
}

Expected<std::uint16_t, std::string> port_of(std::string_view digits) {
  if (digits.empty() || digits.size() > 5 ||
      !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return unexpected(fmt::format("invalid port: {}", digits));
  }
  const unsigned long value = std::stoul(std::string(digits));
  if (value == 0 || value > 65535) return unexpected(fmt::format("invalid port: {}", digits));
  return static_cast<std::uint16_t>(value);
}

}  // namespace

namespace {

// "[2001:db8::1]" or "[2001:db8::1]:21": the literal inside the brackets.
// Its colons are the address's own, not the one before a port.
std::optional<std::string_view> bracketed_literal(std::string_view ftp_adress) {
  if (!ftp_adress.starts_with('[')) return std::nullopt;
  const auto close = ftp_adress.find(']');
  if (close == std::string_view::npos) return std::nullopt;
  return ftp_adress.substr(1, close - 1);
}

}  // namespace

std::string connect_address(std::string_view ftp_adress) {
  if (ftp_adress.starts_with('[') && ftp_adress.ends_with(']')) return fmt::format("{}:21", ftp_adress);
  if (ftp_adress.find(':') != std::string_view::npos) return std::string(ftp_adress);
  return fmt::format("{}:21", ftp_adress);
}

std::string server_name(std::string_view ftp_adress) {
  if (const auto literal = bracketed_literal(ftp_adress)) return std::string(*literal);
  return std::string(ftp_adress.substr(0, ftp_adress.find(':')));
}

Expected<ServerAddress, std::string> parse_server_address(std::string_view ftp_adress) {
  const auto scheme_end = ftp_adress.find("://");
  if (scheme_end == std::string_view::npos) {
    return ServerAddress{Protocol::ftp, connect_address(ftp_adress), server_name(ftp_adress), 0,
                         server_name(ftp_adress)};
  }
  const auto scheme = std::find_if(schemes.begin(), schemes.end(), [&](const Scheme& s) {
    return s.prefix.size() == scheme_end + 3 && starts_with_ignoring_case(ftp_adress, s.prefix);
  });
  if (scheme == schemes.end()) {
    return unexpected(fmt::format("unknown scheme: {}", ftp_adress.substr(0, scheme_end + 3)));
  }
  std::string_view rest = ftp_adress.substr(scheme->prefix.size());
  std::string_view host;
  std::string_view port_text;
  bool bracketed = false;
  if (!rest.empty() && rest.front() == '[') {
    const auto close = rest.find(']');
    if (close == std::string_view::npos) return unexpected(std::string("invalid address: no closing bracket"));
    host = rest.substr(1, close - 1);
    bracketed = true;
    rest.remove_prefix(close + 1);
    if (!rest.empty() && rest.front() != ':') return unexpected(fmt::format("invalid address: {}", ftp_adress));
    if (!rest.empty()) port_text = rest.substr(1);
    if (!rest.empty() && port_text.empty()) return unexpected(std::string("invalid port: "));
  } else {
    const auto colon = rest.find(':');
    host = rest.substr(0, colon);
    if (colon != std::string_view::npos) {
      port_text = rest.substr(colon + 1);
      if (port_text.empty()) return unexpected(std::string("invalid port: "));
    }
  }
  if (host.empty()) return unexpected(fmt::format("no host in {}", ftp_adress));
  const bool host_ok = bracketed ? std::all_of(host.begin(), host.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':' || c == '.';
  })
                                 : std::all_of(host.begin(), host.end(), is_host_character);
  if (!host_ok) return unexpected(fmt::format("invalid host: {}", host));
  std::uint16_t port = scheme->default_port;
  if (!port_text.empty()) {
    auto parsed = port_of(port_text);
    if (!parsed) return unexpected(std::move(parsed.error()));
    port = *parsed;
  }
  ServerAddress address;
  address.protocol = scheme->protocol;
  address.host = std::string(host);
  address.port = port;
  address.connect_address = bracketed ? fmt::format("[{}]:{}", host, port) : fmt::format("{}:{}", host, port);
  address.server_name = address.host;
  return address;
}

}  // namespace orbisk
