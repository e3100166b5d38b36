#pragma once
// Keeps a few freed textures for the next picture of the same size.
//
// Making a texture is the costly part of showing a picture on a software
// renderer (about 30 ms for 1920 x 1080 under Mesa's llvmpipe, against well
// under 1 ms to fill it), and a station's pictures come in a handful of
// sizes, one per SSTV mode: a profile's next picture usually fits the
// texture its last one just gave back. The kept textures are bounded in
// bytes, and all of them go back to the inner store with this one.

#include <cstddef>
#include <cstdint>
#include <span>
#include <unordered_map>
#include <vector>

#include "pictures/texture_store.hpp"

namespace orbisk {

class RecyclingTextureStore final : public TextureStore {
 public:
  // `inner` must outlive this store.
  RecyclingTextureStore(TextureStore& inner, std::size_t kept_bytes_limit);
  ~RecyclingTextureStore() override;

  RecyclingTextureStore(const RecyclingTextureStore&) = delete;
  RecyclingTextureStore& operator=(const RecyclingTextureStore&) = delete;

  // A kept texture of exactly this size when there is one (its old pixels
  // are still in it: callers fill every row before showing it), else a new one.
  TextureHandle create(int width, int height) override;
  bool fill(TextureHandle texture, int width, int height, std::span<const std::uint8_t> rgba) override;
  // Kept for reuse, the oldest kept ones going back to the inner store while
  // the kept bytes exceed the limit.
  void destroy(TextureHandle texture) override;

  std::size_t kept_bytes() const { return kept_bytes_; }

 private:
  struct Size {
    int width;
    int height;
    std::size_t bytes() const { return static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4; }
  };
  struct Kept {
    TextureHandle texture;
    Size size;
  };

  TextureStore& inner_;
  std::size_t kept_bytes_limit_;
  std::unordered_map<TextureHandle, Size> sizes_;  // every texture handed out and not given back
  std::vector<Kept> kept_;                         // oldest first
  std::size_t kept_bytes_ = 0;
};

}  // namespace orbisk
