#pragma once
// What "Adresse :" (FtpAdress) says of where a profile publishes, and how.
//
//   ftp://host[:port]    FTP, port 21 unless given; plain or explicit TLS as
//                        explicit_tls says
//   ftps://host[:port]   FTP with TLS from the first byte (implicit FTPS),
//                        port 990 unless given; explicit_tls is not used
//   sftp://host[:port]   SFTP over SSH, port 22 unless given; explicit_tls is
//                        not used
//   host, host:port      (no scheme) exactly as always: FTP, the text as
//                        typed when it holds a colon, else with ":21"; the
//                        server name is the text up to its first colon
//   [v6], [v6]:port      (no scheme) the same, but the server name is the
//                        IPv6 literal inside the brackets, and "[v6]" alone
//                        gets ":21"
//
// With a scheme, an IPv6 literal goes in brackets ("sftp://[2001:db8::1]:2222")
// and anything after the host and port ("/folder") is refused, as are an
// empty host, a port that is not a number from 1 to 65535 and any other
// scheme: an address that cannot be used is never guessed at.

#include <cstdint>
#include <string>
#include <string_view>

#include "common/expected.hpp"

namespace orbisk {

enum class Protocol {
  ftp,            // plain or explicit TLS, by explicit_tls
  ftps_implicit,  // TLS from the first byte
  sftp,
};

struct ServerAddress {
  Protocol protocol = Protocol::ftp;
  std::string connect_address;  // "host:port", "[v6]:port", or a bare address's own text
  std::string host;             // without brackets
  std::uint16_t port = 0;       // 0 for a bare address (in connect_address)
  std::string server_name;      // what a certificate must name
};

// The address, or why it cannot be used (English, for the journal's
// parentheses).
Expected<ServerAddress, std::string> parse_server_address(std::string_view ftp_adress);

// A bare address's rules (see above), kept apart for the journal's sake.
std::string connect_address(std::string_view ftp_adress);
std::string server_name(std::string_view ftp_adress);

}  // namespace orbisk
