#include "pictures/picture_loader.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <exception>
#include <iterator>
#include <new>
#include <utility>

#include <fmt/format.h>

namespace orbisk {

Expected<std::vector<std::uint8_t>, PictureError> read_picture_file(const std::filesystem::path& path,
                                                                    std::uint64_t max_bytes) {
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    return unexpected(PictureError{PictureErrorKind::unreadable,
                                   fmt::format("cannot open {}: {}", path.string(), std::strerror(errno))});
  }
  // The size is only a hint for the first allocation: the file may still be
  // growing or shrinking while it is read, so the loop below reads to the end
  // and enforces the limit on what it actually got.
  std::error_code size_error;
  const std::uintmax_t announced = std::filesystem::file_size(path, size_error);
  if (!size_error && announced > max_bytes) {
    return unexpected(PictureError{PictureErrorKind::too_large,
                                   fmt::format("{} holds {} bytes, more than {}", path.string(), announced, max_bytes)});
  }

  std::vector<std::uint8_t> bytes;
  if (!size_error) bytes.reserve(static_cast<std::size_t>(announced));
  constexpr std::size_t chunk = 64 * 1024;
  while (true) {
    const std::size_t start = bytes.size();
    bytes.resize(start + chunk);
    file.read(reinterpret_cast<char*>(bytes.data() + start), static_cast<std::streamsize>(chunk));
    bytes.resize(start + static_cast<std::size_t>(file.gcount()));
    if (bytes.size() > max_bytes) {
      return unexpected(PictureError{PictureErrorKind::too_large,
                                     fmt::format("{} holds more than {} bytes", path.string(), max_bytes)});
    }
    if (file.eof()) break;
    if (!file) {
      return unexpected(PictureError{PictureErrorKind::unreadable, fmt::format("cannot read {}", path.string())});
    }
  }
  return bytes;
}

namespace {

// The loader thread's one boundary with code that may throw (allocations in
// the standard library while reading): an exception escaping a thread
// function would end the program, so it becomes an error value here.
Expected<DecodedPicture, PictureError> load_picture(const std::filesystem::path& path,
                                                    const PictureLoaderOptions& options) noexcept {
  try {
    auto bytes = read_picture_file(path, options.max_file_bytes);
    if (!bytes) return unexpected(std::move(bytes).error());
    return decode_picture(*bytes, options.limits);
  } catch (const std::bad_alloc&) {
    return unexpected(PictureError{PictureErrorKind::out_of_memory, "no memory to load the picture"});
  } catch (const std::exception& failure) {
    return unexpected(PictureError{PictureErrorKind::unreadable, failure.what()});
  }
}

}  // namespace

PictureLoader::PictureLoader(PictureLoaderOptions options)
    : options_(options), thread_([this] { run(); }) {}

PictureLoader::~PictureLoader() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  thread_.join();
}

bool PictureLoader::submit(LoadRequest request) {
  {
    std::lock_guard lock(mutex_);
    auto queued = std::find_if(requests_.begin(), requests_.end(),
                               [&](const LoadRequest& waiting) { return waiting.key == request.key; });
    if (queued != requests_.end()) {
      *queued = std::move(request);
    } else if (requests_.size() >= options_.queue_capacity) {
      return false;
    } else {
      requests_.push_back(std::move(request));
    }
  }
  changed_.notify_all();
  return true;
}

void PictureLoader::cancel(std::string_view key) {
  std::vector<LoadResult> withdrawn;  // freed after the lock is released
  {
    std::lock_guard lock(mutex_);
    std::erase_if(requests_, [&](const LoadRequest& waiting) { return waiting.key == key; });
    auto stale = std::stable_partition(results_.begin(), results_.end(),
                                       [&](const LoadResult& result) { return result.key != key; });
    withdrawn.assign(std::make_move_iterator(stale), std::make_move_iterator(results_.end()));
    results_.erase(stale, results_.end());
  }
  changed_.notify_all();
}

std::vector<LoadResult> PictureLoader::take_finished() {
  std::vector<LoadResult> finished;
  {
    std::lock_guard lock(mutex_);
    finished.swap(results_);
  }
  changed_.notify_all();
  return finished;
}

void PictureLoader::run() {
  std::unique_lock lock(mutex_);
  while (true) {
    // Idle until there is work and room for its result; the destructor's
    // stop ends the wait at once.
    changed_.wait(lock, [&] {
      return stopping_ || (!requests_.empty() && results_.size() < options_.queue_capacity);
    });
    if (stopping_) return;

    LoadRequest request = std::move(requests_.front());
    requests_.pop_front();
    lock.unlock();

    LoadResult result{std::move(request.key), request.generation, load_picture(request.path, options_)};

    lock.lock();
    // Requests are served in order and each new one for a key carries a newer
    // generation, so an unclaimed earlier result for the same key is stale.
    std::erase_if(results_, [&](const LoadResult& earlier) { return earlier.key == result.key; });
    results_.push_back(std::move(result));
    if (options_.on_finished) {
      // Outside the lock: the window's wake-up may take a lock of its own.
      lock.unlock();
      options_.on_finished();
      lock.lock();
    }
  }
}

}  // namespace orbisk
