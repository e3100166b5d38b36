/*
 * Checks a store that keeps freed textures for reuse, by putting it in front of a fake inner
 * store. The fake records which handles are alive, which tells a texture that was kept from one
 * that was given back. Each test declares the inner store first, so that it outlives the store
 * that returns textures to it on destruction.
 */
#include "pictures/recycling_texture_store.hpp"

#include <gtest/gtest.h>

#include <set>
#include <vector>

namespace orbisk {
namespace {

// Hands out handles 1, 2, 3... and checks each comes back exactly once.
class InnerTextures final : public TextureStore {
 public:
  // The size is ignored here, so matching sizes is left entirely to the store under test.
  TextureHandle create(int, int) override {
    ++created;
    live.insert(++last);
    return last;
  }
  bool fill(TextureHandle, int, int, std::span<const std::uint8_t>) override { return !refuse_fill; }
  void destroy(TextureHandle texture) override {
    EXPECT_EQ(live.erase(texture), 1u) << "texture " << texture << " destroyed twice or never made";
  }

  std::set<TextureHandle> live;
  int created = 0;
  bool refuse_fill = false;

 private:
  TextureHandle last = 0;
};

constexpr std::size_t frame_bytes = 320 * 256 * 4;

TEST(RecyclingTextureStore, AFreedTextureServesTheNextOfTheSameSizeOnly) {
  InnerTextures inner;
  RecyclingTextureStore store(inner, 2 * frame_bytes);
  const TextureHandle first = store.create(320, 256);
  store.destroy(first);
  EXPECT_EQ(inner.live.size(), 1u) << "kept, not given back";
  EXPECT_EQ(store.kept_bytes(), frame_bytes);

  // The inner store makes handle 2 for the turned shape; handle 1 is then reused, and the last
  // request needs handle 3.
  EXPECT_NE(store.create(256, 320), first) << "same bytes, other shape";
  EXPECT_EQ(store.create(320, 256), first);
  EXPECT_EQ(store.kept_bytes(), 0u);
  EXPECT_EQ(store.create(320, 256), 3u) << "a kept texture serves once";
  EXPECT_EQ(inner.created, 3);
}

TEST(RecyclingTextureStore, KeptBytesStayWithinTheLimitOldestGoingFirst) {
  InnerTextures inner;
  {
    RecyclingTextureStore store(inner, 2 * frame_bytes);
    std::vector<TextureHandle> made;
    for (int i = 0; i < 3; ++i) made.push_back(store.create(320, 256));
    const TextureHandle too_big = store.create(1024, 1024);
    // Two textures fill the limit of 655360 bytes; the third would make 983040, so the first has
    // to go.
    for (TextureHandle texture : made) store.destroy(texture);
    EXPECT_EQ(inner.live, (std::set<TextureHandle>{made[1], made[2], too_big})) << "the oldest went back";
    EXPECT_EQ(store.kept_bytes(), 2 * frame_bytes);

    store.destroy(too_big);  // larger than the whole limit: straight back
    EXPECT_EQ(inner.live, (std::set<TextureHandle>{made[1], made[2]}));
    EXPECT_EQ(store.create(320, 256), made[2]) << "the newest kept serves first";
  }
  EXPECT_EQ(inner.live.size(), 1u) << "the store gave back what it kept, not what is in use";
}

TEST(RecyclingTextureStore, ATextureThatRefusedAFillIsNeverHandedOutAgain) {
  InnerTextures inner;
  // There is room for four textures, so the limit cannot be why the broken one is given back.
  RecyclingTextureStore store(inner, 4 * frame_bytes);
  const TextureHandle broken = store.create(320, 256);
  inner.refuse_fill = true;
  EXPECT_FALSE(store.fill(broken, 320, 256, {}));
  store.destroy(broken);
  EXPECT_TRUE(inner.live.empty());
  EXPECT_EQ(store.kept_bytes(), 0u);
}

}  // namespace
}  // namespace orbisk
