// PNG, GIF and BMP decoding through stb_image. Its implementation is compiled
// here, and only here, with every other format left out (JPEG goes to
// libjpeg-turbo) and with internal linkage, so it cannot clash with another
// copy of stb_image elsewhere in a program.

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_PNG
#define STBI_ONLY_GIF
#define STBI_ONLY_BMP
#define STBI_NO_STDIO
#define STBI_NO_LINEAR
#define STBI_NO_HDR

namespace {

// stb grows its inflate buffer for as long as a PNG's compressed data keeps
// producing bytes (up to 4 GiB), so a small file with a 1 x 1 header and a
// run of deflated zeros would pass the size check and still claim gigabytes.
// Every block stb asks for goes through these hooks and is refused above the
// limit that the picture being decoded justifies. The hooks take no context
// argument, so the limit travels in a thread_local that only the decode
// running on the same thread sets, through BlockLimitScope, and clears.
thread_local std::size_t stb_block_limit = SIZE_MAX;

void* stb_allocate(std::size_t size) { return size > stb_block_limit ? nullptr : std::malloc(size); }
void* stb_reallocate(void* block, std::size_t size) {
  return size > stb_block_limit ? nullptr : std::realloc(block, size);
}

class BlockLimitScope {
 public:
  explicit BlockLimitScope(std::size_t limit) { stb_block_limit = limit; }
  ~BlockLimitScope() { stb_block_limit = SIZE_MAX; }
  void change_to(std::size_t limit) { stb_block_limit = limit; }
  BlockLimitScope(const BlockLimitScope&) = delete;
  BlockLimitScope& operator=(const BlockLimitScope&) = delete;
};

// stb copies zero bytes to a buffer it has not allocated yet, a null
// pointer, when a PNG data chunk is empty and nothing came before it (and
// its chunk reader can be led anywhere in a damaged file, so no check of the
// input can rule this out). memcpy with a null pointer is undefined even for
// zero bytes: the compiler may assume the pointer is valid afterwards. Every
// copy stb makes comes here instead.
void* stb_copy(void* to, const void* from, std::size_t count) {
  return count == 0 ? to : std::memcpy(to, from, count);
}

}  // namespace

// The headers stb includes come first, so that the memcpy macro below
// reaches stb's own code only.
#include <assert.h>
#include <limits.h>
#include <math.h>
#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

// The pixel block is handed on to DecodedPicture, which frees with free().
#define STBI_MALLOC(size) stb_allocate(size)
#define STBI_REALLOC(block, size) stb_reallocate(block, size)
#define STBI_FREE(block) std::free(block)
#define memcpy stb_copy
#include <stb/stb_image.h>
#undef memcpy

#include "pictures/format_decoders.hpp"

namespace orbisk::detail {

namespace {

// Feeds stb from memory through its callback interface, only to learn whether
// it ever wanted bytes past the end. stb reads a missing byte as 0 and carries
// on, so a BMP or GIF cut short would otherwise "decode" with a black or
// garbled tail; a short file is damaged here as it is for JPEG.
struct TrackedReader {
  std::span<const std::uint8_t> bytes;
  std::size_t position = 0;
  bool overran = false;

  static int read(void* user, char* data, int size) {
    auto& self = *static_cast<TrackedReader*>(user);
    const std::size_t wanted = size > 0 ? static_cast<std::size_t>(size) : 0;
    const std::size_t count = std::min(wanted, self.bytes.size() - self.position);
    // stb asks for a whole buffer at a time and accepts a short one, but it
    // only comes back at the end when it needs one more byte.
    if (count == 0 && wanted > 0) self.overran = true;
    std::memcpy(data, self.bytes.data() + self.position, count);
    self.position += count;
    return static_cast<int>(count);
  }

  static void skip(void* user, int count) {
    auto& self = *static_cast<TrackedReader*>(user);
    if (count <= 0) return;  // stb only hands over forward skips past its buffer
    const std::size_t remaining = self.bytes.size() - self.position;
    if (static_cast<std::size_t>(count) > remaining) self.overran = true;
    self.position += std::min(static_cast<std::size_t>(count), remaining);
  }

  static int eof(void* user) {
    const auto& self = *static_cast<const TrackedReader*>(user);
    return self.position >= self.bytes.size() ? 1 : 0;
  }
};

struct StbFree {
  void operator()(stbi_uc* pixels) const { stbi_image_free(pixels); }
};

PictureError damaged() {
  const char* reason = stbi_failure_reason();
  // An unknown chunk's reason starts with its type, which may hold a zero byte.
  const bool readable = reason != nullptr && reason[0] != '\0';
  return PictureError{PictureErrorKind::damaged, readable ? std::string(reason) : "picture decoder error"};
}

}  // namespace

Expected<DecodedPicture, PictureError> decode_png_gif_bmp(std::span<const std::uint8_t> bytes,
                                                          const DecodeLimits& limits) {
  if (bytes.size() > static_cast<std::size_t>(INT_MAX)) {
    return unexpected(PictureError{PictureErrorKind::too_large, "file larger than the decoder accepts"});
  }
  const int length = static_cast<int>(bytes.size());

  // Reading the header needs no more than a small working block.
  constexpr std::size_t slack = std::size_t{1} << 20;
  BlockLimitScope block_limit(2 * bytes.size() + slack);

  int width = 0;
  int height = 0;
  int channels = 0;
  // Read the announced size first so that a bomb is refused before stb
  // allocates its canvas.
  if (stbi_info_from_memory(bytes.data(), length, &width, &height, &channels) == 0) return unexpected(damaged());
  if (auto checked = check_dimensions(width, height, limits); !checked) return unexpected(std::move(checked).error());

  // The largest block a genuine picture of this size needs: stb's inflate
  // buffer, twice the raw 16-bit RGBA rows with their filter bytes (it grows
  // by doubling), or the gathered compressed data, twice the file at most.
  const std::size_t rows = static_cast<std::size_t>(height);
  const std::size_t raw = rows * (static_cast<std::size_t>(width) * 8 + 8);
  block_limit.change_to(std::max(2 * raw, 2 * bytes.size()) + slack);

  int decoded_width = 0;
  int decoded_height = 0;
  TrackedReader reader{bytes};
  const stbi_io_callbacks callbacks{&TrackedReader::read, &TrackedReader::skip, &TrackedReader::eof};
  std::unique_ptr<stbi_uc, StbFree> pixels(
      stbi_load_from_callbacks(&callbacks, &reader, &decoded_width, &decoded_height, &channels, 4));
  if (!pixels) return unexpected(damaged());
  if (reader.overran) return unexpected(PictureError{PictureErrorKind::damaged, "the file ends early"});
  // The canvas comes from the same header fields stbi_info read; a mismatch
  // would mean the two parsers disagree, and the buffer size would be unknown.
  if (decoded_width != width || decoded_height != height) {
    return unexpected(PictureError{PictureErrorKind::damaged, "decoded size differs from the header"});
  }

  return DecodedPicture::adopt(pixels.release(), width, height);
}

}  // namespace orbisk::detail
