#pragma once
// Reading and decoding pictures away from the window's thread.
//
// The window asks for a picture with submit() and collects finished pictures
// with take_finished() once per frame; neither call ever waits for a file
// read or a decode. PictureSource is the seam the picture cache uses, so the
// cache's bookkeeping can be tested with a scripted source; PictureLoader is
// the real one, with one background thread.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/expected.hpp"
#include "pictures/picture_decoder.hpp"

namespace orbisk {

struct LoadRequest {
  std::string key;          // the picture's address; results are matched back by it
  std::uint64_t generation;  // chosen by the caller, returned untouched in the result
  std::filesystem::path path;
};

struct LoadResult {
  std::string key;
  std::uint64_t generation;
  Expected<DecodedPicture, PictureError> picture;
};

class PictureSource {
 public:
  virtual ~PictureSource() = default;

  // Queues a load. A queued request for the same key that has not started yet
  // is replaced, so a key is never decoded twice for nothing. Returns false
  // when the queue is full; the caller keeps the request and tries again later.
  virtual bool submit(LoadRequest request) = 0;

  // Withdraws the queued request and the unclaimed result for `key`, if any. A
  // load already running for it still delivers its result later: callers tell
  // stale results apart by their generation.
  virtual void cancel(std::string_view key) = 0;

  // Every result finished since the last call, in the order they finished.
  // Never waits for a load in progress.
  virtual std::vector<LoadResult> take_finished() = 0;
};

// Reads a whole file, refusing one larger than max_bytes without reading it
// all (a picture file of that size is a mistake, not a capture).
Expected<std::vector<std::uint8_t>, PictureError> read_picture_file(const std::filesystem::path& path,
                                                                    std::uint64_t max_bytes);

struct PictureLoaderOptions {
  // Bounds both the requests waiting to start and the results not yet taken;
  // when the results are full, the thread waits before decoding more, so an
  // unpolled loader holds at most this many decoded pictures.
  std::size_t queue_capacity = 8;
  std::uint64_t max_file_bytes = std::uint64_t{64} * 1024 * 1024;
  DecodeLimits limits;
  // Called from the loader's thread once a result is ready to be taken (the
  // window wakes for a frame, instead of finding it at its next timeout).
  std::function<void()> on_finished;
};

class PictureLoader final : public PictureSource {
 public:
  explicit PictureLoader(PictureLoaderOptions options = {});
  // Stops the thread and joins it. Queued requests are dropped; a decode in
  // progress is finished first (its time is bounded by the decode limits).
  ~PictureLoader() override;

  PictureLoader(const PictureLoader&) = delete;
  PictureLoader& operator=(const PictureLoader&) = delete;

  bool submit(LoadRequest request) override;
  void cancel(std::string_view key) override;
  std::vector<LoadResult> take_finished() override;

 private:
  void run();

  const PictureLoaderOptions options_;
  // Held only to move requests and results in and out, never during a read or
  // a decode, so the window's calls wait at most for a few pointer moves.
  std::mutex mutex_;
  // The stop is a flag under the mutex that the thread's one wait reads, not
  // a stop token: a stop_token's wait on condition_variable_any missed its
  // stop now and then under Windows's pthreads, and the destructor's join
  // then never returned.
  std::condition_variable changed_;
  std::deque<LoadRequest> requests_;
  std::vector<LoadResult> results_;
  bool stopping_ = false;
  // Last member: it is stopped and joined first, while everything it uses
  // still exists.
  std::thread thread_;
};

}  // namespace orbisk
