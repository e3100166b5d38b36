// Fuzzes what an SFTP server can send: the bytes of the subsystem channel,
// cut into packets and answers by the reader the session uses (the whole
// input is the stream; no prefix, so recorded server answers are seeds as
// they are). It is read twice over: as a session reads it (the first
// packet its VERSION, every later one an answer) and as answers alone, each
// whole, one byte at a time and in pieces of sizes drawn from the input, as
// reads from the channel arrive.
//
// Checked besides memory safety, against a second reading of the stream
// written here from the packet layout alone:
//   - the reader gives one outcome per whole packet, in order, and stops at
//     the first it cannot read (too long, too short for its type, fields
//     running past its end), for good, whatever is appended later;
//   - every field it hands out is the one at its place in that packet:
//     id, status code, message, handle, permissions, extensions;
//   - how the bytes are cut never changes the outcome, and what it keeps
//     pending is exactly the bytes behind the last whole packet.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sftp/sftp_protocol.hpp"

namespace {

namespace sftp = orbisk::sftp;
using sftp::PacketType;

// A failed check names its line: the input alone does not say which one.
void check(bool condition, int line = __builtin_LINE()) {
  if (condition) return;
  std::fprintf(stderr, "check failed: %s:%d\n", __FILE__, line);
  std::abort();
}

// ---- the stream as the packet layout says it must be read ---------------------

// Reads big-endian fields from a packet's body; any read past the end fails.
class Cursor {
 public:
  explicit Cursor(std::string_view body) : body_(body) {}
  std::optional<std::uint32_t> u32() {
    if (body_.size() - at_ < 4) return fail<std::uint32_t>();
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < 4; ++i) value = value << 8 | static_cast<std::uint8_t>(body_[at_ + i]);
    at_ += 4;
    return value;
  }
  bool skip(std::size_t count) {
    if (body_.size() - at_ < count) {
      at_ = body_.size();
      return false;
    }
    at_ += count;
    return true;
  }
  std::optional<std::string_view> string() {
    const auto length = u32();
    if (!length || body_.size() - at_ < *length) return fail<std::string_view>();
    const auto text = body_.substr(at_, *length);
    at_ += *length;
    return text;
  }
  bool at_end() const { return at_ == body_.size(); }

 private:
  template <typename T>
  std::optional<T> fail() {
    at_ = body_.size();
    return std::nullopt;
  }
  std::string_view body_;
  std::size_t at_ = 0;
};

struct Framing {
  std::vector<std::string_view> bodies;  // every whole packet, type byte first
  std::vector<std::size_t> ends;         // where each ends in the stream
  bool bad_length = false;               // a length of 0 or over the limit follows them
};

Framing frame(std::string_view stream) {
  Framing framing;
  std::size_t at = 0;
  while (stream.size() - at >= 4) {
    Cursor header(stream.substr(at, 4));
    const std::uint32_t length = *header.u32();
    if (length == 0 || length > sftp::max_response_length) {
      framing.bad_length = true;
      break;
    }
    if (stream.size() - at - 4 < length) break;
    framing.bodies.push_back(stream.substr(at + 4, length));
    at += 4 + length;
    framing.ends.push_back(at);
  }
  return framing;
}

// What a packet must give when read as the server's VERSION; nothing when
// it is not one.
std::optional<sftp::Version> expected_version(std::string_view body) {
  if (body.empty() || static_cast<std::uint8_t>(body[0]) != static_cast<std::uint8_t>(PacketType::version)) {
    return std::nullopt;
  }
  Cursor fields(body.substr(1));
  const auto number = fields.u32();
  if (!number) return std::nullopt;
  sftp::Version version{.version = *number, .extensions = {}};
  while (!fields.at_end()) {
    const auto name = fields.string();
    const auto data = fields.string();
    if (!name || !data) return std::nullopt;
    version.extensions.emplace(std::string(*name), std::string(*data));  // the first of a name counts
  }
  return version;
}

// The SSH_FILEXFER_ATTR_* fields of version 3, in their order.
bool expected_attributes(Cursor& fields, std::optional<std::uint32_t>& permissions) {
  const auto flags = fields.u32();
  if (!flags) return false;
  if ((*flags & 0x1) && !fields.skip(8)) return false;  // size
  if ((*flags & 0x2) && !fields.skip(8)) return false;  // uid, gid
  if (*flags & 0x4) {
    permissions = fields.u32();
    if (!permissions) return false;
  }
  if ((*flags & 0x8) && !fields.skip(8)) return false;  // atime, mtime
  if (*flags & 0x80000000u) {
    const auto count = fields.u32();
    if (!count) return false;
    for (std::uint32_t i = 0; i < *count; ++i) {
      if (!fields.string() || !fields.string()) return false;
    }
  }
  return true;
}

// What a packet must give when read as an answer; nothing when it cannot be.
std::optional<sftp::Response> expected_response(std::string_view body) {
  Cursor fields(body);
  if (body.empty()) return std::nullopt;
  fields.skip(1);
  const auto id = fields.u32();
  if (!id) return std::nullopt;
  sftp::Response response;
  response.type = static_cast<PacketType>(body[0]);
  response.id = *id;
  switch (response.type) {
    case PacketType::status: {
      const auto code = fields.u32();
      if (!code) return std::nullopt;
      response.code = *code;
      if (fields.at_end()) return response;  // no message, no language tag
      const auto message = fields.string();
      if (!message) return std::nullopt;
      response.message = std::string(*message);
      if (!fields.at_end() && !fields.string()) return std::nullopt;
      return response;
    }
    case PacketType::handle: {
      const auto handle = fields.string();
      if (!handle || handle->empty() || handle->size() > 256) return std::nullopt;
      response.handle = std::string(*handle);
      return response;
    }
    case PacketType::attrs:
      if (!expected_attributes(fields, response.permissions)) return std::nullopt;
      return response;
    case PacketType::data:
    case PacketType::name:
    case PacketType::extended_reply:
      return response;  // the session refuses them by type; their fields are not read
    default:
      return std::nullopt;
  }
}

// ---- the reader ------------------------------------------------------------------

struct Outcome {
  std::optional<sftp::Version> version;
  std::vector<sftp::Response> responses;
  bool broken = false;
  std::size_t pending = 0;
};

bool same(const sftp::Response& a, const sftp::Response& b) {
  return a.type == b.type && a.id == b.id && a.code == b.code && a.message == b.message && a.handle == b.handle &&
         a.permissions == b.permissions;
}

bool same(const Outcome& a, const Outcome& b) {
  const bool versions = a.version.has_value() == b.version.has_value() &&
                        (!a.version || (a.version->version == b.version->version &&
                                        a.version->extensions == b.version->extensions));
  // A broken stream is left as it is: what it still holds does not count.
  return versions && a.broken == b.broken && (a.broken || a.pending == b.pending) &&
         std::equal(a.responses.begin(), a.responses.end(), b.responses.begin(), b.responses.end(),
                    [](const auto& x, const auto& y) { return same(x, y); });
}

// Piece sizes for one reading: 0 means the whole rest at once.
class Pieces {
 public:
  Pieces(std::uint64_t seed, std::size_t fixed) : state_(seed | 1), fixed_(fixed) {}
  std::size_t next(std::size_t left) {
    if (fixed_ == 0) return left;
    if (fixed_ != random) return std::min(fixed_, left);
    state_ ^= state_ << 13;  // xorshift64: sizes from 1 to 600, small ones more often
    state_ ^= state_ >> 7;
    state_ ^= state_ << 17;
    const std::size_t size = state_ % 8 == 0 ? 1 + state_ % 600 : 1 + (state_ >> 8) % 12;
    return std::min(size, left);
  }
  static constexpr std::size_t random = static_cast<std::size_t>(-1);

 private:
  std::uint64_t state_;
  std::size_t fixed_;
};

Outcome read(std::string_view stream, bool version_first, Pieces pieces) {
  sftp::PacketReader reader;
  Outcome outcome;
  bool awaiting_version = version_first;
  std::size_t at = 0;
  while (at < stream.size()) {
    const std::size_t size = pieces.next(stream.size() - at);
    reader.append(stream.substr(at, size));
    at += size;
    // Taken as the session takes them: every whole packet after each read.
    for (;;) {
      if (awaiting_version) {
        auto version = reader.next_version();
        if (!version) break;
        outcome.version = std::move(version);
        awaiting_version = false;
        continue;
      }
      auto response = reader.next_response();
      if (!response) break;
      outcome.responses.push_back(std::move(*response));
    }
    check(reader.pending() <= at);
    if (reader.broken()) break;
  }
  outcome.broken = reader.broken();
  outcome.pending = reader.pending();
  if (outcome.broken) {
    // Broken for good: more bytes, even a well-formed answer, give nothing.
    const std::string status_ok("\0\0\0\x0d\x65\0\0\0\x01\0\0\0\0", 13);
    reader.append(status_ok);
    check(!reader.next_response() && !reader.next_version() && reader.broken());
  }
  return outcome;
}

// The outcome compared with the stream's own layout.
void check_against_layout(std::string_view stream, bool version_first, const Outcome& outcome) {
  const Framing framing = frame(stream);
  std::size_t packet = 0;
  std::size_t end = 0;  // of the last packet the reader gave
  bool refused = false;
  if (version_first && !framing.bodies.empty()) {
    const auto expected = expected_version(framing.bodies[0]);
    check(expected.has_value() == outcome.version.has_value());
    if (expected) {
      check(expected->version == outcome.version->version && expected->extensions == outcome.version->extensions);
      end = framing.ends[0];
      packet = 1;
    } else {
      refused = true;
    }
  } else {
    check(!outcome.version);
  }
  for (const auto& response : outcome.responses) {
    check(!refused && packet < framing.bodies.size());
    const auto expected = expected_response(framing.bodies[packet]);
    check(expected && same(*expected, response));
    check(response.type == PacketType::attrs || !response.permissions);
    check(sftp::is_directory(response) ==
          (response.permissions && (*response.permissions & 0170000) == 0040000));
    check(!sftp::status_name(response.code).empty());
    end = framing.ends[packet];
    ++packet;
  }
  if (!refused && packet < framing.bodies.size()) {
    // The reader stopped before a whole packet: only one it cannot read.
    check(!expected_response(framing.bodies[packet]));
    refused = true;
  }
  const bool bad_length = framing.bad_length && packet == framing.bodies.size();
  check(outcome.broken == (refused || bad_length));
  if (!outcome.broken) check(outcome.pending == stream.size() - end);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view stream(reinterpret_cast<const char*>(data), size);
  std::uint64_t seed = size;
  for (std::size_t i = 0; i < std::min<std::size_t>(size, 16); ++i) seed = seed * 131 + data[i];

  for (const bool version_first : {true, false}) {
    const Outcome whole = read(stream, version_first, Pieces(seed, 0));
    check_against_layout(stream, version_first, whole);
    check(same(whole, read(stream, version_first, Pieces(seed, 1))));
    check(same(whole, read(stream, version_first, Pieces(seed, Pieces::random))));
  }
  return 0;
}
