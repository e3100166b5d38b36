#pragma once
// The two decoders behind decode_picture. Internal to the picture module:
// callers use decode_picture, which picks one from the file's signature.

#include <cstdint>
#include <span>

#include "common/expected.hpp"
#include "pictures/picture_decoder.hpp"

namespace orbisk::detail {

// What a JPEG decode does with a warning (a truncated file, corrupt entropy
// data): give up, or finish the picture as the file allows.
enum class JpegWarnings { are_damage, keep_going };

// libjpeg-turbo through its TurboJPEG API.
Expected<DecodedPicture, PictureError> decode_jpeg(std::span<const std::uint8_t> bytes, const DecodeLimits& limits,
                                                   JpegWarnings warnings = JpegWarnings::are_damage);

// stb_image, compiled with PNG, GIF and BMP only: a JPEG or any other format
// handed to it is refused rather than decoded by a second, slower decoder.
Expected<DecodedPicture, PictureError> decode_png_gif_bmp(std::span<const std::uint8_t> bytes,
                                                          const DecodeLimits& limits);

// Checks announced dimensions against the limits; shared by both decoders so
// they refuse the same pictures.
Expected<void, PictureError> check_dimensions(long long width, long long height, const DecodeLimits& limits);

}  // namespace orbisk::detail
