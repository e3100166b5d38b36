#pragma once
// SSH's binary encoding (RFC 4251, section 5), which SFTP's packets and the
// SSH agent's messages share: big-endian integers and length-prefixed
// strings, written onto a string and read back by a reader that fails for
// good at the first field it cannot take.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orbisk::sftp::wire {

inline void put_u32(std::string& out, std::uint32_t value) {
  out.push_back(static_cast<char>(value >> 24));
  out.push_back(static_cast<char>(value >> 16));
  out.push_back(static_cast<char>(value >> 8));
  out.push_back(static_cast<char>(value));
}

inline void put_u64(std::string& out, std::uint64_t value) {
  put_u32(out, static_cast<std::uint32_t>(value >> 32));
  put_u32(out, static_cast<std::uint32_t>(value));
}

inline void put_string(std::string& out, std::string_view text) {
  put_u32(out, static_cast<std::uint32_t>(text.size()));
  out.append(text);
}

// Reads fields in order from `bytes` (which must outlive it); a read past
// the end gives nothing, and so does every read after it.
class Reader {
 public:
  explicit Reader(std::string_view bytes) : rest_(bytes) {}

  std::optional<std::uint8_t> byte() {
    if (rest_.empty()) return fail<std::uint8_t>();
    const auto value = static_cast<std::uint8_t>(rest_.front());
    rest_.remove_prefix(1);
    return value;
  }
  std::optional<std::uint32_t> u32() {
    if (rest_.size() < 4) return fail<std::uint32_t>();
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < 4; ++i) value = (value << 8) | static_cast<std::uint8_t>(rest_[i]);
    rest_.remove_prefix(4);
    return value;
  }
  std::optional<std::uint64_t> u64() {
    auto high = u32();
    auto low = u32();
    if (!high || !low) return fail<std::uint64_t>();
    return (std::uint64_t{*high} << 32) | *low;
  }
  std::optional<std::string_view> string() {
    auto length = u32();
    if (!length || rest_.size() < *length) return fail<std::string_view>();
    auto text = rest_.substr(0, *length);
    rest_.remove_prefix(*length);
    return text;
  }
  bool at_end() const { return rest_.empty(); }
  bool failed() const { return failed_; }

 private:
  template <typename T>
  std::optional<T> fail() {
    failed_ = true;
    rest_ = {};
    return std::nullopt;
  }
  std::string_view rest_;
  bool failed_ = false;
};

}  // namespace orbisk::sftp::wire
