#pragma once

#include "pictures/texture_store.hpp"

namespace orbisk {

// Pictures as OpenGL textures of the window's context (window thread only).
class GlTextureStore final : public TextureStore {
 public:
  TextureHandle create(std::span<const std::uint8_t> rgba, int width, int height) override;
  void destroy(TextureHandle texture) override;
};

}  // namespace orbisk
