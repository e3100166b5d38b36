#pragma once
// SFTP version 3 (draft-ietf-secsh-filexfer-02) as bytes: the requests this
// client sends, and the stream of the server's packets cut into responses.
// No input and no I/O; the session (sftp_session.cpp) moves the bytes.
//
// Every packet is a 32-bit length, a type byte and its fields; strings are
// a 32-bit length and their bytes, so a name can hold any byte without
// smuggling a second request. Requests carry an id of the client's choosing
// that the response repeats: responses may come in any order, and many
// requests may be in flight at once.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace orbisk::sftp {

inline constexpr std::uint32_t protocol_version = 3;
inline constexpr std::string_view posix_rename_extension = "posix-rename@openssh.com";

// Longest packet accepted from a server. OpenSSH's own limit is 256 KiB;
// this client reads nothing large (no READ, no directory listing), so
// anything longer is a broken stream rather than a response.
inline constexpr std::uint32_t max_response_length = 256 * 1024;

enum class PacketType : std::uint8_t {
  init = 1,
  version = 2,
  open = 3,
  close = 4,
  write = 6,
  lstat = 7,
  remove = 13,
  stat = 17,
  rename = 18,
  status = 101,
  handle = 102,
  data = 103,
  name = 104,
  attrs = 105,
  extended = 200,
  extended_reply = 201,
};

// SSH_FX_* codes of STATUS responses (version 3 defines 0 to 8; servers that
// speak later versions sometimes send theirs even to a version 3 client,
// ProFTPD's 11 "file already exists" for one).
namespace status {
inline constexpr std::uint32_t ok = 0;
inline constexpr std::uint32_t eof = 1;
inline constexpr std::uint32_t no_such_file = 2;
inline constexpr std::uint32_t permission_denied = 3;
inline constexpr std::uint32_t failure = 4;
inline constexpr std::uint32_t bad_message = 5;
inline constexpr std::uint32_t no_connection = 6;
inline constexpr std::uint32_t connection_lost = 7;
inline constexpr std::uint32_t op_unsupported = 8;
}  // namespace status

// SSH_FXF_* flags of OPEN.
namespace open_flag {
inline constexpr std::uint32_t write = 0x02;
inline constexpr std::uint32_t create = 0x08;
inline constexpr std::uint32_t truncate = 0x10;
}  // namespace open_flag

// The name of a status code, for texts when the server sends no message.
std::string_view status_name(std::uint32_t code);

// ---- requests ----------------------------------------------------------------

std::string init_packet();
std::string open_packet(std::uint32_t id, std::string_view path, std::uint32_t flags);
std::string close_packet(std::uint32_t id, std::string_view handle);
// `buffer`: memory to build it in (a spare one, see SftpChannel::spare_buffer),
// so that a long store does not allocate a packet per WRITE.
std::string write_packet(std::uint32_t id, std::string_view handle, std::uint64_t offset,
                         std::span<const std::uint8_t> data, std::string buffer = {});
// Bytes a WRITE packet adds to its data, for a handle of `handle_length`.
std::size_t write_overhead(std::size_t handle_length);
std::string lstat_packet(std::uint32_t id, std::string_view path);
std::string stat_packet(std::uint32_t id, std::string_view path);
std::string remove_packet(std::uint32_t id, std::string_view path);
std::string rename_packet(std::uint32_t id, std::string_view from, std::string_view to);
std::string posix_rename_packet(std::uint32_t id, std::string_view from, std::string_view to);

// ---- responses ---------------------------------------------------------------

// The server's VERSION: its version and the extensions it offers (name to
// data).
struct Version {
  std::uint32_t version = 0;
  std::map<std::string, std::string, std::less<>> extensions;
};

// One response to a request. `type` tells which fields mean something.
struct Response {
  PacketType type = PacketType::status;
  std::uint32_t id = 0;
  // STATUS
  std::uint32_t code = status::ok;
  std::string message;
  // HANDLE
  std::string handle;
  // ATTRS: the permissions field when the server sent one (file type bits
  // included, as stat() gives them).
  std::optional<std::uint32_t> permissions;
};

// True when the permissions name a directory.
bool is_directory(const Response& attrs);

// Cuts the bytes read from the channel into packets. append() the bytes as
// they arrive, then take whole packets with next_*() until they give
// nothing. A packet that cannot be read (too long, too short for its type,
// fields running past its end) leaves the stream impossible to follow:
// broken() is then true for good.
class PacketReader {
 public:
  void append(std::span<const std::uint8_t> bytes);
  void append(std::string_view bytes);

  // The VERSION packet, which has no id; only ever the first packet.
  std::optional<Version> next_version();
  // A response to a request; other packet types break the stream.
  std::optional<Response> next_response();

  bool broken() const { return broken_; }
  // Bytes held that do not yet make a whole packet.
  std::size_t pending() const { return buffer_.size() - start_; }

 private:
  // The body (type byte first) of the next whole packet.
  std::optional<std::string_view> next_body();
  void consume();

  std::string buffer_;
  std::size_t start_ = 0;      // where unread bytes begin
  std::size_t taken_ = 0;      // length of the body handed out, consumed on the next call
  bool broken_ = false;
};

}  // namespace orbisk::sftp
