#pragma once
// The protocol trace written to a file (ORBISK_TRACE=<file>), for support.
//
// One line per record, flushed as it is written, so a trace read while
// Orbisk runs (or after it crashed) holds everything said so far:
//
//   2024-05-01 14:03:22.517 FTP2 > USER station
//   2024-05-01 14:03:22.519 FTP2 < 331 Please specify the password.
//   2024-05-01 14:03:22.519 FTP2 > PASS ****
//   2024-05-01 14:03:22.604 FTP2 * data connection to 127.0.0.1:40117 opened (TLS)
//
// (local time, to the millisecond; ">" sent, "<" received, "*" an event).
// Control characters in a text are shown as spaces, so a record is always
// one line. Masking secrets is the session's job (see protocol_trace.hpp).
//
// The file is bounded: a record that would take it past its limit first
// empties it, and a line says so. A run appends to what an earlier run left.
// A write that fails (a full disk) is lost, and never holds a session up
// longer than one buffered write.

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "common/expected.hpp"
#include "transfer/protocol_trace.hpp"

namespace orbisk {

class FileTrace final : public ProtocolTrace {
 public:
  static constexpr std::uintmax_t default_size_limit = std::uintmax_t{10} << 20;

  // Opens `path` for appending (created when missing), bounded to
  // `size_limit` bytes; the reason, as text, when it cannot be opened.
  static Expected<std::unique_ptr<FileTrace>, std::string> open(const std::filesystem::path& path,
                                                                std::uintmax_t size_limit = default_size_limit);

  void record(std::size_t profile_number, Direction direction, std::string_view text) override;

 private:
  FileTrace(std::filesystem::path path, std::ofstream file, std::uintmax_t size, std::uintmax_t size_limit);
  void write(const std::string& line);
  void start_over();

  const std::filesystem::path path_;
  const std::uintmax_t size_limit_;
  std::mutex mutex_;  // every profile's sessions record from their own threads
  std::ofstream file_;
  std::uintmax_t size_;  // bytes in the file
};

}  // namespace orbisk
