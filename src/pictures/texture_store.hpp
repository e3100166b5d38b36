#pragma once
// The picture cache's view of the GPU: it hands over decoded pixels and gets
// back an opaque handle it can later give back. The window implements this
// with OpenGL textures; tests implement it with a counter.

#include <cstdint>
#include <span>

namespace orbisk {

// Opaque to the cache; 0 never names a texture.
using TextureHandle = std::uintptr_t;

class TextureStore {
 public:
  virtual ~TextureStore() = default;

  // Makes a width x height RGBA texture whose pixels fill() writes, then and
  // again whenever the texture is reused for another picture of its size.
  // Returns 0 when the texture cannot be made (too big for the GPU, out of
  // memory).
  virtual TextureHandle create(int width, int height) = 0;

  // Writes every pixel of a texture create() made width x height: `rgba`
  // holds its rows, top first, tightly packed. False when the GPU refused.
  virtual bool fill(TextureHandle texture, int width, int height, std::span<const std::uint8_t> rgba) = 0;

  // Frees a texture that create() returned. Called exactly once per texture.
  virtual void destroy(TextureHandle texture) = 0;
};

}  // namespace orbisk
