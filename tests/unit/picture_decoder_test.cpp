#include "pictures/picture_decoder.hpp"

#include <gtest/gtest.h>

#include "support/random_bytes.hpp"
#include "support/scratch_dir.hpp"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "pictures/picture_encoder.hpp"
#include "pictures/picture_loader.hpp"

namespace orbisk {
namespace {

using Bytes = std::vector<std::uint8_t>;
using test::random_bytes;

// A GIF written byte by byte: 4-colour global palette, one frame, LZW codes of
// 3 bits with a clear code every two pixels so the code size never grows.
// Pixel (x, y) gets palette index (x + 2 * y) % 4.
Bytes make_gif(int width, int height) {
  Bytes gif{'G', 'I', 'F', '8', '9', 'a'};
  // GIF stores sizes with the low byte first: 300 becomes 2C 01. Values must lie within 0 to
  // 65535.
  auto put16 = [&](int value) {
    gif.push_back(static_cast<std::uint8_t>(value & 0xFF));
    gif.push_back(static_cast<std::uint8_t>(value >> 8));
  };
  put16(width);
  put16(height);
  gif.insert(gif.end(), {0x81, 0x00, 0x00});  // global table of 4 colours, background 0, square pixels
  gif.insert(gif.end(), {255, 0, 0, 0, 255, 0, 0, 0, 255, 255, 255, 255});
  gif.push_back(0x2C);  // image descriptor
  put16(0);
  put16(0);
  put16(width);
  put16(height);
  gif.push_back(0x00);
  gif.push_back(0x02);  // LZW minimum code size: codes 0-3 colours, 4 clear, 5 end

  Bytes packed;
  std::uint32_t bits = 0;
  int bit_count = 0;
  // Codes are packed from the low bit up and may straddle bytes. For a 3 x 2 picture the first
  // codes 4, 0, 1 take bits 0-2, 3-5 and 6-8, so the first byte is 0x44 and the top bit of the
  // third code waits in `bits`.
  auto emit = [&](std::uint32_t code) {
    bits |= code << bit_count;
    bit_count += 3;
    while (bit_count >= 8) {
      packed.push_back(static_cast<std::uint8_t>(bits & 0xFF));
      bits >>= 8;
      bit_count -= 8;
    }
  };
  int emitted = 0;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      // After a clear, the second pixel makes the decoder add table entry 6. A third would add
      // entry 7 and widen the next code to 4 bits, while emit writes 3.
      if (emitted % 2 == 0) emit(4);
      emit(static_cast<std::uint32_t>((x + 2 * y) % 4));
      ++emitted;
    }
  }
  emit(5);
  // Fewer than 8 bits can be left over; the unused high bits of this last byte stay zero.
  if (bit_count > 0) packed.push_back(static_cast<std::uint8_t>(bits & 0xFF));
  // Image data goes out in blocks led by a one-byte length, hence the 255. A 40 x 40 picture has
  // 1600 pixels, 800 clears and one end code: 7203 bits, or 901 bytes, in blocks of 255, 255, 255
  // and 136.
  for (std::size_t at = 0; at < packed.size(); at += 255) {
    const std::size_t block = std::min<std::size_t>(255, packed.size() - at);
    gif.push_back(static_cast<std::uint8_t>(block));
    gif.insert(gif.end(), packed.begin() + static_cast<long>(at), packed.begin() + static_cast<long>(at + block));
  }
  gif.push_back(0x00);  // end of image data
  gif.push_back(0x3B);  // trailer
  return gif;
}

using ScratchDir = testing::ScratchDir;

Bytes bytes_of(const DecodedPicture& picture) { return Bytes(picture.rgba().begin(), picture.rgba().end()); }

Bytes jpeg_of(int width, int height, JpegLayout layout = JpegLayout::baseline_420) {
  return encode_jpeg(make_test_picture(width, height), 90, layout).value();
}

// Big-endian, for PNG fields: 10000 (0x2710) is written as 00 00 27 10. It overwrites in place, so
// the four bytes must already exist.
void put_be32(Bytes& bytes, std::size_t at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<std::uint8_t>(value >> (24 - 8 * i));
}

// Low byte first, for BMP fields: 20000 (0x4E20) is written as 20 4E 00 00.
void put_le32(Bytes& bytes, std::size_t at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

// Rewrites the height and width of the first SOF0 segment of a JPEG.
Bytes with_jpeg_size(Bytes jpeg, int width, int height) {
  // The search starts behind the two-byte start marker, and the bound keeps i + 8, the last byte
  // written below, inside the vector.
  for (std::size_t i = 2; i + 8 < jpeg.size(); ++i) {
    if (jpeg[i] == 0xFF && jpeg[i + 1] == 0xC0) {
      // Two length bytes and a precision byte follow the marker, then the height before the width,
      // both big-endian: 9000 x 8000 writes 1F 40, then 23 28. The compressed data still describes
      // the small picture.
      jpeg[i + 5] = static_cast<std::uint8_t>(height >> 8);
      jpeg[i + 6] = static_cast<std::uint8_t>(height & 0xFF);
      jpeg[i + 7] = static_cast<std::uint8_t>(width >> 8);
      jpeg[i + 8] = static_cast<std::uint8_t>(width & 0xFF);
      return jpeg;
    }
  }
  // A progressive JPEG carries FF C2 instead and would end here: the test is marked as failed but
  // goes on with the unchanged bytes.
  ADD_FAILURE() << "no SOF0 marker";
  return jpeg;
}

// Puts an empty IDAT chunk in front of the first one: legal, and a trap for
// a decoder that copies each chunk's data into a buffer it has not made yet.
Bytes with_empty_idat(Bytes png) {
  const Bytes idat{'I', 'D', 'A', 'T'};
  const auto type = std::search(png.begin(), png.end(), idat.begin(), idat.end());
  if (type == png.end()) {
    ADD_FAILURE() << "no IDAT chunk";
    return png;
  }
  // `type` points at the chunk type, but a chunk starts four bytes earlier with its length. The
  // new chunk has length 0, so its CRC covers the type alone. The insertion invalidates `type`.
  png.insert(type - 4, {0, 0, 0, 0, 'I', 'D', 'A', 'T', 0x35, 0xAF, 0x06, 0x1E});
  return png;
}

// The CRC-32 that PNG chunks use, over the half-open range `from` to `to`, worked out bit by bit
// without a table.
std::uint32_t crc32_of(const Bytes& bytes, std::size_t from, std::size_t to) {
  std::uint32_t crc = 0xFFFFFFFFu;
  for (std::size_t i = from; i < to; ++i) {
    crc ^= bytes[i];
    // If the low bit is 1, the subtraction gives all ones and the polynomial is applied; if it is
    // 0, the mask is 0 and the shift alone remains.
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

// A 1 x 1 PNG whose compressed data inflates to `inflated` zero bytes: a
// zlib bomb that a size check on the header alone lets through. The deflate
// stream is one fixed-Huffman block: a literal 0, then copies of 258 bytes at
// distance 1 (13 bits each).
Bytes png_zlib_bomb(std::size_t inflated) {
  Bytes zlib{0x78, 0x01};
  std::uint32_t bits = 0;
  int count = 0;
  // A byte is written as soon as eight bits are there, so `count` stays within 0 to 7 between
  // calls.
  auto put_bits = [&](std::uint32_t value, int length) {  // LSB first
    for (int i = 0; i < length; ++i) {
      bits |= ((value >> i) & 1u) << count;
      if (++count == 8) {
        zlib.push_back(static_cast<std::uint8_t>(bits));
        bits = 0;
        count = 0;
      }
    }
  };
  auto put_code = [&](std::uint32_t code, int length) {  // Huffman codes go MSB first
    for (int i = length - 1; i >= 0; --i) put_bits((code >> i) & 1u, 1);
  };
  put_bits(1, 1);     // last block
  put_bits(1, 2);     // fixed Huffman codes
  put_code(0x30, 8);  // literal 0
  // A copy needs an earlier byte to repeat, hence the literal first. For 16 MiB, 65027 passes make
  // 16776967 zero bytes out of about 106 kB of compressed data. The loop stops before it would
  // pass `inflated`, so the result can be up to 257 bytes short of it.
  for (std::size_t made = 1; made + 258 <= inflated; made += 258) {
    put_code(0xC5, 8);  // length 258
    put_code(0, 5);     // distance 1
  }
  put_code(0, 7);  // end of block
  // The checksum has to start on a byte boundary, so the last byte is filled up with zero bits.
  if (count > 0) zlib.push_back(static_cast<std::uint8_t>(bits));
  // The count the loop reached, in closed form. `inflated` must be at least 1, because the
  // unsigned subtraction wraps at 0.
  const std::size_t total = 1 + (inflated - 1) / 258 * 258;
  // Adler-32 keeps two sums modulo 65521. Zero bytes leave the first at 1 and add 1 each to the
  // second, which therefore equals the byte count: 16776967 % 65521 = 3591 goes into the upper
  // half.
  const std::uint32_t adler = (static_cast<std::uint32_t>(total % 65521) << 16) | 1u;
  for (int shift = 24; shift >= 0; shift -= 8) zlib.push_back(static_cast<std::uint8_t>(adler >> shift));

  Bytes png{0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  auto put_chunk = [&](const char* type, const Bytes& data) {
    for (int shift = 24; shift >= 0; shift -= 8) png.push_back(static_cast<std::uint8_t>(data.size() >> shift));
    // Taken after the length is written, because the CRC covers the type and the data but not the
    // length.
    const std::size_t start = png.size();
    png.insert(png.end(), type, type + 4);
    png.insert(png.end(), data.begin(), data.end());
    const std::uint32_t crc = crc32_of(png, start, png.size());
    for (int shift = 24; shift >= 0; shift -= 8) png.push_back(static_cast<std::uint8_t>(crc >> shift));
  };
  // This picture needs five inflated bytes, one filter byte and four channels, so everything
  // beyond them is excess.
  put_chunk("IHDR", {0, 0, 0, 1, 0, 0, 0, 1, 8, 6, 0, 0, 0});  // 1 x 1, 8-bit RGBA
  put_chunk("IDAT", zlib);
  put_chunk("IEND", {});
  return png;
}

// `kept` is a fraction from 0 to 1 and the new size is rounded down: make_gif(8, 8) has 76 bytes,
// so 0.3 keeps 22 and ends inside the palette.
Bytes truncated(Bytes bytes, double kept) {
  bytes.resize(static_cast<std::size_t>(static_cast<double>(bytes.size()) * kept));
  return bytes;
}

TEST(PictureDecoder, EveryFormatNamedJpgDecodesToItsSize) {
  const DecodedPicture source = make_test_picture(37, 23);
  struct Case {
    const char* label;
    Bytes bytes;
    PictureFormat format;
    int width;
    int height;
    bool lossless;
  };
  const Case cases[] = {
      {"baseline JPEG", jpeg_of(320, 256), PictureFormat::jpeg, 320, 256, false},
      {"progressive JPEG", jpeg_of(123, 77, JpegLayout::progressive_420), PictureFormat::jpeg, 123, 77, false},
      {"grey JPEG", jpeg_of(64, 9, JpegLayout::grayscale), PictureFormat::jpeg, 64, 9, false},
      {"PNG", encode_png(source).value(), PictureFormat::png, 37, 23, true},
      {"PNG with an empty IDAT chunk", with_empty_idat(encode_png(source).value()), PictureFormat::png, 37, 23, true},
      {"BMP", encode_bmp(source).value(), PictureFormat::bmp, 37, 23, true},
      {"GIF", make_gif(7, 5), PictureFormat::gif, 7, 5, true},
  };
  ScratchDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Through a file called .jpg whatever it holds, as the worker writes it.
    auto bytes = read_picture_file(dir.write("Ftp1.jpg", c.bytes), 1 << 20);
    // Ends the test on failure, since the next lines read through `bytes`.
    ASSERT_TRUE(bytes);
    EXPECT_EQ(detect_picture_format(*bytes), c.format);
    auto picture = decode_picture(*bytes);
    ASSERT_TRUE(picture) << picture.error().detail;
    EXPECT_EQ(picture->width(), c.width);
    EXPECT_EQ(picture->height(), c.height);
    ASSERT_EQ(picture->rgba().size(), static_cast<std::size_t>(c.width * c.height * 4));
    // The GIF is exact too, but make_gif draws it without `source`; its pixels are checked in the
    // next test.
    if (c.lossless && c.format != PictureFormat::gif) {
      EXPECT_EQ(bytes_of(*picture), bytes_of(source));
    }
  }
}

TEST(PictureDecoder, PixelsComeOutAsTopDownRgba) {
  // GIF palette: 0 red, 1 green, 2 blue, 3 white; pixel (x, y) = (x + 2y) % 4.
  auto gif = decode_picture(make_gif(3, 2));
  ASSERT_TRUE(gif) << gif.error().detail;
  // Row 0 holds indices 0, 1, 2 and row 1 holds 2, 3, 0. A flipped picture or swapped red and blue
  // would both show up here.
  const Bytes expected_gif{255, 0, 0, 255, 0, 255, 0, 255, 0, 0, 255, 255,
                           0, 0, 255, 255, 255, 255, 255, 255, 255, 0, 0, 255};
  EXPECT_EQ(bytes_of(*gif), expected_gif);

  // JPEG is lossy: compare the bar area (bottom quarter, pure colours) loosely.
  const DecodedPicture source = make_test_picture(160, 128);
  auto jpeg = decode_picture(encode_jpeg(source, 95).value());
  ASSERT_TRUE(jpeg) << jpeg.error().detail;
  // Two points lie above the bars and two inside them, as the bottom quarter starts at row 96. For
  // (150, 60) the offset is (60 * 160 + 150) * 4 = 39000.
  for (const auto& [x, y] : {std::pair{10, 10}, std::pair{150, 60}, std::pair{30, 120}, std::pair{130, 120}}) {
    const std::size_t at = (static_cast<std::size_t>(y) * 160 + x) * 4;
    for (std::size_t channel = 0; channel < 3; ++channel) {
      EXPECT_NEAR(jpeg->rgba()[at + channel], source.rgba()[at + channel], 24) << x << "," << y << " channel " << channel;
    }
    EXPECT_EQ(jpeg->rgba()[at + 3], 255);
  }
}

TEST(PictureDecoder, DamagedOrForeignBytesGiveAnErrorNotACrash) {
  const Bytes jpeg = jpeg_of(320, 256);
  Bytes after_jpeg_signature = random_bytes(4000, 7);
  // With the signature in front, the bytes must be taken for a JPEG and fail in decoding, not in
  // format detection; the expected kind differs accordingly.
  after_jpeg_signature.insert(after_jpeg_signature.begin(), {0xFF, 0xD8, 0xFF});
  Bytes foreign = random_bytes(4000, 3);
  foreign[0] = 0x00;  // no signature starts with 0
  const Bytes bmp = encode_bmp(make_test_picture(64, 64)).value();
  const Bytes gif = make_gif(40, 40);
  // Found by the fuzzer: an 8 x 6 header, then an IDAT chunk of length 0
  // whose CRC is missing.
  const Bytes png_cut_after_empty_idat_type{
      0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A,  // signature
      0,    0,   0,   13,  'I',  'H',  'D',  'R',   0, 0, 0, 8, 0, 0, 0, 6, 8, 0, 0, 0, 0, 0, 0, 0, 0,
      0,    0,   0,   0,   'I',  'D',  'A',  'T',   'F', '0', '8'};

  struct Case {
    const char* label;
    Bytes bytes;
    PictureErrorKind kind;
  };
  const Case cases[] = {
      {"zero bytes", {}, PictureErrorKind::empty},
      {"random bytes", foreign, PictureErrorKind::unknown_format},
      {"text", {'h', 'e', 'l', 'l', 'o'}, PictureErrorKind::unknown_format},
      {"JPEG signature alone", {0xFF, 0xD8, 0xFF}, PictureErrorKind::damaged},
      {"random bytes after a JPEG signature", after_jpeg_signature, PictureErrorKind::damaged},
      {"JPEG cut at 60 %", truncated(jpeg, 0.6), PictureErrorKind::damaged},
      {"JPEG cut before its last two bytes", truncated(jpeg, 1.0 - 2.0 / static_cast<double>(jpeg.size())),
       PictureErrorKind::damaged},
      {"PNG cut in half", truncated(encode_png(make_test_picture(64, 64)).value(), 0.5), PictureErrorKind::damaged},
      {"PNG signature alone", {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A}, PictureErrorKind::damaged},
      {"BMP cut in half", truncated(encode_bmp(make_test_picture(64, 64)).value(), 0.5), PictureErrorKind::damaged},
      {"BMP short of its last byte", truncated(bmp, 1.0 - 1.0 / static_cast<double>(bmp.size())),
       PictureErrorKind::damaged},
      {"GIF header alone", truncated(make_gif(8, 8), 0.3), PictureErrorKind::damaged},
      {"GIF cut at 80 %", truncated(gif, 0.8), PictureErrorKind::damaged},
      {"1 x 1 PNG inflating to 16 MiB", png_zlib_bomb(16 << 20), PictureErrorKind::damaged},
      {"PNG cut after an empty IDAT chunk's type", png_cut_after_empty_idat_type, PictureErrorKind::damaged},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto picture = decode_picture(c.bytes);
    // A wrong success is recorded without leaving the loop, and error() is not read for it, so the
    // remaining cases still run.
    if (picture) {
      ADD_FAILURE() << "decoded as " << picture->width() << "x" << picture->height();
      continue;
    }
    EXPECT_EQ(picture.error().kind, c.kind) << picture.error().detail;
    EXPECT_FALSE(picture.error().detail.empty());
  }
}

TEST(PictureDecoder, HugeAnnouncedSizesAreRefusedFromTheHeader) {
  // Small files whose headers claim pictures of gigabytes: each must be
  // refused as too large, which the decoders only say before allocating.
  Bytes png = encode_png(make_test_picture(16, 16)).value();
  // The signature, the chunk length and the chunk type take 16 bytes. The IHDR CRC is not renewed,
  // so the size has to be judged ahead of the checksum for this case to pass.
  put_be32(png, 16, 10000);  // IHDR width
  put_be32(png, 20, 10000);  // IHDR height
  Bytes bmp = encode_bmp(make_test_picture(16, 16)).value();
  // The file header takes 14 bytes and the info header begins with its own 4-byte size, which puts
  // the width at 18.
  put_le32(bmp, 18, 20000);  // BITMAPINFOHEADER width
  put_le32(bmp, 22, 20000);  // height
  Bytes gif = make_gif(4, 4);
  // The frame inside stays 4 x 4, so it is the logical screen that must be refused.
  gif[6] = gif[7] = gif[8] = gif[9] = 0xFF;  // logical screen 65535 x 65535

  struct Case {
    const char* label;
    Bytes bytes;
  };
  // 60000 x 60000 is 3.6 billion pixels, too many for a signed 32-bit int. 9000 x 8000 is 72
  // million and fits, so that case tests the default limit itself.
  const Case cases[] = {
      {"JPEG 60000 x 60000", with_jpeg_size(jpeg_of(16, 16), 60000, 60000)},
      {"JPEG 9000 x 8000", with_jpeg_size(jpeg_of(16, 16), 9000, 8000)},
      {"PNG 10000 x 10000", png},
      {"BMP 20000 x 20000", bmp},
      {"GIF 65535 x 65535", gif},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto picture = decode_picture(c.bytes);
    ASSERT_FALSE(picture);
    EXPECT_EQ(picture.error().kind, PictureErrorKind::too_large) << picture.error().detail;
  }
}

TEST(PictureDecoder, PixelLimitIsInclusive) {
  // The limit counts pixels, not sides or bytes: 1536 here. Below, one more row (1584) or one more
  // column (1568) must already be refused.
  const DecodeLimits limits{48 * 32};
  for (const auto& [label, bytes] : {std::pair{"JPEG", jpeg_of(48, 32)},
                                     std::pair{"PNG", encode_png(make_test_picture(48, 32)).value()}}) {
    SCOPED_TRACE(label);
    EXPECT_TRUE(decode_picture(bytes, limits));
  }
  for (const auto& [label, bytes] : {std::pair{"JPEG", jpeg_of(48, 33)},
                                     std::pair{"PNG", encode_png(make_test_picture(49, 32)).value()}}) {
    SCOPED_TRACE(label);
    auto picture = decode_picture(bytes, limits);
    ASSERT_FALSE(picture);
    EXPECT_EQ(picture.error().kind, PictureErrorKind::too_large);
  }
}

TEST(PictureFile, ReadsWholeFilesAndRefusesMissingOrOversizedOnes) {
  ScratchDir dir;
  const Bytes content = random_bytes(200 * 1024 + 17, 11);  // several read chunks plus a tail
  const auto file = dir.write("capture.jpg", content);

  auto whole = read_picture_file(file, content.size());
  ASSERT_TRUE(whole);
  EXPECT_EQ(*whole, content);

  // The size limit is inclusive as well: the exact file size passed above, one byte less must
  // fail.
  auto too_big = read_picture_file(file, content.size() - 1);
  ASSERT_FALSE(too_big);
  EXPECT_EQ(too_big.error().kind, PictureErrorKind::too_large);

  for (const auto& missing : {dir.path() / "absent.jpg", dir.path() / "no-folder" / "Ftp1.jpg"}) {
    auto absent = read_picture_file(missing, 1 << 20);
    ASSERT_FALSE(absent);
    EXPECT_EQ(absent.error().kind, PictureErrorKind::unreadable);
  }

  // An empty file is read successfully; it is decode_picture that reports empty input as an error.
  auto empty = read_picture_file(dir.write("empty.jpg", {}), 1 << 20);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

}  // namespace
}  // namespace orbisk
