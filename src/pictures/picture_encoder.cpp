/*
 * Makes synthetic pictures and encodes pixels as JPEG, PNG or BMP bytes in memory. Each encoder
 * refuses an empty picture and returns either the file's bytes or an error text. JPEG goes through
 * TurboJPEG, whose buffer is copied into the result; PNG and BMP go through stb_image_write, which
 * hands its output to append_bytes.
 */
#include "pictures/picture_encoder.hpp"

#include <cmath>
#include <memory>

#include <turbojpeg.h>

#define STB_IMAGE_WRITE_STATIC
#define STB_IMAGE_WRITE_IMPLEMENTATION
#define STBI_WRITE_NO_STDIO
#include <stb/stb_image_write.h>

namespace orbisk {

namespace {

struct TurboJpegCloser {
  void operator()(void* handle) const { tjDestroy(handle); }
};

// Memory that TurboJPEG allocates has to go back through tjFree.
struct TurboJpegBufferFree {
  void operator()(unsigned char* buffer) const { tjFree(buffer); }
};

// `context` is the output vector whose address the encoder passed. One file may arrive in several
// calls, so each call adds at the end.
void append_bytes(void* context, void* data, int size) {
  auto* out = static_cast<std::vector<std::uint8_t>*>(context);
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  out->insert(out->end(), bytes, bytes + size);
}


}  // namespace

// Draws colour gradients with eight colour bars across the bottom quarter, all under grain that
// depends on the seed. The result is empty when allocate gives no block.
DecodedPicture make_test_picture(int width, int height, std::uint32_t seed) {
  DecodedPicture picture = DecodedPicture::allocate(width, height);
  if (picture.empty()) return picture;
  const std::span<std::uint8_t> rgba = picture.rgba();
  // Xorshift never leaves zero, which would make the grain constant, so seed 0 gives the same
  // picture as seed 1.
  std::uint32_t noise = seed != 0 ? seed : 1;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      // xorshift32: cheap, deterministic grain
      noise ^= noise << 13;
      noise ^= noise >> 17;
      noise ^= noise << 5;
      // The low four bits, 0 to 15, become an offset from -8 to 7, shared by the three colour
      // channels of a pixel.
      const int grain = static_cast<int>(noise & 15) - 8;
      const double u = static_cast<double>(x) / width;
      const double v = static_cast<double>(y) / height;
      const bool in_bars = v > 0.75;
      // u stays below 1, so bar runs from 0 to 7, and its three bits switch red, green and blue.
      // At width 800, x = 300 gives bar 3: red and green, so yellow.
      const int bar = static_cast<int>(u * 8);
      int r = in_bars ? ((bar & 1) != 0 ? 255 : 0) : static_cast<int>(255 * u);
      int g = in_bars ? ((bar & 2) != 0 ? 255 : 0) : static_cast<int>(255 * v);
      int b = in_bars ? ((bar & 4) != 0 ? 255 : 0) : static_cast<int>(127.5 + 127.5 * std::sin(12.0 * (u + v)));
      // Grain can push a channel outside the byte range: 255 + 7 is 262, which a bare cast would
      // wrap to 6.
      auto clamp = [](int value) { return static_cast<std::uint8_t>(value < 0 ? 0 : value > 255 ? 255 : value); };
      std::uint8_t* pixel = &rgba[(static_cast<std::size_t>(y) * width + x) * 4];
      pixel[0] = clamp(r + grain);
      pixel[1] = clamp(g + grain);
      pixel[2] = clamp(b + grain);
      pixel[3] = 255;
    }
  }
  return picture;
}

Expected<std::vector<std::uint8_t>, std::string> encode_jpeg(const DecodedPicture& picture, int quality,
                                                             JpegLayout layout) {
  if (picture.empty()) return unexpected(std::string("no pixels"));
  std::unique_ptr<void, TurboJpegCloser> handle(tjInitCompress());
  if (!handle) return unexpected(std::string("cannot start the JPEG encoder"));
  // A null buffer with size 0 lets TurboJPEG allocate the output itself.
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  // The 0 after the width is the pitch and means tightly packed rows. Every layout except
  // grayscale uses 4:2:0 subsampling.
  const int status = tjCompress2(handle.get(), picture.rgba().data(), picture.width(), 0, picture.height(), TJPF_RGBA,
                                 &buffer, &size, layout == JpegLayout::grayscale ? TJSAMP_GRAY : TJSAMP_420, quality,
                                 layout == JpegLayout::progressive_420 ? TJFLAG_PROGRESSIVE : 0);
  // Takes ownership before the status is tested, so a buffer left by a failed compression is freed
  // too.
  std::unique_ptr<unsigned char, TurboJpegBufferFree> owned(buffer);
  if (status != 0) return unexpected(std::string(tjGetErrorStr2(handle.get())));
  return std::vector<std::uint8_t>(owned.get(), owned.get() + size);
}

Expected<std::vector<std::uint8_t>, std::string> encode_png(const DecodedPicture& picture) {
  if (picture.empty()) return unexpected(std::string("no pixels"));
  std::vector<std::uint8_t> out;
  // The last argument is the distance between rows in bytes: 4 per pixel, with no padding.
  if (stbi_write_png_to_func(append_bytes, &out, picture.width(), picture.height(), 4, picture.rgba().data(),
                             picture.width() * 4) == 0) {
    return unexpected(std::string("PNG encoding failed"));
  }
  return out;
}

Expected<std::vector<std::uint8_t>, std::string> encode_bmp(const DecodedPicture& picture) {
  if (picture.empty()) return unexpected(std::string("no pixels"));
  std::vector<std::uint8_t> out;
  // This call takes no row distance, so it relies on the rows of DecodedPicture being tightly
  // packed.
  if (stbi_write_bmp_to_func(append_bytes, &out, picture.width(), picture.height(), 4, picture.rgba().data()) == 0) {
    return unexpected(std::string("BMP encoding failed"));
  }
  return out;
}

}  // namespace orbisk
