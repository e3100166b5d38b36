// Feeds arbitrary bytes to the picture decoder: it must answer with a picture
// or an error, never crash, read out of bounds or run away with memory.
#include <cstddef>
#include <cstdint>
#include <span>

#include "pictures/picture_decoder.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // A smaller pixel limit than the window's keeps each run fast under the
  // sanitizers; the limit is a parameter, the code paths are the same.
  orbisk::DecodeLimits limits;
  limits.max_pixels = 4 * 1024 * 1024;
  auto picture = orbisk::decode_picture(std::span<const std::uint8_t>(data, size), limits);
  if (picture) {
    // Touch the first and last pixel so a short buffer shows up under ASan.
    const auto rgba = picture->rgba();
    if (rgba.size() != static_cast<std::size_t>(picture->width()) * static_cast<std::size_t>(picture->height()) * 4) {
      __builtin_trap();
    }
    volatile std::uint8_t first = rgba.front();
    volatile std::uint8_t last = rgba.back();
    (void)first;
    (void)last;
  }
  return 0;
}
