/*
 * Appends time-stamped protocol records to one size-bounded file. FileTrace::open opens the stream
 * and hands it, with the file's present size, to the private constructor, which writes a first
 * line. Each record is formatted before the lock is taken, then passes to write(), which calls
 * start_over() when the line would not fit. The stream and the running size are shared by the
 * recording threads and change under mutex_.
 */
#include "transfer/file_trace.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <system_error>
#include <utility>

#include "platform/local_time.hpp"
#include "platform/path_text.hpp"

namespace orbisk {
namespace {

// "2024-05-01 14:03:22.517", local time.
std::string time_stamp() {
  const auto now = std::chrono::system_clock::now();
  const auto milliseconds =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  const std::string seconds =
      platform::format_local_time(std::chrono::system_clock::to_time_t(now), "%Y-%m-%d %H:%M:%S");
  return fmt::format("{}.{:03}", seconds, milliseconds);
}

char marker(ProtocolTrace::Direction direction) {
  switch (direction) {
    case ProtocolTrace::Direction::sent:
      return '>';
    case ProtocolTrace::Direction::received:
      return '<';
    case ProtocolTrace::Direction::event:
      break;
  }
  return '*';
}

// One record, one line: a CR or LF in a server's text cannot start a line
// of its own that looks like a record.
std::string one_line(std::string_view text) {
  std::string line(text);
  for (char& c : line) {
    // Without the cast, bytes above 0x7F would be negative where char is signed, and UTF-8 text
    // would be blanked.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = ' ';
  }
  return line;
}

}  // namespace

Expected<std::unique_ptr<FileTrace>, std::string> FileTrace::open(const std::filesystem::path& path,
                                                                  std::uintmax_t size_limit) {
  // Cleared so that an older failure's errno is not reported as this one's; a stream need not set
  // it.
  errno = 0;
  std::ofstream file(path, std::ios::binary | std::ios::app);
  if (!file) {
    const int reason = errno;
    return unexpected(fmt::format("cannot write the trace file {}: {}", platform::utf8_from_path(path),
                                  reason != 0 ? std::strerror(reason) : "it cannot be opened"));
  }
  std::error_code ec;
  const std::uintmax_t size = std::filesystem::file_size(path, ec);
  return std::unique_ptr<FileTrace>(new FileTrace(path, std::move(file), ec ? 0 : size, size_limit));
}

FileTrace::FileTrace(std::filesystem::path path, std::ofstream file, std::uintmax_t size, std::uintmax_t size_limit)
    : path_(std::move(path)), size_limit_(size_limit), file_(std::move(file)), size_(size) {
  std::lock_guard lock(mutex_);
  write(fmt::format("{} trace started\n", time_stamp()));
}

void FileTrace::record(std::size_t profile_number, Direction direction, std::string_view text) {
  std::string line = fmt::format("{} FTP{} {} {}\n", time_stamp(), profile_number, marker(direction), one_line(text));
  std::lock_guard lock(mutex_);
  write(line);
}

// The caller holds mutex_. Neither this nor start_over() may lock it again, as it is not
// recursive.
void FileTrace::write(const std::string& line) {
  // With a limit of 100 and 90 bytes in the file, a 10-byte line still fits and an 11-byte one
  // starts over. A line longer than the limit is still written whole.
  if (size_ + line.size() > size_limit_) start_over();
  file_.write(line.data(), static_cast<std::streamsize>(line.size()));
  file_.flush();
  if (!file_) {
    // Lost (a full disk): the next record tries again.
    file_.clear();
    return;
  }
  size_ += line.size();
}

void FileTrace::start_over() {
  const std::uintmax_t passed = size_;
  file_.close();
  file_.clear();
  file_.open(path_, std::ios::binary | std::ios::trunc);
  size_ = 0;
  const std::string note =
      fmt::format("{} trace started over: {} bytes written, its limit is {}\n", time_stamp(), passed, size_limit_);
  file_.write(note.data(), static_cast<std::streamsize>(note.size()));
  file_.flush();
  // If the note failed, the count stays 0; clearing the stream lets the pending record still be
  // tried.
  if (file_) size_ = note.size();
  file_.clear();
}

}  // namespace orbisk
