#include "pictures/picture_loader.hpp"

#include <gtest/gtest.h>

#include "support/scratch_dir.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "pictures/picture_encoder.hpp"

namespace orbisk {
namespace {

using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

using ScratchDir = testing::ScratchDir;

// A named pipe used as a picture file: the loader's thread blocks opening it
// until the test writes the picture, which holds the thread busy at a known
// point. The destructor always lets the thread go, so no test can leave the
// loader stuck.
class HeldPicture {
 public:
  explicit HeldPicture(std::filesystem::path path) : path_(std::move(path)) { made_ = mkfifo(path_.c_str(), 0600) == 0; }
  ~HeldPicture() { release({}); }

  const std::filesystem::path& path() const { return path_; }
  bool made() const { return made_; }

  // True once the loader has opened the pipe for reading (bounded wait).
  bool wait_until_loader_reads() {
    for (int attempt = 0; attempt < 5000 && writer_ < 0; ++attempt) {
      writer_ = open(path_.c_str(), O_WRONLY | O_NONBLOCK);
      if (writer_ < 0) std::this_thread::sleep_for(1ms);
    }
    return writer_ >= 0;
  }

  void release(const Bytes& bytes) {
    if (!made_) return;
    if (writer_ < 0) wait_until_loader_reads();
    if (writer_ >= 0) {
      // The pipe is non-blocking; write what fits (the test pictures are small).
      const ssize_t ignored = write(writer_, bytes.data(), bytes.size());
      (void)ignored;
      close(writer_);
      writer_ = -1;
    }
    made_ = false;
  }

 private:
  std::filesystem::path path_;
  bool made_ = false;
  int writer_ = -1;
};

// Takes results until `count` have arrived or about ten seconds have passed.
std::vector<LoadResult> collect(PictureSource& loader, std::size_t count) {
  std::vector<LoadResult> results;
  for (int attempt = 0; attempt < 10000 && results.size() < count; ++attempt) {
    for (auto& result : loader.take_finished()) results.push_back(std::move(result));
    if (results.size() < count) std::this_thread::sleep_for(1ms);
  }
  return results;
}

PictureLoaderOptions with_capacity(std::size_t capacity) {
  PictureLoaderOptions options;
  options.queue_capacity = capacity;
  return options;
}

Bytes small_jpeg(int width, int height) { return encode_jpeg(make_test_picture(width, height)).value(); }

TEST(PictureLoader, ReadsAndDecodesOffTheCallersThreadInOrder) {
  ScratchDir dir;
  PictureLoader loader;
  ASSERT_TRUE(loader.submit({"file://a", 1, dir.write("a.jpg", small_jpeg(40, 30))}));
  ASSERT_TRUE(loader.submit({"file://b", 2, dir.path() / "missing.jpg"}));
  ASSERT_TRUE(loader.submit({"file://c", 3, dir.write("c.jpg", {'n', 'o', 'p', 'e'})}));

  const auto results = collect(loader, 3);
  ASSERT_EQ(results.size(), 3u);
  EXPECT_EQ(results[0].key, "file://a");
  EXPECT_EQ(results[0].generation, 1u);
  ASSERT_TRUE(results[0].picture);
  EXPECT_EQ(results[0].picture->width(), 40);
  EXPECT_EQ(results[0].picture->height(), 30);

  EXPECT_EQ(results[1].key, "file://b");
  ASSERT_FALSE(results[1].picture);
  EXPECT_EQ(results[1].picture.error().kind, PictureErrorKind::unreadable);

  EXPECT_EQ(results[2].generation, 3u);
  ASSERT_FALSE(results[2].picture);
  EXPECT_EQ(results[2].picture.error().kind, PictureErrorKind::unknown_format);
}

TEST(PictureLoader, QueueIsBoundedAndANewerRequestReplacesAWaitingOne) {
  ScratchDir dir;
  HeldPicture held(dir.path() / "held.jpg");
  ASSERT_TRUE(held.made());
  const auto b_path = dir.write("b.jpg", small_jpeg(8, 8));
  const auto newer_b_path = dir.write("b2.jpg", small_jpeg(16, 8));

  PictureLoader loader(with_capacity(1));
  ASSERT_TRUE(loader.submit({"file://a", 1, held.path()}));
  ASSERT_TRUE(held.wait_until_loader_reads());  // the thread is busy with a; the queue is empty

  EXPECT_TRUE(loader.submit({"file://b", 2, b_path}));
  EXPECT_FALSE(loader.submit({"file://c", 3, b_path})) << "a second key must not fit a queue of one";
  EXPECT_TRUE(loader.submit({"file://b", 4, newer_b_path})) << "the same key replaces the waiting request";

  held.release(small_jpeg(24, 24));
  auto results = collect(loader, 2);
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0].key, "file://a");
  ASSERT_TRUE(results[0].picture) << results[0].picture.error().detail;
  EXPECT_EQ(results[0].picture->width(), 24);
  EXPECT_EQ(results[1].key, "file://b");
  EXPECT_EQ(results[1].generation, 4u);
  ASSERT_TRUE(results[1].picture);
  EXPECT_EQ(results[1].picture->width(), 16);

  // Leave the thread busy with a request waiting behind it: the destructor
  // must stop and join it all the same (a hang here fails the suite's time limit).
  HeldPicture second(dir.path() / "second.jpg");
  ASSERT_TRUE(second.made());
  ASSERT_TRUE(loader.submit({"file://d", 5, second.path()}));
  ASSERT_TRUE(second.wait_until_loader_reads());
  ASSERT_TRUE(loader.submit({"file://e", 6, b_path}));
  second.release(small_jpeg(8, 8));
}

TEST(PictureLoader, CancelWithdrawsWaitingRequestsAndUnclaimedResults) {
  ScratchDir dir;
  HeldPicture held(dir.path() / "held.jpg");
  ASSERT_TRUE(held.made());
  const auto picture = dir.write("p.jpg", small_jpeg(8, 8));

  PictureLoader loader(with_capacity(2));
  ASSERT_TRUE(loader.submit({"file://a", 1, picture}));
  ASSERT_TRUE(loader.submit({"file://b", 2, held.path()}));
  // Requests are served in order: once b is being read, a's result is waiting.
  ASSERT_TRUE(held.wait_until_loader_reads());
  loader.cancel("file://a");

  ASSERT_TRUE(loader.submit({"file://c", 3, picture}));
  ASSERT_TRUE(loader.submit({"file://d", 4, picture}));
  loader.cancel("file://c");
  loader.cancel("file://unknown");  // harmless

  held.release(small_jpeg(8, 8));
  const auto results = collect(loader, 2);
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0].key, "file://b");
  EXPECT_EQ(results[1].key, "file://d");
}

}  // namespace
}  // namespace orbisk
