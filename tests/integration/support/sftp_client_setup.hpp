#pragma once
// The client side of the SFTP tests: an ssh folder of the test's own
// (known_hosts, key files), a protocol trace that keeps what it is told,
// and byte sources that stream, or act part-way through (cut the server,
// stop the caller).

#include <asio/awaitable.hpp>
#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "support/file_contents.hpp"
#include "support/scratch_dir.hpp"
#include "transfer/protocol_trace.hpp"
#include "transfer/transfer.hpp"

namespace orbisk::test {

// A scratch folder in the role of ~/.ssh.
class SshFolder {
 public:
  SshFolder() : dir_("orbisk-ssh-folder") {}
  const std::filesystem::path& path() const { return dir_.path(); }
  void known_hosts(const std::string& text) const { write("known_hosts", text); }
  // A key file as OpenSSH keeps it (mode 0600).
  void key(const std::filesystem::path& from, const std::string& name = "id_ed25519") const {
    std::filesystem::copy_file(from, path() / name, std::filesystem::copy_options::overwrite_existing);
    std::filesystem::permissions(path() / name, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  }
  void write(const std::string& name, const std::string& text) const { write_file(path() / name, text); }

 private:
  orbisk::testing::ScratchDir dir_;
};

class RecordingTrace final : public ProtocolTrace {
 public:
  void record(std::size_t, Direction direction, std::string_view text) override {
    std::lock_guard lock(mutex_);
    lines_.push_back({direction, std::string(text)});
  }
  struct Line {
    Direction direction;
    std::string text;
  };
  std::vector<Line> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  bool mentions(std::string_view text) const {
    std::lock_guard lock(mutex_);
    return std::any_of(lines_.begin(), lines_.end(), [&](const Line& line) { return line.text.find(text) != std::string::npos; });
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Line> lines_;
};

// Bytes given `piece` at a time; `after_piece(n)` runs once the n-th piece
// (from 1) has been handed out and before the next is asked for.
class PiecewiseSource final : public ByteSource {
 public:
  PiecewiseSource(std::span<const std::uint8_t> bytes, std::size_t piece,
                  std::function<void(std::size_t)> after_piece = {})
      : bytes_(bytes), piece_(piece), after_piece_(std::move(after_piece)) {}
  asio::awaitable<Expected<std::span<const std::uint8_t>, TransferError>> next_piece() override {
    if (given_ > 0 && after_piece_) after_piece_(given_);
    const std::size_t size = std::min(piece_, bytes_.size() - at_);
    auto next = bytes_.subspan(at_, size);
    at_ += size;
    if (size > 0) ++given_;
    co_return next;
  }
  std::size_t pieces_given() const { return given_; }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t piece_;
  std::function<void(std::size_t)> after_piece_;
  std::size_t at_ = 0;
  std::size_t given_ = 0;
};

// A file on disk read a piece at a time into one buffer: what a capture of
// any size costs in memory.
class FileSourceForTest final : public ByteSource {
 public:
  FileSourceForTest(const std::filesystem::path& file, std::size_t piece) : in_(file, std::ios::binary), buffer_(piece) {}
  asio::awaitable<Expected<std::span<const std::uint8_t>, TransferError>> next_piece() override {
    in_.read(reinterpret_cast<char*>(buffer_.data()), static_cast<std::streamsize>(buffer_.size()));
    const auto count = static_cast<std::size_t>(in_.gcount());
    if (count == 0 && !in_.eof()) co_return unexpected(TransferError{"read failed"});
    co_return std::span<const std::uint8_t>(buffer_.data(), count);
  }

 private:
  std::ifstream in_;
  std::vector<std::uint8_t> buffer_;
};

// Gives some bytes, then fails as a capture that cannot be read further.
class FailingSource final : public ByteSource {
 public:
  explicit FailingSource(std::span<const std::uint8_t> first) : first_(first) {}
  asio::awaitable<Expected<std::span<const std::uint8_t>, TransferError>> next_piece() override {
    if (!given_) {
      given_ = true;
      co_return first_;
    }
    co_return unexpected(TransferError{"Connection error: Input/output error"});
  }

 private:
  std::span<const std::uint8_t> first_;
  bool given_ = false;
};

}  // namespace orbisk::test
