#pragma once
// A texture store for headless frames: hands out handles 1, 2, 3... and
// counts the textures alive instead of uploading anything.

#include "pictures/texture_store.hpp"

namespace orbisk::testing {

class CountingTextures final : public TextureStore {
 public:
  TextureHandle create(int, int) override { return ++live_, ++next_; }
  bool fill(TextureHandle, int, int, std::span<const std::uint8_t>) override { return true; }
  void destroy(TextureHandle) override { --live_; }
  int live() const { return live_; }

 private:
  int live_ = 0;
  TextureHandle next_ = 0;
};

}  // namespace orbisk::testing
