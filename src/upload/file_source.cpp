#include "upload/file_source.hpp"

#include "platform/files.hpp"
#include "transfer/transfer_errors.hpp"

namespace orbisk {
namespace {

TransferError read_error(std::error_code ec) { return connection_error(ec); }

}  // namespace

// The open file and the piece last read. Owned together by the source and
// by a read in progress, so a read that outlives its source (given up after
// the time limit) still has somewhere to write.
struct FileSource::Open {
  explicit Open(platform::ReadableFile opened) : file(std::move(opened)) {}
  platform::ReadableFile file;
  std::vector<std::uint8_t> piece;

  // One read into `piece`; its size, or the error.
  Expected<std::size_t, std::error_code> read_piece() {
    piece.resize(piece_size);
    auto n = file.read(piece.data(), piece.size());
    piece.resize(n ? *n : 0);
    return n;
  }
};

asio::awaitable<Expected<FileSource, std::error_code>> FileSource::open(FileAccess files, std::filesystem::path file) {
  auto open_and_read = [file]() -> Expected<std::shared_ptr<Open>, std::error_code> {
    // Refuses anything but a regular file without waiting on it.
    auto readable = platform::ReadableFile::open(file);
    if (!readable) return unexpected(readable.error());
    auto open = std::make_shared<Open>(std::move(*readable));
    if (auto read = open->read_piece(); !read) return unexpected(read.error());
    return open;
  };
  auto opened = co_await files.work.run(std::move(open_and_read), files.limit);
  if (!opened) co_return unexpected(std::make_error_code(std::errc::timed_out));
  if (!*opened) co_return unexpected(opened->error());
  co_return FileSource(files, std::move(**opened));
}

FileSource::FileSource(FileAccess files, std::shared_ptr<Open> open) : files_(files), open_(std::move(open)) {}

FileSource::FileSource(FileSource&& other) noexcept
    : files_(other.files_), open_(std::move(other.open_)), first_given_(other.first_given_) {}

FileSource::~FileSource() = default;

std::span<const std::uint8_t> FileSource::first_piece() const {
  if (!open_ || first_given_) return {};
  return open_->piece;
}

asio::awaitable<Expected<std::span<const std::uint8_t>, TransferError>> FileSource::next_piece() {
  if (!open_) co_return std::span<const std::uint8_t>{};
  if (!first_given_) {
    first_given_ = true;
    co_return std::span<const std::uint8_t>(open_->piece);
  }
  if (open_->piece.empty()) co_return std::span<const std::uint8_t>{};  // the end was reached
  auto read_one = [open = open_] { return open->read_piece(); };
  auto read = co_await files_.work.run(std::move(read_one), files_.limit);
  if (!read) {
    open_.reset();  // the read may still finish into it: it keeps its own share
    co_return unexpected(read_error(std::make_error_code(std::errc::timed_out)));
  }
  if (!*read) co_return unexpected(read_error(read->error()));
  co_return std::span<const std::uint8_t>(open_->piece);
}

}  // namespace orbisk
