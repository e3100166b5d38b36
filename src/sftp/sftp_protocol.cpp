/*
 * Builds SFTP version 3 requests and cuts the server's byte stream into decoded versions and
 * responses. Requests are assembled by Packet, which reserves the length field first and fills it
 * in last. On the reading side, append() collects bytes, next_body() frames one packet, and
 * next_version() or next_response() decodes it. A body is a view into the reader's buffer, so it
 * must be decoded before the next append() or next_body(). Once a packet proves unreadable,
 * broken_ stays set and no further body is returned, as the position in the stream can no longer
 * be relied on.
 */
#include "sftp/sftp_protocol.hpp"

#include <cstring>
#include <utility>

#include "sftp/ssh_wire.hpp"

namespace orbisk::sftp {
namespace {

using wire::put_string;
using wire::put_u32;
using wire::put_u64;

// A packet under construction: its length is written once the fields are in.
class Packet {
 public:
  // `reused`: a buffer whose memory is taken over (its bytes are not).
  explicit Packet(PacketType type, std::size_t expected_size = 64, std::string reused = {})
      : bytes_(std::move(reused)) {
    // Clearing a reused buffer drops its old bytes but keeps its memory, so the reserve below need
    // not allocate when the last packet was as large.
    bytes_.clear();
    bytes_.reserve(expected_size + 9);
    // Holds the place of the length, which done() overwrites.
    put_u32(bytes_, 0);
    bytes_.push_back(static_cast<char>(type));
  }
  Packet& u32(std::uint32_t value) {
    put_u32(bytes_, value);
    return *this;
  }
  Packet& u64(std::uint64_t value) {
    put_u64(bytes_, value);
    return *this;
  }
  Packet& string(std::string_view text) {
    put_string(bytes_, text);
    return *this;
  }
  std::string done() {
    // The length does not count its own four bytes. INIT is a type byte and a four-byte version,
    // so the packet is 9 bytes long and starts with 0, 0, 0, 5. The bytes are moved out, so done()
    // is called once.
    const auto length = static_cast<std::uint32_t>(bytes_.size() - 4);
    for (int i = 0; i < 4; ++i) bytes_[static_cast<std::size_t>(i)] = static_cast<char>(length >> (24 - 8 * i));
    return std::move(bytes_);
  }

 private:
  std::string bytes_;
};

// Reads fields from one packet's body.
using Fields = wire::Reader;

// SSH_FILEXFER_ATTR_* flags, and what each adds to an ATTRS record.
namespace attr {
constexpr std::uint32_t size = 0x1;
constexpr std::uint32_t uid_gid = 0x2;
constexpr std::uint32_t permissions = 0x4;
constexpr std::uint32_t access_time = 0x8;
constexpr std::uint32_t extended = 0x80000000;
}  // namespace attr

// Reads an ATTRS record; the permissions when it has them.
bool read_attributes(Fields& fields, std::optional<std::uint32_t>& permissions) {
  // The flags say which fields follow, in this fixed order. Unwanted ones must still be read, or
  // the permissions would be taken from the wrong place.
  auto flags = fields.u32();
  if (!flags) return false;
  if (*flags & attr::size) fields.u64();
  if (*flags & attr::uid_gid) {
    fields.u32();
    fields.u32();
  }
  if (*flags & attr::permissions) {
    permissions = fields.u32();
  }
  if (*flags & attr::access_time) {
    fields.u32();
    fields.u32();
  }
  if (*flags & attr::extended) {
    auto count = fields.u32();
    // Each extension is at least two empty strings: 8 bytes.
    for (std::uint32_t i = 0; count && i < *count && !fields.failed(); ++i) {
      fields.string();
      fields.string();
    }
  }
  return !fields.failed();
}

}  // namespace

std::string_view status_name(std::uint32_t code) {
  switch (code) {
    case status::ok:
      return "OK";
    case status::eof:
      return "End of file";
    case status::no_such_file:
      return "No such file";
    case status::permission_denied:
      return "Permission denied";
    case status::failure:
      return "Failure";
    case status::bad_message:
      return "Bad message";
    case status::no_connection:
      return "No connection";
    case status::connection_lost:
      return "Connection lost";
    case status::op_unsupported:
      return "Operation unsupported";
    default:
      return "Unknown status";
  }
}

// INIT has no request id: the version number stands where other requests carry theirs.
std::string init_packet() { return Packet(PacketType::init).u32(protocol_version).done(); }

std::string open_packet(std::uint32_t id, std::string_view path, std::uint32_t flags) {
  // No attributes: the server's defaults (its umask) decide the mode.
  return Packet(PacketType::open, path.size() + 16).u32(id).string(path).u32(flags).u32(0).done();
}

std::string close_packet(std::uint32_t id, std::string_view handle) {
  return Packet(PacketType::close).u32(id).string(handle).done();
}

// Counts the length field too, so adding the data's size gives the whole packet: a 4-byte handle
// makes 29 bytes of overhead.
std::size_t write_overhead(std::size_t handle_length) {
  // length, type, id, handle, offset, data length
  return 4 + 1 + 4 + 4 + handle_length + 8 + 4;
}

std::string write_packet(std::uint32_t id, std::string_view handle, std::uint64_t offset,
                         std::span<const std::uint8_t> data, std::string buffer) {
  Packet packet(PacketType::write, write_overhead(handle.size()) + data.size(), std::move(buffer));
  packet.u32(id).string(handle).u64(offset);
  return std::move(packet.string({reinterpret_cast<const char*>(data.data()), data.size()})).done();
}

std::string lstat_packet(std::uint32_t id, std::string_view path) {
  return Packet(PacketType::lstat).u32(id).string(path).done();
}

std::string stat_packet(std::uint32_t id, std::string_view path) {
  return Packet(PacketType::stat).u32(id).string(path).done();
}

std::string remove_packet(std::uint32_t id, std::string_view path) {
  return Packet(PacketType::remove).u32(id).string(path).done();
}

std::string rename_packet(std::uint32_t id, std::string_view from, std::string_view to) {
  return Packet(PacketType::rename).u32(id).string(from).string(to).done();
}

std::string posix_rename_packet(std::uint32_t id, std::string_view from, std::string_view to) {
  // An extended request names its extension right after the id; the two paths are that extension's
  // own fields.
  return Packet(PacketType::extended).u32(id).string(posix_rename_extension).string(from).string(to).done();
}

bool is_directory(const Response& attrs) {
  constexpr std::uint32_t type_mask = 0170000;
  constexpr std::uint32_t directory = 0040000;
  // The mask keeps only the file type: 0040755 gives 0040000, a directory, while 0100644 gives
  // 0100000. A symbolic link seen through lstat is not a directory, and neither is a record
  // without permissions.
  return attrs.type == PacketType::attrs && attrs.permissions && (*attrs.permissions & type_mask) == directory;
}

// ---- PacketReader -------------------------------------------------------------

void PacketReader::append(std::span<const std::uint8_t> bytes) {
  append(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

void PacketReader::append(std::string_view bytes) {
  // The body handed out last is given up here, before the erase and append below can move the
  // bytes its view points to.
  consume();
  // What was read is dropped before the buffer grows, so it holds at most
  // one packet and what came behind it.
  if (start_ > 0) {
    buffer_.erase(0, start_);
    start_ = 0;
  }
  buffer_.append(bytes);
}

// Skips the last body only when the next call comes, so that its view stays valid while it is
// decoded.
void PacketReader::consume() {
  start_ += taken_;
  taken_ = 0;
}

std::optional<std::string_view> PacketReader::next_body() {
  consume();
  if (broken_ || pending() < 4) return std::nullopt;
  std::uint32_t length = 0;
  // The length is big-endian. Without the cast to an unsigned byte, a char of 0x80 or more could
  // be sign-extended and overwrite the higher bits.
  for (std::size_t i = 0; i < 4; ++i) length = (length << 8) | static_cast<std::uint8_t>(buffer_[start_ + i]);
  // A packet has at least its type byte, so zero is malformed. The upper bound keeps the buffer
  // from growing towards a length that the server merely claims.
  if (length == 0 || length > max_response_length) {
    broken_ = true;
    return std::nullopt;
  }
  // start_ still points at the length, which is read again after more bytes arrive. With a length
  // of 17, nothing is returned until 21 bytes are pending.
  if (pending() < 4 + std::size_t{length}) return std::nullopt;
  start_ += 4;
  taken_ = length;
  return std::string_view(buffer_).substr(start_, length);
}

std::optional<Version> PacketReader::next_version() {
  auto body = next_body();
  if (!body) return std::nullopt;
  Fields fields(*body);
  Version version;
  auto type = fields.byte();
  auto number = fields.u32();
  if (!type || *type != static_cast<std::uint8_t>(PacketType::version) || !number) {
    broken_ = true;
    return std::nullopt;
  }
  version.version = *number;
  // Extensions come as pairs of name and data up to the end of the body; a name without its data
  // breaks the reader.
  while (!fields.at_end()) {
    auto name = fields.string();
    auto data = fields.string();
    if (!name || !data) {
      broken_ = true;
      return std::nullopt;
    }
    version.extensions.emplace(std::string(*name), std::string(*data));
  }
  return version;
}

std::optional<Response> PacketReader::next_response() {
  auto body = next_body();
  if (!body) return std::nullopt;
  Fields fields(*body);
  auto type = fields.byte();
  auto id = fields.u32();
  if (!type || !id) {
    broken_ = true;
    return std::nullopt;
  }
  Response response;
  response.type = static_cast<PacketType>(*type);
  response.id = *id;
  bool readable = false;
  switch (response.type) {
    case PacketType::status: {
      auto code = fields.u32();
      readable = code.has_value();
      if (code) response.code = *code;
      // Version 3 servers add a message and a language tag; some early
      // servers send neither.
      if (!fields.at_end()) {
        auto message = fields.string();
        if (message) response.message = std::string(*message);
        if (!fields.at_end()) fields.string();
        // A status may end after its code or after its message, but a string that runs past the
        // body makes the packet unreadable.
        readable = readable && message.has_value() && !fields.failed();
      }
      break;
    }
    case PacketType::handle: {
      auto handle = fields.string();
      // A handle is at most 256 bytes (draft-ietf-secsh-filexfer-02, 7).
      readable = handle && !handle->empty() && handle->size() <= 256;
      if (readable) response.handle = std::string(*handle);
      break;
    }
    case PacketType::attrs:
      readable = read_attributes(fields, response.permissions);
      break;
    case PacketType::extended_reply:
    case PacketType::data:
    case PacketType::name:
      readable = true;  // answers no request of ours: the session refuses them
      break;
    default:
      readable = false;
  }
  if (!readable) {
    broken_ = true;
    return std::nullopt;
  }
  return response;
}

}  // namespace orbisk::sftp
