#pragma once
// Turns the bytes of a picture file into RGBA pixels. The format is taken from
// the first bytes, never from the file name: the worker's local copy is always
// called "Ftp{n}.jpg", whatever it really holds.
//
// Pure computation with no shared state: safe to call from any thread.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "common/expected.hpp"

namespace orbisk {

enum class PictureFormat { jpeg, png, gif, bmp, unknown };

// Recognises the format by its signature: FF D8 FF (JPEG), the 8-byte PNG
// signature, "GIF87a"/"GIF89a", "BM". Anything else is unknown.
PictureFormat detect_picture_format(std::span<const std::uint8_t> bytes);

// Tightly packed rows, top row first, 4 bytes per pixel in R, G, B, A order.
// The pixels are one malloc'd block: a decoder writes into it without
// clearing it first (8 MB of zeros per full-HD picture would cost a tenth of
// the decode), stb_image's own block is adopted without a copy, and running
// out of memory is an ordinary error rather than an exception on the loader's
// thread. Move-only.
class DecodedPicture {
 public:
  DecodedPicture() = default;

  // width x height pixels with unspecified contents; empty() when the memory
  // could not be had or a dimension is not positive.
  static DecodedPicture allocate(int width, int height);
  // Takes a block from malloc holding width x height RGBA pixels.
  static DecodedPicture adopt(std::uint8_t* malloc_block, int width, int height);

  int width() const { return width_; }
  int height() const { return height_; }
  bool empty() const { return !pixels_; }
  std::span<std::uint8_t> rgba() { return {pixels_.get(), byte_count()}; }
  std::span<const std::uint8_t> rgba() const { return {pixels_.get(), byte_count()}; }

 private:
  struct FreeBlock {
    void operator()(std::uint8_t* block) const;
  };
  std::size_t byte_count() const {
    return pixels_ ? static_cast<std::size_t>(width_) * static_cast<std::size_t>(height_) * 4 : 0;
  }

  int width_ = 0;
  int height_ = 0;
  std::unique_ptr<std::uint8_t, FreeBlock> pixels_;
};

enum class PictureErrorKind {
  unreadable,      // the file could not be opened or read
  empty,           // zero bytes
  unknown_format,  // not JPEG, PNG, GIF or BMP
  too_large,       // the header announces more pixels than allowed (or the file is too big)
  damaged,         // the decoder refused the data (truncated, corrupt, unsupported variant)
  out_of_memory,   // no memory for the pixels
  texture_refused,  // decoded, but the GPU would not take it (set by the picture cache)
};

struct PictureError {
  PictureErrorKind kind;
  std::string detail;  // the decoder's own words, for debugging; never shown to the user
};

struct DecodeLimits {
  // Checked against the header before any pixel buffer exists, so a small file
  // that announces a huge picture (a decompression bomb) costs nothing. 64 Mi
  // pixels is 8192 x 8192, or 256 MiB of RGBA: far beyond any SSTV picture.
  std::uint64_t max_pixels = std::uint64_t{64} * 1024 * 1024;
};

// Decodes a whole picture. Any JPEG warning (a truncated file, corrupt entropy
// data) counts as damage: a half-grey picture is worse than the error state,
// and the next ImageUpdated brings a complete file anyway. Only the first frame
// of an animated GIF is kept.
Expected<DecodedPicture, PictureError> decode_picture(std::span<const std::uint8_t> bytes,
                                                      const DecodeLimits& limits = {});

// Decodes a JPEG as the receiving program left it, for judging the capture
// rather than showing it: a warning does not stop the decode, so a file cut
// short gives the rows it holds and libjpeg's flat grey below them. Rows the
// decoder never writes (it gave up part way) are left flat black, alpha 0.
// Fails only when there is no picture to speak of: not a JPEG, no readable
// header, a size beyond the limits, no memory.
Expected<DecodedPicture, PictureError> decode_jpeg_as_received(std::span<const std::uint8_t> bytes,
                                                               const DecodeLimits& limits = {});

}  // namespace orbisk
