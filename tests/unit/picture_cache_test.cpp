#include "pictures/picture_cache.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "pictures/picture_encoder.hpp"
#include "support/file_contents.hpp"
#include "support/scratch_dir.hpp"
#include "support/test_platform.hpp"

namespace orbisk {
namespace {

using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

// Hands out handles 1, 2, 3... and checks that each is given back exactly
// once, and that each fill matches its texture's size.
class CountingTextures final : public TextureStore {
 public:
  struct Fill {
    TextureHandle texture;
    int rows;
    std::uint8_t first_byte;  // tells which picture row the fill starts with
    bool operator==(const Fill&) const = default;
  };

  TextureHandle create(int width, int height) override {
    if (refuse) return 0;
    ++created;
    live.insert(++last_handle);
    sizes[last_handle] = {width, height};
    return last_handle;
  }
  bool fill(TextureHandle texture, int width, int height, std::span<const std::uint8_t> rgba) override {
    EXPECT_TRUE(live.contains(texture)) << "fill of texture " << texture << " that is not alive";
    EXPECT_EQ(sizes[texture], std::pair(width, height));
    EXPECT_EQ(rgba.size(), static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4);
    if (keep_fills && !rgba.empty()) fills.push_back(Fill{texture, height, rgba[0]});
    return !refuse_fill;
  }
  void destroy(TextureHandle texture) override {
    EXPECT_EQ(live.erase(texture), 1u) << "texture " << texture << " destroyed twice or never made";
    sizes.erase(texture);
  }

  std::set<TextureHandle> live;
  std::vector<Fill> fills;
  bool keep_fills = true;  // off where the test measures memory
  std::map<TextureHandle, std::pair<int, int>> sizes;
  int created = 0;
  bool refuse = false;
  bool refuse_fill = false;

 private:
  TextureHandle last_handle = 0;
};

// A loader the test drives by hand: it records requests and delivers exactly
// the results the test scripts, when the test says so.
class ScriptedSource final : public PictureSource {
 public:
  bool submit(LoadRequest request) override {
    if (!accepting) return false;
    submitted.push_back(std::move(request));
    return true;
  }
  void cancel(std::string_view key) override { cancelled.emplace_back(key); }
  std::vector<LoadResult> take_finished() override { return std::exchange(finished, {}); }

  // Every byte of row y holds y % 251, so a strip shows which rows it got.
  static std::uint8_t row_mark(int row) { return static_cast<std::uint8_t>(row % 251); }

  void finish(const LoadRequest& request, int width, int height) {
    DecodedPicture picture = DecodedPicture::allocate(width, height);
    const std::size_t row_bytes = static_cast<std::size_t>(width) * 4;
    for (int y = 0; y < height; ++y) {
      std::fill_n(picture.rgba().begin() + static_cast<std::ptrdiff_t>(y * row_bytes), row_bytes, row_mark(y));
    }
    finished.push_back(LoadResult{request.key, request.generation, std::move(picture)});
  }
  void fail(const LoadRequest& request, PictureErrorKind kind) {
    finished.push_back(LoadResult{request.key, request.generation, unexpected(PictureError{kind, "scripted"})});
  }

  std::vector<LoadRequest> submitted;
  std::vector<std::string> cancelled;
  std::vector<LoadResult> finished;
  bool accepting = true;
};

struct ScriptedCache {
  CountingTextures textures;
  ScriptedSource* source = new ScriptedSource;
  PictureCache cache{textures, std::unique_ptr<PictureSource>(source)};
};

const std::string uri1 = "file:///station/LastImage/Ftp1.jpg";
const std::string uri2 = "file:///station/LastImage/Ftp2.jpg";
const std::filesystem::path path1 = "/station/LastImage/Ftp1.jpg";
const std::filesystem::path path2 = "/station/LastImage/Ftp2.jpg";

bool is_loading(const PictureState& state) { return std::holds_alternative<PictureLoading>(state); }

TEST(PictureCache, LoadsAnAddressOnceAndThenAnswersFromMemory) {
  ScriptedCache s;
  EXPECT_TRUE(is_loading(s.cache.lookup(uri1, path1)));
  EXPECT_TRUE(is_loading(s.cache.lookup(uri1, path1)));
  ASSERT_EQ(s.source->submitted.size(), 1u);
  EXPECT_EQ(s.source->submitted[0].key, uri1);
  EXPECT_EQ(s.source->submitted[0].path, path1);

  s.cache.poll();  // nothing finished yet
  EXPECT_TRUE(is_loading(s.cache.lookup(uri1, path1)));

  s.source->finish(s.source->submitted[0], 320, 256);
  s.cache.poll();
  const PictureState ready = s.cache.lookup(uri1, path1);
  ASSERT_TRUE(std::holds_alternative<PictureReady>(ready));
  EXPECT_EQ(std::get<PictureReady>(ready), (PictureReady{{{1, 256}}, 320, 256}));
  EXPECT_EQ(s.textures.live, std::set<TextureHandle>{1});

  for (int frame = 0; frame < 3; ++frame) {
    s.cache.poll();
    EXPECT_EQ(s.cache.lookup(uri1, path1), ready);
  }
  EXPECT_EQ(s.source->submitted.size(), 1u);
  EXPECT_EQ(s.textures.created, 1);
}

TEST(PictureCache, ForgetFreesTheTextureAndTheNextLookupReadsAgain) {
  ScriptedCache s;
  s.cache.forget(uri1);  // never seen: nothing happens
  EXPECT_EQ(s.cache.size(), 0u);
  EXPECT_TRUE(s.source->submitted.empty());

  s.cache.lookup(uri1, path1);
  s.cache.lookup(uri2, path2);
  s.source->finish(s.source->submitted[0], 10, 10);
  s.source->finish(s.source->submitted[1], 20, 20);
  s.cache.poll();
  ASSERT_EQ(s.textures.live.size(), 2u);

  s.cache.forget(uri1);
  EXPECT_EQ(s.textures.live, std::set<TextureHandle>{2}) << "only uri1's texture goes";
  EXPECT_EQ(s.cache.size(), 1u);
  s.cache.forget(uri1);  // a second forget is as harmless as the first
  EXPECT_EQ(s.textures.live.size(), 1u);

  EXPECT_TRUE(is_loading(s.cache.lookup(uri1, path1)));
  ASSERT_EQ(s.source->submitted.size(), 3u);
  EXPECT_GT(s.source->submitted[2].generation, s.source->submitted[0].generation);
  s.source->finish(s.source->submitted[2], 30, 30);
  s.cache.poll();
  EXPECT_EQ(std::get<PictureReady>(s.cache.lookup(uri1, path1)), (PictureReady{{{3, 30}}, 30, 30}));
  EXPECT_EQ(std::get<PictureReady>(s.cache.lookup(uri2, path2)), (PictureReady{{{2, 20}}, 20, 20}));
}

TEST(PictureCache, AResultForAForgottenLoadNeverComesBack) {
  ScriptedCache s;
  s.cache.lookup(uri1, path1);
  const LoadRequest first = s.source->submitted.at(0);
  s.cache.forget(uri1);  // ImageUpdated while the old file is still being decoded
  EXPECT_EQ(s.source->cancelled, std::vector<std::string>{uri1});
  s.cache.lookup(uri1, path1);
  const LoadRequest second = s.source->submitted.at(1);

  s.source->finish(first, 10, 10);  // the old decode finishes late
  s.cache.poll();
  EXPECT_TRUE(is_loading(s.cache.lookup(uri1, path1)));
  EXPECT_EQ(s.textures.created, 0) << "no texture for a stale picture";

  s.source->finish(second, 20, 20);
  s.cache.poll();
  EXPECT_EQ(std::get<PictureReady>(s.cache.lookup(uri1, path1)).width, 20);

  // Forgotten and not asked again: the late result must not recreate the entry.
  s.cache.lookup(uri2, path2);
  const LoadRequest orphan = s.source->submitted.at(2);
  s.cache.forget(uri2);
  s.source->finish(orphan, 5, 5);
  s.cache.poll();
  EXPECT_EQ(s.cache.size(), 1u);
  EXPECT_EQ(s.textures.live.size(), 1u);
}

TEST(PictureCache, FailuresAreKeptUntilForgotten) {
  ScriptedCache s;
  s.cache.lookup(uri1, path1);
  s.source->fail(s.source->submitted.at(0), PictureErrorKind::damaged);
  s.textures.refuse = true;
  s.cache.lookup(uri2, path2);
  s.source->finish(s.source->submitted.at(1), 99999, 1);
  s.cache.poll();

  const auto damaged = s.cache.lookup(uri1, path1);
  ASSERT_TRUE(std::holds_alternative<PictureFailed>(damaged));
  EXPECT_EQ(std::get<PictureFailed>(damaged).kind, PictureErrorKind::damaged);
  const auto refused = s.cache.lookup(uri2, path2);
  ASSERT_TRUE(std::holds_alternative<PictureFailed>(refused));
  EXPECT_EQ(std::get<PictureFailed>(refused).kind, PictureErrorKind::texture_refused);
  s.cache.poll();
  EXPECT_EQ(s.source->submitted.size(), 2u) << "a failure is not retried frame after frame";

  s.textures.refuse = false;
  s.cache.forget(uri1);
  s.cache.lookup(uri1, path1);
  s.source->finish(s.source->submitted.at(2), 4, 4);
  s.cache.poll();
  EXPECT_TRUE(std::holds_alternative<PictureReady>(s.cache.lookup(uri1, path1)));
}

TEST(PictureCache, BigPicturesReachTheGpuAStripPerPoll) {
  using Fill = CountingTextures::Fill;
  // 1024 x 1024 RGBA is 4 MiB: two strips of a poll's budget each.
  const int side = 1024;
  const int strip = static_cast<int>(PictureCache::upload_budget_bytes / (side * 4));
  ASSERT_EQ(strip, 512);

  ScriptedCache s;
  s.cache.lookup(uri1, path1);
  s.source->finish(s.source->submitted.at(0), side, side);
  s.cache.poll();
  EXPECT_TRUE(is_loading(s.cache.lookup(uri1, path1))) << "shown only once every strip is there";
  EXPECT_EQ(s.textures.created, 1);
  s.cache.poll();
  EXPECT_EQ(s.cache.lookup(uri1, path1), PictureState(PictureReady{{{1, strip}, {2, strip}}, side, side}));
  EXPECT_EQ(s.textures.fills, (std::vector<Fill>{{1, strip, ScriptedSource::row_mark(0)},
                                                 {2, strip, ScriptedSource::row_mark(strip)}}));
  EXPECT_EQ((s.textures.sizes[2]), (std::pair{side, strip}));

  // Small pictures share a poll's budget.
  s.cache.forget(uri1);
  s.cache.lookup(uri1, path1);
  s.cache.lookup(uri2, path2);
  s.source->finish(s.source->submitted.at(1), 320, 256);
  s.source->finish(s.source->submitted.at(2), 640, 496);
  s.cache.poll();
  EXPECT_TRUE(std::holds_alternative<PictureReady>(s.cache.lookup(uri1, path1)));
  EXPECT_TRUE(std::holds_alternative<PictureReady>(s.cache.lookup(uri2, path2)));
  s.cache.forget(uri1);
  s.cache.forget(uri2);
  EXPECT_TRUE(s.textures.live.empty());

  // Forgotten halfway: its strips go at once and no more are made.
  s.cache.lookup(uri2, path2);
  s.source->finish(s.source->submitted.at(3), side, side);
  s.cache.poll();
  const int created = s.textures.created;
  s.cache.forget(uri2);
  s.cache.poll();
  EXPECT_TRUE(s.textures.live.empty());
  EXPECT_EQ(s.textures.created, created);

  // Refused halfway: an error to show, and no texture left behind.
  s.cache.lookup(uri2, path2);
  s.source->finish(s.source->submitted.at(4), side, side);
  s.cache.poll();
  s.textures.refuse_fill = true;
  s.cache.poll();
  const auto refused = s.cache.lookup(uri2, path2);
  ASSERT_TRUE(std::holds_alternative<PictureFailed>(refused));
  EXPECT_EQ(std::get<PictureFailed>(refused).kind, PictureErrorKind::texture_refused);
  EXPECT_TRUE(s.textures.live.empty());

  // A row wider than the whole budget still goes, one row per poll.
  s.textures.refuse_fill = false;
  s.cache.forget(uri2);
  s.cache.lookup(uri2, path2);
  const int wide = static_cast<int>(PictureCache::upload_budget_bytes / 4) + 1;
  s.source->finish(s.source->submitted.at(5), wide, 2);
  s.cache.poll();
  EXPECT_TRUE(is_loading(s.cache.lookup(uri2, path2)));
  s.cache.poll();
  const auto* ready = std::get_if<PictureReady>(&s.cache.lookup(uri2, path2));
  ASSERT_NE(ready, nullptr);
  EXPECT_EQ(ready->strips.size(), 2u);
  EXPECT_EQ(ready->width, wide);
}

TEST(PictureCache, ARequestTheLoaderHadNoRoomForIsHandedOverAtTheNextPoll) {
  ScriptedCache s;
  s.source->accepting = false;
  EXPECT_TRUE(is_loading(s.cache.lookup(uri1, path1)));
  s.cache.poll();
  EXPECT_TRUE(s.source->submitted.empty());

  s.source->accepting = true;
  s.cache.poll();
  ASSERT_EQ(s.source->submitted.size(), 1u);
  EXPECT_EQ(s.source->submitted[0].path, path1);
  s.cache.poll();
  EXPECT_EQ(s.source->submitted.size(), 1u) << "handed over once only";
}

TEST(PictureCache, DestroyingTheCacheFreesEveryTexture) {
  CountingTextures textures;
  {
    auto* source = new ScriptedSource;
    PictureCache cache(textures, std::unique_ptr<PictureSource>(source));
    cache.lookup(uri1, path1);
    cache.lookup(uri2, path2);
    cache.lookup("file://loading", "loading.jpg");
    cache.lookup("file://uploading", "uploading.jpg");
    source->finish(source->submitted[0], 8, 8);
    source->finish(source->submitted[1], 8, 8);
    source->finish(source->submitted[3], 2048, 2048);  // 16 MiB: eight polls
    cache.poll();  // the small ones
    cache.poll();  // the big one's first strip
    ASSERT_EQ(textures.live.size(), 3u);
    ASSERT_TRUE(is_loading(cache.lookup("file://uploading", "uploading.jpg")));
  }
  EXPECT_TRUE(textures.live.empty());
  EXPECT_EQ(textures.created, 3);
}

// --- with the real loader thread and real files ---

using test::write_file;
using testing::ScratchDir;

// Draws "frames" (poll + lookup) until the picture is no longer loading, for
// at most about ten seconds.
PictureState settle(PictureCache& cache, const std::string& uri, const std::filesystem::path& path) {
  PictureState state = cache.lookup(uri, path);
  // Bounded by time, not by a count of frames: how long a short sleep lasts
  // differs between systems (Windows may return from one at once).
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (is_loading(state) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(200us);
    cache.poll();
    state = cache.lookup(uri, path);
  }
  return state;
}

TEST(PictureCacheWithLoader, AReplacedFileShowsOnlyAfterItsAddressIsForgotten) {
  ScratchDir dir;
  const auto path = dir.path() / "LastImage-Ftp2.jpg";
  const std::string uri = "file://" + path.string();
  write_file(path, encode_jpeg(make_test_picture(320, 256)).value());

  CountingTextures textures;
  PictureCache cache(textures, std::make_unique<PictureLoader>());
  EXPECT_TRUE(is_loading(cache.lookup(uri, path)));
  auto first = settle(cache, uri, path);
  ASSERT_TRUE(std::holds_alternative<PictureReady>(first));
  EXPECT_EQ(std::get<PictureReady>(first).width, 320);

  // Replaced on disk (by hand, no ImageUpdated): the old picture stays.
  write_file(path, encode_png(make_test_picture(200, 100)).value());
  for (int frame = 0; frame < 20; ++frame) {
    cache.poll();
    EXPECT_EQ(cache.lookup(uri, path), first);
    std::this_thread::sleep_for(1ms);
  }

  cache.forget(uri);
  EXPECT_TRUE(textures.live.empty());
  auto second = settle(cache, uri, path);
  ASSERT_TRUE(std::holds_alternative<PictureReady>(second));
  EXPECT_EQ(std::get<PictureReady>(second).width, 200);
  EXPECT_EQ(std::get<PictureReady>(second).height, 100);

  // Damaged on disk, then forgotten: the error state, not the old picture.
  write_file(path, Bytes{0xFF, 0xD8, 0xFF, 0xE0});
  cache.forget(uri);
  auto third = settle(cache, uri, path);
  ASSERT_TRUE(std::holds_alternative<PictureFailed>(third));
  EXPECT_EQ(std::get<PictureFailed>(third).kind, PictureErrorKind::damaged);
  EXPECT_TRUE(textures.live.empty());
}

TEST(PictureCacheWithLoader, AThousandPublishAndForgetCyclesKeepTexturesAndMemoryFlat) {
  ScratchDir dir;
  const auto path = dir.path() / "Ftp1.jpg";
  const std::string uri = "file://" + path.string();
  // Alternate two shapes so every cycle proves it shows the new file.
  const Bytes landscape = encode_jpeg(make_test_picture(320, 256, 1)).value();
  const Bytes portrait = encode_jpeg(make_test_picture(256, 320, 2)).value();

  CountingTextures textures;
  textures.keep_fills = false;
  PictureCache cache(textures, std::make_unique<PictureLoader>());
  int wrong_pictures = 0;
  auto publish_and_show = [&](int cycle) {
    const bool wide = cycle % 2 == 0;
    write_file(path, wide ? landscape : portrait);
    cache.forget(uri);  // what the frame does on ImageUpdated
    const auto state = settle(cache, uri, path);
    const auto* ready = std::get_if<PictureReady>(&state);
    if (ready == nullptr || ready->width != (wide ? 320 : 256) || textures.live.size() != 1) ++wrong_pictures;
  };

  for (int cycle = 0; cycle < 100; ++cycle) publish_and_show(cycle);  // warm up allocator caches
  const std::size_t before = testing::heap_bytes_in_use().value_or(0);
  for (int cycle = 0; cycle < 1000; ++cycle) publish_and_show(cycle);
  const std::size_t after = testing::heap_bytes_in_use().value_or(0);

  EXPECT_EQ(wrong_pictures, 0);
  EXPECT_EQ(textures.created, 1100);
  EXPECT_EQ(textures.live.size(), 1u);
  EXPECT_EQ(cache.size(), 1u);
  // One leaked picture is 320 KiB and one leaked entry about a hundred bytes
  // a cycle (100 KiB over the run); allow far less than either.
  ASSERT_NE(before, 0u) << "no allocator figures";
  EXPECT_LT(after, before + 32 * 1024) << "before " << before << ", after " << after;
  cache.forget(uri);
  EXPECT_TRUE(textures.live.empty());
}

// The loader tells its owner each time a picture is ready (the window wakes
// for it instead of finding it at its next timeout), and a loader destroyed
// right after a request, while it loads or waits, always joins.
TEST(PictureLoaderThread, TellsOfEachFinishedPictureAndStopsWhateverItIsDoing) {
  ScratchDir dir;
  const auto path = dir.path() / "Ftp3.jpg";
  write_file(path, encode_jpeg(make_test_picture(64, 48)).value());

  std::mutex mutex;
  std::condition_variable told;
  int finished = 0;
  PictureLoaderOptions options;
  options.on_finished = [&] {
    std::lock_guard lock(mutex);
    ++finished;
    told.notify_all();
  };
  {
    PictureLoader loader(options);
    ASSERT_TRUE(loader.submit(LoadRequest{"file://a", 1, path}));
    std::unique_lock lock(mutex);
    ASSERT_TRUE(told.wait_for(lock, 10s, [&] { return finished == 1; })) << "never told of the finished picture";
    lock.unlock();
    const auto results = loader.take_finished();
    ASSERT_EQ(results.size(), 1u);
    EXPECT_TRUE(results.front().picture.has_value());
  }
  for (int round = 0; round < 200; ++round) {
    PictureLoader loader(options);
    if (round % 2 == 0) (void)loader.submit(LoadRequest{"file://b", 1, path});
  }  // each destructor returns: the test would hang here otherwise
}

}  // namespace
}  // namespace orbisk
