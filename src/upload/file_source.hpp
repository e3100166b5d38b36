#pragma once
// A local file read piece by piece for a store, with every read made through
// BlockingWork: a capture of any size goes out with one piece in memory, and
// a file system that stops answering fails the store after a time limit
// instead of holding a runtime thread.

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <system_error>
#include <vector>

#include "common/expected.hpp"
#include "transfer/blocking_work.hpp"
#include "transfer/transfer.hpp"

namespace orbisk {

// Where a worker's file system calls go, and how long each may take.
struct FileAccess {
  BlockingWork& work;
  std::chrono::milliseconds limit;
};

class FileSource final : public ByteSource {
 public:
  static constexpr std::size_t piece_size = 256 * 1024;

  // Opens `file` for reading only if it is a regular file (links followed),
  // without blocking on a FIFO or a device, and reads the first piece, so a
  // file that cannot be read fails here, before anything is sent. Fails with
  // the system's error, or timed_out when a call did not return in time.
  static asio::awaitable<Expected<FileSource, std::error_code>> open(FileAccess files, std::filesystem::path file);

  FileSource(FileSource&&) noexcept;
  FileSource& operator=(FileSource&&) = delete;
  ~FileSource() override;

  asio::awaitable<Expected<std::span<const std::uint8_t>, TransferError>> next_piece() override;

  // The piece read by open(), until the first next_piece() takes it: what
  // the file begins with, to look at before anything is sent.
  std::span<const std::uint8_t> first_piece() const;

 private:
  struct Open;
  FileSource(FileAccess files, std::shared_ptr<Open> open);
  FileAccess files_;
  std::shared_ptr<Open> open_;  // shared with a read still running on the blocking thread
  bool first_given_ = false;
};

}  // namespace orbisk
