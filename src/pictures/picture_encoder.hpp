#pragma once
// Makes picture files from pixels: synthetic test pictures for the tests, the
// decode benchmark and the demo that drops captures into watched folders.
// The program itself never writes pictures; the workers copy files as they are.

#include <cstdint>
#include <string>
#include <vector>

#include "common/expected.hpp"
#include "pictures/picture_decoder.hpp"

namespace orbisk {

// A deterministic picture with the traits of a received SSTV frame: smooth
// colour gradients, sharp colour bars and fine noise (so JPEG has real work to
// do, unlike a flat or purely smooth picture). Fully opaque. Empty when the
// size is not positive or memory runs out.
DecodedPicture make_test_picture(int width, int height, std::uint32_t seed = 1);

enum class JpegLayout {
  baseline_420,     // what SSTV receivers write
  progressive_420,  // several scans, as some editors save
  grayscale,        // one component, as black-and-white modes give
};

// quality is 1..100.
Expected<std::vector<std::uint8_t>, std::string> encode_jpeg(const DecodedPicture& picture, int quality = 90,
                                                             JpegLayout layout = JpegLayout::baseline_420);
// RGBA PNG and 32-bit BMP.
Expected<std::vector<std::uint8_t>, std::string> encode_png(const DecodedPicture& picture);
Expected<std::vector<std::uint8_t>, std::string> encode_bmp(const DecodedPicture& picture);

}  // namespace orbisk
