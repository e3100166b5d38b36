// Feeds arbitrary bytes to the picture decoder, and to the capture screening's
// decode as received and row census: each must answer with a picture (a
// census) or an error, never crash, read out of bounds or run away with
// memory.
#include <cstddef>
#include <cstdint>
#include <span>

#include "pictures/picture_decoder.hpp"
#include "screening/row_screen.hpp"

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
  if (auto received = orbisk::decode_jpeg_as_received(std::span<const std::uint8_t>(data, size), limits)) {
    const orbisk::RowCensus census = orbisk::census_rows(*received);
    if (census.rows != received->height() || census.empty + census.noise > census.rows) __builtin_trap();
  }
  return 0;
}
