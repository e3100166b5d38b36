/*
 * Lends out the inner store's textures and holds those given back for a later request of the same
 * size. A handle sits in sizes_ while lent out and moves to kept_ when destroy() keeps it;
 * kept_bytes_ is the sum over kept_.
 */
#include "pictures/recycling_texture_store.hpp"

#include <algorithm>

namespace orbisk {

RecyclingTextureStore::RecyclingTextureStore(TextureStore& inner, std::size_t kept_bytes_limit)
    : inner_(inner), kept_bytes_limit_(kept_bytes_limit) {}

RecyclingTextureStore::~RecyclingTextureStore() {
  // Textures still lent out are not freed here.
  for (const Kept& kept : kept_) inner_.destroy(kept.texture);
}

TextureHandle RecyclingTextureStore::create(int width, int height) {
  // Newest first: the texture a picture of this size gave back last.
  const auto match = std::find_if(kept_.rbegin(), kept_.rend(), [&](const Kept& kept) {
    return kept.size.width == width && kept.size.height == height;
  });
  if (match != kept_.rend()) {
    const Kept reused = *match;
    // A reverse iterator's base() is one element further on, so next() comes first to land on the
    // match.
    kept_.erase(std::next(match).base());
    kept_bytes_ -= reused.size.bytes();
    sizes_.emplace(reused.texture, reused.size);
    return reused.texture;
  }
  const TextureHandle texture = inner_.create(width, height);
  if (texture != 0) sizes_.emplace(texture, Size{width, height});
  return texture;
}

bool RecyclingTextureStore::fill(TextureHandle texture, int width, int height, std::span<const std::uint8_t> rgba) {
  if (inner_.fill(texture, width, height, rgba)) return true;
  sizes_.erase(texture);  // never handed out again: it goes straight back when freed
  return false;
}

void RecyclingTextureStore::destroy(TextureHandle texture) {
  const auto found = sizes_.find(texture);
  if (found == sizes_.end()) {
    inner_.destroy(texture);  // not one of ours: nothing known to reuse it for
    return;
  }
  const Size size = found->second;
  sizes_.erase(found);
  // Kept, it would push out every older texture and then itself.
  if (size.bytes() > kept_bytes_limit_) {
    inner_.destroy(texture);
    return;
  }
  kept_.push_back(Kept{texture, size});
  kept_bytes_ += size.bytes();
  // With a limit of 16,000,000, a second 1920 x 1080 texture (8,294,400 bytes each) makes
  // 16,588,800, so the older goes.
  while (kept_bytes_ > kept_bytes_limit_) {
    inner_.destroy(kept_.front().texture);
    kept_bytes_ -= kept_.front().size.bytes();
    kept_.erase(kept_.begin());
  }
}

}  // namespace orbisk
