#pragma once

#include "pictures/texture_store.hpp"

namespace orbisk {

// Pictures as OpenGL textures of the window's context (window thread only).
class GlTextureStore final : public TextureStore {
 public:
  TextureHandle create(int width, int height) override;
  bool fill(TextureHandle texture, int width, int height, std::span<const std::uint8_t> rgba) override;
  void destroy(TextureHandle texture) override;
};

}  // namespace orbisk
