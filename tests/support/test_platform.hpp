#pragma once
// The few things tests do that differ between operating systems, one
// implementation per system in support/<system>/.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

namespace orbisk::testing {

// Sets the process's local time zone to a POSIX-style TZ value ("UTC",
// "CET-1": one hour east of UTC) until destroyed, then restores the previous
// one. Not thread-safe: use it on the test's main thread.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* tz);
  ~ScopedTimeZone();
  ScopedTimeZone(const ScopedTimeZone&) = delete;
  ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

 private:
  std::optional<std::string> previous_;
};

// Makes a named pipe at `path`, where the file system can hold one; false
// where it cannot (Windows keeps pipes out of folders).
bool make_fifo(const std::filesystem::path& path);

// Bytes the C++ heap holds allocated now, where the allocator says; nothing
// where it does not.
std::optional<std::size_t> heap_bytes_in_use();

}  // namespace orbisk::testing
