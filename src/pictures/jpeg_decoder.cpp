// JPEG decoding through libjpeg-turbo's TurboJPEG API: nearly every picture
// this program shows is a JPEG written by the SSTV receiver, so it gets the
// fastest and most scrutinised decoder.

#include <cstring>
#include <memory>
#include <string>

#include <turbojpeg.h>

#include "pictures/format_decoders.hpp"

namespace orbisk::detail {

namespace {

struct TurboJpegCloser {
  void operator()(void* handle) const { tjDestroy(handle); }
};
using TurboJpegHandle = std::unique_ptr<void, TurboJpegCloser>;

PictureError damaged(tjhandle handle) {
  const char* text = tjGetErrorStr2(handle);
  return PictureError{PictureErrorKind::damaged, text != nullptr ? std::string(text) : "JPEG decoder error"};
}

}  // namespace

Expected<DecodedPicture, PictureError> decode_jpeg(std::span<const std::uint8_t> bytes, const DecodeLimits& limits,
                                                   JpegWarnings warnings) {
  TurboJpegHandle handle(tjInitDecompress());
  if (!handle) return unexpected(PictureError{PictureErrorKind::damaged, "cannot start the JPEG decoder"});

  int width = 0;
  int height = 0;
  int subsampling = 0;
  int colorspace = 0;
  if (tjDecompressHeader3(handle.get(), bytes.data(), bytes.size(), &width, &height, &subsampling, &colorspace) != 0) {
    return unexpected(damaged(handle.get()));
  }
  // The header is all a decompression bomb needs to be refused: nothing is
  // allocated for pixels until its announced size is known to be sane.
  if (auto checked = check_dimensions(width, height, limits); !checked) return unexpected(std::move(checked).error());

  DecodedPicture picture = DecodedPicture::allocate(width, height);
  if (picture.empty()) {
    return unexpected(PictureError{PictureErrorKind::out_of_memory, "no memory for the pixels"});
  }
  const bool as_received = warnings == JpegWarnings::keep_going;
  // Rows the decoder never reaches (it gave up on the file part way) must
  // read as rows never received: flat, whatever the block held before.
  if (as_received) std::memset(picture.rgba().data(), 0, picture.rgba().size());

  // TurboJPEG reports a warning (a truncated file's "premature end", corrupt
  // entropy data) as a failure. For the images tab that is damage: a picture
  // padded with grey is worse than the error state, and STOPONWARNING stops
  // at the first warning rather than finishing a picture thrown away anyway.
  // As received, the warning is the point: libjpeg fills the rows it never
  // got with flat grey, which the screening then counts as empty.
  // LIMITSCANS refuses a progressive file after 500 scans: thousands of tiny
  // scans cost minutes of CPU for a few kilobytes.
  const int flags = (as_received ? 0 : TJFLAG_STOPONWARNING) | TJFLAG_LIMITSCANS;
  const bool complete = tjDecompress2(handle.get(), bytes.data(), bytes.size(), picture.rgba().data(), width, 0,
                                      height, TJPF_RGBA, flags) == 0;
  if (!complete && !as_received) return unexpected(damaged(handle.get()));
  return picture;
}

}  // namespace orbisk::detail
