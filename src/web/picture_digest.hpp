#pragma once
// A picture's fingerprint: its size and its SHA-256, taken piece by piece as
// its bytes go by (to the server, or back from the web site), so that
// neither side is ever held whole in memory.

#include <array>
#include <cstdint>
#include <memory>
#include <span>

namespace orbisk::web {

struct PictureDigest {
  std::uint64_t size = 0;
  std::array<std::uint8_t, 32> sha256{};
  bool operator==(const PictureDigest&) const = default;
};

class DigestBuilder {
 public:
  DigestBuilder();
  ~DigestBuilder();
  DigestBuilder(DigestBuilder&&) noexcept;
  DigestBuilder& operator=(DigestBuilder&&) noexcept;

  void add(std::span<const std::uint8_t> bytes);
  std::uint64_t size() const { return size_; }
  // The digest of everything added; the builder starts again afterwards.
  PictureDigest finish();

 private:
  struct Context;
  std::unique_ptr<Context> context_;
  std::uint64_t size_ = 0;
};

}  // namespace orbisk::web
