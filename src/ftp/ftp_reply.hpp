#pragma once
// Reading FTP server replies (RFC 959, section 4.2) out of the bytes of a
// control connection. Pure code over bytes: no sockets, no coroutines, so it
// is unit-tested and fuzzed on its own.
//
// What is accepted:
//   "ddd text"                     a one-line reply (text may be empty: "ddd")
//   "ddd-text" ... "ddd text"      a multi-line reply, ended by a line that
//                                  starts with the same code and a space
// Lines end at LF; a CR just before it is dropped, so CRLF and bare LF both
// work. Anything else is a syntax error that poisons the reader for good: a
// first line without a three-digit code and a space or hyphen, a line longer
// than max_line_bytes, a NUL byte, or a reply longer than max_reply_bytes
// (a server that never ends a multi-line reply cannot make us buffer forever).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/expected.hpp"

namespace orbisk::ftp {

// Reply codes the client looks at, named after RFC 959 / RFC 4217.
namespace code {
inline constexpr int restart_marker = 110;
inline constexpr int service_ready_soon = 120;
inline constexpr int data_already_open = 125;
inline constexpr int opening_data = 150;
inline constexpr int command_ok = 200;
inline constexpr int service_ready = 220;
inline constexpr int file_status = 213;
inline constexpr int closing_control = 221;
inline constexpr int closing_data = 226;
inline constexpr int entering_passive = 227;
inline constexpr int entering_extended_passive = 229;
inline constexpr int logged_in = 230;
inline constexpr int security_exchange_done = 234;
inline constexpr int file_action_ok = 250;
inline constexpr int need_password = 331;
inline constexpr int security_accepted_need_data = 334;
inline constexpr int pending_more_information = 350;
inline constexpr int service_not_available = 421;
inline constexpr int syntax_error = 500;
inline constexpr int syntax_error_in_arguments = 501;
inline constexpr int not_implemented = 502;
inline constexpr int file_unavailable = 550;
}  // namespace code

struct Reply {
  int code = 0;
  // The reply's text: every line's text after its code, joined by single
  // spaces, trimmed, with control characters shown as spaces and invalid
  // UTF-8 replaced, so it can go straight into a journal line.
  std::string text;

  bool is_preliminary() const { return code >= 100 && code < 200; }
};

struct ReplySyntaxError {};

class ReplyReader {
 public:
  static constexpr std::size_t max_line_bytes = 8 * 1024;
  static constexpr std::size_t max_reply_bytes = 64 * 1024;

  // Adds bytes received from the server.
  void append(std::string_view bytes) { buffer_.append(bytes); }

  // The next complete reply, nothing when more bytes are needed, or a syntax
  // error (then every later call gives the error too).
  Expected<std::optional<Reply>, ReplySyntaxError> next();

  // Bytes received but not yet part of a returned reply.
  std::size_t buffered() const { return buffer_.size() - consumed_; }

 private:
  enum class LineOutcome { more, done, invalid };
  LineOutcome take_line(std::string_view line);

  std::string buffer_;
  std::size_t consumed_ = 0;     // start of the first line not yet taken
  bool poisoned_ = false;
  bool in_multiline_ = false;
  int code_ = 0;
  std::string raw_text_;         // the reply's text so far, before cleaning
};

// The port of a 227 reply's "h1,h2,h3,h4,p1,p2" (parentheses optional, as
// servers differ), or nothing when no such tuple of numbers 0-255 is found or
// the port is 0. The host part is checked but deliberately not returned: data
// connections go to the control connection's peer.
std::optional<std::uint16_t> passive_port(std::string_view reply_text);

// The port of a 229 reply's "(<d><d><d>port<d>)" (RFC 2428), where <d> is
// one delimiter character (printable, not a digit: "|" as a rule) used four
// times; nothing when no such group is found or the port is not a decimal
// number from 1 to 65535. EPSV's reply names no address: the data
// connection goes to the control connection's peer, as for PASV.
std::optional<std::uint16_t> extended_passive_port(std::string_view reply_text);

}  // namespace orbisk::ftp
