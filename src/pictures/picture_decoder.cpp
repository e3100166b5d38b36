/*
 * Chooses a decoder from a file's first bytes and manages the malloc'd block that holds the
 * pixels. Both entry points refuse empty input, then let the signature decide: decode_picture
 * accepts four formats and treats JPEG warnings as damage, while decode_jpeg_as_received accepts
 * JPEG alone and carries on past them. The dimension check at the end is separate so that the
 * decoders can call it before allocating.
 */
#include "pictures/picture_decoder.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>

#include <fmt/format.h>

#include "pictures/format_decoders.hpp"

namespace orbisk {

namespace {

constexpr std::array<std::uint8_t, 3> jpeg_signature{0xFF, 0xD8, 0xFF};
constexpr std::array<std::uint8_t, 8> png_signature{0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
constexpr std::array<std::uint8_t, 6> gif87_signature{'G', 'I', 'F', '8', '7', 'a'};
constexpr std::array<std::uint8_t, 6> gif89_signature{'G', 'I', 'F', '8', '9', 'a'};
constexpr std::array<std::uint8_t, 2> bmp_signature{'B', 'M'};

bool starts_with(std::span<const std::uint8_t> bytes, std::span<const std::uint8_t> prefix) {
  // The size test comes first so that std::equal never reads past the end of a file shorter than
  // the signature.
  return bytes.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), bytes.begin());
}

}  // namespace

// The block comes from malloc, so it must go back through free; delete would be undefined
// behaviour.
void DecodedPicture::FreeBlock::operator()(std::uint8_t* block) const { std::free(block); }

DecodedPicture DecodedPicture::allocate(int width, int height) {
  if (width <= 0 || height <= 0) return {};
  // Widened before multiplying, as int would overflow: 30000 x 30000 x 4 is 3.6 billion.
  const std::size_t bytes = static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4;
  return adopt(static_cast<std::uint8_t*>(std::malloc(bytes)), width, height);
}

DecodedPicture DecodedPicture::adopt(std::uint8_t* malloc_block, int width, int height) {
  DecodedPicture picture;
  picture.pixels_.reset(malloc_block);
  // A null block leaves both dimensions at 0, which is how a failed malloc in allocate() reaches
  // the caller as an empty() picture.
  if (picture.pixels_) {
    picture.width_ = width;
    picture.height_ = height;
  }
  return picture;
}

PictureFormat detect_picture_format(std::span<const std::uint8_t> bytes) {
  if (starts_with(bytes, jpeg_signature)) return PictureFormat::jpeg;
  if (starts_with(bytes, png_signature)) return PictureFormat::png;
  if (starts_with(bytes, gif87_signature) || starts_with(bytes, gif89_signature)) return PictureFormat::gif;
  if (starts_with(bytes, bmp_signature)) return PictureFormat::bmp;
  return PictureFormat::unknown;
}

Expected<DecodedPicture, PictureError> decode_picture(std::span<const std::uint8_t> bytes,
                                                      const DecodeLimits& limits) {
  if (bytes.empty()) return unexpected(PictureError{PictureErrorKind::empty, "the file is empty"});
  switch (detect_picture_format(bytes)) {
    case PictureFormat::jpeg:
      return detail::decode_jpeg(bytes, limits);
    case PictureFormat::png:
    case PictureFormat::gif:
    case PictureFormat::bmp:
      return detail::decode_png_gif_bmp(bytes, limits);
    case PictureFormat::unknown:
      break;
  }
  return unexpected(PictureError{PictureErrorKind::unknown_format, "not a JPEG, PNG, GIF or BMP file"});
}

Expected<DecodedPicture, PictureError> decode_jpeg_as_received(std::span<const std::uint8_t> bytes,
                                                               const DecodeLimits& limits) {
  if (bytes.empty()) return unexpected(PictureError{PictureErrorKind::empty, "the file is empty"});
  if (detect_picture_format(bytes) != PictureFormat::jpeg) {
    return unexpected(PictureError{PictureErrorKind::unknown_format, "not a JPEG file"});
  }
  return detail::decode_jpeg(bytes, limits, detail::JpegWarnings::keep_going);
}

namespace detail {

Expected<void, PictureError> check_dimensions(long long width, long long height, const DecodeLimits& limits) {
  // Must precede the casts below, which would turn a negative size into a huge unsigned one.
  if (width <= 0 || height <= 0) {
    return unexpected(PictureError{PictureErrorKind::damaged, fmt::format("invalid size {}x{}", width, height)});
  }
  // Both factors are below 2^31 in every caller, so the product cannot overflow.
  const auto pixels = static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height);
  // The limit itself passes: by default 8192 x 8192 (67,108,864 pixels) is accepted and 8193 x
  // 8192 is refused.
  if (pixels > limits.max_pixels) {
    return unexpected(PictureError{PictureErrorKind::too_large,
                                   fmt::format("{}x{} is more than {} pixels", width, height, limits.max_pixels)});
  }
  return {};
}

}  // namespace detail

}  // namespace orbisk
